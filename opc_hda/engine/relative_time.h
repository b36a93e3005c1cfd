#pragma once
// Start and end times that clients give as texts relative to now ("NOW-1H15M", "DAY-1D+7H30M")
// resolve here to absolute UTC times.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "opc_hda/engine/hda_types.h"

namespace orv::hda {

// A time as a client gives it: an absolute time, or a relative-time text.
struct HdaTime {
  bool isString = false;
  std::string text;
  FileTime fileTime = 0;
};

// Base ids of the keywords and units.
namespace timebase {
constexpr int kNow = 0, kSecond = 1, kMinute = 2, kHour = 3, kDay = 4, kWeek = 5, kMonth = 6, kYear = 7;
}

struct TimeOffset {
  int32_t value = 0;
  int unit = timebase::kSecond;
  friend bool operator==(const TimeOffset&, const TimeOffset&) = default;
};

// The absolute time; 0 when no usable time was given. An absolute time of 0 becomes 1, so 0
// only ever stands for a text that cannot be used. A resolved text is written back into `t` as
// the absolute time it gave.
FileTime OpcHdaResolveTime(HdaTime& t, const Clock& clock);

// The keyword (or unit abbreviation) at `pos`, moving `pos` past it; -1 when there is none.
int OpcHdaFindTimeBase(std::string_view text, size_t& pos);
int OpcHdaFindTimeUnit(std::string_view text, size_t& pos);
// True when the whole text is a sequence of signed terms such as "-1D+7H30M" (empty is valid).
bool OpcHdaParseTimeOffsets(std::string_view text, std::vector<TimeOffset>& terms);
// Adds one term with carries; false when the year leaves 1600..9999.
bool OpcHdaApplyTimeOffset(CalendarTime& c, const TimeOffset& term);

}  // namespace orv::hda
