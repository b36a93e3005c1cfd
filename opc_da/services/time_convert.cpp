#include "opc_da/services/time_convert.h"

#include <algorithm>
#include <chrono>

namespace orv::opcda {

namespace {

constexpr std::int64_t kTicksPerMs = 10000;
constexpr std::int64_t kTicksPerDay = 864000000000LL;
// Days from 1601-01-01 to 1899-12-30, the day 0 of TDateTime.
constexpr std::int64_t kDaysFrom1601 = 109205;

// Offset of local time from UTC in ticks at local wall time `c` (east positive). Years outside
// what every host's C library converts (before 1970 on Windows; the clock's range on Linux)
// take the offset of the same date in the nearest year that it does.
std::int64_t LocalOffsetTicks(CivilDateTime c) {
  if (c.year < 1971 || c.year > 2200) {
    c.year = std::clamp(c.year, 1971, 2200);
    if (c.month == 2 && c.day == 29) c.day = 28;
  }
  const auto instant = InstantOfLocal(EncodeDateTime(c));
  if (!instant) return 0;
  const std::int64_t wall_ms = static_cast<std::int64_t>(DaysFromCivil(c.year, c.month, c.day) - 25569) * 86400000LL +
                               ((c.hour * 60LL + c.minute) * 60LL + c.second) * 1000LL + c.millisecond;
  const std::int64_t utc_ms = std::chrono::duration_cast<std::chrono::milliseconds>(instant->time_since_epoch()).count();
  return (wall_ms - utc_ms) * kTicksPerMs;
}

}  // namespace

void LocalDateTimeToFileTime(FILETIME& ft, TDateTime t) {
  ft = FileTimeOfTicks(0);
  if (t == 0) return;
  const CivilDateTime c = DecodeDateTime(t);
  if (c.year < 1601 || c.year > 30827) return;
  const std::int64_t local = (DaysFromCivil(c.year, c.month, c.day) + kDaysFrom1601) * kTicksPerDay +
                             (((c.hour * 60LL + c.minute) * 60LL + c.second) * 1000LL + c.millisecond) * kTicksPerMs;
  const std::int64_t utc = local - LocalOffsetTicks(c);
  if (utc <= 0) return;
  ft = FileTimeOfTicks(static_cast<std::uint64_t>(utc));
}

}  // namespace orv::opcda
