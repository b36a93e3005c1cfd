// The program's configuration files as a user meets them: a damaged meter list is never lost
// and is reported at start in Russian, and a byte-order mark does not hide settings.
#include <gtest/gtest.h>

#include <functional>

#include "core/gsm_modems.h"
#include "core/meter_list_file.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/tests/temp_dir.h"
#include "windows_app/model/config_file_messages.h"
#include "windows_app/model/program.h"
#include "windows_app/tests/app_fixture.h"

namespace orv::app {
namespace {
namespace fs = std::filesystem;

std::string Contents(const fs::path& p) { return platform::ReadWholeFile(p).value_or("<none>"); }

// A one-meter list whose line `line` (1-based) is replaced by `text`.
std::string ListWithLine(int line, const std::string& text) {
  Tables t;
  test::MakeMeters(t, 1);
  std::string s = MeterListText(t);
  size_t start = 0;
  for (int i = 1; i < line; ++i) start = s.find("\r\n", start) + 2;
  return s.replace(start, s.find("\r\n", start) - start, text);
}

class ProgramFilesTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& bytes) {
    ASSERT_FALSE(platform::WriteFileAtomically(dir.path() / name, bytes));
  }
  orv::testing::ScopedTestDir dir{"orv_progfiles_"};
};

TEST_F(ProgramFilesTest, DamagedMeterListIsToldAtStartAndKeptBeforeItIsReplaced) {
  const std::string damaged = ListWithLine(4, "abc");  // the speed of meter 1
  Write("SET4TM.cfg", damaged);
  Program p(dir.path(), true);
  p.Create();
  EXPECT_EQ(p.tables().MeterCount, 0);

  // "Добавить счетчик", Cancel: the list is written, but not before the user was told.
  EXPECT_FALSE(p.SaveMeterList());
  EXPECT_EQ(Contents(dir.path() / "SET4TM.cfg"), damaged);
  EXPECT_FALSE(fs::exists(dir.path() / "SET4TM.cfg.bad"));

  const std::string told = p.TakeStartupMessage();
  EXPECT_NE(told.find("«" + PathText(dir.path() / "SET4TM.cfg") + "»"), std::string::npos) << told;
  EXPECT_NE(told.find("строка 4: вместо числа (скорость) записано «abc»"), std::string::npos) << told;
  EXPECT_NE(told.find("SET4TM.cfg.bad"), std::string::npos) << told;
  EXPECT_EQ(p.TakeStartupMessage(), "");  // once

  ASSERT_TRUE(p.SaveMeterList());
  EXPECT_EQ(Contents(dir.path() / "SET4TM.cfg.bad"), damaged);
  EXPECT_EQ(Contents(dir.path() / "SET4TM.cfg"), MeterListText(p.tables()));
  ASSERT_TRUE(p.SaveMeterList());
  EXPECT_EQ(Contents(dir.path() / "SET4TM.cfg.bad"), damaged);
  EXPECT_FALSE(fs::exists(dir.path() / "SET4TM.cfg.bad2"));
}

TEST_F(ProgramFilesTest, GoodFilesAtStartTellNothing) {
  Tables t;
  test::MakeMeters(t, 2);
  Write("SET4TM.cfg", MeterListText(t));
  Program p(dir.path(), true);
  p.Create();
  EXPECT_EQ(p.tables().MeterCount, 2);
  EXPECT_EQ(p.TakeStartupMessage(), "");
  ASSERT_TRUE(p.SaveMeterList());
  EXPECT_FALSE(fs::exists(dir.path() / "SET4TM.cfg.bad"));
}

TEST_F(ProgramFilesTest, OpeningADamagedListNamesThatFileInRussian) {
  Tables t;
  test::MakeMeters(t, 3);
  Write("SET4TM.cfg", MeterListText(t));
  Program p(dir.path(), true);
  p.Create();
  struct Case {
    const char* what;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"a NUL byte", ListWithLine(2, std::string("Ввод\0 1", 9)), "в строке 2 нулевой байт"},
      {"a control character where a number stands", ListWithLine(5, "\x01" "17"),
       "строка 5: вместо числа (адрес устройства) записано «?17»"},
      {"an address out of range", ListWithLine(5, "300"), "строка 5: значение «адрес устройства» 300 вне допустимых пределов 0..255"},
      {"UTF-16", "\xFF\xFE" + std::string("1\0\r\0\n\0", 6), "Юникоде (UTF-16)"},
  };
  for (const Case& c : cases) {
    const fs::path other = dir.path() / "другой список.cfg";
    Write(other.filename().string(), c.bytes);
    const std::string told = p.OpenMeterList(other);
    EXPECT_EQ(told.rfind("Ошибка в файле списка счетчиков «" + PathText(other) + "»", 0), 0u) << c.what << ": " << told;
    EXPECT_NE(told.find(c.says), std::string::npos) << c.what << ": " << told;
    EXPECT_EQ(told.find('\0'), std::string::npos) << c.what;
    EXPECT_EQ(told.find("line"), std::string::npos) << c.what << ": " << told;
    EXPECT_EQ(p.tables().MeterCount, 3) << c.what;
  }
  EXPECT_EQ(p.OpenMeterList(dir.path() / "SET4TM.cfg"), "");
}

TEST_F(ProgramFilesTest, SettingsFileWithByteOrderMarkOrNoTextAtStart) {
  // Saved by Notepad as UTF-8: the first section is read.
  Write("cnf.ini", "\xEF\xBB\xBF[Timeout_Merc230]\r\nTimeout_Merc230=77\r\n");
  {
    Program p(dir.path(), true);
    p.Create();
    EXPECT_EQ(p.settings().Timeout_Merc230, 77);
    EXPECT_EQ(p.TakeStartupMessage(), "");
  }
  // Saved as "Unicode": the defaults, and the user is told.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("[Timeout_Merc230]\r\nTimeout_Merc230=77\r\n")) utf16 += std::string{c, '\0'};
  Write("cnf.ini", utf16);
  Program p(dir.path(), true);
  p.Create();
  EXPECT_EQ(p.settings().Timeout_Merc230, 10);
  const std::string told = p.TakeStartupMessage();
  EXPECT_NE(told.find("Ошибка в файле настроек «" + PathText(dir.path() / "cnf.ini") + "»: файл записан в Юникоде (UTF-16)"),
            std::string::npos)
      << told;
}

// SET4TM.gr and SET4TM.gsm that cannot be replaced (here a folder of that name stands in the way,
// as a file held open would on Windows): the save says so, the tables keep what was entered,
// and the next save writes it. A group file that cannot be written at close is logged.
TEST_F(ProgramFilesTest, ListsThatCannotBeWrittenAreToldAndKept) {
  Program p(dir.path(), true);
  p.Create();
  TGroup_oprosa group;
  group.Name = "Утро";
  group.Times = {"07:30"};
  p.tables().Group_Array.resize(1);
  p.tables().Group_Array.push_back(group);
  TGSMmodem modem;
  modem.Name = "Шлюз1";
  p.tables().GsmModems.Add(modem);
  struct Case {
    const char* file;
    ListFile list;
    std::function<bool()> save;
    const char* says;
  } cases[] = {
      {"SET4TM.gr", ListFile::Groups, [&] { return p.SaveGroups(); }, "Группы опроса не записаны в файл «"},
      {"SET4TM.gsm", ListFile::Modems, [&] { return p.SaveModemList(); }, "Список GSM-модемов не записан в файл «"},
      {"SET4TM.cfg", ListFile::Meters, [&] { return p.SaveMeterList(); }, "Список счетчиков не записан в файл «"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.path() / c.file;
    fs::create_directories(file / "held");
    EXPECT_FALSE(c.save()) << c.file;
    const std::string told = NotWrittenText(c.list, file);
    EXPECT_EQ(told.rfind(std::string(c.says) + PathText(file) + "»", 0), 0u) << told;
    EXPECT_NE(told.find("Файл остался прежним"), std::string::npos) << told;
    fs::remove_all(file);
    EXPECT_TRUE(c.save()) << c.file;
  }
  EXPECT_NE(Contents(dir.path() / "SET4TM.gr").find("07:30"), std::string::npos);
  EXPECT_NE(Contents(dir.path() / "SET4TM.gsm").find(Utf8ToCp1251("Шлюз1")), std::string::npos);

  fs::remove(dir.path() / "SET4TM.gr");
  fs::create_directories(dir.path() / "SET4TM.gr" / "held");
  p.SaveOnClose();
  EXPECT_NE(Cp1251ToUtf8(Contents(dir.path() / "error_set4.log")).find("Группы опроса не записаны"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.path() / "SET4TM.val")) << "the rest of the close goes on";
}

}  // namespace
}  // namespace orv::app
