#pragma once
// The program's local date-times as the UTC FILETIME of OPC.
#include <cstdint>

#include "core/datetime.h"
#include "platform/com/com.h"

namespace orv::opcda {

// Local date-time to UTC, by the time-zone rules of that date. The value 0 (a node never
// stamped) and date-times before 1601-01-01 give the FILETIME 0.
void LocalDateTimeToFileTime(FILETIME& ft, TDateTime t);

// FILETIME as one 64-bit count of 100 ns ticks, and back.
inline std::uint64_t FileTimeTicks(const FILETIME& ft) {
  return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}
inline FILETIME FileTimeOfTicks(std::uint64_t ticks) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

}  // namespace orv::opcda
