#pragma once
// The item attributes and the aggregates this server knows, and the browse filters built from a
// client's attribute filters. Both tables are fixed.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opc_hda/engine/hda_types.h"

namespace orv::hda {

namespace attr {
constexpr uint32_t kDataType = 1, kDescription = 2, kEngUnits = 3, kStepped = 4, kArchiving = 5, kDeriveEquation = 6,
                   kNodeName = 7, kProcessName = 8, kSourceName = 9, kSourceType = 10, kNormalMaximum = 11,
                   kNormalMinimum = 12, kItemId = 13, kMaxTimeInterval = 14, kMinTimeInterval = 15,
                   kExceptionDeviation = 16, kExceptionDevType = 17, kHighEntryLimit = 18, kLowEntryLimit = 19,
                   kUncertainValues = 0x80000001;
}

namespace agg {
constexpr uint32_t kInterpolative = 1, kTotal = 2, kAverage = 3, kTimeAverage = 4, kCount = 5, kStdev = 6,
                   kMinimumActualTime = 7, kMinimum = 8, kMaximumActualTime = 9, kMaximum = 10, kStart = 11, kEnd = 12,
                   kDelta = 13, kRegSlope = 14, kRegConst = 15, kRegDev = 16, kVariance = 17, kRange = 18,
                   kDurationGood = 19, kDurationBad = 20, kPercentGood = 21, kPercentBad = 22, kWorstQuality = 23,
                   kAnnotations = 24;
}

struct AttributeInfo {
  uint32_t id = 0;
  uint16_t type = vt::kEmpty;
  std::string_view name;
  std::string_view description;
};

struct AggregateInfo {
  uint32_t id = 0;
  std::string_view name;
  std::string_view description;
};

// The 20 attributes and the 24 aggregates, in catalogue order.
std::span<const AttributeInfo> OpcHdaListAttributes();
std::span<const AggregateInfo> OpcHdaListAggregates();

// The row of an id; an unknown id gives a row with an empty name.
AttributeInfo OpcHdaLookupAttribute(uint32_t id);
// The id of the attribute with exactly this name (case-sensitive), or -1.
int64_t OpcHdaFindAttributeID(std::string_view name);

// Operators of attribute filters.
namespace op {
constexpr uint32_t kEqual = 1, kLess = 2, kLessEqual = 3, kGreater = 4, kGreaterEqual = 5, kNotEqual = 6;
}

struct BrowseFilter {
  uint32_t attributeId = 0;
  uint32_t op = op::kEqual;
  Variant value;
  int32_t error = result::kOk;
};

struct BrowseFilterRequest {
  uint32_t attributeId = 0;
  uint32_t op = op::kEqual;
  Variant value;
};

// One filter per request entry, in order; each carries its own error.
std::vector<BrowseFilter> OpcHdaBuildBrowseFilters(std::span<const BrowseFilterRequest> requests);

}  // namespace orv::hda
