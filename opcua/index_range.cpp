/*
 * Parses index range text into dimensions with inclusive bounds and cuts values down to them.
 * ParseIndexRange knows nothing of the value, so a range that is well formed can still select
 * nothing; ApplyIndexRange finds that out. Both array and string cuts go through Span, which turns
 * a dimension into a start and a count within the actual size. Values are cut in place, so after a
 * bad status the value may be partly cut.
 */
#include "opcua/index_range.h"

#include <algorithm>

#include "opcua/ua_ids.h"

namespace ua {

namespace {

// Digits only; false for none. Values too large for any index stay too large.
bool Number(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Capped at 4294967296 on every digit, so the multiplication cannot overflow 64 bits however
    // long the text is.
    out = std::min<uint64_t>(out * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX + uint64_t{1});
  }
  return true;
}

bool IsText(uint8_t type) { return type == kString || type == kByteString || type == kXmlElement; }

// The part of a sequence of `size` elements the dimension selects; false when it starts beyond.
bool Span(const IndexRange::Dimension& d, size_t size, size_t& first, size_t& count) {
  // Also refuses every range on an empty sequence, which keeps `size - 1` below from wrapping.
  if (d.first >= size) return false;
  first = static_cast<size_t>(d.first);
  // "1:4" over three elements: min(4, 2) - 1 + 1 = 2, the second and third.
  count = static_cast<size_t>(std::min<uint64_t>(d.last, size - 1) - d.first + 1);
  return true;
}

template <typename T>
bool Cut(std::vector<T>& a, const IndexRange::Dimension& d) {
  size_t first, count;
  if (!Span(d, a.size(), first, count)) return false;
  // The tail goes first, while `first` still counts from the original start.
  a.erase(a.begin() + static_cast<ptrdiff_t>(first + count), a.end());
  a.erase(a.begin(), a.begin() + static_cast<ptrdiff_t>(first));
  return true;
}

bool CutText(std::string& s, const IndexRange::Dimension& d) {
  size_t first, count;
  if (!Span(d, s.size(), first, count)) return false;
  s = s.substr(first, count);
  return true;
}

}  // namespace

bool ParseIndexRange(std::string_view text, IndexRange& out) {
  out.dimensions.clear();
  for (;;) {
    // Without a comma the part is the rest of the text. A trailing comma leaves an empty part,
    // which Number refuses.
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    size_t colon = part.find(':');
    IndexRange::Dimension d;
    if (colon == std::string_view::npos) {
      if (!Number(part, d.first)) return false;
      d.last = d.first;
    } else if (!Number(part.substr(0, colon), d.first) || !Number(part.substr(colon + 1), d.last) || d.first >= d.last) {
      return false;
    }
    out.dimensions.push_back(d);
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

uint32_t ApplyIndexRange(const IndexRange& range, Variant& v) {
  // Expects at least one dimension, as a successful parse leaves.
  const auto& dims = range.dimensions;
  bool ok = false;
  if (v.IsScalar()) {
    ok = dims.size() == 1 && IsText(v.type) && CutText(v.s, dims[0]);
  } else if (v.type == kString && dims.size() <= 2) {
    ok = Cut(v.strings, dims[0]);
    if (ok && dims.size() == 2) {
      // Each string selected is cut in turn; one that has no byte in the range has no data.
      for (auto& s : v.strings) ok = ok && CutText(s, dims[1]);
    }
    v.arrayLength = static_cast<int32_t>(v.strings.size());
  } else if (dims.size() == 1 && v.type == kUInt32) {
    ok = Cut(v.u32s, dims[0]);
    v.arrayLength = static_cast<int32_t>(v.u32s.size());
  } else if (dims.size() == 1 && v.type == kExtensionObject) {
    ok = Cut(v.exts, dims[0]);
    v.arrayLength = static_cast<int32_t>(v.exts.size());
  }
  return ok ? status::Good : status::BadIndexRangeNoData;
}

}  // namespace ua
