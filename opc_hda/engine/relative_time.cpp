/*
 * Turns a text such as "NOW-1H15M" into an absolute time: a base keyword is found, the rest is
 * parsed into signed terms, the current calendar time is cut down to the base, and the terms are
 * applied in written order. OpcHdaResolveTime runs these steps and stores the result in its
 * argument, so resolving it again gives the same time even though the clock has moved on. The
 * arithmetic works on calendar fields with carries, because months and years differ in length. A
 * failure at any step gives 0 and leaves the argument as text.
 */
#include "opc_hda/engine/relative_time.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/datetime.h"

namespace orv::hda {
namespace {

struct TimeKeyword {
  int id;
  std::string_view keyword;
  std::string_view unit;
};
// Lookup order matters: "MO" must be found before "M".
constexpr std::array<TimeKeyword, 8> kKeywords = {{{timebase::kNow, "NOW", ""},
                                               {timebase::kYear, "YEAR", "Y"},
                                               {timebase::kMonth, "MONTH", "MO"},
                                               {timebase::kWeek, "WEEK", "W"},
                                               {timebase::kDay, "DAY", "D"},
                                               {timebase::kHour, "HOUR", "H"},
                                               {timebase::kMinute, "MINUTE", "M"},
                                               {timebase::kSecond, "SECOND", "S"}}};

// The result is a view into the caller's characters, so it lives no longer than they do.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Moves `amount` into `field` within [0, size) and returns the carry for the next larger unit.
int64_t Carry(int64_t amount, int& field, int64_t size) {
  int64_t v = field + amount;
  // Rounding down keeps the field non-negative. For field 10, amount -75 and size 60, v is -65,
  // the carry is -2 and the field becomes 55.
  int64_t carry = FloorDiv(v, size);
  field = static_cast<int>(v - carry * size);
  return carry;
}

bool YearInRange(int64_t y) { return y >= 1600 && y <= 9999; }

// Brings the day into its month, stepping months; false once the year leaves the range.
bool NormaliseDay(CalendarTime& c, int64_t day) {
  while (day < 1) {
    if (--c.month < 1) {
      c.month = 12;
      if (!YearInRange(--c.year)) return false;
    }
    // Adds the length of the month just stepped into: day 0 of March 2024 becomes 29 February.
    day += DaysInMonth(c.year, c.month);
  }
  while (day > DaysInMonth(c.year, c.month)) {
    // The current month's length has to come off before the month advances: 31 April becomes 1
    // May.
    day -= DaysInMonth(c.year, c.month);
    if (++c.month > 12) {
      c.month = 1;
      if (!YearInRange(++c.year)) return false;
    }
  }
  c.day = static_cast<int>(day);
  return true;
}

int FindIn(std::string_view text, size_t& pos, bool unit) {
  // substr throws when the position lies past the end, hence the check.
  std::string_view rest = pos <= text.size() ? text.substr(pos) : std::string_view();
  for (const auto& k : kKeywords) {
    std::string_view word = unit ? k.unit : k.keyword;
    // NOW has an empty unit, which would match every text, so empty words are passed over.
    // Matching is case-sensitive, and the first hit in table order wins.
    if (!word.empty() && rest.starts_with(word)) {
      pos += word.size();
      return k.id;
    }
  }
  return -1;
}

void Truncate(CalendarTime& c, int base) {
  switch (base) {
    case timebase::kNow: return;
    case timebase::kSecond: c.millisecond = 0; return;
    case timebase::kMinute: c.second = c.millisecond = 0; return;
    case timebase::kHour: c.minute = c.second = c.millisecond = 0; return;
    // The cases that break, unlike those that return, go on to clear the time of day below the
    // switch.
    case timebase::kDay: break;
    case timebase::kWeek:
      // Back to the most recent Sunday, into the previous month when needed.
      if (c.dayOfWeek >= c.day) {
        if (--c.month < 1) {
          c.month = 12;
          --c.year;
        }
        // Borrows the previous month's days. For Wednesday 1 May 2024 the day becomes 1 + 30 = 31,
        // and taking off 3 gives Sunday 28 April.
        c.day += DaysInMonth(c.year, c.month);
      }
      c.day -= c.dayOfWeek;
      c.dayOfWeek = 0;
      break;
    case timebase::kMonth: c.day = 1; break;
    case timebase::kYear: c.month = c.day = 1; break;
  }
  c.hour = c.minute = c.second = c.millisecond = 0;
}

}  // namespace

int OpcHdaFindTimeBase(std::string_view text, size_t& pos) { return FindIn(text, pos, false); }
int OpcHdaFindTimeUnit(std::string_view text, size_t& pos) { return FindIn(text, pos, true); }

// A small state machine in which a sign stays in force until the next one: "-1H15M" gives -1 hour
// and -15 minutes, while "-1D+7H30M" gives -1 day, +7 hours and +30 minutes.
bool OpcHdaParseTimeOffsets(std::string_view text, std::vector<TimeOffset>& terms) {
  terms.clear();
  int state = 0;  // 0 expects a sign or digits, 1 has a sign, 2 has digits
  bool minus = false;
  int64_t value = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '+' || c == '-') {
      if (state != 0) return false;
      minus = c == '-';
      state = 1;
      ++i;
    } else if (c >= '0' && c <= '9') {
      // Checking the limit after each digit keeps the 64-bit sum far from overflow, and the
      // negated value fits into 32 bits too.
      value = value * 10 + (c - '0');
      // A term must fit into 32 bits.
      if (value > std::numeric_limits<int32_t>::max()) return false;
      state = 2;
      ++i;
    } else if (IsSpace(c)) {
      ++i;
    } else {
      if (state != 2) return false;
      int unit = OpcHdaFindTimeUnit(text, i);
      if (unit < 0) return false;
      terms.push_back({static_cast<int32_t>(minus ? -value : value), unit});
      value = 0;
      state = 0;
    }
  }
  // Fails a text that ends in a bare sign or in digits without a unit.
  return state == 0;
}

bool OpcHdaApplyTimeOffset(CalendarTime& c, const TimeOffset& term) {
  int64_t v = term.value;
  int64_t days = 0;
  switch (term.unit) {
    // Each carry falls through to the next larger unit. Adding 75 minutes to 10:50 gives 125, so
    // minute 5 with a carry of 2, and hour 12.
    case timebase::kSecond: v = Carry(v, c.second, 60); [[fallthrough]];
    case timebase::kMinute: v = Carry(v, c.minute, 60); [[fallthrough]];
    case timebase::kHour: days = Carry(v, c.hour, 24); break;
    case timebase::kDay: days = v; break;
    case timebase::kWeek: days = 7 * v; break;
    case timebase::kMonth: {
      // Months count from 0 here so that the division works: January minus one month is -1, which
      // gives December of the year before.
      int64_t m0 = c.month - 1 + v;
      int64_t years = FloorDiv(m0, 12);
      c.month = static_cast<int>(m0 - years * 12) + 1;
      int64_t y = c.year + years;
      if (!YearInRange(y)) return false;
      c.year = static_cast<int>(y);
      // Needs the new year and month in place, since February's length depends on the year. 31
      // January 2024 plus one month becomes 29 February.
      c.day = std::min(c.day, DaysInMonth(c.year, c.month));
      return true;
    }
    case timebase::kYear: {
      int64_t y = c.year + v;
      if (!YearInRange(y)) return false;
      c.year = static_cast<int>(y);
      c.day = std::min(c.day, DaysInMonth(c.year, c.month));
      return true;
    }
    default: return false;
  }
  // Far-away days leave the year range long before the month loop gets slow.
  if (days > 9999LL * 366 || days < -9999LL * 366) return false;
  // NormaliseDay checks the year only when it steps into another one, so the final year is checked
  // here as well.
  return NormaliseDay(c, c.day + days) && YearInRange(c.year);
}

FileTime OpcHdaResolveTime(HdaTime& t, const Clock& clock) {
  if (!t.isString) return t.fileTime == 0 ? 1 : t.fileTime;
  std::string_view text = Trim(t.text);
  size_t pos = 0;
  int base = OpcHdaFindTimeBase(text, pos);
  if (base < 0) return 0;
  std::vector<TimeOffset> terms;
  if (!OpcHdaParseTimeOffsets(Trim(text.substr(pos)), terms)) return 0;
  // Cuts the time to whole milliseconds, the smallest unit that Truncate and the terms handle.
  CalendarTime c = CalendarOf(FileTimeOf(clock.Now()) / kTicksPerMs * kTicksPerMs);
  Truncate(c, base);
  for (const auto& term : terms)
    if (!OpcHdaApplyTimeOffset(c, term)) return 0;
  auto result = FileTimeOfCalendar(c);
  // A result of exactly 0 counts as a failure, because 0 tells the caller that the text was
  // unusable.
  if (!result || *result == 0) return 0;
  t.isString = false;
  t.text.clear();
  t.fileTime = *result;
  return *result;
}

}  // namespace orv::hda
