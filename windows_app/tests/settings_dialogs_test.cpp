/*
 * Exercises the logic behind the settings dialogs without opening a window: forms are filled from
 * live settings, click handlers change them, and the OK functions write cnf.ini or reserv.ini in a
 * temporary folder. Many checks load the file again, so they cover what reached the disk as well
 * as what changed in memory. A write that fails must leave the settings in memory as they were. OK
 * functions that return text give an empty string when there is nothing to complain about.
 */
#include "windows_app/model/settings_dialogs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/archives/tests/temp_dir.h"
#include "core/text.h"
#include "platform/files.h"
#include "windows_app/model/config_file_messages.h"
#include "windows_app/model/small_dialogs.h"

namespace orv::app {
namespace {

using orv::testing::ReadFile;
using orv::testing::TempDir;

// Latching and averaging exclude each other. Each handler runs when the form already holds the new
// state of its box and leaves the opposite one off; the latch interval is reset to 0 and disabled
// together with latching.
TEST(SettingsDialogTest, InterlocksOfLatchingAndAveraging) {
  Settings live;
  auto f = GlobalSettingsForm::From(live, ";");
  EXPECT_FALSE(f.latchIntervalEnabled);
  f.values.Get_Zach_Par = true;
  f.values.Inteval_Zasch = 60;
  OnLatchCheckClicked(f);
  EXPECT_TRUE(f.latchIntervalEnabled);
  EXPECT_FALSE(f.values.Calc_PQ_avg);
  EXPECT_EQ(f.values.Inteval_Zasch, 60);
  // Set to false first, so that the true expected below can only come from OnAveragingClicked
  // writing to live.
  live.Calc_PQ_avg = false;
  f.values.Calc_PQ_avg = true;
  OnAveragingClicked(f, live);
  EXPECT_FALSE(f.values.Get_Zach_Par);
  EXPECT_EQ(f.values.Inteval_Zasch, 0);
  EXPECT_FALSE(f.latchIntervalEnabled);
  EXPECT_TRUE(live.Calc_PQ_avg);  // at once, before OK
  EXPECT_EQ(ParseChoice("15", 3), 15);
  EXPECT_EQ(ParseChoice("x", 3), 3);
}

TEST(SettingsDialogTest, OkWritesKeysKeepsOthersAndDropsValueFile) {
  TempDir dir;
  // WriteFileAtomically returns something that tests true on failure, hence ASSERT_FALSE. The form
  // edits below do not touch the seeded pwd and x keys, so these show whether saving merges into
  // the file or replaces its contents.
  ASSERT_FALSE(platform::WriteFileAtomically(dir.path() / "cnf.ini", "[pwd]\r\npwd=secret\r\n[Other]\r\nx=1\r\n"));
  ASSERT_FALSE(platform::WriteFileAtomically(dir.path() / "SET4TM.val", "old"));
  Settings live;
  std::string separator = ";";
  auto f = GlobalSettingsForm::From(live, separator);
  f.values.Timeout_Merc230 = 250;
  f.values.TimeArch = EncodeTime(2, 30, 0);
  f.values.UseWebServer = true;
  f.values.Port_WebServ = 8080;
  f.separator = ",";
  EXPECT_EQ(ApplyGlobalSettings(f, live, separator, dir.path()), "");
  EXPECT_EQ(live.Timeout_Merc230, 250);
  EXPECT_EQ(separator, ",");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "SET4TM.val"));
  const std::string text = Cp1251ToUtf8(ReadFile(dir.path() / "cnf.ini"));
  EXPECT_NE(text.find("pwd=secret"), std::string::npos);
  EXPECT_NE(text.find("x=1"), std::string::npos);
  EXPECT_NE(text.find("ProfilSeparator=,"), std::string::npos);
  Settings reread = Settings::Load(dir.path() / "cnf.ini", Host::WindowsProgram);
  EXPECT_EQ(reread.Timeout_Merc230, 250);
  EXPECT_EQ(reread.TimeArch, EncodeTime(2, 30, 0));
  EXPECT_TRUE(reread.UseWebServer);
  EXPECT_EQ(reread.Port_WebServ, 8080);
  EXPECT_EQ(reread.ProfilSeparator, ";");  // the file's separator is not read back at start

  EXPECT_EQ(ApplyAdditionalSettings({true, true, 25}, live, dir.path()), "");
  reread = Settings::Load(dir.path() / "cnf.ini", Host::WindowsProgram);
  EXPECT_TRUE(reread.Eday_opros_one_raz);
  EXPECT_EQ(reread.tcp_client_mode_perezpusk_interval, 25);
}

// An empty answer leaves the password alone: the result is still "", but no cnf.ini is created, so
// "" by itself does not prove that anything was written.
TEST(SettingsDialogTest, RemotePasswordIgnoresEmptyAnswer) {
  TempDir dir;
  EXPECT_EQ(SetRemotePassword("", dir.path()), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cnf.ini"));
  EXPECT_EQ(SetRemotePassword("p a:ss", dir.path()), "");
  EXPECT_EQ(Settings::Load(dir.path() / "cnf.ini", Host::LinuxService).pwd, "p a:ss");
}

// Every OK whose file cannot be replaced (a folder of that name stands in the way, as a file held
// open or a read-only one would) says so naming the file, and takes nothing: the settings in
// memory and the file stay as they were, and the same OK succeeds once the file can be written.
TEST(SettingsDialogTest, OkWithItsFileUnwritableSaysSoAndTakesNothing) {
  TempDir dir;
  const auto cnf = dir.path() / "cnf.ini";
  Settings live;
  std::string separator = ";";
  auto global = GlobalSettingsForm::From(live, separator);
  global.values.Timeout_Merc230 = 250;
  global.values.Port_WebServ = 8080;
  global.separator = ",";
  // One row per dialog: ok performs the OK, says is the expected start of the refusal, and taken
  // tells whether the new values were accepted. The lambdas capture by reference, so they see live
  // and separator as they are at the moment of the call.
  struct Case {
    const char* what;
    std::function<std::string()> ok;
    const char* says;
    std::function<bool()> taken;
  } cases[] = {
      {"meter dialog", [&] { return ApplyGlobalSettings(global, live, separator, dir.path()); }, "Настройки не записаны",
       [&] { return live.Timeout_Merc230 == 250 && live.Port_WebServ == 8080 && separator == ","; }},
      {"additional settings", [&] { return ApplyAdditionalSettings({true, true, 25}, live, dir.path()); },
       "Дополнительные настройки не записаны",
       [&] { return live.Eday_opros_one_raz && live.tcp_client_mode_perezpusk_interval == 25; }},
      {"remote password", [&] { return SetRemotePassword("s3cret", dir.path()); }, "Пароль не записан",
       [&] { return Settings::Load(cnf, Host::LinuxService).pwd == "s3cret"; }},
  };
  // The rows share live and cnf.ini and run in this order. In the first round cnf.ini does not
  // exist yet, so before is empty, nothing is put back and the retry creates the file; later
  // rounds restore what earlier ones saved.
  for (const Case& c : cases) {
    ASSERT_FALSE(platform::WriteFileAtomically(dir.path() / "SET4TM.val", "kept"));
    // The folder stands where the file was; the file comes back before the second OK.
    const auto before = platform::ReadWholeFile(cnf);
    std::filesystem::remove(cnf);
    // With a subfolder inside, cnf.ini is a non-empty folder, which neither a file replacement nor
    // a plain remove can displace; that is why remove_all clears it afterwards.
    std::filesystem::create_directories(cnf / "held");
    const std::string told = c.ok();
    EXPECT_EQ(told.rfind(std::string(c.says) + " в файл «" + PathText(cnf) + "»", 0), 0u)
        << c.what << ": " << told;
    EXPECT_NE(told.find("Введенные значения остались в окне"), std::string::npos) << c.what << ": " << told;
    EXPECT_FALSE(c.taken()) << c.what;
    // The value file may go only once the settings are written; a refused OK must not have deleted
    // it.
    EXPECT_EQ(ReadFile(dir.path() / "SET4TM.val"), "kept") << c.what;
    std::filesystem::remove_all(cnf);
    if (before) {
      ASSERT_FALSE(platform::WriteFileAtomically(cnf, *before));
    }
    EXPECT_EQ(c.ok(), "") << c.what;
    EXPECT_TRUE(c.taken()) << c.what;
  }
  EXPECT_EQ(live.Timeout_Merc230, 250);
  // The 250 was saved in the first round and the 25 in the second, and the password was written
  // after both, so finding them here shows that a later dialog keeps the keys of the earlier ones.
  Settings back = Settings::Load(cnf, Host::WindowsProgram);
  EXPECT_EQ(back.Timeout_Merc230, 250);
  EXPECT_EQ(back.tcp_client_mode_perezpusk_interval, 25);

  // The OPC UA dialog's plain-password key: the same.
  std::filesystem::remove(cnf);
  std::filesystem::create_directories(cnf / "held");
  EXPECT_FALSE(ApplyOpcUaPlainPassword(true, live, dir.path()));
  EXPECT_FALSE(live.OPC_UA_allow_plain_password);
  std::filesystem::remove_all(cnf);
  EXPECT_TRUE(ApplyOpcUaPlainPassword(true, live, dir.path()));
  EXPECT_TRUE(live.OPC_UA_allow_plain_password);

  // "Использовать резервирование" into a reserv.ini that cannot be replaced.
  const auto reserv = dir.path() / "reserv.ini";
  ReserveSettings r = LoadReserveSettings(reserv);
  r.Use_Reserv = true;
  std::filesystem::create_directories(reserv / "held");
  EXPECT_FALSE(SaveReserveSettings(reserv, r));
  EXPECT_NE(DialogNotWrittenText("Настройки резервирования не записаны", reserv).find("reserv.ini»: файл не удалось заменить"),
            std::string::npos);
  std::filesystem::remove_all(reserv);
  ASSERT_TRUE(SaveReserveSettings(reserv, r));
  EXPECT_TRUE(LoadReserveSettings(reserv).Use_Reserv);
}

// The arguments, as the cases show, are password access wanted, plain password allowed, and server
// encrypting. Of these cases only access wanted with neither of the other two is refused.
TEST(SmallDialogsTest, PasswordAccessNeedsThePlainPasswordAllowedHere) {
  EXPECT_EQ(OpcUaPasswordAccessProblem(false, false, false), "");
  EXPECT_EQ(OpcUaPasswordAccessProblem(true, true, false), "");
  const std::string refused = OpcUaPasswordAccessProblem(true, false, false);
  EXPECT_NE(refused.find("Парольный доступ нельзя включить"), std::string::npos) << refused;
  EXPECT_NE(refused.find("открытом виде"), std::string::npos) << refused;
  // The Linux service's server encrypts: the configurator may turn password access on alone.
  EXPECT_EQ(OpcUaPasswordAccessProblem(true, false, true), "");
  EXPECT_NE(std::string(OpcUaPasswordNote(false)).find("без шифрования"), std::string::npos);

  TempDir dir;
  const auto ini = dir.path() / "cnf.ini";
  // Binary mode keeps the \r\n as written. The unnamed stream is destroyed at the end of the
  // statement, which flushes and closes the file before Settings::Load reads it.
  std::ofstream(ini, std::ios::binary) << "[Port_WebServ]\r\nPort_WebServ=8080\r\n";
  Settings live = Settings::Load(ini, Host::WindowsProgram);
  ASSERT_TRUE(ApplyOpcUaPlainPassword(true, live, dir.path()));
  EXPECT_TRUE(live.OPC_UA_allow_plain_password);
  Settings back = Settings::Load(ini, Host::WindowsProgram);
  EXPECT_TRUE(back.OPC_UA_allow_plain_password);
  EXPECT_EQ(back.Port_WebServ, 8080) << "the other keys stay";
  ASSERT_TRUE(ApplyOpcUaPlainPassword(false, live, dir.path()));
  EXPECT_FALSE(Settings::Load(ini, Host::WindowsProgram).OPC_UA_allow_plain_password);
}

TEST(SmallDialogsTest, OpcUaPortAndReserveFile) {
  OpcUaSettings stored;
  EXPECT_EQ(OpcUaDialogValues(stored).Port, 16680);
  stored.Port = 4840;
  EXPECT_EQ(OpcUaDialogValues(stored).Port, 4840);

  TempDir dir;
  const auto path = dir.path() / "reserv.ini";
  ReserveSettings d = LoadReserveSettings(path);
  EXPECT_FALSE(d.Use_Reserv);
  EXPECT_EQ(d.IP_Port_Osn_komp, 4000);
  d.Use_Reserv = true;
  d.Role_reserv = 1;
  d.IP_adr_Osn_komp = "127.0.0.5";
  ASSERT_TRUE(SaveReserveSettings(path, d));
  ReserveSettings back = LoadReserveSettings(path);
  EXPECT_TRUE(back.Use_Reserv);
  EXPECT_EQ(back.Role_reserv, 1);
  EXPECT_EQ(back.IP_adr_Osn_komp, "127.0.0.5");
  // Compared with d rather than a literal: a field that was not edited must come back as it was
  // loaded.
  EXPECT_EQ(back.IP_adr_Reserv_komp, d.IP_adr_Reserv_komp);
}

}  // namespace
}  // namespace orv::app
