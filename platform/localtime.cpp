#include "platform/localtime.h"

#include <cstdlib>

namespace orv::platform {

void SetProcessTimeZone(const char* tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz ? tz : "");
  _tzset();
#else
  if (tz)
    setenv("TZ", tz, 1);
  else
    unsetenv("TZ");
  tzset();
#endif
}

std::optional<std::tm> ToLocalTm(std::time_t t) {
  std::tm out{};
#ifdef _WIN32
  if (localtime_s(&out, &t) != 0) return std::nullopt;
#else
  if (localtime_r(&t, &out) == nullptr) return std::nullopt;
#endif
  return out;
}

#ifndef _WIN32
namespace {
bool SameWallTime(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}
}  // namespace
#endif

std::optional<std::time_t> FromLocalTm(std::tm tm) {
#ifndef _WIN32
  if (tm.tm_isdst < 0) {
    // Left to the C library, a wall time of the hour the clocks go back (it occurs twice) or go
    // forward (it does not occur) depends on what was converted before it. Such a time counts as
    // daylight-saving time, as the Windows hosts' zone rules take it. (glibc's mktime keeps a guess
    // from its last call; the Windows runtime is left to its own rules.)
    std::tm summer = tm, winter = tm;
    summer.tm_isdst = 1;
    winter.tm_isdst = 0;
    const std::time_t ts = std::mktime(&summer), tw = std::mktime(&winter);
    const bool summerFits = summer.tm_isdst > 0 && SameWallTime(summer, tm);
    const bool winterFits = winter.tm_isdst == 0 && SameWallTime(winter, tm);
    if (summerFits && ts != static_cast<std::time_t>(-1)) return ts;
    if (!winterFits && summer.tm_isdst == 0 && ts != static_cast<std::time_t>(-1) && tw != static_cast<std::time_t>(-1) &&
        ts < tw)
      return ts;  // in the hour that does not occur
    tm.tm_isdst = winterFits ? 0 : -1;
  }
#endif
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) {
    // -1 is also the valid instant 1969-12-31 23:59:59 UTC; tell the two apart by converting back.
    auto back = ToLocalTm(t);
    if (!back || back->tm_year != tm.tm_year || back->tm_mon != tm.tm_mon || back->tm_mday != tm.tm_mday)
      return std::nullopt;
  }
  return t;
}

std::optional<std::tm> ToUtcTm(std::time_t t) {
  std::tm out{};
#ifdef _WIN32
  if (gmtime_s(&out, &t) != 0) return std::nullopt;
#else
  if (gmtime_r(&t, &out) == nullptr) return std::nullopt;
#endif
  return out;
}

long UtcOffsetSeconds(std::time_t t) {
  auto local = ToLocalTm(t);
  auto utc = ToUtcTm(t);
  if (!local || !utc) return 0;
  // Compare the two broken-down forms as if both were UTC.
  auto days = [](const std::tm& x) {
    long y = x.tm_year + 1900L, m = x.tm_mon + 1;
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + x.tm_mday - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
  };
  long dl = days(*local) * 86400L + local->tm_hour * 3600L + local->tm_min * 60L + local->tm_sec;
  long du = days(*utc) * 86400L + utc->tm_hour * 3600L + utc->tm_min * 60L + utc->tm_sec;
  return dl - du;
}

}  // namespace orv::platform
