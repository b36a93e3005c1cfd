/*
 * Checks that the meter list's text format and the in-memory Tables convert into each other
 * without loss, and that bad input leaves the tables alone. One fixture text is parsed by
 * ParseMeterList, inspected field by field and turned back into bytes by MeterListText. Those
 * bytes also serve as a snapshot: tests compare them before and after a refused parse. Variants of
 * the fixture, patched, cut short, re-encoded or extended, reach the option, encoding and error
 * paths, where a MeterListError carries the fault and its 1-based line.
 */
#include "core/meter_list_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/text.h"
#include "platform/files.h"
#include "platform/tests/temp_dir.h"

using namespace orv;
namespace fs = std::filesystem;

namespace {

// The literals are UTF-8, the file is windows-1251, so each line is converted: "ТП-5" shrinks from
// 6 bytes to 4. Every line, the last included, ends in CR LF, which the byte comparisons and the
// line-walking loops below count on.
std::string Crlf(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) out += Utf8ToCp1251(l) + "\r\n";
  return out;
}

// Two meters (one with an empty poll list), one channel, OPC UA settings and the nine settings,
// as the Windows program writes them.
std::string Fixture() {
  return Crlf({
      "2",
      // meter 1
      "Ввод 1", "\\\\.\\COM3", "9600", "17", "000000", "2", "100", "200", "1", "1", "60", "Нет", "1", "150", "1250", "0", "1", "1",
      "5", "2", "0", "13", "62",
      // meter 2: TCP, no parameters
      "Счётчик (ТП-5)", "192.168.1.50", "9600", "255", "123456", "0", "1", "1", "1", "1", "0", "Нечет", "0", "300", "5000", "1", "0",
      "0", "0", "1", "1",
      "1", "0",                        // download_Profil_N_2
      "+79001234567", "",              // telephones
      "0", "1",                        // Zapret_Avto_Opros
      "AT+CBST=71,0,1", "",            // modem strings
      "Ввод №1", "ТП-5",               // Rus_Name
      "0", "0", "1", "4001",           // RTU_TCP, PortTCP
      "0", "1",                        // Virtual_com
      "1", "5",                        // Takt_Oprosa of meter 1
      "1",                             // channels
      "\\\\.\\COM3", "5001", "2000", "для конфигуратора",
      "1", "0", "0", "1",              // ReadProfil1_HDA, ReadProfil2_HDA
      "0", "1",                        // tcp_client_mode_c
      "1", "0",                        // ignore_not_answer
      "1", "1", "1", "16680", "operator", "pa:ss", "7", "-3",  // OPC UA
      "10", "1", "3", "0", "0.0423726851851852", "0", "0", "0", "0",  // nine settings
  });
}

}  // namespace

// The two meters carry different values and opposite switches, so a setting read from the wrong
// line or given to the wrong meter shows up in the field checks.
TEST(MeterList, ReadsEveryBlockAndWritesItBackByteForByte) {
  Tables t;
  ParseMeterList(Fixture(), t);
  ASSERT_EQ(t.MeterCount, 2);
  // Meters are numbered from 1, and the array is two longer than the count: slot 0, the two meters
  // and one more slot.
  ASSERT_EQ(t.SET4TM_Array.size(), 4u);
  const TSET4TM& a = t.SET4TM_Array[1];
  const TSET4TM& b = t.SET4TM_Array[2];
  EXPECT_EQ(a.Name, "Ввод 1");
  EXPECT_EQ(a.Adress, 17);
  EXPECT_EQ(a.Kol_Params, 2);
  // Poll positions also count from 1, so position 2 is the second entry, 62, and its period in
  // Takt_Oprosa is the second of "1", "5".
  EXPECT_EQ(a.Numbers_Of_Params_Which_IN_Opros[2], 62);
  EXPECT_EQ(a.Takt_Oprosa[2], 5);
  EXPECT_EQ(a.Ku, 100);
  EXPECT_EQ(a.Ki, 200);
  EXPECT_EQ(a.A_PostSchetch, 1250);
  EXPECT_EQ(a.TypeCRC, 2);
  EXPECT_TRUE(a.DTR && a.AutoOpenChan && a.AutoCRC && a.download_Profil_N_2 && a.ReadProfil1_HDA && a.ignore_not_answer);
  EXPECT_FALSE(a.RTS || a.Virtual_com || a.ReadProfil2_HDA || a.tcp_client_mode_c);
  EXPECT_EQ(b.Kol_Params, 0);
  EXPECT_EQ(b.RTU_TCP, 1);
  EXPECT_EQ(b.PortTCP, 4001);
  EXPECT_EQ(b.Rus_Name, "ТП-5");
  EXPECT_TRUE(b.Zapret_Avto_Opros && b.Virtual_com && b.ReadProfil2_HDA && b.tcp_client_mode_c);
  EXPECT_EQ(t.Telephones[1].NomerTelefona, "+79001234567");
  EXPECT_EQ(t.Telephones[1].Strokainicializacii, "AT+CBST=71,0,1");
  // Unlike meters and telephones, channels are held from index 0 without a spare slot.
  ASSERT_EQ(t.TransparentChannels.size(), 1u);
  EXPECT_EQ(t.TransparentChannels[0].TCPPort_OUT, 5001);
  EXPECT_EQ(t.TransparentChannels[0].Comment, "для конфигуратора");
  EXPECT_TRUE(t.opcUa.Enabled && t.opcUa.WritesAllowed && t.opcUa.PasswordAccess);
  EXPECT_EQ(t.opcUa.Port, 16680);
  EXPECT_EQ(t.opcUa.Password, "pa:ss");
  EXPECT_EQ(t.opcUa.Reserved2, -3);
  // Equality of the bytes also covers what no field check names, such as the day fraction
  // 0.0423726851851852, which has to come back with all its digits.
  EXPECT_EQ(MeterListText(t), Fixture());
}

// A port name is rewritten only in the exact form "Com", one digit and a colon. Two digits,
// another case, device paths and host names pass through unchanged. The second half shows that a
// switch is true for "1" alone, not for any nonzero number.
TEST(MeterList, PortNamesAndBooleans) {
  struct Case {
    const char* port;
    const char* expected;
  } cases[] = {{"Com1:", "\\\\.\\COM1"}, {"Com9:", "\\\\.\\COM9"}, {"Com10:", "Com10:"}, {"com1:", "com1:"},
               {"COM1:", "COM1:"},       {"/dev/ttyS0", "/dev/ttyS0"}, {"meters.local", "meters.local"}};
  for (const auto& c : cases) EXPECT_EQ(TranslatePortName(c.port), c.expected) << c.port;

  std::string text = Fixture();
  // DTR of meter 1 is line 14; make it "2", and AutoOpenChan (line 18) "-1": both read false.
  std::string patched;
  int line = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // Relies on the closing CR LF of the text: with no match, end + 2 would wrap round to 1 and
    // the loop would not finish.
    size_t end = text.find("\r\n", pos);
    std::string l = text.substr(pos, end - pos);
    ++line;
    if (line == 14) l = "2";
    if (line == 18) l = "-1";
    patched += l + "\r\n";
    pos = end + 2;
  }
  Tables t;
  ParseMeterList(patched, t);
  EXPECT_FALSE(t.SET4TM_Array[1].DTR);
  EXPECT_FALSE(t.SET4TM_Array[1].AutoOpenChan);
}

// The mode changes the tables themselves, not just how they are used. Text written afterwards
// carries the cleared switches, and an ordinary reading of it finds them still off.
TEST(MeterList, ConfiguratorModeClearsProfileSwitches) {
  Tables t;
  ParseMeterList(Fixture(), t, {.configuratorMode = true});
  EXPECT_FALSE(t.SET4TM_Array[1].ReadProfil1_HDA);
  EXPECT_FALSE(t.SET4TM_Array[2].ReadProfil2_HDA);
  std::string written = MeterListText(t);
  EXPECT_NE(written, Fixture());
  Tables again;
  ParseMeterList(written, again);
  EXPECT_FALSE(again.SET4TM_Array[1].ReadProfil1_HDA);
}

TEST(MeterList, MalformedFilesAreRefusedAndLoadNothing) {
  struct Case {
    const char* what;
    std::string text;
    int line;
    const char* says = "";  // part of the message
  } cases[] = {
      {"count is no number", Crlf({"two"}), 1},
      {"negative count", Crlf({"-1"}), 1},
      {"count larger than the file", Crlf({"1000000", "x"}), 1},
      {"address no number", Crlf({"1", "A", "Com1:", "9600", "x17", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""}), 5},
      {"poll list too long", Crlf({"1", "A", "Com1:", "9600", "1", "000000", "1401", "1", "1", "1", "1", "0", "N", "0", "0", "0", "0",
                                   "0", "0", "0", "1", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"}),
       7},
      {"poll entry out of range",
       Crlf({"1", "A", "Com1:", "9600", "1", "000000", "1", "1", "1", "1", "1", "0", "N", "0", "0", "0", "0", "0", "0", "0", "1", "0",
             "5000", "0", "0", "0", "0", "0", "0", "0", "0", "0"}),
       23},
      {"checksum kind that checks nothing",
       Crlf({"1", "Ввод 2", "Com1:", "9600", "1", "000000", "0", "1", "1", "1", "1", "0", "N", "0", "0", "0", "0", "0", "0", "0", "3",
             "0", "0", "", "0", "", "", "0", "0", "0", "0"}),
       21, "meter 1 \"Ввод 2\": checksum kind TypeCRC 3 is none of 0, 1, 2"},
  };
  // The tables are filled first, so a refused text that had already replaced some meters would
  // change the snapshot. Starting from empty tables would hide such a partial load.
  for (const auto& c : cases) {
    Tables t;
    ParseMeterList(Fixture(), t);
    const std::string before = MeterListText(t);
    try {
      ParseMeterList(c.text, t);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const MeterListError& e) {
      EXPECT_EQ(e.line(), c.line) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.what << ": " << e.what();
    }
    EXPECT_EQ(MeterListText(t), before) << c.what;
  }
  // More than 900 channels.
  std::string text = Crlf({"0", "901"});
  Tables t;
  EXPECT_THROW(ParseMeterList(text, t), MeterListError);
}

TEST(MeterList, FileEndingEarlyKeepsWhatItDoesNotReach) {
  Tables t;
  ParseMeterList(Fixture(), t);
  // A file that stops after the meter blocks keeps the previous telephones and OPC UA settings.
  std::string full = Fixture();
  size_t cut = 0;
  // Each step moves cut past one CR LF. The 45 steps are the count line, 23 lines of meter 1 and
  // 21 of meter 2, so the text ends just before the download_Profil_N_2 lines.
  for (int i = 0; i < 1 + 23 + 21; ++i) cut = full.find("\r\n", cut) + 2;
  std::string shortened = full.substr(0, cut);
  // Differs from the fixture's 16680, so the check below can tell a kept value from one read
  // again.
  t.opcUa.Port = 4840;
  ParseMeterList(shortened, t);
  EXPECT_EQ(t.MeterCount, 2);
  EXPECT_EQ(t.opcUa.Port, 4840);
  EXPECT_EQ(t.Telephones[1].NomerTelefona, "+79001234567");
}

TEST(MeterList, SavedFileIsOwnerOnlyAndMissingFileChangesNothing) {
  orv::testing::ScopedTestDir scoped("orv_meter_list_");
  const fs::path& dir = scoped.path();
  Tables t;
  // A missing file is reported by the return value, not by an exception, and the tables stay as
  // they were.
  EXPECT_FALSE(LoadMeterListFile(dir / "SET4TM.cfg", t));
  EXPECT_EQ(t.MeterCount, 0);
  ParseMeterList(Fixture(), t);
  ASSERT_TRUE(SaveMeterListFile(dir / "SET4TM.cfg", t));
  EXPECT_EQ(platform::ReadWholeFile(dir / "SET4TM.cfg").value(), Fixture());
#ifndef _WIN32
  // The mask leaves only the read, write and execute bits, and the equality demands exactly mode
  // 0600: any group or other access fails it.
  EXPECT_EQ(fs::status(dir / "SET4TM.cfg").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(MeterList, ByteOrderMarkIsSkippedAndUtf8TextBehindItTaken) {
  Tables plain;
  ParseMeterList(Fixture(), plain);
  // The text written from the unmarked file is the yardstick. Both marked files must lead to the
  // same bytes, so neither the mark nor the UTF-8 encoding survives a save.
  const std::string expected = MeterListText(plain);
  const std::string bom = "\xEF\xBB\xBF";
  // Notepad's "UTF-8" (the Cyrillic names in UTF-8), and a mark put before windows-1251 bytes.
  for (const std::string& file : {bom + Cp1251ToUtf8(Fixture()), bom + Fixture()}) {
    Tables t;
    ParseMeterList(file, t);
    EXPECT_EQ(t.MeterCount, 2);
    EXPECT_EQ(t.SET4TM_Array[1].Name, "Ввод 1");
    EXPECT_EQ(MeterListText(t), expected);
  }
}

TEST(MeterList, FileThatIsNoTextIsRefusedWhole) {
  std::string withNul = Fixture();
  const size_t third = withNul.find("\r\n", withNul.find("\r\n") + 2) + 2;  // start of line 3
  withNul.insert(third + 1, 1, '\0');
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("1\r\nA\r\n")) utf16 += std::string{c, '\0'};
  struct Case {
    const char* what;
    std::string bytes;
    TextFault fault;
    int line;
  } cases[] = {
      {"a NUL byte in line 3", withNul, TextFault::NulByte, 3},
      {"UTF-16 with its mark", utf16, TextFault::Utf16, 1},
      {"UTF-16 without a mark", utf16.substr(2), TextFault::NulByte, 1},
  };
  for (const Case& c : cases) {
    Tables t;
    ParseMeterList(Fixture(), t);
    const std::string before = MeterListText(t);
    try {
      ParseMeterList(c.bytes, t);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const MeterListError& e) {
      EXPECT_EQ(e.problem().fault, MeterListFault::NotText) << c.what;
      EXPECT_EQ(e.problem().text.fault, c.fault) << c.what;
      EXPECT_EQ(e.line(), c.line) << c.what;
    }
    EXPECT_EQ(MeterListText(t), before) << c.what;
  }
}

// An upload is read strictly: windows-1251 text only (UTF-8 would give other letters), and
// nothing after the list's last line but blank lines. The start-up reading takes both as ever.
TEST(MeterList, StrictReadingRefusesUtf8AndTextAfterTheList) {
  const std::string list = Fixture();
  // Each line ends in one line feed, so this is the number of the list's last line. Junk behind
  // two blank lines is therefore at lines + 3, a second list at lines + 1.
  const int lines = static_cast<int>(std::count(list.begin(), list.end(), '\n'));
  MeterListOptions strict;
  strict.strict = true;
  struct Case {
    const char* what;
    std::string bytes;
    MeterListFault fault;  // EndsEarly: taken
    int line;
  } cases[] = {
      {"UTF-8 without its mark", Cp1251ToUtf8(list), MeterListFault::Utf8Text, 2},
      {"junk after the list", list + "\r\n\t \r\n" + std::string(1000, 'j') + "\r\n", MeterListFault::AfterTheEnd, lines + 3},
      {"a second list after the list", list + list, MeterListFault::AfterTheEnd, lines + 1},
      {"blank lines after the list", list + "\r\n \r\n\n", MeterListFault::EndsEarly, 0},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + Cp1251ToUtf8(list), MeterListFault::EndsEarly, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tables t;
    // The same bytes must pass the default reading, which shows that a refusal below comes from
    // the strict option alone.
    EXPECT_NO_THROW(ParseMeterList(c.bytes, t));
    try {
      Tables checked;
      ParseMeterList(c.bytes, checked, strict);
      // Reached only when nothing was thrown, so a case that names a real fault fails here.
      EXPECT_EQ(c.fault, MeterListFault::EndsEarly) << "taken";
      EXPECT_EQ(checked.SET4TM_Array[1].Name, "Ввод 1");
    } catch (const MeterListError& e) {
      EXPECT_EQ(e.problem().fault, c.fault) << e.what();
      EXPECT_EQ(e.line(), c.line) << e.what();
    }
  }
}

// A meter's poll-list columns hold its own positions, not 1400: meter 1 polls two entries,
// meter 2 none. Positions past them read 0 and a position past 1400 is refused.
TEST(MeterList, PollListsHoldTheirOwnLength) {
  Tables t;
  ParseMeterList(Fixture(), t);
  const TSET4TM& a = t.SET4TM_Array[1];
  const TSET4TM& b = t.SET4TM_Array[2];
  // Position 0 is held too, so two entries make 3.
  EXPECT_EQ(a.Numbers_Of_Params_Which_IN_Opros.Held(), 3u);
  EXPECT_EQ(a.Takt_Oprosa.Held(), 3u);
  EXPECT_LE(b.Numbers_Of_Params_Which_IN_Opros.Held(), 1u);
  // Reading goes through a const reference and gives 0 for a position not held, up to
  // kMaxPollList.
  EXPECT_EQ(a.Numbers_Of_Params_Which_IN_Opros[3], 0);
  EXPECT_EQ(a.Numbers_Of_Params_Which_IN_Opros[kMaxPollList], 0);
  EXPECT_EQ(a.Numbers_Of_Params_Which_IN_Opros.Held(), 3u);  // reading did not grow it
  EXPECT_THROW((void)a.Numbers_Of_Params_Which_IN_Opros[kMaxPollList + 1], std::out_of_range);
  TSET4TM c = a;
  // Writing through a non-const meter grows the column up to the written position: 1400 makes 1401
  // held. The copy keeps the meter in the tables as it was.
  c.Takt_Oprosa[kMaxPollList] = 9;
  EXPECT_EQ(c.Takt_Oprosa.Held(), static_cast<size_t>(kMaxPollList) + 1);
  EXPECT_THROW(c.Takt_Oprosa[kMaxPollList + 1] = 1, std::out_of_range);
  TSET4TM d = b;
  d.Kol_Params = 5;
  // Fits the columns to Kol_Params: 5 entries and position 0 make 6.
  d.FitPollList();
  EXPECT_EQ(d.Numbers_Of_Params_Which_IN_Opros.Held(), 6u);
  // The record itself no longer carries the fixed columns.
  EXPECT_LT(sizeof(TSET4TM), 4096u);
}
