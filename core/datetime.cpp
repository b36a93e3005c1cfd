/*
 * Converts between day-number date-times, civil fields, system clock instants, ticks since 1601
 * and text. Civil fields are the middle step: DecodeDateTime rounds a number once to whole
 * milliseconds, and the text forms and both conversions out of local time start from its result.
 * Time zone rules come from the platform's local-time calls, which can fail, so each conversion
 * that uses them has its own answer for that case. The functions share no state and can be called
 * in any order.
 */
#include "core/datetime.h"

#include <cmath>
#include <cstdio>

#include "core/text.h"
#include "platform/localtime.h"

namespace orv {
namespace {
constexpr int64_t kUnixEpochDays = 25569;  // 1970-01-01 as a day number
constexpr double kMsPerDay = 86400000.0;

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
int64_t DaysFromCivilUnix(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the very end of a year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0 this yields the days before each month: April gives (153 * 1 + 2) / 5 =
  // 31. The -3 is added to an unsigned m and wraps round to the right small value.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years; 719468 moves day 0 from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivilUnix, with the same March-based years and 400-year eras.
void CivilFromDaysUnix(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp 0 is March and mp 10 is January, which becomes month 1; the year line then adds back the
  // one that January and February lost.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

std::string Two(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}
}  // namespace

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A month outside 1..12 has 0 days, so no day number fits into it.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

bool IsValidDate(int y, int m, int d) { return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m); }

int64_t DaysFromCivil(int year, int month, int day) {
  return DaysFromCivilUnix(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kUnixEpochDays;
}

TDateTime EncodeDate(int year, int month, int day) { return static_cast<double>(DaysFromCivil(year, month, day)); }

// Ranges are not checked here. 06:00:00.000 gives 21600000 / 86400000 = 0.25.
TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  return (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / kMsPerDay;
}

TDateTime EncodeDateTime(const CivilDateTime& c) {
  double date = EncodeDate(c.year, c.month, c.day);
  double time = EncodeTime(c.hour, c.minute, c.second, c.millisecond);
  // Before the epoch the fraction still counts forward from midnight.
  return date >= 0 ? date + time : date - time;
}

// The number must lie within IsDateTimeInRange: casting not-a-number or a huge double to an
// integer is undefined.
CivilDateTime DecodeDateTime(TDateTime t) {
  // Negative numbers keep a positive time fraction: -1.25 is 1899-12-29 06:00.
  double days = std::trunc(t);
  double frac = std::fabs(t - days);
  int64_t ms = static_cast<int64_t>(std::llround(frac * kMsPerDay));
  int64_t dayNum = static_cast<int64_t>(days);
  // Rounding can fill up the whole day: 1.999999999999 gives 86400000 ms, which becomes day 2 at
  // 00:00:00.000 instead of an hour 24.
  if (ms >= 86400000) {
    ms -= 86400000;
    dayNum += t >= 0 ? 1 : -1;
  }
  CivilDateTime c;
  CivilFromDaysUnix(dayNum - kUnixEpochDays, c.year, c.month, c.day);
  c.hour = static_cast<int>(ms / 3600000);
  c.minute = static_cast<int>(ms / 60000 % 60);
  c.second = static_cast<int>(ms / 1000 % 60);
  c.millisecond = static_cast<int>(ms % 1000);
  return c;
}

int DayOfWeek(TDateTime t) {
  int64_t d = static_cast<int64_t>(std::floor(t));
  // 1899-12-30 was a Saturday (7).
  int64_t r = ((d % 7) + 7 + 6) % 7;
  // Day 25569 (1970-01-01) has 25569 % 7 = 5, so r is 4 and the result 5, a Thursday. Adding 7
  // first keeps r from going negative, as % takes the sign of d.
  return static_cast<int>(r) + 1;
}

TDateTime LocalDateTimeOf(SystemTime t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Seconds are rounded down, also before 1970, so that msPart stays within 0..999: -1 ms gives
  // second -1 and 999 ms.
  int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int64_t msPart = ms - secs * 1000;
  auto tm = platform::ToLocalTm(static_cast<std::time_t>(secs));
  // Without a local time from the platform the result is the UTC reading of the instant.
  if (!tm) return static_cast<double>(kUnixEpochDays) + static_cast<double>(ms) / kMsPerDay;
  CivilDateTime c{tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, static_cast<int>(msPart)};
  return EncodeDateTime(c);
}

std::optional<SystemTime> InstantOfLocal(TDateTime t) {
  CivilDateTime c = DecodeDateTime(t);
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // -1 leaves it to the C library to find out whether summer time holds on that date.
  tm.tm_isdst = -1;
  auto secs = platform::FromLocalTm(tm);
  if (!secs) return std::nullopt;
  // The clock counts in units fine enough to span only some centuries around 1970 (1678..2262
  // in nanoseconds): beyond them there is no such instant, not a wrapped-around one.
  using namespace std::chrono;
  // One second below the largest count leaves room for the milliseconds added at the end.
  constexpr auto kLimit = duration_cast<seconds>(SystemTime::duration::max()).count() - 1;
  if (*secs > kLimit || *secs < -kLimit) return std::nullopt;
  return SystemTime(seconds(*secs)) + milliseconds(c.millisecond);
}

int64_t LocalDateTimeToUtcTicks(TDateTime t) {
  const CivilDateTime c = DecodeDateTime(t);
  // The wall-clock reading counted as if it were UTC; the zone offset comes off at the end.
  // 1970-01-01 00:00 gives 134774 days, which is kFileTicksUnixEpoch.
  const int64_t local = (DaysFromCivil(c.year, c.month, c.day) + kDaysFrom1601To1899) * kFileTicksPerDay +
                        (((c.hour * 60LL + c.minute) * 60LL + c.second) * 1000LL + c.millisecond) * kFileTicksPerMs;
  CivilDateTime probe = c;
  if (probe.year < 1971 || probe.year > 2200) {
    probe.year = probe.year < 1971 ? 1971 : 2200;
    // Neither 1971 nor 2200 is a leap year, so 29 February has no counterpart there.
    if (probe.month == 2 && probe.day == 29) probe.day = 28;
  }
  int64_t offset = 0;  // a time the C library cannot place is taken as UTC
  if (const auto instant = InstantOfLocal(EncodeDateTime(probe))) {
    // The offset is the wall-clock count less the true instant: one hour ahead of UTC gives
    // 3600000 ms, or 36000000000 ticks.
    const int64_t wallMs = (DaysFromCivil(probe.year, probe.month, probe.day) - kUnixEpochDays) * 86400000LL +
                           ((probe.hour * 60LL + probe.minute) * 60LL + probe.second) * 1000LL + probe.millisecond;
    const int64_t utcMs = std::chrono::duration_cast<std::chrono::milliseconds>(instant->time_since_epoch()).count();
    offset = (wallMs - utcMs) * kFileTicksPerMs;
  }
  return local - offset;
}

std::string FormatDate(TDateTime t) {
  CivilDateTime c = DecodeDateTime(t);
  char b[32];
  std::snprintf(b, sizeof b, "%02d.%02d.%04d", c.day, c.month, c.year);
  return b;
}

// Seconds are cut, not rounded: 12:00:59.900 reads 12:00:59.
std::string FormatTime(TDateTime t) {
  CivilDateTime c = DecodeDateTime(t);
  return Two(c.hour) + ":" + Two(c.minute) + ":" + Two(c.second);
}

std::string FormatTimeHm(TDateTime t) {
  CivilDateTime c = DecodeDateTime(t);
  return Two(c.hour) + ":" + Two(c.minute);
}

std::string FormatDefaultDateTime(TDateTime t) { return FormatDate(t) + " " + FormatTime(t); }

std::string FormatDateTimeMs(TDateTime t) {
  CivilDateTime c = DecodeDateTime(t);
  char b[16];
  std::snprintf(b, sizeof b, ".%03d", c.millisecond);
  return FormatDefaultDateTime(t) + b;
}

// Prints the local fields without shifting them to UTC, although the text ends in Z.
std::string FormatIsoLocalZ(TDateTime t) {
  CivilDateTime c = DecodeDateTime(t);
  char b[40];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:00Z", c.year, c.month, c.day, c.hour, c.minute);
  return b;
}

std::optional<TDateTime> ParseTimeOfDay(std::string_view text) {
  std::string_view t = TrimBlanks(text);
  int parts[3] = {0, 0, 0};
  int ms = 0;
  int n = 0;
  size_t i = 0;
  while (n < 3) {
    size_t start = i;
    int v = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 4) v = v * 10 + (t[i++] - '0');
    if (i == start) return std::nullopt;
    parts[n++] = v;
    if (i == t.size()) break;
    if (t[i] == ':' && n < 3) {
      ++i;
      continue;
    }
    if (t[i] == '.' && n == 3) {
      ++i;
      size_t ms0 = i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - ms0 < 3) ms = ms * 10 + (t[i++] - '0');
      if (i == ms0) return std::nullopt;
      // Fewer than three digits are scaled up, as they are decimals of a second: ".5" becomes 500
      // ms.
      for (size_t k = i - ms0; k < 3; ++k) ms *= 10;
    }
    break;
  }
  // Refuses leftover characters and a lone hour such as "12".
  if (i != t.size() || n < 2) return std::nullopt;
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return EncodeTime(parts[0], parts[1], parts[2], ms);
}

}  // namespace orv
