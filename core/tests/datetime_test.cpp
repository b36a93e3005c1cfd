#include "core/datetime.h"

#include <gtest/gtest.h>

#include "platform/localtime.h"

using namespace orv;

TEST(DateTime, DayNumbersMatchTheEpoch) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
  EXPECT_EQ(EncodeDate(2024, 3, 14), 45365.0);
  EXPECT_EQ(DecodeDateTime(45365.75), (CivilDateTime{2024, 3, 14, 18, 0, 0, 0}));
  // Before the epoch the fraction still counts forward from midnight.
  EXPECT_EQ(DecodeDateTime(-1.25), (CivilDateTime{1899, 12, 29, 6, 0, 0, 0}));
  EXPECT_EQ(EncodeDateTime({1899, 12, 29, 6, 0, 0, 0}), -1.25);
  // A day fraction written with 15 digits decodes to the exact second.
  EXPECT_EQ(DecodeDateTime(0.0423726851851852), (CivilDateTime{1899, 12, 30, 1, 1, 1, 0}));
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 3, 14)), 5);  // a Thursday
}

TEST(DateTime, TextForms) {
  TDateTime t = EncodeDateTime({2024, 3, 5, 7, 8, 9, 45});
  EXPECT_EQ(FormatDateTimeMs(t), "05.03.2024 07:08:09.045");
  EXPECT_EQ(FormatDefaultDateTime(t), "05.03.2024 07:08:09");
  EXPECT_EQ(FormatTime(t), "07:08:09");
  EXPECT_EQ(FormatTimeHm(t), "07:08");
  EXPECT_EQ(FormatIsoLocalZ(t), "2024-03-05T07:08:00Z");
}

TEST(DateTime, ParsesShortTimeForms) {
  EXPECT_EQ(ParseTimeOfDay("01:01:01"), EncodeTime(1, 1, 1));
  EXPECT_EQ(ParseTimeOfDay("1:01:01"), EncodeTime(1, 1, 1));
  EXPECT_EQ(ParseTimeOfDay("23:59"), EncodeTime(23, 59, 0));
  for (const char* bad : {"", "1", "25:00:00", "12:60", "ab:cd", "1:2:3:4", "12:00 PM"}) EXPECT_FALSE(ParseTimeOfDay(bad)) << bad;
}

TEST(DateTime, LocalConversionFollowsTheZone) {
  // A POSIX zone text, which both hosts' C libraries read: three hours east of UTC, no summer time.
  orv::platform::SetProcessTimeZone("MSK-3");
  auto instant = InstantOfLocal(EncodeDateTime({2024, 1, 1, 3, 0, 0, 250}));
  ASSERT_TRUE(instant);
  // 03:00 in Moscow (UTC+3) is midnight UTC.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(instant->time_since_epoch()).count();
  EXPECT_EQ(ms, 1704067200250LL);
  EXPECT_EQ(LocalDateTimeOf(*instant), EncodeDateTime({2024, 1, 1, 3, 0, 0, 250}));

  // Beyond the centuries the clock's instants span there is no instant: none that wrapped
  // round to 1678 or 1816. The ticks since 1601 still convert every year.
  for (int year : {2263, 9999}) EXPECT_FALSE(InstantOfLocal(EncodeDateTime({year, 1, 1, 3, 0, 0, 0}))) << year;
  constexpr int64_t kHour = 36'000'000'000;
  const int64_t y9999 = (DaysFromCivil(9999, 12, 31) + kDaysFrom1601To1899) * kFileTicksPerDay;
  EXPECT_EQ(LocalDateTimeToUtcTicks(EncodeDateTime({9999, 12, 31, 3, 0, 0, 0})), y9999);
  EXPECT_EQ(LocalDateTimeToUtcTicks(EncodeDate(1601, 1, 2)), (1 * 24 - 3) * kHour);
  orv::platform::SetProcessTimeZone(nullptr);
}

#ifndef _WIN32
TEST(DateTime, TheHoursOfTheClockChangesConvertTheSameWhateverCameBefore) {
  // Central Europe: summer time ends 2024-10-27 03:00 (02:00-02:59 occurs twice) and begins
  // 2024-03-31 02:00 (02:00-02:59 does not occur). Both count as summer time (UTC+2).
  orv::platform::SetProcessTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
  auto utcMs = [](const CivilDateTime& c) {
    auto instant = InstantOfLocal(EncodeDateTime(c));
    return instant ? std::chrono::duration_cast<std::chrono::milliseconds>(instant->time_since_epoch()).count() : -1;
  };
  const CivilDateTime twice{2024, 10, 27, 2, 30, 0, 0}, missing{2024, 3, 31, 2, 30, 0, 0};
  const CivilDateTime before[] = {{2024, 10, 24, 3, 0, 0, 0}, {2024, 10, 27, 4, 0, 0, 0}, {2024, 10, 27, 1, 0, 0, 0},
                                  {2024, 1, 1, 12, 0, 0, 0}, {2024, 7, 1, 12, 0, 0, 0}};
  for (const auto& b : before) {
    utcMs(b);
    EXPECT_EQ(utcMs(twice), 1729989000000LL) << "after " << b.month << "-" << b.day << " " << b.hour;  // 00:30 UTC
    utcMs(b);
    EXPECT_EQ(utcMs(missing), 1711845000000LL) << "after " << b.month << "-" << b.day << " " << b.hour;  // 00:30 UTC
  }
  EXPECT_EQ(utcMs({2024, 10, 27, 3, 30, 0, 0}), 1729996200000LL);  // winter time again: 02:30 UTC
  EXPECT_EQ(utcMs({2024, 3, 31, 3, 30, 0, 0}), 1711848600000LL);   // summer time: 01:30 UTC
  orv::platform::SetProcessTimeZone(nullptr);
}
#endif
