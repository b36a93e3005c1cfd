/*
 * Checks the engine's value and time conversions against fixed expected results. One table drives
 * ChangeType through rounding, range limits, text parsing and the special cases of booleans,
 * currency and empty values. The second test turns file times into calendar fields and back.
 */
#include "opc_hda/engine/hda_types.h"

#include <gtest/gtest.h>

#include "opc_hda/engine/tests/test_support.h"

namespace orv::hda {
namespace {

TEST(HdaTypes, ChangeTypeRoundsChecksRangesAndParsesTexts) {
  struct Case {
    Variant in;
    uint16_t target;
    int32_t error;
    Variant out;
  };
  // 9.3e18 overflows because the largest signed 64-bit integer is about 9.22e18. Currency counts
  // ten-thousandths, so 1.5 becomes 15000 and 25000 reads as 2.5. True becomes -1 as a number, the
  // COM convention.
  const Case cases[] = {
      {12.5, vt::kI2, result::kOk, int16_t{12}},  // half to even
      {13.5, vt::kI2, result::kOk, int16_t{14}},
      {-1.0, vt::kUi4, result::kOverflow, {}},
      {int32_t{-1}, vt::kUi2, result::kOverflow, {}},
      {int64_t{70000}, vt::kI2, result::kOverflow, {}},
      {9.3e18, vt::kI8, result::kOverflow, {}},
      {std::string(" 7 "), vt::kI4, result::kOk, int32_t{7}},
      {std::string("18446744073709551615"), vt::kUi8, result::kOk, uint64_t{18446744073709551615ull}},
      {std::string("abc"), vt::kR8, result::kTypeMismatch, {}},
      {std::string("1,5"), vt::kR8, result::kTypeMismatch, {}},
      {std::string("TRUE"), vt::kBool, result::kOk, true},
      {std::string("0"), vt::kBool, result::kOk, false},
      {1.5, vt::kCy, result::kOk, Currency{15000}},
      {Currency{25000}, vt::kR8, result::kOk, 2.5},
      {true, vt::kBstr, result::kOk, std::string("True")},
      {true, vt::kI2, result::kOk, int16_t{-1}},
      {12.5, vt::kBstr, result::kOk, std::string("12.5")},
      {std::string("x"), 99, result::kBadVarType, {}},
      {Variant(), vt::kR8, result::kOk, 0.0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Converted c = ChangeType(cases[i].in, cases[i].target);
    EXPECT_EQ(c.error, cases[i].error) << i;
    // A failing row has no expected value to compare; its empty output is a filler.
    if (!c.error) {
      EXPECT_EQ(c.value, cases[i].out) << i;
    }
  }
}

TEST(HdaTypes, CalendarAndFileTimes) {
  CalendarTime epoch = CalendarOf(0);
  EXPECT_EQ(epoch.year, 1601);
  EXPECT_EQ(epoch.dayOfWeek, 1);  // a Monday
  FileTime t = test::Utc(2024, 2, 29, 23, 59, 59, 999);
  CalendarTime c = CalendarOf(t);
  EXPECT_EQ(c.dayOfWeek, 4);
  EXPECT_EQ(FileTimeOfCalendar(c), t);
  EXPECT_EQ(FileTimeOf(TimePointOf(t)), t);
  EXPECT_EQ(test::Utc(1970, 1, 1), kUnixEpochTicks);
  // The fields run year, month, weekday, day: 29 February 2023 does not exist, so the result must
  // be empty.
  EXPECT_FALSE(FileTimeOfCalendar({2023, 2, 0, 29, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace orv::hda
