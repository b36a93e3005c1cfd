/*
 * Checks what an item returns for raw, at-time, modified, annotation and attribute reads: the
 * entries, their times and qualities, and a result code that tells a full answer from a cut one or
 * an empty one. Items are built from short CSV texts through ItemFixture, whose clock stands at
 * 10:45 unless a test moves it. A start later than the end reads backward, and a count of entries
 * already delivered lets a caller go on after a limited read. Wildcards and browse filters are
 * checked last, on an item that needs no data file.
 */
#include <gtest/gtest.h>

#include "opc_hda/engine/item.h"
#include "opc_hda/engine/tests/test_support.h"

namespace orv::hda {
namespace {
using test::At;
using test::Instant;
using test::ItemFixture;

constexpr uint32_t kBad = 0x00040000;

// One entry a read must return; an empty value is not the same as 0.
struct Expected {
  FileTime time;
  uint32_t quality;
  std::optional<double> value;  // nullopt: empty
};

// Compares the parallel lists of an ItemValues with the expected entries. A failed ASSERT leaves
// only this helper, so the caller goes on with its next case, and the text in what tells which
// case failed.
void ExpectValues(const ItemValues& v, const std::vector<Expected>& expected, const std::string& what) {
  // Checked before the loop, which uses the expected length to index the lists of v.
  ASSERT_EQ(v.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(v.timestamps[i], expected[i].time) << what << " #" << i;
    EXPECT_EQ(v.qualities[i], expected[i].quality) << what << " #" << i;
    if (expected[i].value) {
      // std::get throws when another type is held, so the type is checked first.
      ASSERT_TRUE(std::holds_alternative<double>(v.values[i])) << what << " #" << i;
      EXPECT_DOUBLE_EQ(std::get<double>(v.values[i]), *expected[i].value) << what << " #" << i;
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(v.values[i])) << what << " #" << i;
    }
  }
}

TEST(HdaReads, RawReadsForwardBackwardWithAndWithoutBounds) {
  ItemFixture f;
  COpcHdaItem item = f.Make("A", test::kThreeValues);
  // G is the quality given to rows that carry none, and N marks a bound for which no value exists.
  constexpr uint32_t G = 0x000400C0, N = 0x00100000;
  const Expected v0{At(10, 0), G, 10}, v1{At(10, 10), G, 20}, v2{At(10, 20), G, 30};
  struct Case {
    const char* what;
    // A time of 0 means not given: a start alone reads forward, an end alone reads backward from
    // that end.
    FileTime start, end;
    uint32_t max;
    bool bounds;
    uint32_t delivered;
    int32_t result;
    std::vector<Expected> values;
  };
  // The far end of the window is left out unless bounds are asked for: 10:00 to 10:20 gives two
  // values, or three with bounds. A bound between values reaches outward, so a start of 10:05
  // brings the value of 10:00. Where nothing lies outside, an empty entry with quality N stands at
  // the requested time.
  const Case cases[] = {
      {"end excluded", At(10, 0), At(10, 20), 0, false, 0, result::kOk, {v0, v1}},
      {"end bound", At(10, 0), At(10, 20), 0, true, 0, result::kOk, {v0, v1, v2}},
      {"both bounds", At(10, 5), At(10, 20), 0, true, 0, result::kOk, {v0, v1, v2}},
      {"missing start bound", At(9, 0), At(9, 30), 0, true, 0, result::kOk, {{At(9, 0), N, std::nullopt}, v0}},
      {"missing end bound", At(10, 15), At(11, 0), 0, true, 0, result::kOk, {v1, v2, {At(11, 0), N, std::nullopt}}},
      {"backward", At(10, 20), At(10, 0), 0, false, 0, result::kOk, {v2, v1}},
      {"backward bounds", At(10, 15), At(10, 5), 0, true, 0, result::kOk, {v2, v1, v0}},
      {"limit with more", At(10, 0), At(10, 30), 2, false, 0, result::kMoreData, {v0, v1}},
      {"limit, none follows", At(10, 0), At(10, 30), 3, false, 0, result::kOk, {v0, v1, v2}},
      {"limit with bounds", At(10, 0), At(10, 30), 3, true, 0, result::kMoreData, {v0, v1, v2}},
      {"continuation", At(10, 0), At(10, 30), 2, false, 2, result::kOk, {v2}},
      {"backward limit", At(10, 30), At(10, 0), 1, false, 0, result::kMoreData, {v2}},
      {"start only", At(10, 5), 0, 10, false, 0, result::kOk, {v1, v2}},
      {"end only reads back", 0, At(10, 10), 10, false, 0, result::kOk, {v1, v0}},
      {"one time", At(10, 10), At(10, 10), 0, true, 0, result::kOk, {v1}},
      {"one time, none", At(10, 11), At(10, 11), 0, false, 0, result::kNoData, {}},
      {"empty window", At(11, 0), At(12, 0), 0, false, 0, result::kNoData, {}},
  };
  for (const auto& c : cases) {
    ItemValues v;
    // More data is reported only if something is left over. A limit of 3 holds all three values,
    // but with bounds the empty entry at 10:30 is a fourth, so the same limit gives kMoreData. The
    // continuation case repeats the window with 2 delivered, skips v0 and v1 and ends with v2.
    EXPECT_EQ(item.ReadRaw(c.start, c.end, c.max, c.bounds, c.delivered, v), c.result) << c.what;
    ExpectValues(v, c.values, c.what);
  }
}

TEST(HdaReads, AtTimeInterpolatesSkipsUnusableValuesAndSteps) {
  ItemFixture f;
  COpcHdaItem item = f.Make("A",
                            "VAL,2024-05-01T10:00:00,10\n"
                            "VAL,2024-05-01T10:10:00,20\n"
                            "VAL,2024-05-01T10:12:00,99,0x00040000\n"
                            "VAL,2024-05-01T10:20:00,40,0x00040058\n");
  const FileTime times[] = {At(9, 0), At(10, 0), At(10, 5), At(10, 15), At(10, 30)};
  ItemValues v;
  // A time before the first value gets an empty entry, and 10:00 meets a stored value and keeps
  // its quality. 10:05 lies halfway between 10 and 20 and gives 15. At 10:15 and 10:30 no usable
  // value follows, so 20 is held and the quality becomes 0x00020058 instead of 0x000200C0.
  EXPECT_EQ(item.ReadAtTime(times, v), result::kOk);
  ExpectValues(v,
               {{At(9, 0), 0x00200000, std::nullopt},
                {At(10, 0), 0x000400C0, 10},
                {At(10, 5), 0x000200C0, 15},
                {At(10, 15), 0x00020058, 20},  // the bad 99 was skipped; the uncertain 40 is not usable
                {At(10, 30), 0x00020058, 20}},
               "interpolated");

  std::vector<ItemAttributeElement> stepped{{"Stepped", "xsd:boolean", "true"}, {"Uncertain Values", "xsd:boolean", "true"}};
  // Changes the settings of the same item. Stepped holds the earlier value instead of drawing a
  // line, so 10:05 gives 10 rather than 15, and 10:15 gives 20 rather than 30.
  ASSERT_TRUE(item.Read(stepped));
  ItemValues s;
  const FileTime some[] = {At(10, 5), At(10, 15)};
  EXPECT_EQ(item.ReadAtTime(some, s), result::kOk);
  // With uncertain values usable, 10:15 lies between 20 (good) and 40 (uncertain).
  ExpectValues(s, {{At(10, 5), 0x000200C0, 10}, {At(10, 15), 0x00020058, 20}}, "stepped");

  ItemValues none;
  const FileTime early[] = {At(8, 0)};
  // When none of the requested times has a value the whole read is kNoData, while 09:00 in the
  // longer list above only got an empty entry.
  EXPECT_EQ(item.ReadAtTime(early, none), result::kNoData);
}

TEST(HdaReads, ValuesAreConvertedToTheItemsDataType) {
  ItemFixture f;
  COpcHdaItem item = f.Make("A", "VAL,2024-05-01T10:00:00,12.5\nVAL,2024-05-01T10:10:00,70000\n");
  std::vector<ItemAttributeElement> shortType{{"Data Type", "xsd:short", "0"}};
  ASSERT_TRUE(item.Read(shortType));
  ItemValues v;
  ASSERT_EQ(item.ReadRaw(At(10, 0), At(11, 0), 0, false, 0, v), result::kOk);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(std::get<int16_t>(v.values[0]), 12);  // half to even
  EXPECT_EQ(v.qualities[0], 0x000400C0u);
  // 70000 does not fit a 16-bit integer, whose largest value is 32767. The entry keeps its place
  // with an empty value and its own quality, so the count still matches the stored rows.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(v.values[1]));
  EXPECT_EQ(v.qualities[1], 0x00800000u);
}

TEST(HdaReads, ModifiedAndAnnotationReadsUseTheClosedWindow) {
  ItemFixture f;
  COpcHdaItem item = f.Make("A",
                            "MOD,2024-05-01T10:00:00,1,192,2024-05-01T10:40:00,2,op\n"
                            "MOD,2024-05-01T10:10:00,2,192,2024-05-01T10:40:00,4,op\n"
                            "MOD,2024-05-01T10:20:00,3,192,2024-05-01T10:40:00\n"
                            "ANN,2024-05-01T10:00:00,first\n"
                            "ANN,2024-05-01T10:20:00,second,op,2024-05-01T10:21:00\n");
  std::vector<ModifiedEntry> m;
  // The end at 10:20 belongs to the window here, unlike in a raw read without bounds. Three rows
  // qualify, so a limit of 2 leaves one over.
  EXPECT_EQ(item.ReadModified(At(10, 0), At(10, 20), 2, 0, m), result::kMoreData);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].timestamp, At(10, 10));
  EXPECT_EQ(m[1].editType, 4u);
  EXPECT_EQ(m[1].user, "op");
  // Cleared before each further read, so the checks see entries of that call alone.
  m.clear();
  // Reading back from 10:20, the one entry already delivered is the 10:20 row, which leaves 10:10
  // and 10:00; a limit of 0 means no limit.
  EXPECT_EQ(item.ReadModified(At(10, 20), At(10, 0), 0, 1, m), result::kOk);  // backward, one delivered
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].timestamp, At(10, 10));
  EXPECT_EQ(m[1].timestamp, At(10, 0));
  m.clear();
  // Two rows follow 10:05 and the limit is 1, yet without an end time this is not reported as more
  // data.
  EXPECT_EQ(item.ReadModified(At(10, 5), 0, 1, 0, m), result::kOk);  // limited, but no end given
  m.clear();
  EXPECT_EQ(item.ReadModified(At(11, 0), At(12, 0), 0, 0, m), result::kNoData);

  std::vector<Annotation> a;
  // Both ends are included in a backward read too, so the 10:20 annotation comes first and the
  // 10:00 one last.
  EXPECT_EQ(item.ReadAnnotations(At(10, 20), At(10, 0), a), result::kOk);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].annotation, "second");
  EXPECT_EQ(a[0].annotationTime, At(10, 21));
  a.clear();
  EXPECT_EQ(item.ReadAnnotations(At(10, 1), At(10, 19), a), result::kNoData);
}

TEST(HdaReads, AttributeReadsFromRecordsAndTheCurrentValue) {
  ItemFixture f;  // now is 10:45
  COpcHdaItem plain = f.Make("Plain", test::kThreeValues);
  AttributeValues cur;
  // With no attribute records in the file, the answer is the current value stamped with now,
  // whatever window was asked for, and the result code says so.
  EXPECT_EQ(plain.ReadAttribute(At(9, 0), At(10, 0), attr::kEngUnits, cur), result::kCurrentValue);
  ASSERT_EQ(cur.values.size(), 1u);
  EXPECT_EQ(std::get<std::string>(cur.values[0]), "Units");
  EXPECT_EQ(cur.timestamps[0], At(10, 45));
  AttributeValues unknown;
  EXPECT_EQ(plain.ReadAttribute(At(9, 0), At(10, 0), 0x4242, unknown), result::kInvalidAttrId);

  // The 09:30 record belongs to another attribute and must not show up among the engineering
  // units.
  COpcHdaItem item = f.Make("A",
                            "ATT,2024-05-01T09:00:00,kW,3\n"
                            "ATT,2024-05-01T09:30:00,500,11\n"
                            "ATT,2024-05-01T10:30:00,MW,3\n");
  struct Case {
    const char* what;
    FileTime start, end;
    int32_t result;
    std::vector<std::pair<FileTime, std::string>> values;
  };
  // The record in force at the start is reported with the start time: kW from 09:00 appears at
  // 10:00. A read that reaches now ends with the item's current value at 10:45, here "Units", even
  // though the last record says MW. Backward reads list the newest record first.
  const Case cases[] = {
      {"value in force", At(10, 0), At(10, 20), result::kOk, {{At(10, 0), "kW"}}},
      {"up to now", At(10, 0), 0, result::kOk, {{At(10, 0), "kW"}, {At(10, 30), "MW"}, {At(10, 45), "Units"}}},
      // An end after now reads up to now; no record since the start: only the current value.
      {"end after now", At(10, 40), At(11, 0), result::kOk, {{At(10, 45), "Units"}}},
      {"end after now with a record", At(10, 20), At(11, 0), result::kOk, {{At(10, 20), "kW"}, {At(10, 30), "MW"}, {At(10, 45), "Units"}}},
      {"backward", At(10, 35), At(9, 0), result::kOk, {{At(10, 30), "MW"}, {At(9, 0), "kW"}}},
      {"before every record", At(8, 0), At(8, 30), result::kNoData, {}},
      {"just now", At(10, 44, 55), 0, result::kOk, {{At(10, 45), "Units"}}},
  };
  for (const auto& c : cases) {
    AttributeValues v;
    EXPECT_EQ(item.ReadAttribute(c.start, c.end, attr::kEngUnits, v), c.result) << c.what;
    // Ends the test on a wrong count, because the loop below indexes the result by the expected
    // length.
    ASSERT_EQ(v.values.size(), c.values.size()) << c.what;
    for (size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(v.timestamps[i], c.values[i].first) << c.what << " #" << i;
      EXPECT_EQ(std::get<std::string>(v.values[i]), c.values[i].second) << c.what << " #" << i;
    }
  }
}

TEST(HdaReads, WildcardsAndBrowseFilters) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  };
  // "*" takes any run of characters, even none, "?" one character, "#" one digit, and brackets a
  // set that "!" turns round; a bracket never closed stands for itself. The pattern must cover the
  // whole text, and case is ignored beyond ASCII too, as the Cyrillic case shows.
  const Case cases[] = {
      {"M1_Energy", "m1*", true},    {"M1_Energy", "M?_E*y", true}, {"M1_Energy", "M#_*", true},
      {"MX_Energy", "M#_*", false},  {"b", "[a-c]", true},          {"d", "[a-c]", false},
      {"d", "[!a-c]", true},         {"Счётчик 5", "сч*#", true},    {"abc", "a*c*", true},
      {"abc", "a*d", false},         {"", "*", true},               {"[x", "[x", true},
      // A stray UTF-8 lead byte is one character and swallows no wildcard after it.
      {"x\xE5" "7", "x\xE5#", true}, {"\xD5" "a", "\xD5?", true},    {"\xD5" "a", "\xD5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WildcardMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;

  ItemFixture f;
  COpcHdaItem item("A", f.Context());
  // Filters look at this map, so the test fills it directly instead of going through Read.
  item.AdditionalAttributes()[attr::kDescription] = std::string("Feeder 12");
  item.AdditionalAttributes()[attr::kNormalMaximum] = 5.0;
  // Holds although "feeder*" would fit "Feeder 12" as a wildcard.
  EXPECT_TRUE(item.MatchesFilter({attr::kDescription, op::kNotEqual, std::string("feeder*"), 0}));
  EXPECT_TRUE(item.MatchesFilter({attr::kNormalMaximum, op::kGreater, 4.0, 0}));
  EXPECT_FALSE(item.MatchesFilter({attr::kNormalMaximum, op::kLess, 4.0, 0}));
  EXPECT_FALSE(item.MatchesFilter({attr::kNormalMaximum, op::kEqual, int32_t{5}, 0}));  // types differ
  // Operator 9 gives no match even though the operand equals the stored value.
  EXPECT_FALSE(item.MatchesFilter({attr::kNormalMaximum, 9, 5.0, 0}));
  EXPECT_FALSE(item.MatchesFilter({attr::kEngUnits, op::kEqual, std::string("*"), 0}));  // fields are not consulted
}

}  // namespace
}  // namespace orv::hda
