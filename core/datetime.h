#pragma once
// Day-based date-time numbers and the text forms the files and logs use.
//
// A TDateTime is a double: whole days since 1899-12-30 plus the time of day as a fraction,
// in local time. Dates before 1899-12-30 are negative with a positive fraction, as the files
// written by the Windows program carry them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

using TDateTime = double;

struct CivilDateTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// Days from 1899-12-30 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int year, int month, int day);
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool IsValidDate(int year, int month, int day);

// The date-time numbers that name a moment: from 0001-01-01 00:00 to the end of 9999-12-31.
// Anything else (a number from a damaged file, 1e300, not-a-number) is no date.
inline constexpr TDateTime kFirstDateTime = -693593.0;
inline constexpr TDateTime kEndOfDateTimes = 2958466.0;
inline bool IsDateTimeInRange(TDateTime t) { return t >= kFirstDateTime && t < kEndOfDateTimes; }

TDateTime EncodeDateTime(const CivilDateTime& c);
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond = 0);
// Rounds to the nearest millisecond, so 0.0423726851851852 decodes to 01:01:01.000.
CivilDateTime DecodeDateTime(TDateTime t);
// Day of week 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime t);

// Conversions between an instant and the local TDateTime of this host.
using SystemTime = std::chrono::system_clock::time_point;
TDateTime LocalDateTimeOf(SystemTime t);
// nullopt when the local time cannot be represented.
std::optional<SystemTime> InstantOfLocal(TDateTime t);

// 100 ns ticks since 1601-01-01 UTC, the time count of FILETIME and of OPC UA.
constexpr int64_t kFileTicksPerMs = 10'000;
constexpr int64_t kFileTicksPerDay = 864'000'000'000;
constexpr int64_t kDaysFrom1601To1899 = 109'205;  // 1601-01-01 to day 0 of TDateTime
constexpr int64_t kFileTicksUnixEpoch = 116'444'736'000'000'000;

// UTC ticks since 1601 of a local date-time, by the zone rules of that date. Years outside
// what the C libraries of both hosts convert (1971..2200) take the offset of the same date in
// the nearest year they do, so both hosts give the same answer.
int64_t LocalDateTimeToUtcTicks(TDateTime t);

// Text forms.
std::string FormatDateTimeMs(TDateTime t);        // "dd.mm.yyyy hh:nn:ss.zzz"
std::string FormatDefaultDateTime(TDateTime t);   // "dd.mm.yyyy hh:nn:ss" (the default date and time form)
std::string FormatDate(TDateTime t);              // "dd.mm.yyyy"
std::string FormatTime(TDateTime t);              // "hh:nn:ss"
std::string FormatTimeHm(TDateTime t);            // "hh:nn"
std::string FormatIsoLocalZ(TDateTime t);         // "yyyy-mm-ddThh:nn:00Z" (history rows: seconds written as 00)

// Time of day from "h:nn", "h:nn:ss" or "h:nn:ss.zzz" (the short time form of the settings
// file); nullopt when the text is not such a time.
std::optional<TDateTime> ParseTimeOfDay(std::string_view text);

}  // namespace orv
