#pragma once
// Helpers shared by the translation units of COpcHdaItem.
#include <algorithm>

#include "opc_hda/engine/hda_types.h"

namespace orv::hda::detail {

// Records stay ordered by time; a newcomer goes after those with the same time.
template <typename Vec, typename Rec>
void InsertByTime(Vec& v, Rec rec) {
  auto at = std::upper_bound(v.begin(), v.end(), rec.timestamp, [](FileTime t, const auto& r) { return t < r.timestamp; });
  v.insert(at, std::move(rec));
}

// First record at or after t / after t.
template <typename Vec>
size_t LowerBound(const Vec& v, FileTime t) {
  return static_cast<size_t>(std::lower_bound(v.begin(), v.end(), t, [](const auto& r, FileTime x) { return r.timestamp < x; }) - v.begin());
}
template <typename Vec>
size_t UpperBound(const Vec& v, FileTime t) {
  return static_cast<size_t>(std::upper_bound(v.begin(), v.end(), t, [](FileTime x, const auto& r) { return x < r.timestamp; }) - v.begin());
}

// The window of modified, attribute and annotation reads and of raw deletes: both limits included.
struct Window {
  FileTime lower = 0;
  FileTime upper = 0;
  bool unbounded = false;  // no upper limit
  bool forward = true;
  bool Contains(FileTime t) const { return t >= lower && (unbounded || t <= upper); }
};

inline Window WindowOf(FileTime start, FileTime end) {
  Window w;
  if (start == 0) {
    w.lower = 0;
    w.upper = end;
  } else if (end == 0) {
    w.lower = start;
  } else {
    w.lower = std::min(start, end);
    w.upper = std::max(start, end);
  }
  w.unbounded = end == 0;
  w.forward = (start != 0 && start <= end) || end == 0;
  return w;
}

// Index range [first, last) of the records inside a window.
template <typename Vec>
std::pair<size_t, size_t> RangeOf(const Vec& v, const Window& w) {
  return {LowerBound(v, w.lower), w.unbounded ? v.size() : UpperBound(v, w.upper)};
}

}  // namespace orv::hda::detail
