#pragma once
// Local-time conversions of the host, behind one small interface so the core stays portable.
#include <ctime>
#include <optional>

namespace orv::platform {

// Broken-down local time of a UTC instant; nullopt when the C library cannot convert it.
std::optional<std::tm> ToLocalTm(std::time_t t);

// UTC instant of a broken-down local time (fields may be out of range and are normalised,
// tm_isdst < 0 lets the library decide). nullopt when the time cannot be represented.
std::optional<std::time_t> FromLocalTm(std::tm tm);

// Broken-down UTC time of an instant.
std::optional<std::tm> ToUtcTm(std::time_t t);

// Offset of local time from UTC, in seconds, at the given UTC instant (east positive).
long UtcOffsetSeconds(std::time_t t);

// Makes the C library use time zone `tz` (a TZ value such as "UTC-3", which both hosts read as
// three hours east of UTC), or the system's zone again for nullptr. For tests.
void SetProcessTimeZone(const char* tz);

}  // namespace orv::platform
