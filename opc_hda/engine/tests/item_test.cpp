/*
 * Takes an item through its life: built from an id and a context of clock, folder and user,
 * configured from attribute elements by Read, then filled from its CSV file by RefreshData. The
 * clock is set by hand, so the reload schedule and the growth of archiving items can be checked to
 * the second. The file must be written and the clock set before RefreshData, and Read comes first
 * where its elements decide how values are simulated. The last test checks which source names may
 * become a path at all.
 */
#include "opc_hda/engine/item.h"

#include <gtest/gtest.h>

#include "opc_hda/engine/tests/test_support.h"

namespace orv::hda {
namespace {
using test::At;
using test::Instant;
using test::ItemFixture;
using test::ScopedTz;

// Keeps the item's stored order, so comparing the result checks sorting and repeated times as
// well.
std::vector<FileTime> Times(const COpcHdaItem& item) {
  std::vector<FileTime> out;
  for (const auto& r : item.RawValues()) out.push_back(r.timestamp);
  return out;
}

// The attribute lines the Windows program writes for one item.
std::vector<ItemAttributeElement> WrittenItem() {
  // Node Name stands twice, which Read must accept, and the item's data type lies in "xsd:double",
  // not in the text "1.00".
  return {{"Node Name", "xsd:string", "Localhost"},   {"Source Name", "xsd:string", "M1_N_1_P_plus.csv"},
          {"Description", "xsd:string", "The Active Power Profil"}, {"Data Type", "xsd:double", "1.00"},
          {"Eng Units", "xsd:string", "Units"},      {"Stepped", "xsd:boolean", "true"},
          {"Archiving", "xsd:boolean", "false"},     {"Derive Equation", "xsd:string", "None"},
          {"Node Name", "xsd:string", "Localhost"},  {"Process Name", "xsd:string", "Internal"},
          {"Source Type", "xsd:string", "File"},     {"Normal Maximum", "xsd:double", "1000"},
          {"Normal Minimum", "xsd:double", "0"},     {"ItemID", "xsd:string", "M1_P_plus"},
          {"Max Time Interval", "xsd:long", "10000000"}, {"Min Time Interval", "xsd:long", "10000000"},
          {"Exception Deviation", "xsd:double", "0"}, {"Exception Dev Type", "xsd:short", "0"},
          {"High Entry Limit", "xsd:double", "+1.7976931348623158e+308"},
          {"Low Entry Limit", "xsd:double", "-1.7976931348623158e+308"},
          {"Uncertain Values", "xsd:boolean", "false"}};
}

TEST(HdaItem, DefaultsAndTheWrittenItemElement) {
  ItemFixture f;
  COpcHdaItem item("M1/Energy", f.Context());
  EXPECT_EQ(item.Attributes().itemIdLeaf, "Energy");
  // Until an element says otherwise, the file name is the part of the id after the last slash plus
  // ".csv".
  EXPECT_EQ(item.Attributes().sourceName, "Energy.csv");
  EXPECT_EQ(std::get<int16_t>(*item.GetAttribute(attr::kDataType)), vt::kR8);
  EXPECT_EQ(std::get<int64_t>(*item.GetAttribute(attr::kMaxTimeInterval)), kTicksPerSecond);
  // An unknown attribute id gives an empty result, not a default value.
  EXPECT_FALSE(item.GetAttribute(0x1234));

  auto written = WrittenItem();
  ASSERT_TRUE(item.Read(written));
  // Source Name and ItemID from the element replace the names derived from "M1/Energy".
  EXPECT_EQ(item.Attributes().sourceName, "M1_N_1_P_plus.csv");
  EXPECT_EQ(item.Attributes().itemIdLeaf, "M1_P_plus");
  EXPECT_TRUE(item.Attributes().stepped);
  EXPECT_EQ(item.Attributes().dataType, vt::kR8);
  // The written ...158e+308 is slightly above the largest double but still rounds to it, so it
  // must not be refused as an overflow or become infinity.
  EXPECT_EQ(item.Attributes().highEntryLimit, 1.7976931348623157e308);
  EXPECT_EQ(item.DeriveType(), 0u);  // "None"
}

TEST(HdaItem, RefusesItemElementsItCannotRead) {
  ItemFixture f;
  struct Case {
    std::vector<ItemAttributeElement> children;
    bool ok;
  };
  // An empty list is refused, names must match in case, and each element needs a name. The text
  // must be readable as the declared type, and the declared type must suit the attribute: "12" as
  // xsd:string is refused for Normal Maximum. Repeating an element is allowed.
  const Case cases[] = {
      {{}, false},
      {{{"eng units", "xsd:string", "kW"}}, false},
      {{{std::nullopt, "xsd:string", "kW"}}, false},
      {{{"Normal Maximum", "xsd:double", "abc"}}, false},
      {{{"Normal Maximum", "xsd:string", "12"}}, false},
      {{{"Max Time Interval", "xsd:int", "12"}}, false},
      {{{"Stepped", "xsd:boolean", "yes"}}, false},
      {{{"Eng Units", "xsd:string", "kW"}, {"Eng Units", "xsd:string", "MW"}}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A new item for each case, so settings from one list cannot affect the next.
    COpcHdaItem item("A", f.Context());
    EXPECT_EQ(item.Read(cases[i].children), cases[i].ok) << i;
  }
  COpcHdaItem item("A", f.Context());
  // The data type follows the declared type xsd:int, not the text "5". Elements are applied in
  // order, so the second Eng Units wins.
  std::vector<ItemAttributeElement> typed{{"Data Type", "xsd:int", "5"}, {"Eng Units", "xsd:string", "kW"}, {"Eng Units", "xsd:string", "MW"}};
  ASSERT_TRUE(item.Read(typed));
  EXPECT_EQ(item.Attributes().dataType, vt::kI4);
  EXPECT_EQ(item.Attributes().engUnits, "MW");
}

TEST(HdaItem, DeriveEquationAndSimulatedValues) {
  ItemFixture f;
  COpcHdaItem item("A", f.Context());
  struct Case {
    const char* text;
    uint32_t type;
    double period;
  };
  // The leading number, decimal or hex, is the type, and the number in brackets is the period in
  // seconds. One item takes all texts in turn, so "3" after "1[60]" shows that the period goes
  // back to 30 when no bracket is given; "[x]" does the same.
  for (const Case& c : {Case{"1[60]", 1, 60}, Case{"3", 3, 30}, Case{"None", 0, 30}, Case{" 0x2[x]", 2, 30}, Case{"2[10]", 2, 10}}) {
    item.ParseDeriveEquation(c.text);
    EXPECT_EQ(item.DeriveType(), c.type) << c.text;
    EXPECT_EQ(item.DerivePeriod(), c.period) << c.text;
  }
  std::vector<ItemAttributeElement> square{{"Derive Equation", "xsd:string", "2[10]"}, {"Normal Maximum", "xsd:double", "100"}};
  // Type 2 with period 10 is a square wave between 0 and Normal Maximum. The phase counts from
  // whole multiples of the period, so second 4 is still in the low half and second 5 is the first
  // of the high one.
  ASSERT_TRUE(item.Read(square));
  const FileTime t0 = At(10, 0);  // a whole multiple of 10 s
  EXPECT_EQ(item.SimulateValue(t0), 0);
  EXPECT_EQ(item.SimulateValue(t0 + 4 * kTicksPerSecond), 0);
  EXPECT_EQ(item.SimulateValue(t0 + 5 * kTicksPerSecond), 100);
  EXPECT_EQ(item.SimulateValue(t0 + 9 * kTicksPerSecond), 100);
}

TEST(HdaItem, ArchivingItemsGrowUpToNow) {
  ItemFixture f;
  f.folder.Write("A.csv", "VAL,2024-05-01T10:44:57,1\n");
  COpcHdaItem item("A", f.Context());
  std::vector<ItemAttributeElement> archiving{{"Archiving", "xsd:boolean", "true"}, {"Derive Equation", "xsd:string", "1[10]"}};
  ASSERT_TRUE(item.Read(archiving));
  f.clock.Set(Instant(At(10, 45)));
  item.RefreshData();
  // One value a second after the last one in the file, up to now.
  EXPECT_EQ(Times(item), (std::vector<FileTime>{At(10, 44, 57), At(10, 44, 58), At(10, 44, 59), At(10, 45)}));
  // Growth goes on from the last value at 10:45:00, so two seconds add two values to the four and
  // none is simulated twice.
  f.clock.Advance(std::chrono::seconds(2));
  item.RefreshData();
  EXPECT_EQ(item.RawValues().size(), 6u);
  EXPECT_EQ(item.LastRawTime(), At(10, 45, 2));

  // A file that ended a year ago: no more simulated values than one read may return, not 31
  // million.
  f.folder.Write("Old.csv", "VAL,2023-05-01T10:45:00,1\n");
  COpcHdaItem old("Old", f.Context());
  ASSERT_TRUE(old.Read(archiving));
  old.RefreshData();
  // The one row from the file plus the capped simulated ones. The last time is still now, so the
  // cap must cost the older seconds, not the newest.
  EXPECT_EQ(old.RawValues().size(), 1u + 200001u);
  EXPECT_EQ(old.LastRawTime(), At(10, 45, 2));
}

TEST(HdaItem, LoadsRowsInTimeOrderAndSkipsARowStillBeingWritten) {
  ItemFixture f;
  // Rows at 10:00, 10:30, 10:15, two at 10:40; CR LF, LF and a lone CR end lines; the last row
  // has no line end yet and must wait for the next reload.
  COpcHdaItem item = f.Make("M1/A",
                            "VAL,2024-05-01T10:00:00,1\r\n"
                            "VAL,2024-05-01T10:30:00,2\n"
                            "garbage line\n\n"
                            "VAL,2024-05-01T10:15:00,3\r"
                            "VAL,2024-05-01T10:40:00,4\r\n"
                            "VAL,2024-05-01T10:40:00,5\n"
                            "ANN,2024-05-01T10:00:00,note\n"
                            "VAL,2024-05-01T10:50:00,12.5");
  item.RefreshData();
  // Five of the six VAL rows are kept. The 10:50 row waits because "12.5" without a line end could
  // be the start of a longer number. The 10:15 row is sorted into place, and the garbage and empty
  // lines are skipped without ending the load.
  EXPECT_EQ(Times(item), (std::vector<FileTime>{At(10, 0), At(10, 15), At(10, 30), At(10, 40), At(10, 40)}));
  EXPECT_EQ(item.RawValues()[3].value, 4);  // equal times keep their file order
  EXPECT_EQ(item.RawValues()[4].value, 5);
  // Annotation rows go to a list of their own and do not count among the raw values.
  EXPECT_EQ(item.Annotations().size(), 1u);
  EXPECT_EQ(item.FirstRawTime(), At(10, 0));
  EXPECT_EQ(item.LastRawTime(), At(10, 40));
}

TEST(HdaItem, AMissingFileGivesAnEmptyItem) {
  ItemFixture f;
  COpcHdaItem item("Nothing", f.Context());
  EXPECT_FALSE(item.LoadDataFile("Nothing.csv"));
  item.RefreshData();
  // A missing file still leaves the item loaded. First and last time are then 0, which means no
  // value and not an instant.
  EXPECT_TRUE(item.Loaded());
  EXPECT_TRUE(item.RawValues().empty());
  EXPECT_EQ(item.FirstRawTime(), 0);
  EXPECT_EQ(item.LastRawTime(), 0);
}

// The reload rule: another minute, and then minute 2 or 32, more than 17 minutes since the last
// reload (elapsed time, so hourly and ten-minute readers see new rows too), or a new hour after
// a reload late in the previous one.
TEST(HdaItem, ReloadsOnItsSchedule) {
  ItemFixture f;
  struct Case {
    int lastH, lastM, nowH, nowM;
    bool reloads;
  };
  // 14:20 to 14:32 reloads after only 12 minutes because minute 32 is a fixed mark, and 14:55 to
  // 15:02 because of minute 2. A second refresh within 14:32 does nothing, so a mark does not fire
  // again in its own minute.
  const Case cases[] = {
      {14, 3, 14, 5, false},  {14, 3, 14, 21, true},  {14, 55, 15, 1, false}, {14, 55, 15, 2, true},
      {14, 32, 14, 32, false}, {14, 20, 14, 32, true}, {14, 3, 14, 20, false},
      // Mended: the minute numbers alone would never reload these.
      {14, 10, 15, 10, true}, {14, 50, 15, 10, true},
  };
  for (const auto& c : cases) {
    // Puts the file back to one row, since the case before left two in it.
    f.folder.Write("A.csv", "VAL,2024-05-01T10:00:00,1\n");
    COpcHdaItem item("A", f.Context());
    f.clock.Set(Instant(At(c.lastH, c.lastM, 10)));
    item.RefreshData();
    // The second row can only show up through a reload, so a count of 2 proves one took place.
    f.folder.Write("A.csv", "VAL,2024-05-01T10:00:00,1\nVAL,2024-05-01T10:10:00,2\n");
    // The first load is at second 10 and this one at second 40: 14:03 to 14:20 is 17 min 30 s and
    // does not reload yet, while 14:21, at 18 min 30 s, does.
    f.clock.Set(Instant(At(c.nowH, c.nowM, 40)));
    item.RefreshData();
    EXPECT_EQ(item.RawValues().size(), c.reloads ? 2u : 1u) << c.lastH << ":" << c.lastM << " -> " << c.nowH << ":" << c.nowM;
  }
}

TEST(HdaItem, RowsOfTheWindowsProgramLandAtTheirUtcInstant) {
  // Local 14:00 in UTC+3 is 11:00 UTC.
  ScopedTz tz("MSK-3");
  // ItemFixture would set the zone to UTC0 and undo the UTC+3 chosen above, so its parts are built
  // by hand. The context holds the clock by pointer, so the clock is declared before the item and
  // outlives it.
  test::DataFolder folder;
  ManualClock clock(Instant(At(11, 40)));
  folder.Write("A.csv", "VAL, 2024-05-01T14:00:00Z,1\n");
  COpcHdaItem item("A", ItemContext{&clock, folder.Path(), ""});
  item.RefreshData();
  ASSERT_EQ(item.RawValues().size(), 1u);
  EXPECT_EQ(item.RawValues()[0].timestamp, At(11, 0));
}

}  // namespace
}  // namespace orv::hda

namespace orv::hda {
namespace {

// The source name comes from the configuration file: it may name a file in the data folder only.
TEST(HdaItem, DataFileStaysInTheDataFolder) {
  const std::filesystem::path folder = "/data/hda";
  EXPECT_EQ(DataFilePath(folder, "M1_N_1_P_plus.csv"), folder / "M1_N_1_P_plus.csv");
  EXPECT_EQ(DataFilePath(folder, "sub/a.csv"), folder / "sub/a.csv");
  // Absolute names and names that climb out of the folder give an empty result instead of a path.
  EXPECT_FALSE(DataFilePath(folder, "/etc/passwd"));
  EXPECT_FALSE(DataFilePath(folder, "../secret.csv"));
  // One step down and two up ends outside the folder, so looking at the start of the name alone is
  // not enough.
  EXPECT_FALSE(DataFilePath(folder, "sub/../../secret.csv"));
}

}  // namespace
}  // namespace orv::hda
