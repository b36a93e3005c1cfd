#pragma once
// Index ranges of reads and writes: "3", "1:4", "0:1,2:5". An array is cut along its first
// dimension; a String or ByteString counts as an array of its bytes, so the next dimension cuts
// each string of a string array.
#include <cstdint>
#include <string_view>
#include <vector>

#include "opcua/ua_codec.h"

namespace ua {

struct IndexRange {
  struct Dimension {
    uint64_t first = 0, last = 0;  // both included
  };
  std::vector<Dimension> dimensions;
};

// False when the text is not an index range: an empty dimension, a sign, blanks, a range whose
// bounds are not ascending.
bool ParseIndexRange(std::string_view text, IndexRange& out);

// Cuts `v` to the range: Good, or BadIndexRangeNoData when the value is no array or string of
// as many dimensions, or a first index lies beyond its end. Upper bounds beyond the end are cut
// to it.
uint32_t ApplyIndexRange(const IndexRange& range, Variant& v);

}  // namespace ua
