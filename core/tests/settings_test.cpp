/*
 * Checks how cnf.ini text becomes a Settings object, how single keys are written back, and how an
 * uploaded file is judged. Parsing rules are tested on text in memory through IniFile::Parse and
 * Settings::Read. Encodings, damaged files and write-backs go through real files in a scoped
 * directory, where Settings::Load or ReadWholeFile then shows what a write left behind. The Host
 * argument matters throughout: the Windows program and the Linux service differ in their default
 * port and in whether the password is read.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/text.h"
#include "platform/files.h"
#include "platform/tests/temp_dir.h"

using namespace orv;
namespace fs = std::filesystem;

TEST(Settings, FreshInstallationDefaults) {
  orv::testing::ScopedTestDir dir;
  const fs::path missing = dir.path() / "cnf.ini";
  // No file is created at this path, so the values below are what Load returns when there is
  // nothing to read. A missing file is not an error for the caller.
  Settings win = Settings::Load(missing, Host::WindowsProgram);
  Settings svc = Settings::Load(missing, Host::LinuxService);
  EXPECT_TRUE(win.Calc_PQ_avg);
  EXPECT_EQ(win.Time_Integr_PQ_avg, 3);
  EXPECT_EQ(win.Port_WebServ, 80);
  EXPECT_EQ(svc.Port_WebServ, 8077);
  EXPECT_EQ(win.Timeout_Merc230, 10);
  EXPECT_EQ(win.Arhc_Period_Timeout, 12);
  EXPECT_EQ(win.Interval_arch, 10);
  // The default is one second past midnight, not zero.
  EXPECT_EQ(win.TimeArch, EncodeTime(0, 0, 1));
  EXPECT_EQ(win.Time_Sync_Time, EncodeTime(1, 1, 1));
  EXPECT_FALSE(win.UseWebServer || win.Can_Sync_Time || win.Save_Obmen_v_File || win.Arch_To_bd_SQL || win.P_S_Q_kVt ||
               win.Group_Read_P_I_U || win.Eday_opros_one_raz || win.tcp_client_mode_perezpusk);
  EXPECT_FALSE(win.OPC_UA_allow_plain_password || svc.OPC_UA_allow_plain_password);
  EXPECT_EQ(svc.pwd, "");
}

TEST(Settings, ValuesAndMalformedValues) {
  // Section and key names match without regard to case: [port_webserv] with PORT_WEBSERV still
  // sets Port_WebServ. Its value also shows that hexadecimal is accepted, 0x1F90 being 8080.
  IniFile ini = IniFile::Parse(
      "[UseWebServer]\nUseWebServer=2\n"
      "[Timeout_Merc230]\nTimeout_Merc230=fast\n"
      "[PQ_avg]\nTime_Integr_PQ_avg=abc\nCalc_PQ_avg=0\n"
      "[port_webserv]\nPORT_WEBSERV=0x1F90\n"
      "[Time_Sync_Time]\nTime_Sync_Time=2:30:00\n"
      "[Profil]\nTimeArch=noon\nProfilSeparator=,\n"
      "[pwd]\npwd=s3cr=t\n"
      "[OPC_UA_allow_plain_password]\nOPC_UA_allow_plain_password=1\n");
  Settings win = Settings::Read(ini, Host::WindowsProgram);
  EXPECT_TRUE(win.OPC_UA_allow_plain_password);
  EXPECT_TRUE(Settings::Read(ini, Host::LinuxService).OPC_UA_allow_plain_password);
  // A flag need not be exactly 1: the 2 in the text turns it on, while the 0 of Calc_PQ_avg turns
  // off a flag that defaults to true.
  EXPECT_TRUE(win.UseWebServer);
  // Text that is no number or no time leaves the default in place, so one bad value does not spoil
  // the others read from the same file.
  EXPECT_EQ(win.Timeout_Merc230, 10);
  EXPECT_EQ(win.Time_Integr_PQ_avg, 3);
  EXPECT_FALSE(win.Calc_PQ_avg);
  EXPECT_EQ(win.Port_WebServ, 8080);
  EXPECT_EQ(win.Time_Sync_Time, EncodeTime(2, 30, 0));
  EXPECT_EQ(win.TimeArch, EncodeTime(0, 0, 1));
  // A comma is not taken over as the separator; the setting comes out as a semicolon.
  EXPECT_EQ(win.ProfilSeparator, ";");
  EXPECT_EQ(win.pwd, "");  // the Windows program never reads it
  // Only the first equals sign divides key from value, so a password may contain further ones.
  EXPECT_EQ(Settings::Read(ini, Host::LinuxService).pwd, "s3cr=t");
}

TEST(Settings, ValuesLoseTheBlanksAroundThem) {
  // Blanks and tabs are put before and after keys and values, with CRLF line ends, since a
  // carriage return left on a value would spoil the password and the numbers.
  IniFile ini = IniFile::Parse(
      "[pwd]\r\npwd = s3cret \t\r\n"
      "[Profil]\r\nTimeArch =\t 02:30:00 \r\n"
      "[Port_WebServ]\r\n Port_WebServ\t=  8080  \r\n"
      "[Other]\r\ninner = a  b \r\nempty =   \r\n");
  const Settings svc = Settings::Read(ini, Host::LinuxService);
  EXPECT_EQ(svc.pwd, "s3cret");
  EXPECT_EQ(svc.TimeArch, EncodeTime(2, 30, 0));
  EXPECT_EQ(svc.Port_WebServ, 8080);
  EXPECT_EQ(ini.ReadString("Other", "inner", "?"), "a  b");  // blanks inside stay
  // A key that is present but empty gives an empty string; the fallback "?" is for a key that is
  // absent.
  EXPECT_EQ(ini.ReadString("Other", "empty", "?"), "");
}

TEST(Settings, WritingOneKeyKeepsEverythingElse) {
  orv::testing::ScopedTestDir dir;
  const fs::path f = dir.path() / "cnf.ini";
  // The bytes after y= are windows-1251 letters, and the comment line and blank lines belong to
  // the expected result as well. A write that re-encoded or re-formatted the file would fail the
  // byte comparison below.
  const std::string original = "; comment\r\n[Other]\r\nx=1\r\n\r\n[PQ_avg]\r\nCalc_PQ_avg=1\r\nTime_Integr_PQ_avg=5\r\n\r\n[Tail]\r\ny=\xCF\xF0\xE8\xE2\xE5\xF2\r\n";
  ASSERT_FALSE(platform::WriteFileAtomically(f, original));
  // The three writes take three paths: replace a value in place, add a key at the end of a section
  // found under another case and before its closing blank line, and append a whole new section at
  // the end of the file.
  ASSERT_TRUE(WriteSettingsKey(f, "PQ_avg", "Time_Integr_PQ_avg", "10"));
  ASSERT_TRUE(WriteSettingsKey(f, "pq_avg", "New_Key", "7"));
  ASSERT_TRUE(WriteSettingsKey(f, "UseWebServer", "UseWebServer", "1"));
  EXPECT_EQ(platform::ReadWholeFile(f).value(),
            "; comment\r\n[Other]\r\nx=1\r\n\r\n[PQ_avg]\r\nCalc_PQ_avg=1\r\nTime_Integr_PQ_avg=10\r\nNew_Key=7\r\n\r\n[Tail]\r\n"
            "y=\xCF\xF0\xE8\xE2\xE5\xF2\r\n\r\n[UseWebServer]\r\nUseWebServer=1\r\n");
  Settings s = Settings::Load(f, Host::WindowsProgram);
  EXPECT_EQ(s.Time_Integr_PQ_avg, 10);
  EXPECT_TRUE(s.UseWebServer);
  // On disk the value stays windows-1251, but IniFile hands it out as UTF-8.
  EXPECT_EQ(IniFile::Load(f).ReadString("Tail", "y", ""), "Привет");
}

TEST(Settings, ByteOrderMarkDoesNotHideTheFirstSection) {
  orv::testing::ScopedTestDir dir;
  const fs::path cnf = dir.path() / "cnf.ini";
  const std::string body = "[UseWebServer]\r\nUseWebServer=1\r\n[Port_WebServ]\r\nPort_WebServ=8123\r\n[pwd]\r\npwd=Пароль\r\n";
  // Notepad's "UTF-8" (with its mark), and a mark before windows-1251 bytes.
  for (const std::string& bytes : {"\xEF\xBB\xBF" + body, "\xEF\xBB\xBF" + Utf8ToCp1251(body)}) {
    ASSERT_FALSE(platform::WriteFileAtomically(cnf, bytes));
    // The problem starts out filled with a fault and a line, so the check after Load proves that a
    // good file clears what the caller passed in.
    TextProblem problem{TextFault::Utf16, 9};
    Settings s = Settings::Load(cnf, Host::LinuxService, &problem);
    EXPECT_FALSE(problem);
    EXPECT_TRUE(s.UseWebServer);
    EXPECT_EQ(s.Port_WebServ, 8123);
    EXPECT_EQ(s.pwd, "Пароль");
  }
}

TEST(Settings, FileThatIsNoTextIsReportedAndKeptBeforeAWrite) {
  orv::testing::ScopedTestDir dir;
  const fs::path cnf = dir.path() / "cnf.ini";
  std::string utf16 = "\xFF\xFE";
  // Following each ASCII character with a NUL byte gives UTF-16 in little-endian order, which
  // matches the FF FE mark above.
  for (char c : std::string("[UseWebServer]\r\nUseWebServer=1\r\n")) utf16 += std::string{c, '\0'};
  // Without its mark the UTF-16 text is recognised only by its NUL bytes. The explicit length 33
  // in the last case covers 32 bytes of text plus the NUL, which a plain literal would drop.
  struct Case {
    const char* what;
    std::string bytes;
    TextFault fault;
  } cases[] = {{"UTF-16 with its mark", utf16, TextFault::Utf16},
               {"UTF-16 without a mark", utf16.substr(2), TextFault::NulByte},
               {"a NUL byte", std::string("[UseWebServer]\r\nUseWebServer=1\r\n\0", 33), TextFault::NulByte}};
  for (const Case& c : cases) {
    // Each case needs an empty directory: an existing cnf.ini.bad is not overwritten, so a copy
    // left by the previous case would fail the comparison.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    ASSERT_FALSE(platform::WriteFileAtomically(cnf, c.bytes));
    TextProblem problem;
    Settings s = Settings::Load(cnf, Host::WindowsProgram, &problem);
    EXPECT_EQ(problem.fault, c.fault) << c.what;
    EXPECT_FALSE(s.UseWebServer) << c.what;  // nothing half read: the defaults
    // The dialogs' next write keeps the file first.
    ASSERT_TRUE(WriteSettingsKey(cnf, "Timeout_Merc230", "Timeout_Merc230", "55")) << c.what;
    EXPECT_EQ(platform::ReadWholeFile(dir.path() / "cnf.ini.bad"), c.bytes) << c.what;
    EXPECT_EQ(Settings::Load(cnf, Host::WindowsProgram).Timeout_Merc230, 55) << c.what;
    // Written again: the kept copy stays as it is, no second one.
    ASSERT_TRUE(WriteSettingsKey(cnf, "Timeout_Merc230", "Timeout_Merc230", "56")) << c.what;
    EXPECT_EQ(platform::ReadWholeFile(dir.path() / "cnf.ini.bad"), c.bytes) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "cnf.ini.bad2")) << c.what;
  }
}

// An uploaded cnf.ini is judged by what the service would run with: a missing port is the
// service's default 8077, asked about as any other; a password of blanks is none.
TEST(Settings, AnUploadIsJudgedWithTheDefaultsOfMissingKeys) {
  const std::string web = "[UseWebServer]\r\nUseWebServer=1\r\n";
  struct Case {
    std::string file, portAnswer, problem;
    int askedPort;  // 0: not asked
  } cases[] = {
      {web + "[pwd]\r\npwd=x\r\n", "in use",
       "cnf.ini, [Port_WebServ] Port_WebServ is missing, so 8077: the web server could not listen on it (in use)", 8077},
      {web + "[pwd]\r\npwd=x\r\n", "", "", 8077},
      {web + "[Port_WebServ]\r\nPort_WebServ=0x1F90\r\n[pwd]\r\npwd=x\r\n", "", "", 8080},
      {web + "[Port_WebServ]\r\nPort_WebServ=8080\r\n[pwd]\r\npwd=   \r\n", "",
       "cnf.ini, [pwd] pwd=: without a password every download and upload would be refused", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Zero stands for a callback that was never run. In the last case the blank password is
    // reported without the port being asked about.
    int asked = 0;
    SettingsProblem problem;
    // The callback gets the port the service would listen on and answers with a reason against it,
    // or an empty string if there is none. That reason ends up in brackets in the problem text.
    Settings::CheckUpload(c.file, problem, [&](uint16_t port) {
      asked = port;
      return c.portAnswer;
    });
    EXPECT_EQ(problem.text, c.problem);
    EXPECT_EQ(asked, c.askedPort);
  }
}
