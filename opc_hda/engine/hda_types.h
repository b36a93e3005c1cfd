#pragma once
// Plain portable types of the history engine: times, result codes, qualities, typed values and
// the four history records. The COM server objects convert these at their edge.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace orv::hda {

// 100 ns ticks since 1601-01-01 UTC; 0 means "no time".
using FileTime = int64_t;
constexpr FileTime kTicksPerMs = 10'000;
constexpr FileTime kTicksPerSecond = 10'000'000;
constexpr FileTime kTicksPerMinute = 60 * kTicksPerSecond;
constexpr FileTime kTicksPerDay = 86'400 * kTicksPerSecond;
constexpr FileTime kUnixEpochTicks = 116'444'736'000'000'000;  // 1970-01-01 as a FileTime
constexpr FileTime kMaxFileTime = 0x7FFFFFFFFFFFFFFF;

// Division rounding toward minus infinity, for times before 1601 or before a base.
constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// The white space of the engine's texts (CSV rows, relative times): ASCII only, whatever the locale.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

FileTime FileTimeOf(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point TimePointOf(FileTime t);

// Broken-down calendar time (UTC unless said otherwise). Day of week 0 = Sunday.
struct CalendarTime {
  int year = 1601, month = 1, dayOfWeek = 1, day = 1;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};
CalendarTime CalendarOf(FileTime t);
// nullopt when the date does not exist or lies before 1601.
std::optional<FileTime> FileTimeOfCalendar(const CalendarTime& c);

// Result codes with the standard COM and OPC HDA values.
namespace result {
constexpr int32_t kOk = 0;
constexpr int32_t kFalse = 1;
constexpr int32_t kFail = static_cast<int32_t>(0x80004005);
constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);
constexpr int32_t kTypeMismatch = static_cast<int32_t>(0x80020005);  // DISP_E_TYPEMISMATCH
constexpr int32_t kBadVarType = static_cast<int32_t>(0x80020008);    // DISP_E_BADVARTYPE
constexpr int32_t kOverflow = static_cast<int32_t>(0x8002000A);      // DISP_E_OVERFLOW
constexpr int32_t kInvalidHandle = static_cast<int32_t>(0xC0040001);
constexpr int32_t kUnknownItemId = static_cast<int32_t>(0xC0040007);
constexpr int32_t kMaxExceeded = static_cast<int32_t>(0xC0041001);
constexpr int32_t kNoData = 0x40041002;
constexpr int32_t kMoreData = 0x40041003;
constexpr int32_t kCurrentValue = 0x40041005;
constexpr int32_t kUnknownAttrId = static_cast<int32_t>(0xC0041008);
constexpr int32_t kInvalidDataType = static_cast<int32_t>(0xC004100A);
constexpr int32_t kDataExists = static_cast<int32_t>(0xC004100B);
constexpr int32_t kInvalidAttrId = static_cast<int32_t>(0xC004100C);
constexpr int32_t kNoDataExists = static_cast<int32_t>(0xC004100D);
constexpr bool Failed(int32_t r) { return r < 0; }
}  // namespace result

// Quality words: OPC DA quality in the low 16 bits, OPC HDA flags in the high 16 bits.
namespace quality {
constexpr uint32_t kGood = 0xC0;
constexpr uint32_t kUncertainLow = 0x58;
constexpr uint32_t kExtraData = 0x00010000;
constexpr uint32_t kInterpolated = 0x00020000;
constexpr uint32_t kRaw = 0x00040000;
constexpr uint32_t kCalculated = 0x00080000;
constexpr uint32_t kNoBound = 0x00100000;
constexpr uint32_t kNoData = 0x00200000;
constexpr uint32_t kConversion = 0x00800000;
constexpr uint32_t kPartial = 0x01000000;
constexpr uint32_t kRawGood = kRaw | kGood;
constexpr uint32_t kRawUncertain = kRaw | kUncertainLow;
constexpr uint32_t kCalculatedGood = kCalculated | kGood;
constexpr uint32_t kCalculatedUncertain = kCalculated | kUncertainLow;
constexpr uint32_t kInterpolatedUncertain = kInterpolated | kUncertainLow;
constexpr uint32_t kPartialUncertain = kPartial | kUncertainLow;
constexpr bool IsGood(uint32_t q) { return (q & 0xC0) == 0xC0; }
constexpr bool IsBad(uint32_t q) { return (q & 0xC0) == 0; }
// Replaces the HDA flags of a quality word.
constexpr uint32_t WithFlags(uint32_t q, uint32_t flags) { return (q & 0xFFFF) | flags; }
}  // namespace quality

// Variant types, with the VARTYPE numbers.
namespace vt {
constexpr uint16_t kEmpty = 0, kI2 = 2, kI4 = 3, kR4 = 4, kR8 = 5, kCy = 6, kDate = 7, kBstr = 8, kBool = 11,
                   kI1 = 16, kUi1 = 17, kUi2 = 18, kUi4 = 19, kI8 = 20, kUi8 = 21;
}

// Currency as COM keeps it: the value times 10000.
struct Currency {
  int64_t scaled = 0;
  friend auto operator<=>(const Currency&, const Currency&) = default;
};
// Day-based date (days since 1899-12-30).
struct Date {
  double days = 0;
  friend auto operator<=>(const Date&, const Date&) = default;
};

// A typed value; the alternative gives its variant type (see VarType). Strings are UTF-8.
using Variant = std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                             uint64_t, float, double, Currency, Date, std::string>;
uint16_t VarType(const Variant& v);

// Converts a value to another variant type as the system's variant conversion does with the
// neutral locale ("." as decimal separator): numbers are rounded half to even into integer types,
// a value outside the target's range gives kOverflow, a text that is no number kTypeMismatch,
// an unsupported target type kBadVarType.
struct Converted {
  Variant value;
  int32_t error = result::kOk;
};
Converted ChangeType(const Variant& in, uint16_t targetType);

// One raw value ("VAL" row).
struct RawValue {
  double value = 0.0;
  FileTime timestamp = 0;
  uint32_t quality = quality::kNoData;
};

// One entry of the modification history ("MOD" row).
struct ModifiedValue {
  double value = 0.0;
  FileTime timestamp = 0;
  uint32_t quality = quality::kNoData;
  FileTime modificationTime = 0;
  uint32_t editType = 1;
  std::string user;
};

// One time-stamped attribute value ("ATT" row).
struct AttributeValue {
  uint32_t attributeId = 0;
  Variant value;
  FileTime timestamp = 0;
};

// One annotation ("ANN" row).
struct Annotation {
  FileTime timestamp = 0;
  std::string annotation;
  FileTime annotationTime = 0;
  std::string user;
};

// Edit types of the modification history.
namespace edit {
constexpr uint32_t kInsert = 1, kReplace = 2, kInsertReplace = 3, kDelete = 4;
}

}  // namespace orv::hda
