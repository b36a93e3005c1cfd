/*
 * Checks how poll groups pass between the editor grid, the tables and the SET4TM.gr file. A
 * GroupEditor holds rows as typed; AddGroup filters them into the next Group_Array entry, counted
 * from 1, and EditorOf turns an entry back into rows. SaveGroupsFile and LoadGroupsFile carry the
 * same entries through a CP1251 text file. TimesProblem reports what is wrong with the rows,
 * whereas AddGroup silently drops or cuts it, so the two are tested apart.
 */
#include "windows_app/model/poll_groups.h"

#include <gtest/gtest.h>

#include "core/archives/tests/temp_dir.h"
#include "core/text.h"
#include "platform/files.h"
#include "windows_app/model/config_file_messages.h"
#include "windows_app/tests/app_fixture.h"

namespace orv::app {
namespace {

using orv::testing::ReadFile;
using orv::testing::TempDir;

// Sets the rows directly instead of through AddTimeRow and AddMeterName, so a test can build an
// editor those two would refuse, such as one with 101 times.
GroupEditor Editor(const std::string& name, std::vector<std::string> times, std::vector<std::string> meters) {
  GroupEditor e;
  e.name = name;
  e.timeRows = std::move(times);
  e.meters = std::move(meters);
  return e;
}

TEST(PollGroupsTest, EditorTakesFiveCharacterTimesAndNamedMeters) {
  Tables t;
  EXPECT_EQ(NewGroupEditor(t, 3).name, "Group1");
  EXPECT_EQ(NewGroupEditor(t, 3).timeRows.size(), 3u);
  // Succeeds although rows are lost: "8:30" has only four characters, and the blank time and blank
  // meter name are skipped too.
  ASSERT_TRUE(AddGroup(t, Editor("G", {"8:30", "08:30", "", "23:59"}, {"M1", "", "Ввод"})));
  const TGroup_oprosa& g = t.Group_Array[1];
  EXPECT_EQ(g.Times, (std::vector<std::string>{"08:30", "23:59"}));
  EXPECT_EQ(g.DEVs, (std::vector<std::string>{"M1", "Ввод"}));
  GroupEditor e = EditorOf(t, 1);
  EXPECT_EQ(e.timeRows.size(), 3u);  // one spare row
  // AddMeterName returns the refusal text, and an empty string means the name was added. The
  // duplicate leaves the list alone, so M1, Ввод and M2 make three.
  EXPECT_EQ(e.AddMeterName("M1"), kDuplicateMeterMessage);
  EXPECT_EQ(e.AddMeterName("M2"), "");
  EXPECT_EQ(e.meters.size(), 3u);
}

// OK of the editor names the first row the file cannot keep as a time the schedule can meet,
// and a 101st time; empty rows (the spare one) are skipped.
TEST(PollGroupsTest, TimesTheFileCannotKeepAreRefusedByRow) {
  struct Case {
    std::vector<std::string> rows;
    std::string says;  // empty: accepted
    // Counts from 0, while the message counts from 1: "9:45" at index 1 is told as "Строка 2".
    // Blank rows count as well, so "24:00" after an empty row is also row 2.
    size_t row;
  } cases[] = {
      {{"08:30", "", "23:59", "00:00"}, "", 0},
      {{" 09:45 "}, "", 0},  // blanks around it, as pasted
      {{"08:30", "9:45"}, "Строка 2: «9:45» — не время опроса.", 1},
      {{"", "24:00"}, "Строка 2: «24:00»", 1},
      {{"12:60"}, "Строка 1: «12:60»", 0},
      {{"12.30"}, "Строка 1: «12.30»", 0},
      {{"1:2:3"}, "Строка 1: «1:2:3»", 0},
      {{"08:30:00"}, "Строка 1: «08:30:00»", 0},
      {{"０8:30"}, "Строка 1: «０8:30»", 0},  // a full-width digit
  };
  for (const Case& c : cases) {
    const GroupEditor e = Editor("G", c.rows, {});
    // 99 is no row of these cases, so an expected 0 passes only if TimesProblem really wrote it.
    size_t row = 99;
    const std::string told = e.TimesProblem(&row);
    if (c.says.empty()) {
      EXPECT_EQ(told, "") << c.rows[0];
      continue;
    }
    // rfind with position 0 matches only at the start, so says may be just the beginning of the
    // message.
    EXPECT_EQ(told.rfind(c.says, 0), 0u) << told;
    EXPECT_NE(told.find("чч:мм (часы от 00 до 23, минуты от 00 до 59)"), std::string::npos) << told;
    EXPECT_EQ(row, c.row) << told;
  }
  // What OK then takes: the times as the file keeps them.
  Tables t;
  ASSERT_TRUE(AddGroup(t, Editor("G", {" 09:45 ", "", "23:59"}, {})));
  EXPECT_EQ(t.Group_Array[1].Times, (std::vector<std::string>{"09:45", "23:59"}));

  std::vector<std::string> full(kMaxGroupTimes, "01:00");
  GroupEditor e = Editor("G", full, {});
  EXPECT_EQ(e.TimesProblem(), "");
  // At the limit AddTimeRow refuses and leaves the grid as it was.
  EXPECT_FALSE(e.AddTimeRow()) << "a 101st row";
  EXPECT_EQ(e.timeRows.size(), full.size());
  full.push_back("02:00");
  size_t row = 0;
  EXPECT_EQ(Editor("G", full, {}).TimesProblem(&row), kTooManyTimesMessage);
  // The row named is the first one over the limit: index 100 of 101 rows.
  EXPECT_EQ(row, full.size() - 1);
  // A group of 100 times opens with its spare row, which stays empty.
  ASSERT_TRUE(AddGroup(t, Editor("Full", std::vector<std::string>(kMaxGroupTimes, "01:00"), {})));
  // Group 2, because "G" above already took entry 1.
  GroupEditor edit = EditorOf(t, 2);
  EXPECT_EQ(edit.timeRows.size(), static_cast<size_t>(kMaxGroupTimes) + 1);
  EXPECT_FALSE(edit.AddTimeRow());
  EXPECT_EQ(edit.TimesProblem(), "");
  // Index 100 is the spare row; filling it makes a 101st time, and only then does the editor
  // complain.
  edit.SetTime(kMaxGroupTimes, "03:00");
  EXPECT_EQ(edit.TimesProblem(), kTooManyTimesMessage);

  GroupEditor members = Editor("G", {}, {});
  // The names must differ, or the duplicate check would refuse them before the count is reached.
  for (int i = 0; i < kMaxGroupMeters; ++i) ASSERT_EQ(members.AddMeterName("M" + std::to_string(i)), "");
  EXPECT_EQ(members.AddMeterName("One too many"), kTooManyMetersMessage);
  EXPECT_EQ(members.meters.size(), static_cast<size_t>(kMaxGroupMeters));
}

TEST(PollGroupsTest, TimeGridRowRules) {
  struct Case {
    std::vector<std::string> rows;
    size_t current;
    std::vector<std::string> after;
    size_t currentAfter;
  } deletes[] = {
      {{"07:00", "08:00", "09:00"}, 0, {"08:00", "09:00"}, 0},  // the rows below move up
      {{"07:00", "08:00", "09:00"}, 1, {"07:00", "09:00"}, 1},
      {{"07:00", "08:00", "09:00"}, 2, {"07:00", "08:00"}, 1},  // the last row: the one above becomes current
      {{"07:00"}, 0, {""}, 0},                                 // the grid keeps one row
      {{"07:00", "08:00"}, 5, {"07:00", "08:00"}, 1},          // no such row: nothing deleted
  };
  for (const Case& c : deletes) {
    GroupEditor e = Editor("G", c.rows, {});
    // The return value is the row to make current, held within the rows that remain: deleting row
    // 2 of three gives 1, and asking for row 5 of two gives 1 as well.
    EXPECT_EQ(e.DeleteTimeRow(c.current), c.currentAfter) << c.current;
    EXPECT_EQ(e.timeRows, c.after) << c.current;
  }

  Tables t;
  GroupEditor fresh = NewGroupEditor(t, 0);
  EXPECT_EQ(fresh.timeRows, std::vector<std::string>{""});  // never a grid without a row
  EXPECT_EQ(fresh.numberHeader, "");
  fresh.SetTime(0, "06:15");
  fresh.AddTimeRow();
  // SetTime keeps the text as typed without checking it; "6:45" stays in the grid and is dropped
  // only by AddGroup.
  fresh.SetTime(1, "6:45");
  // A row past the end is ignored, and the grid does not grow to reach it.
  fresh.SetTime(7, "07:00");  // outside the grid
  EXPECT_EQ(fresh.timeRows, (std::vector<std::string>{"06:15", "6:45"}));
  ASSERT_TRUE(AddGroup(t, fresh));
  EXPECT_EQ(t.Group_Array[1].Times, std::vector<std::string>{"06:15"});
  GroupEditor edit = EditorOf(t, 1);
  EXPECT_EQ(edit.numberHeader, "№");
  EXPECT_EQ(edit.timeRows, (std::vector<std::string>{"06:15", ""}));
}

TEST(PollGroupsTest, FileRoundTripAndDelete) {
  TempDir dir;
  Tables t;
  AddGroup(t, Editor("Утро", {"07:30"}, {"Счётчик 1", "M2"}));
  AddGroup(t, Editor("G2", {}, {}));
  AddGroup(t, Editor("G3", {"12:00", "13:00"}, {"M3"}));
  // The groups behind the deleted one move up, so G3 becomes entry 2, which the comparison after
  // loading relies on.
  ASSERT_TRUE(DeleteGroup(t, 2));
  EXPECT_EQ(GroupNames(t), (std::vector<std::string>{"Утро", "G3"}));
  ASSERT_TRUE(SaveGroupsFile(dir.path() / "SET4TM.gr", t));
  // The layout is the group count, then for each group its name, the number of times, the times,
  // the number of meters and the meters, one item to a line. The counts are what lets a reader
  // find where the next group begins.
  EXPECT_EQ(ReadFile(dir.path() / "SET4TM.gr"),
            Utf8ToCp1251("2\r\nУтро\r\n1\r\n07:30\r\n2\r\nСчётчик 1\r\nM2\r\nG3\r\n2\r\n12:00\r\n13:00\r\n1\r\nM3\r\n"));
  Tables back;
  // LoadGroupsFile returns a problem, so false means success here, the reverse of SaveGroupsFile.
  ASSERT_FALSE(LoadGroupsFile(dir.path() / "SET4TM.gr", back));
  EXPECT_EQ(GroupNames(back), GroupNames(t));
  EXPECT_EQ(back.Group_Array[1].DEVs, t.Group_Array[1].DEVs);
  EXPECT_EQ(back.Group_Array[2].Times, t.Group_Array[2].Times);

  Tables empty;
  ASSERT_TRUE(SaveGroupsFile(dir.path() / "empty.gr", empty));
  EXPECT_EQ(ReadFile(dir.path() / "empty.gr"), "0\r\n");
}

// A damaged file keeps its whole groups before the fault and names the line, in Russian; the
// file itself is not touched by reading.
TEST(PollGroupsTest, DamagedFilesKeepTheGroupsBeforeTheFaultAndSayWhere) {
  const std::string first = "2\r\nУтро\r\n1\r\n07:30\r\n1\r\nM1\r\n";
  struct Case {
    std::string text;
    std::vector<std::string> kept;
    const char* says;
  } cases[] = {
      {first + "Вечер\r\n", {"Утро"}, "строка 7: файл обрывается, не дойдя до «число времен опроса группы 2»"},
      {first, {"Утро"}, "строка 6: файл обрывается, не дойдя до «имя группы 2»"},
      {first + "Вечер\r\n1\r\n", {"Утро"}, "строка 8: файл обрывается, не дойдя до «время опроса группы 2»"},
      {first + "Вечер\r\nодин\r\n", {"Утро"}, "строка 8: вместо числа (число времен опроса группы 2) записано «один»"},
      {first + "Вечер\r\n0\r\n221\r\n", {"Утро"},
       "строка 9: значение «число счетчиков группы 2» 221 вне допустимых пределов 0..220"},
      {"1\r\nG\r\n101\r\n", {}, "строка 3: значение «число времен опроса группы 1» 101 вне допустимых пределов 0..100"},
      {"x\r\n", {}, "строка 1: вместо числа (число групп) записано «x»"},
      {"1001\r\n", {}, "строка 1: значение «число групп» 1001 вне допустимых пределов 0..1000"},
      {"", {}, "строка 1: файл обрывается, не дойдя до «число групп»"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "SET4TM.gr";
    const std::string bytes = Utf8ToCp1251(c.text);
    ASSERT_FALSE(platform::WriteFileAtomically(path, bytes));
    Tables t;
    // This group must be gone afterwards: a damaged file still replaces the table, even when no
    // group could be read from it.
    AddGroup(t, Editor("Before", {"01:00"}, {"M1"}));
    const GroupsFileProblem problem = LoadGroupsFile(path, t);
    ASSERT_TRUE(problem) << c.text;
    EXPECT_EQ(GroupNames(t), c.kept) << c.text;
    EXPECT_EQ(problem.groupsKept, static_cast<int32_t>(c.kept.size()));
    if (!c.kept.empty()) {
      EXPECT_EQ(t.Group_Array[1].Times, std::vector<std::string>{"07:30"});
    }
    const std::string told = GroupsFileErrorText(path, problem);
    EXPECT_EQ(told, "Ошибка в файле групп опроса «" + PathText(path) + "», " + c.says + ".") << c.text;
    EXPECT_EQ(ReadFile(path), bytes);
  }
  Tables t;
  AddGroup(t, Editor("Before", {"01:00"}, {"M1"}));
  // A missing file gives no problem, so the result alone does not tell it from a good load.
  EXPECT_FALSE(LoadGroupsFile("/nonexistent/SET4TM.gr", t));
  EXPECT_EQ(GroupNames(t), std::vector<std::string>{"Before"}) << "a missing file changes nothing";
}

TEST(PollGroupsTest, LimitsAreKept) {
  Tables t;
  std::vector<std::string> times(150, "01:00"), meters;
  for (int i = 0; i < 300; ++i) meters.push_back("M" + std::to_string(i));
  // AddGroup cuts 150 times and 300 meters to the limits and still returns true; the caller learns
  // of surplus times only from TimesProblem.
  ASSERT_TRUE(AddGroup(t, Editor("Big", times, meters)));
  EXPECT_EQ(t.Group_Array[1].Kol_Times(), kMaxGroupTimes);
  EXPECT_EQ(t.Group_Array[1].Kol_DEVs(), kMaxGroupMeters);
  // Starts at 2 because "Big" is group 1. The repeated name "G" is accepted, so group names need
  // not be unique.
  for (int g = 2; g <= kMaxPollGroups; ++g) ASSERT_TRUE(AddGroup(t, Editor("G", {}, {})));
  EXPECT_FALSE(AddGroup(t, Editor("One too many", {}, {})));
  EXPECT_EQ(t.PollGroupCount(), kMaxPollGroups);
}

}  // namespace
}  // namespace orv::app
