#include "windows_app/model/poll_groups.h"

#include <gtest/gtest.h>

#include "core/archives/tests/temp_dir.h"
#include "core/text.h"
#include "platform/files.h"
#include "windows_app/tests/app_fixture.h"

namespace orv::app {
namespace {

using orv::testing::ReadFile;
using orv::testing::TempDir;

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
  ASSERT_TRUE(AddGroup(t, Editor("G", {"8:30", "08:30", "", "23:59"}, {"M1", "", "Ввод"})));
  const TGroup_oprosa& g = t.Group_Array[1];
  EXPECT_EQ(g.Times, (std::vector<std::string>{"08:30", "23:59"}));
  EXPECT_EQ(g.DEVs, (std::vector<std::string>{"M1", "Ввод"}));
  GroupEditor e = EditorOf(t, 1);
  EXPECT_EQ(e.timeRows.size(), 3u);  // one spare row
  EXPECT_FALSE(e.AddMeterName("M1"));
  EXPECT_TRUE(e.AddMeterName("M2"));
  EXPECT_EQ(e.meters.size(), 3u);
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
    EXPECT_EQ(e.DeleteTimeRow(c.current), c.currentAfter) << c.current;
    EXPECT_EQ(e.timeRows, c.after) << c.current;
  }

  Tables t;
  GroupEditor fresh = NewGroupEditor(t, 0);
  EXPECT_EQ(fresh.timeRows, std::vector<std::string>{""});  // never a grid without a row
  EXPECT_EQ(fresh.numberHeader, "");
  fresh.SetTime(0, "06:15");
  fresh.AddTimeRow();
  fresh.SetTime(1, "6:45");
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
  ASSERT_TRUE(DeleteGroup(t, 2));
  EXPECT_EQ(GroupNames(t), (std::vector<std::string>{"Утро", "G3"}));
  ASSERT_TRUE(SaveGroupsFile(dir.path() / "SET4TM.gr", t));
  EXPECT_EQ(ReadFile(dir.path() / "SET4TM.gr"),
            Utf8ToCp1251("2\r\nУтро\r\n1\r\n07:30\r\n2\r\nСчётчик 1\r\nM2\r\nG3\r\n2\r\n12:00\r\n13:00\r\n1\r\nM3\r\n"));
  Tables back;
  ASSERT_TRUE(LoadGroupsFile(dir.path() / "SET4TM.gr", back));
  EXPECT_EQ(GroupNames(back), GroupNames(t));
  EXPECT_EQ(back.Group_Array[1].DEVs, t.Group_Array[1].DEVs);
  EXPECT_EQ(back.Group_Array[2].Times, t.Group_Array[2].Times);

  Tables empty;
  ASSERT_TRUE(SaveGroupsFile(dir.path() / "empty.gr", empty));
  EXPECT_EQ(ReadFile(dir.path() / "empty.gr"), "0\r\n");
}

TEST(PollGroupsTest, BadFilesLeaveTheTableAndFileAlone) {
  const char* bad[] = {
      "1\r\nG\r\n1\r\n",                          // ends early
      "x\r\n",                                    // no count
      "1\r\nG\r\n101\r\n",                        // more times than a group holds
      "1\r\nG\r\n0\r\n221\r\n",                   // more meters than a group holds
      "1001\r\n",                                 // more groups than the table holds
  };
  for (const char* text : bad) {
    TempDir dir;
    const auto path = dir.path() / "SET4TM.gr";
    ASSERT_FALSE(platform::WriteFileAtomically(path, text));
    Tables t;
    AddGroup(t, Editor("Keep", {"01:00"}, {"M1"}));
    EXPECT_FALSE(LoadGroupsFile(path, t)) << text;
    EXPECT_EQ(GroupNames(t), std::vector<std::string>{"Keep"}) << text;
    EXPECT_EQ(ReadFile(path), text);
  }
  Tables t;
  EXPECT_TRUE(LoadGroupsFile("/nonexistent/SET4TM.gr", t));
  EXPECT_EQ(t.PollGroupCount(), 0);
}

TEST(PollGroupsTest, LimitsAreKept) {
  Tables t;
  std::vector<std::string> times(150, "01:00"), meters;
  for (int i = 0; i < 300; ++i) meters.push_back("M" + std::to_string(i));
  ASSERT_TRUE(AddGroup(t, Editor("Big", times, meters)));
  EXPECT_EQ(t.Group_Array[1].Kol_Times(), kMaxGroupTimes);
  EXPECT_EQ(t.Group_Array[1].Kol_DEVs(), kMaxGroupMeters);
  for (int g = 2; g <= kMaxPollGroups; ++g) ASSERT_TRUE(AddGroup(t, Editor("G", {}, {})));
  EXPECT_FALSE(AddGroup(t, Editor("One too many", {}, {})));
  EXPECT_EQ(t.PollGroupCount(), kMaxPollGroups);
}

}  // namespace
}  // namespace orv::app
