// Local time of the Windows programs comes from the system's time zone, whatever the C runtime's
// TZ variable says. The test runs with TZ set to a zone name, which the runtime cannot read (it
// takes it as UTC) while the system (under wine: the host's zone of that name) keeps its rules;
// every answer is compared with the system's own conversion.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/datetime.h"
#include "platform/localtime.h"

namespace orv {
namespace {

constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

SYSTEMTIME SystemTimeOfUnix(int64_t secs) {
  const uint64_t ticks = static_cast<uint64_t>(secs + kSecondsFrom1601To1970) * 10000000ULL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME st{};
  EXPECT_TRUE(FileTimeToSystemTime(&ft, &st));
  return st;
}

int64_t UnixOf(const SYSTEMTIME& st) {
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000ULL) - kSecondsFrom1601To1970;
}

// The system's own answer: the zone it is set to, with that year's rules.
SYSTEMTIME SystemLocal(int64_t unixSecs) {
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  GetDynamicTimeZoneInformation(&zone);
  const SYSTEMTIME utc = SystemTimeOfUnix(unixSecs);
  TIME_ZONE_INFORMATION rules{};
  EXPECT_TRUE(GetTimeZoneInformationForYear(utc.wYear, &zone, &rules));
  SYSTEMTIME local{};
  EXPECT_TRUE(SystemTimeToTzSpecificLocalTime(&rules, &utc, &local));
  return local;
}

// Instants around the year: winter and summer, before and after zones changed their rules.
const int64_t kInstants[] = {1704067200 /* 2024-01-01 00:00Z */, 1721044800 /* 2024-07-15 12:00Z */,
                             1277985600 /* 2010-07-01 12:00Z */, 1262347200 /* 2010-01-01 12:00Z */,
                             1735689599 /* 2024-12-31 23:59:59Z */};

TEST(SystemZone, LocalTimeIsTheSystemZonesNotTheRuntimeTz) {
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  GetDynamicTimeZoneInformation(&zone);
  const char* tz = std::getenv("TZ");
  std::printf("TZ=%s, system zone bias %ld min\n", tz ? tz : "(none)", static_cast<long>(zone.Bias));
  // The current zone's answer agrees for this year's dates.
  const SYSTEMTIME now = SystemTimeOfUnix(1721044800);
  SYSTEMTIME current{};
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &now, &current));
  EXPECT_EQ(current.wHour, SystemLocal(1721044800).wHour);
  for (int64_t t : kInstants) {
    const SYSTEMTIME want = SystemLocal(t);
    const auto tm = platform::ToLocalTm(static_cast<std::time_t>(t));
    ASSERT_TRUE(tm) << t;
    EXPECT_EQ(tm->tm_year + 1900, want.wYear) << t;
    EXPECT_EQ(tm->tm_mon + 1, want.wMonth) << t;
    EXPECT_EQ(tm->tm_mday, want.wDay) << t;
    EXPECT_EQ(tm->tm_hour, want.wHour) << t;
    EXPECT_EQ(tm->tm_min, want.wMinute) << t;
    EXPECT_EQ(platform::UtcOffsetSeconds(static_cast<std::time_t>(t)), UnixOf(want) - t) << t;
    // Back from the wall time to the instant.
    auto back = platform::FromLocalTm(*tm);
    ASSERT_TRUE(back) << t;
    EXPECT_EQ(*back, t) << t;
  }
}

TEST(SystemZone, TheProgramsDateTimesFollowTheSystemZone) {
  // The clock's local date-times, and the conversion of local date-times to UTC ticks that the
  // OPC DA time stamps and the history server's rows ending in "Z" use.
  for (int64_t t : kInstants) {
    const SYSTEMTIME want = SystemLocal(t);
    const TDateTime local = EncodeDateTime({want.wYear, want.wMonth, want.wDay, want.wHour, want.wMinute, want.wSecond, 0});
    EXPECT_EQ(LocalDateTimeOf(SystemTime(std::chrono::seconds(t))), local) << t;
    EXPECT_EQ(LocalDateTimeToUtcTicks(local), (t + kSecondsFrom1601To1970) * 10000000LL) << t;
  }
}

TEST(SystemZone, TestsMaySetAZoneOfTheirOwnAndGoBack) {
  ASSERT_TRUE(platform::SetProcessTimeZone("CET-1CEST,M3.5.0,M10.5.0/3"));
  EXPECT_EQ(platform::UtcOffsetSeconds(1721044800), 2 * 3600);  // summer
  EXPECT_EQ(platform::UtcOffsetSeconds(1704067200), 3600);      // winter
  auto instant = InstantOfLocal(EncodeDateTime({2024, 10, 27, 3, 30, 0, 0}));  // winter time again
  ASSERT_TRUE(instant);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(instant->time_since_epoch()).count(), 1729996200);
  ASSERT_TRUE(platform::SetProcessTimeZone("MSK-3"));
  EXPECT_EQ(platform::UtcOffsetSeconds(1721044800), 3 * 3600);
  EXPECT_FALSE(platform::SetProcessTimeZone("Europe/Berlin"));  // not a POSIX rule: the system's zone
  ASSERT_TRUE(platform::SetProcessTimeZone(nullptr));
  const SYSTEMTIME want = SystemLocal(1721044800);
  EXPECT_EQ(platform::UtcOffsetSeconds(1721044800), UnixOf(want) - 1721044800);
}

}  // namespace
}  // namespace orv
