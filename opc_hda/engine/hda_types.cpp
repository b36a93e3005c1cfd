/*
 * Converts history times to and from system clock points and calendar fields, and typed values
 * from one variant type to another. For a value, ChangeType visits the source alternative, settles
 * the special cases of text, booleans and floats, and reduces the rest to a Number from which
 * FromNumber builds the target. Calendar work splits a time into whole days since 1601 and a rest
 * within the day, and shifts the days by Day1601 to reach the day numbers of the date helpers.
 * Failures come back as result codes or nullopt.
 */
#include "opc_hda/engine/hda_types.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/datetime.h"
#include "core/text.h"

namespace orv::hda {
namespace {


// Day number (days since 1899-12-30) of 1601-01-01.
int64_t Day1601() {
  static const int64_t d = DaysFromCivil(1601, 1, 1);
  return d;
}

// A number in the widest form that keeps it exact.
struct Number {
  // Tells which one of i, u and d holds the number; the others stay 0 and must not be read.
  enum Kind { kInt, kUInt, kReal } kind = kInt;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

// Tries int64_t, then uint64_t, then double, and each integer attempt must consume the whole text.
// "18446744073709551615" overflows the first and becomes kUInt; "1e3" stops at the "e" twice and
// becomes kReal. The plus sign is cut off because from_chars does not accept one.
std::optional<Number> NumberOfText(std::string_view text) {
  std::string_view t = TrimBlanks(text);
  if (t.empty()) return std::nullopt;
  // Whole numbers stay exact up to 64 bits.
  std::string_view digits = t[0] == '+' ? t.substr(1) : t;
  int64_t i = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  if (ec == std::errc() && p == digits.data() + digits.size()) return Number{Number::kInt, i, 0, 0};
  uint64_t u = 0;
  auto [p2, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  if (ec2 == std::errc() && p2 == digits.data() + digits.size()) return Number{Number::kUInt, 0, u, 0};
  auto d = ParseDouble(t);
  if (!d) return std::nullopt;
  return Number{Number::kReal, 0, 0, *d};
}

template <typename T>
Converted IntegerOf(const Number& n) {
  using L = std::numeric_limits<T>;
  switch (n.kind) {
    case Number::kInt:
      if constexpr (std::is_signed_v<T>) {
        if (n.i < static_cast<int64_t>(L::min()) || n.i > static_cast<int64_t>(L::max())) return {{}, result::kOverflow};
      } else {
        // The sign is tested before the cast: for uint64_t, -1 would otherwise wrap to the largest
        // value and pass.
        if (n.i < 0 || static_cast<uint64_t>(n.i) > static_cast<uint64_t>(L::max())) return {{}, result::kOverflow};
      }
      return {static_cast<T>(n.i)};
    case Number::kUInt:
      if (n.u > static_cast<uint64_t>(L::max())) return {{}, result::kOverflow};
      return {static_cast<T>(n.u)};
    case Number::kReal: {
      // NaN compares false with both limits below, so it would slip through to a cast whose result
      // is undefined.
      if (!std::isfinite(n.d)) return {{}, result::kOverflow};
      double r = std::nearbyint(n.d);  // default rounding: half to even
      // 2^63 and 2^64 are exact doubles; compare against them rather than against max().
      double lo = static_cast<double>(L::min());
      // For int8_t digits is 7, so the limit is 128. The range is tested after rounding: 127.4
      // becomes 127 and fits, 127.5 becomes 128 and overflows.
      double hiExclusive = std::ldexp(1.0, L::digits);
      if (r < lo || r >= hiExclusive) return {{}, result::kOverflow};
      return {static_cast<T>(r)};
    }
  }
  return {{}, result::kTypeMismatch};
}

double RealOf(const Number& n) {
  switch (n.kind) {
    case Number::kInt: return static_cast<double>(n.i);
    case Number::kUInt: return static_cast<double>(n.u);
    case Number::kReal: return n.d;
  }
  return 0;
}

bool IsZero(const Number& n) { return n.kind == Number::kInt ? n.i == 0 : n.kind == Number::kUInt ? n.u == 0 : n.d == 0; }

std::string TextOf(const Number& n) {
  switch (n.kind) {
    case Number::kInt: return std::to_string(n.i);
    case Number::kUInt: return std::to_string(n.u);
    case Number::kReal: return FormatGeneral15(n.d);
  }
  return {};
}

Converted FromNumber(const Number& n, uint16_t target) {
  switch (target) {
    case vt::kEmpty: return {std::monostate{}};
    case vt::kBool: return {!IsZero(n)};
    case vt::kI1: return IntegerOf<int8_t>(n);
    case vt::kUi1: return IntegerOf<uint8_t>(n);
    case vt::kI2: return IntegerOf<int16_t>(n);
    case vt::kUi2: return IntegerOf<uint16_t>(n);
    case vt::kI4: return IntegerOf<int32_t>(n);
    case vt::kUi4: return IntegerOf<uint32_t>(n);
    case vt::kI8: return IntegerOf<int64_t>(n);
    case vt::kUi8: return IntegerOf<uint64_t>(n);
    case vt::kR4: {
      // Infinity and NaN pass into the float unchanged; a finite number beyond the float range is
      // an overflow.
      double d = RealOf(n);
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return {{}, result::kOverflow};
      return {static_cast<float>(d)};
    }
    case vt::kR8: return {RealOf(n)};
    case vt::kDate: return {Date{RealOf(n)}};
    case vt::kCy: {
      // IntegerOf does the rounding and the range check: 1.5 becomes 15000, and amounts beyond
      // about 9.22e14 overflow once scaled.
      auto scaled = IntegerOf<int64_t>(Number{Number::kReal, 0, 0, RealOf(n) * 10000.0});
      if (scaled.error) return scaled;
      return {Currency{std::get<int64_t>(scaled.value)}};
    }
    case vt::kBstr: return {TextOf(n)};
  }
  return {{}, result::kBadVarType};
}

}  // namespace

FileTime FileTimeOf(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The cast to ticks comes first and cuts off anything finer than 100 ns; the shift then moves
  // the base from 1970 to 1601.
  return duration_cast<duration<int64_t, std::ratio<1, 10'000'000>>>(t.time_since_epoch()).count() + kUnixEpochTicks;
}

std::chrono::system_clock::time_point TimePointOf(FileTime t) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(duration<int64_t, std::ratio<1, 10'000'000>>(t - kUnixEpochTicks)));
}

CalendarTime CalendarOf(FileTime t) {
  // Rounding down keeps the rest between 0 and one day even for negative times: t = -1 gives day
  // -1 and a rest of kTicksPerDay - 1.
  int64_t days = FloorDiv(t, kTicksPerDay);
  int64_t rest = t - days * kTicksPerDay;
  CalendarTime c;
  // Whole day numbers decode exactly.
  CivilDateTime civil = DecodeDateTime(static_cast<double>(days + Day1601()));
  c.year = civil.year;
  c.month = civil.month;
  c.day = civil.day;
  // Adding 7 after the first remainder keeps negative days in range: day -1 gives 0, Sunday, and
  // day -2 gives 6, Saturday.
  c.dayOfWeek = static_cast<int>(((days + 1) % 7 + 7) % 7);  // 1601-01-01 was a Monday
  // Ticks below a millisecond are dropped here, so a trip through FileTimeOfCalendar does not
  // bring them back.
  int64_t ms = rest / kTicksPerMs;
  c.hour = static_cast<int>(ms / 3'600'000);
  c.minute = static_cast<int>(ms / 60'000 % 60);
  c.second = static_cast<int>(ms / 1000 % 60);
  c.millisecond = static_cast<int>(ms % 1000);
  return c;
}

// Checks the date alone: dayOfWeek is ignored, and an hour of 24 simply carries into the next day.
std::optional<FileTime> FileTimeOfCalendar(const CalendarTime& c) {
  if (c.year < 1601 || !IsValidDate(c.year, c.month, c.day)) return std::nullopt;
  int64_t days = DaysFromCivil(c.year, c.month, c.day) - Day1601();
  int64_t ms = ((c.hour * 60LL + c.minute) * 60 + c.second) * 1000 + c.millisecond;
  return days * kTicksPerDay + ms * kTicksPerMs;
}

uint16_t VarType(const Variant& v) {
  // Indexed by the position of the alternative, so the order must match the list in Variant; a
  // type added there needs its entry at the same place here.
  static constexpr uint16_t kTypes[] = {vt::kEmpty, vt::kBool, vt::kI1,  vt::kUi1, vt::kI2,   vt::kUi2, vt::kI4,  vt::kUi4,
                                        vt::kI8,    vt::kUi8,  vt::kR4,  vt::kR8,  vt::kCy,   vt::kDate, vt::kBstr};
  return kTypes[v.index()];
}

Converted ChangeType(const Variant& in, uint16_t target) {
  if (VarType(in) == target) return {in};
  // Zero converts to each supported target, so this trial fails for an unsupported one only. Doing
  // it first lets kBadVarType win over a type mismatch from unreadable text.
  if (FromNumber(Number{}, target).error == result::kBadVarType) return {{}, result::kBadVarType};
  return std::visit(
      [target](const auto& x) -> Converted {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          if (target == vt::kBstr) return {std::string()};
          return FromNumber(Number{}, target);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (target == vt::kBstr) return {std::string(x ? "True" : "False")};
          // VARIANT_TRUE is -1; unsigned targets take its bit pattern.
          if (x && (target == vt::kUi1 || target == vt::kUi2 || target == vt::kUi4 || target == vt::kUi8)) {
            // The pattern is cut to the target's width so that it passes the range check: true
            // becomes 255 as kUi1 and 65535 as kUi2.
            uint64_t all = target == vt::kUi1 ? 0xFFu : target == vt::kUi2 ? 0xFFFFu : target == vt::kUi4 ? 0xFFFFFFFFu : ~0ull;
            return FromNumber(Number{Number::kUInt, 0, all, 0}, target);
          }
          return FromNumber(Number{Number::kInt, x ? -1 : 0, 0, 0}, target);
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (target == vt::kBool) {
            // Other texts go on to the number rules, so "2" gives true and "abc" a type mismatch.
            std::string lower = AsciiLower(TrimBlanks(x));
            if (lower == "true") return {true};
            if (lower == "false") return {false};
          }
          auto n = NumberOfText(x);
          // Must come before the test of n, as any text converts to empty, even one that is no
          // number.
          if (target == vt::kEmpty) return {std::monostate{}};
          if (!n) return {{}, result::kTypeMismatch};
          return FromNumber(*n, target);
        } else if constexpr (std::is_same_v<T, Currency>) {
          if (target == vt::kBstr) return {FormatGeneral15(static_cast<double>(x.scaled) / 10000.0)};
          return FromNumber(Number{Number::kReal, 0, 0, static_cast<double>(x.scaled) / 10000.0}, target);
        } else if constexpr (std::is_same_v<T, Date>) {
          return FromNumber(Number{Number::kReal, 0, 0, x.days}, target);
        } else if constexpr (std::is_same_v<T, float>) {
          if (target == vt::kBstr) {
            char b[32];
            // Gives the shortest text that reads back as the same float: 0.1f becomes "0.1", while
            // widening it to double first would show 0.100000001490116.
            auto r = std::to_chars(b, b + sizeof b, x);
            return {std::string(b, r.ptr)};
          }
          return FromNumber(Number{Number::kReal, 0, 0, x}, target);
        } else if constexpr (std::is_same_v<T, double>) {
          return FromNumber(Number{Number::kReal, 0, 0, x}, target);
        } else if constexpr (std::is_signed_v<T>) {
          // Widening makes an int8_t of 65 print as "65" and not as the character "A".
          return FromNumber(Number{Number::kInt, static_cast<int64_t>(x), 0, 0}, target);
        } else {
          return FromNumber(Number{Number::kUInt, 0, static_cast<uint64_t>(x), 0}, target);
        }
      },
      in);
}

}  // namespace orv::hda
