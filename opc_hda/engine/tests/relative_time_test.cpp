/*
 * Checks how texts such as "DAY-1D+7H30M" become instants: a base word cuts now down to the start
 * of a unit, and signed terms then move it. A ManualClock fixes now, so each result can be given
 * exactly. Texts that cannot be read, or that lead out of the range of FileTime, resolve to 0.
 */
#include "opc_hda/engine/relative_time.h"

#include <gtest/gtest.h>

#include "opc_hda/engine/tests/test_support.h"

namespace orv::hda {
namespace {
using test::Instant;
using test::Utc;

FileTime Resolve(const std::string& text, FileTime now) {
  ManualClock clock(Instant(now));
  HdaTime t{true, text, 0};
  return OpcHdaResolveTime(t, clock);
}

TEST(HdaRelativeTime, ResolvesTextsAgainstNow) {
  const FileTime wed = Utc(2024, 5, 15, 13, 47, 12, 345);  // a Wednesday
  struct Case {
    const char* text;
    FileTime now;
    FileTime expected;
  };
  // "DAY-1D2H" takes 1 day and then 2 hours from 15 May 00:00, giving 13 May 22:00. Weeks start on
  // Sunday. A day the target month lacks becomes its last one: 31 January plus a month is 29
  // February in 2024. "YEAR-500Y" would be 1524, before the first FileTime.
  const Case cases[] = {
      {"NOW", wed, wed},
      {"  NOW\t", wed, wed},
      {"NOW-1H15M", wed, Utc(2024, 5, 15, 12, 32, 12, 345)},
      {"DAY-1D+7H30M", wed, Utc(2024, 5, 14, 7, 30)},
      {"DAY-1D2H", wed, Utc(2024, 5, 13, 22, 0)},  // an unsigned term keeps the sign before it
      {"DAY-1D", Utc(2024, 3, 1, 9), Utc(2024, 2, 29)},
      {"DAY-1D", Utc(2023, 3, 1, 9), Utc(2023, 2, 28)},
      {"WEEK", Utc(2024, 5, 12, 18), Utc(2024, 5, 12)},  // a Sunday
      {"WEEK", Utc(2024, 10, 2, 18), Utc(2024, 9, 29)},  // Wednesday the 2nd
      {"MONTH-1MO", Utc(2024, 1, 20, 5), Utc(2023, 12, 1)},
      {"NOW+1MO", Utc(2024, 1, 31, 5, 6, 7), Utc(2024, 2, 29, 5, 6, 7)},
      {"NOW+1MO", Utc(2023, 1, 31, 5, 6, 7), Utc(2023, 2, 28, 5, 6, 7)},
      {"MONTH-12MO", wed, Utc(2023, 5, 1)},
      {"YEAR+1Y", Utc(2024, 2, 29, 1), Utc(2025, 1, 1)},
      {"NOW-1Y", Utc(2024, 2, 29, 1), Utc(2023, 2, 28, 1)},
      {"NOW-60S", Utc(2024, 5, 15, 13, 47), Utc(2024, 5, 15, 13, 46)},
      {"NOW - 1 D", wed, Utc(2024, 5, 14, 13, 47, 12, 345)},
      {"HOUR+90M", wed, Utc(2024, 5, 15, 14, 30)},
      {"MINUTE-1W", wed, Utc(2024, 5, 8, 13, 47)},
      {"SECOND-1440M", Utc(2024, 1, 1, 0, 0, 30, 999), Utc(2023, 12, 31, 0, 0, 30)},
      {"now", wed, 0},
      {"NOW-1", wed, 0},
      {"NOW+-1D", wed, 0},
      {"NOW-1X", wed, 0},
      {"DAYS", wed, 0},
      {"YEAR-500Y", wed, 0},
      {"NOW-99999999999S", wed, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.text, c.now), c.expected) << c.text;
}

TEST(HdaRelativeTime, WritesTheResolvedTimeBackOnlyForTexts) {
  ManualClock clock(Instant(Utc(2024, 5, 15, 13)));
  HdaTime text{true, "DAY", 0};
  EXPECT_EQ(OpcHdaResolveTime(text, clock), Utc(2024, 5, 15));
  EXPECT_FALSE(text.isString);
  EXPECT_EQ(text.fileTime, Utc(2024, 5, 15));

  HdaTime bad{true, "NOW-1", 0};
  EXPECT_EQ(OpcHdaResolveTime(bad, clock), 0);
  // A text that fails is left as it was, while a resolved one turns into a plain time.
  EXPECT_TRUE(bad.isString);
  EXPECT_EQ(bad.text, "NOW-1");

  HdaTime zero{false, "", 0};
  // A plain 0 resolves to 1, which keeps it apart from the 0 of a failed text; the stored time
  // stays 0.
  EXPECT_EQ(OpcHdaResolveTime(zero, clock), 1);
  EXPECT_EQ(zero.fileTime, 0);
}

TEST(HdaRelativeTime, ParsesTermsAndUnits) {
  std::vector<TimeOffset> terms;
  // MO must be read as month and not as M for minutes, and the unsigned 3S takes over the plus
  // before it.
  ASSERT_TRUE(OpcHdaParseTimeOffsets("-1MO+2M 3S", terms));
  EXPECT_EQ(terms, (std::vector<TimeOffset>{{-1, timebase::kMonth}, {2, timebase::kMinute}, {3, timebase::kSecond}}));
  // An empty text is valid and must clear the three terms left from the call above.
  EXPECT_TRUE(OpcHdaParseTimeOffsets("", terms));
  EXPECT_TRUE(terms.empty());
  EXPECT_FALSE(OpcHdaParseTimeOffsets("-", terms));
  size_t pos = 0;
  EXPECT_EQ(OpcHdaFindTimeBase("MONTH", pos), timebase::kMonth);
  // The position moves past the word, to where the offsets would start.
  EXPECT_EQ(pos, 5u);
}

}  // namespace
}  // namespace orv::hda
