#include "windows_app/model/number_fields.h"

#include <algorithm>

#include "core/text.h"

namespace orv::app {

int32_t ClampNumber(std::string_view text, NumberRange range) {
  const std::string_view t = TrimBlanks(text);
  size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) i = 1;
  if (i == t.size()) return range.min;
  // Digits only; a number too long for any range is beyond its end, not "no number".
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return range.min;
    v = std::min<int64_t>(v * 10 + (t[i] - '0'), int64_t{1} << 40);
  }
  if (negative) v = -v;
  return static_cast<int32_t>(std::clamp<int64_t>(v, range.min, range.max));
}

std::string ClampedNumberText(std::string_view text, NumberRange range) { return std::to_string(ClampNumber(text, range)); }

}  // namespace orv::app
