#pragma once
// Local-time conversions of the host, behind one small interface so the core stays portable.
#include <ctime>
#include <optional>

namespace orv::platform {

// Local time is that of the system's time zone with the rules of each date: on Windows the zone
// the system is set to (never the C runtime's TZ variable), elsewhere the C library's zone.

// Broken-down local time of a UTC instant; nullopt when it cannot be converted.
std::optional<std::tm> ToLocalTm(std::time_t t);

// UTC instant of a broken-down local time (fields may be out of range and are normalised,
// tm_isdst < 0 lets the library decide). nullopt when the time cannot be represented.
std::optional<std::time_t> FromLocalTm(std::tm tm);

// Broken-down UTC time of an instant.
std::optional<std::tm> ToUtcTm(std::time_t t);

// Offset of local time from UTC, in seconds, at the given UTC instant (east positive).
long UtcOffsetSeconds(std::time_t t);

// For tests: converts with time zone `tz` (a POSIX TZ value such as "UTC-3", three hours east of
// UTC, or "CET-1CEST,M3.5.0,M10.5.0/3"), or with the system's zone again for nullptr. Windows
// reads the forms "NAME offset" and "NAME offset NAME[offset],Mm.w.d[/time],Mm.w.d[/time]"; for
// any other text it uses the system's zone and answers false.
bool SetProcessTimeZone(const char* tz);

}  // namespace orv::platform
