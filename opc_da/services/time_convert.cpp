/*
 * Zeroes the output first, so every early return leaves FILETIME 0, then fills in a local
 * date-time's UTC ticks.
 */
#include "opc_da/services/time_convert.h"

namespace orv::opcda {

void LocalDateTimeToFileTime(FILETIME& ft, TDateTime t) {
  ft = FileTimeOfTicks(0);
  if (t == 0) return;
  const CivilDateTime c = DecodeDateTime(t);
  if (c.year < 1601 || c.year > 30827) return;
  const std::int64_t utc = LocalDateTimeToUtcTicks(t);
  if (utc <= 0) return;
  ft = FileTimeOfTicks(static_cast<std::uint64_t>(utc));
}

}  // namespace orv::opcda
