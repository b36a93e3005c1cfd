// The program's configuration files as a user meets them: a damaged meter list is never lost
// and is reported at start in Russian, and a byte-order mark does not hide settings.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>

#include "core/gsm_modems.h"
#include "core/meter_list_file.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/tests/temp_dir.h"
#include "windows_app/model/config_file_messages.h"
#include "windows_app/model/poll_groups.h"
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

  // At exit: groups the file holds already lose nothing, so only the log tells; changed ones are said.
  fs::remove(dir.path() / "SET4TM.gr");
  fs::create_directories(dir.path() / "SET4TM.gr" / "held");
  EXPECT_EQ(p.SaveOnClose(), "");
  EXPECT_NE(Cp1251ToUtf8(Contents(dir.path() / "error_set4.log")).find("Группы опроса не записаны"), std::string::npos);
  fs::remove(dir.path() / "error_set4.log");
  p.tables().Group_Array[1].Times.push_back("08:00");
  const std::string told = p.SaveOnClose();
  EXPECT_EQ(told.rfind("Группы опроса не записаны при выходе из программы в файл «" + PathText(dir.path() / "SET4TM.gr") + "»", 0), 0u)
      << told;
  EXPECT_NE(Cp1251ToUtf8(Contents(dir.path() / "error_set4.log")).find("Группы опроса не записаны"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.path() / "SET4TM.val")) << "the rest of the close goes on";
}

// The message promises the modem list "при следующей записи списка и при выходе": a failed save
// of SET4TM.gsm is written by the next save of any list, or else at exit; one that still cannot
// be written at exit is said then.
TEST_F(ProgramFilesTest, AModemListNotWrittenIsWrittenAtTheNextSaveOrAtExit) {
  const fs::path gsm = dir.path() / "SET4TM.gsm";
  auto program = [&] {
    fs::remove_all(gsm);
    auto p = std::make_unique<Program>(dir.path(), true);
    p->Create();
    TGSMmodem modem;
    modem.Name = "Шлюз1";
    p->tables().GsmModems.Add(modem);
    fs::create_directories(gsm / "held");
    EXPECT_FALSE(p->SaveModemList());
    return p;
  };
  const std::string written = Utf8ToCp1251("Шлюз1");
  {
    auto p = program();
    fs::remove_all(gsm);
    ASSERT_TRUE(p->SaveMeterList());  // the next save, of another list
    EXPECT_NE(Contents(gsm).find(written), std::string::npos);
  }
  {
    auto p = program();
    fs::remove_all(gsm);
    EXPECT_EQ(p->SaveOnClose(), "");  // Файл → Выход
    EXPECT_NE(Contents(gsm).find(written), std::string::npos);
  }
  {
    auto p = program();
    const std::string told = p->SaveOnClose();
    EXPECT_EQ(told.rfind("Список GSM-модемов не записан при выходе из программы в файл «" + PathText(gsm) + "»", 0), 0u) << told;
    EXPECT_NE(told.find("потеряны"), std::string::npos) << told;
    fs::remove_all(gsm);
  }
  // Written once, the list is not written again at exit: the close does not write the modem list.
  auto p = program();
  fs::remove_all(gsm);
  ASSERT_TRUE(p->SaveModemList());
  fs::remove(gsm);
  EXPECT_EQ(p->SaveOnClose(), "");
  EXPECT_FALSE(fs::exists(gsm));
}

// A SET4TM.gr cut short after its first group: that group is kept and used, the start message
// names the file and the line, and the file is written over neither by closing the group dialog
// nor at exit while the groups are as read. Groups the user changed replace it, and the damaged
// file is kept beside it under the name the message gives.
TEST_F(ProgramFilesTest, DamagedGroupFileKeepsItsFirstGroupAndIsReplacedOnlyByTheUsersChanges) {
  const std::string damaged = Utf8ToCp1251("2\r\nУтро\r\n1\r\n07:30\r\n1\r\nM1\r\nВечер\r\n");
  const fs::path gr = dir.path() / "SET4TM.gr";
  Write("SET4TM.gr", damaged);
  {
    Program p(dir.path(), true);
    p.Create();
    ASSERT_EQ(p.tables().PollGroupCount(), 1);
    EXPECT_EQ(p.tables().Group_Array[1].Name, "Утро");
    const std::string told = p.TakeStartupMessage();
    EXPECT_NE(told.find("Ошибка в файле групп опроса «" + PathText(gr) + "», строка 7:"), std::string::npos) << told;
    EXPECT_NE(told.find("Загружено групп, прочитанных до ошибки: 1"), std::string::npos) << told;
    EXPECT_NE(told.find("SET4TM.gr.bad"), std::string::npos) << told;

    std::string saved;
    EXPECT_TRUE(p.SaveGroups(&saved));  // "Закрыть" with nothing changed
    EXPECT_EQ(saved, "");
    EXPECT_EQ(p.SaveOnClose(), "");
    EXPECT_EQ(Contents(gr), damaged);
    EXPECT_FALSE(fs::exists(dir.path() / "SET4TM.gr.bad"));
  }
  Program p(dir.path(), true);
  p.Create();
  p.TakeStartupMessage();
  p.tables().Group_Array[1].Times.push_back("08:00");
  std::string saved;
  ASSERT_TRUE(p.SaveGroups(&saved));
  EXPECT_EQ(saved, "Группы опроса записаны в файл «" + PathText(gr) +
                       "». Прежний файл, который не удалось прочитать при запуске, сохранен рядом под именем «SET4TM.gr.bad».");
  EXPECT_EQ(Contents(dir.path() / "SET4TM.gr.bad"), damaged);
  EXPECT_EQ(Contents(gr), GroupsFileText(p.tables()));
  // From now on the file is the program's own: closing writes it as always.
  p.tables().Group_Array[1].Name = "Утро2";
  EXPECT_EQ(p.SaveOnClose(), "");
  EXPECT_EQ(Contents(gr), GroupsFileText(p.tables()));
  EXPECT_FALSE(fs::exists(dir.path() / "SET4TM.gr.bad2"));
}

// A damaged SET4TM.gr that is gone by the time the changed groups are saved: they are written,
// and no copy is claimed that was never made.
TEST_F(ProgramFilesTest, AGroupFileRemovedSinceStartIsNotSaidToBeKept) {
  Write("SET4TM.gr", Utf8ToCp1251("2\r\nУтро\r\n1\r\n07:30\r\n1\r\nM1\r\n"));
  Program p(dir.path(), true);
  p.Create();
  p.TakeStartupMessage();
  fs::remove(dir.path() / "SET4TM.gr");
  p.tables().Group_Array[1].Times.push_back("08:00");
  std::string saved;
  ASSERT_TRUE(p.SaveGroups(&saved));
  EXPECT_EQ(saved, "");
  EXPECT_EQ(Contents(dir.path() / "SET4TM.gr"), GroupsFileText(p.tables()));
  EXPECT_FALSE(fs::exists(dir.path() / "SET4TM.gr.bad"));
}

// "Сохранить список счетчиков" and "Сохранить список GSM-модемов" into a folder that cannot take
// the file: false, and the message says there was no file rather than that it stayed as it was.
TEST_F(ProgramFilesTest, SavingAListAsAFileThatCannotBeMadeSaysThereIsNoFile) {
  Program p(dir.path(), true);
  p.Create();
  test::MakeMeters(p.tables(), 2);
  Write("not a folder", "x");
  const fs::path cfg = dir.path() / "not a folder" / "список.cfg", gsm = dir.path() / "not a folder" / "модемы.gsm";
  EXPECT_FALSE(p.SaveMeterListAs(cfg));
  EXPECT_FALSE(p.SaveModemListAs(gsm));
  for (const auto& [list, file, says] : {std::tuple{ListFile::Meters, cfg, "Список счетчиков не записан"},
                                         std::tuple{ListFile::Modems, gsm, "Список GSM-модемов не записан"}}) {
    const std::string told = NotSavedAsText(list, file);
    EXPECT_EQ(told.rfind(std::string(says) + " в файл «" + PathText(file) + "»: файл не удалось создать", 0), 0u) << told;
    EXPECT_NE(told.find("Файла по-прежнему нет"), std::string::npos) << told;
    EXPECT_EQ(told.find("остался прежним"), std::string::npos) << told;
  }
  // The same for a list of the program's own whose file was never there.
  EXPECT_NE(NotWrittenText(ListFile::Modems, cfg).find("Файла по-прежнему нет"), std::string::npos);
  EXPECT_EQ(p.tables().MeterCount, 2);
  ASSERT_TRUE(p.SaveMeterListAs(dir.path() / "список.cfg"));
  Tables back;
  ASSERT_TRUE(LoadMeterListFile(dir.path() / "список.cfg", back));
  EXPECT_EQ(test::Names(back), "M1,M2");
}

}  // namespace
}  // namespace orv::app
