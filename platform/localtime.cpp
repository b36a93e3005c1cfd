#include "platform/localtime.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#ifdef _WIN32
#include <windows.h>

#include <mutex>
#endif

namespace orv::platform {

#ifndef _WIN32
bool SetProcessTimeZone(const char* tz) {
  if (tz)
    setenv("TZ", tz, 1);
  else
    unsetenv("TZ");
  tzset();
  return true;
}
#endif

#ifdef _WIN32
// Local time on Windows follows the system's time-zone rules (the zone set in the control panel,
// with the rules of each year), never the C runtime's TZ variable: a TZ the runtime does not
// understand, such as a zone name, would silently turn local time into UTC.
namespace {

std::mutex g_zoneMutex;
std::optional<TIME_ZONE_INFORMATION> g_testZone;  // SetProcessTimeZone's zone, for tests

std::optional<TIME_ZONE_INFORMATION> TestZone() {
  std::lock_guard<std::mutex> lock(g_zoneMutex);
  return g_testZone;
}

constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// SYSTEMTIME of seconds since 1970 (a wall time, no zone); nullopt outside what it can hold.
std::optional<SYSTEMTIME> SystemTimeOf(int64_t secs) {
  const int64_t days = FloorDiv(secs, 86400), rest = secs - days * 86400;
  int64_t y, m, d;
  CivilFromDays(days, y, m, d);
  if (y < 1601 || y > 30827) return std::nullopt;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  st.wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  st.wHour = static_cast<WORD>(rest / 3600);
  st.wMinute = static_cast<WORD>(rest / 60 % 60);
  st.wSecond = static_cast<WORD>(rest % 60);
  return st;
}

int64_t SecondsOf(const SYSTEMTIME& st) {
  return DaysFromCivil(st.wYear, st.wMonth, st.wDay) * 86400 + st.wHour * 3600LL + st.wMinute * 60LL + st.wSecond;
}

// The zone's rules for one year: those of the test's zone, else the system zone's rules for
// that year (zones change their rules over the years). The "Ex" conversions would do the same,
// but wine lacks them.
bool ZoneOfYear(WORD year, TIME_ZONE_INFORMATION& z) {
  if (auto zone = TestZone()) {
    z = *zone;
    return true;
  }
  DYNAMIC_TIME_ZONE_INFORMATION system{};
  if (GetDynamicTimeZoneInformation(&system) != TIME_ZONE_ID_INVALID && GetTimeZoneInformationForYear(year, &system, &z))
    return true;
  return GetTimeZoneInformation(&z) != TIME_ZONE_ID_INVALID;
}

bool UtcToLocal(const SYSTEMTIME& utc, SYSTEMTIME& local) {
  TIME_ZONE_INFORMATION z{};
  return ZoneOfYear(utc.wYear, z) && SystemTimeToTzSpecificLocalTime(&z, &utc, &local) != 0;
}

bool LocalToUtc(const SYSTEMTIME& local, SYSTEMTIME& utc) {
  TIME_ZONE_INFORMATION z{};
  return ZoneOfYear(local.wYear, z) && TzSpecificLocalTimeToSystemTime(&z, &local, &utc) != 0;
}

// A POSIX TZ text ("MSK-3", "UTC0", "CET-1CEST,M3.5.0,M10.5.0/3") as Windows zone rules; the
// forms of the rules other than Mm.w.d are not read.
class PosixTzReader {
 public:
  explicit PosixTzReader(std::string_view s) : s_(s) {}
  std::optional<TIME_ZONE_INFORMATION> Read() {
    TIME_ZONE_INFORMATION z{};
    int stdOffset = 0;
    if (!Name() || !Offset(stdOffset)) return std::nullopt;
    z.Bias = stdOffset / 60;
    if (i_ == s_.size()) return z;
    int dstOffset = stdOffset - 3600;
    if (!Name()) return std::nullopt;
    if (i_ < s_.size() && s_[i_] != ',' && !Offset(dstOffset)) return std::nullopt;
    if (i_ >= s_.size() || s_[i_++] != ',' || !Rule(z.DaylightDate) || i_ >= s_.size() || s_[i_++] != ',' ||
        !Rule(z.StandardDate) || i_ != s_.size())
      return std::nullopt;
    z.DaylightBias = (dstOffset - stdOffset) / 60;
    return z;
  }

 private:
  bool Name() {
    if (i_ < s_.size() && s_[i_] == '<') {
      const size_t end = s_.find('>', i_);
      if (end == std::string_view::npos) return false;
      i_ = end + 1;
      return true;
    }
    const size_t start = i_;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ - start >= 3;
  }
  bool Number(int& v, int maxDigits) {
    const size_t start = i_;
    v = 0;
    while (i_ < s_.size() && i_ - start < static_cast<size_t>(maxDigits) && std::isdigit(static_cast<unsigned char>(s_[i_])))
      v = v * 10 + (s_[i_++] - '0');
    return i_ > start;
  }
  // [+-]hh[:mm[:ss]] in seconds; POSIX counts west of Greenwich as positive, as Windows' Bias does.
  bool Offset(int& seconds) {
    int sign = 1;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) sign = s_[i_++] == '-' ? -1 : 1;
    int h = 0, m = 0, sec = 0;
    if (!Number(h, 3)) return false;
    if (i_ < s_.size() && s_[i_] == ':' && (++i_, !Number(m, 2))) return false;
    if (i_ < s_.size() && s_[i_] == ':' && (++i_, !Number(sec, 2))) return false;
    seconds = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  // Mm.w.d[/time]: month m, week w (5 = the last), weekday d (0 = Sunday), at local time (2:00).
  bool Rule(SYSTEMTIME& st) {
    int m = 0, w = 0, d = 0, at = 7200;
    if (i_ >= s_.size() || s_[i_++] != 'M' || !Number(m, 2) || i_ >= s_.size() || s_[i_++] != '.' || !Number(w, 1) ||
        i_ >= s_.size() || s_[i_++] != '.' || !Number(d, 1))
      return false;
    if (i_ < s_.size() && s_[i_] == '/' && (++i_, !Offset(at))) return false;
    if (m < 1 || m > 12 || w < 1 || w > 5 || d > 6 || at < 0 || at >= 86400) return false;
    st = {};
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(w);
    st.wDayOfWeek = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(at / 3600);
    st.wMinute = static_cast<WORD>(at / 60 % 60);
    st.wSecond = static_cast<WORD>(at % 60);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool SetProcessTimeZone(const char* tz) {
  std::optional<TIME_ZONE_INFORMATION> zone;
  if (tz && *tz) zone = PosixTzReader(tz).Read();
  std::lock_guard<std::mutex> lock(g_zoneMutex);
  g_testZone = zone;
  return !tz || !*tz || zone.has_value();
}

std::optional<std::tm> ToLocalTm(std::time_t t) {
  if (t < -kSecondsFrom1601To1970) return std::nullopt;
  const auto utc = SystemTimeOf(static_cast<int64_t>(t));
  SYSTEMTIME local{};
  if (!utc || !UtcToLocal(*utc, local)) return std::nullopt;
  std::tm out{};
  out.tm_year = local.wYear - 1900;
  out.tm_mon = local.wMonth - 1;
  out.tm_mday = local.wDay;
  out.tm_hour = local.wHour;
  out.tm_min = local.wMinute;
  out.tm_sec = local.wSecond;
  out.tm_wday = local.wDayOfWeek;
  out.tm_yday = static_cast<int>(DaysFromCivil(local.wYear, local.wMonth, local.wDay) - DaysFromCivil(local.wYear, 1, 1));
  out.tm_isdst = -1;
  return out;
}

std::optional<std::time_t> FromLocalTm(std::tm tm) {
  // The fields may lie outside their ranges: count them out as the C library does.
  const int64_t months = static_cast<int64_t>(tm.tm_year) * 12 + tm.tm_mon;
  const int64_t year = 1900 + FloorDiv(months, 12), month = months - FloorDiv(months, 12) * 12 + 1;
  const int64_t wall = (DaysFromCivil(year, month, 1) + tm.tm_mday - 1) * 86400 + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
  const auto local = SystemTimeOf(wall);
  SYSTEMTIME utc{};
  if (!local || !LocalToUtc(*local, utc)) return std::nullopt;
  return static_cast<std::time_t>(SecondsOf(utc));
}
#else
std::optional<std::tm> ToLocalTm(std::time_t t) {
  std::tm out{};
  if (localtime_r(&t, &out) == nullptr) return std::nullopt;
  return out;
}
#endif

#ifndef _WIN32
namespace {
bool SameWallTime(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}
}  // namespace

std::optional<std::time_t> FromLocalTm(std::tm tm) {
  if (tm.tm_isdst < 0) {
    // Left to the C library, a wall time of the hour the clocks go back (it occurs twice) or go
    // forward (it does not occur) depends on what was converted before it. Such a time counts as
    // daylight-saving time, as the Windows hosts' zone rules take it. (glibc's mktime keeps a guess
    // from its last call.)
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
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) {
    // -1 is also the valid instant 1969-12-31 23:59:59 UTC; tell the two apart by converting back.
    auto back = ToLocalTm(t);
    if (!back || back->tm_year != tm.tm_year || back->tm_mon != tm.tm_mon || back->tm_mday != tm.tm_mday)
      return std::nullopt;
  }
  return t;
}
#endif

std::optional<std::tm> ToUtcTm(std::time_t t) {
  std::tm out{};
#ifdef _WIN32
  // Also before 1970, as ToLocalTm.
  if (t < -kSecondsFrom1601To1970) return std::nullopt;
  const auto st = SystemTimeOf(static_cast<int64_t>(t));
  if (!st) return std::nullopt;
  out.tm_year = st->wYear - 1900;
  out.tm_mon = st->wMonth - 1;
  out.tm_mday = st->wDay;
  out.tm_hour = st->wHour;
  out.tm_min = st->wMinute;
  out.tm_sec = st->wSecond;
  out.tm_wday = st->wDayOfWeek;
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
