/*
 * Answers questions about item attributes and aggregates out of two constant tables, and checks a
 * client's browse filters against the attribute table. The list calls hand out views of the tables
 * themselves, while a lookup returns a copy of one row. The type in an attribute's row decides
 * what a filter value is converted to, and the row parsers use the same lookup for attribute
 * texts, so a changed type changes which input is accepted. No state changes at run time, so the
 * calls may come in any order.
 */
#include "opc_hda/engine/catalogue.h"

namespace orv::hda {
namespace {

// Searched by id and not indexed by it, since kUncertainValues (0x80000001) lies far outside the
// run of 1 to 19. A row needs a name that is not empty, because callers take an empty one for
// "unknown id", and OpcHdaFindAttributeID matches these names letter for letter.
constexpr AttributeInfo kAttributes[] = {
    {attr::kDataType, vt::kI2, "Data Type", "Specifies the data type for the item."},
    {attr::kDescription, vt::kBstr, "Description", "Describes the item."},
    {attr::kEngUnits, vt::kBstr, "Eng Units", "The label to use in displays to define the units for the item (e.g., kg/sec)."},
    {attr::kStepped, vt::kBool, "Stepped", "Whether data from the history repository should be displayed as interpolated or stepped."},
    {attr::kArchiving, vt::kBool, "Archiving", "Indicates whether historian is recording data for this item."},
    {attr::kDeriveEquation, vt::kBstr, "Derive Equation", "Specifies the equation to be used by a derived item to calculate its value."},
    {attr::kNodeName, vt::kBstr, "Node Name", "Specifies the machine which is the source for the item."},
    {attr::kProcessName, vt::kBstr, "Process Name", "Specifies the process which is the source for the item."},
    {attr::kSourceName, vt::kBstr, "Source Name", "Specifies the name (e.g. the OPC-DA Item ID) of the item on the source."},
    {attr::kSourceType, vt::kBstr, "Source Type", "Specifies what sort of source produces the data for the item (e.g. 'OPC')."},
    {attr::kNormalMaximum, vt::kR8, "Normal Maximum", "Specifies the upper limit for the normal value range for the item."},
    {attr::kNormalMinimum, vt::kR8, "Normal Minimum", "Specifies the lower limit for the normal value range for the item."},
    {attr::kItemId, vt::kBstr, "ItemID", "Specifies the leaf name portion the item id."},
    {attr::kMaxTimeInterval, vt::kCy, "Max Time Interval", "Specifies the maximum interval between data points in the history repository."},
    {attr::kMinTimeInterval, vt::kCy, "Min Time Interval", "Specifies the minimum interval between data points in the history repository."},
    {attr::kExceptionDeviation, vt::kR8, "Exception Deviation",
     "Specifies the minimum amount that the data for the item must change in order for the change to be reported to the history database."},
    {attr::kExceptionDevType, vt::kI2, "Exception Dev Type",
     "Specifies whether the exception deviation is given as an absolute value, percent of span, or percent of value."},
    {attr::kHighEntryLimit, vt::kR8, "High Entry Limit", "Specifies the highest valid value for the item."},
    {attr::kLowEntryLimit, vt::kR8, "Low Entry Limit", "Specifies the lowest valid value for the item."},
    {attr::kUncertainValues, vt::kBool, "Uncertain Values", "Whether data with an uncertain quality is included in aggregate calculations."},
};

// Name and description are both string views, so swapping them in a row would still compile. The
// ids come from the `agg` constants and here stand in the order 1 to 24.
constexpr AggregateInfo kAggregates[] = {
    {agg::kInterpolative, "Interpolative", "Do not retrieve an aggregate. This is used for retrieving interpolated values."},
    {agg::kTotal, "Total", "Retrieve the totalized value (time integral) of the data over the resample interval."},
    {agg::kAverage, "Average", "Retrieve the average data over the resample interval."},
    {agg::kTimeAverage, "Time Average", "Retrieve the time weighted average data over the resample interval."},
    {agg::kCount, "Count", "Retrieve the number of raw values over the resample interval."},
    {agg::kStdev, "Standard Deviation", "Retrieve the standard deviation over the resample interval."},
    {agg::kMinimumActualTime, "Minimum Actual Time", "Retrieve the minimum value in the resample interval and the timestamp of the minimum value."},
    {agg::kMinimum, "Minimum", "Retrieve the minimum value in the resample interval."},
    {agg::kMaximumActualTime, "Maximum Actual Time", "Retrieve the maximum value in the resample interval and the timestamp of the maximum value."},
    {agg::kMaximum, "Maximum", "Retrieve the maximum value in the resample interval."},
    {agg::kStart, "Start",
     "Retrieve the value at the beginning of the resample interval. The time stamp is the time stamp of the beginning of the interval."},
    {agg::kEnd, "End", "Retrieve the value at the end of the resample interval. The timestamp is the time stamp of the end of the interval."},
    {agg::kDelta, "Delta", "Retrieve the difference between the first and last value in the interval."},
    {agg::kRegSlope, "Regression Line Slope", "Retrieve the slope of the regression line over the resample interval."},
    {agg::kRegConst, "Regression Line Constant",
     "Retrieve the intercept of the regression line over the resample interval. This is the value of the regression line at the start of the interval."},
    {agg::kRegDev, "Regression Line Error", "Retrieve the standard deviation of the regression line over the resample interval."},
    {agg::kVariance, "Variance", "Retrieve the variance over the sample interval ."},
    {agg::kRange, "Range", "Retrieve the difference between the minimum and maximum value over the sample interval."},
    {agg::kDurationGood, "Duration Good", "Retrieve the duration (in seconds) of time in the interval during which the data is good."},
    {agg::kDurationBad, "Duration Bad", "Retrieve the duration (in seconds) of time in the interval during which the data is bad."},
    {agg::kPercentGood, "Percent Good", "Retrieve the percent of data (1 equals 100 percent) in the interval which has good quality."},
    {agg::kPercentBad, "Percent Bad", "Retrieve the percent of data (1 equals 100 percent) in the interval which has bad quality."},
    {agg::kWorstQuality, "Worst Quality", "Retrieve the worst quality of data in the interval."},
    {agg::kAnnotations, "Annotations", "Retrieve the number of annotations in the interval."},
};

}  // namespace

// The spans point at the static tables, so they stay valid for the whole run and nothing is
// copied.
std::span<const AttributeInfo> OpcHdaListAttributes() { return kAttributes; }
std::span<const AggregateInfo> OpcHdaListAggregates() { return kAggregates; }

AttributeInfo OpcHdaLookupAttribute(uint32_t id) {
  for (const auto& a : kAttributes)
    if (a.id == id) return a;
  // The default row has id 0, the empty type and an empty name; callers test the name.
  return {};
}

// The result is 64 bits wide so that 0x80000001 comes back as 2147483649 and not as a negative
// number that could be mixed up with -1.
int64_t OpcHdaFindAttributeID(std::string_view name) {
  for (const auto& a : kAttributes)
    if (a.name == name) return a.id;
  return -1;
}

// A faulty entry gets its error and the loop goes on, so the result has as many filters as there
// are requests and the two can be matched by index.
std::vector<BrowseFilter> OpcHdaBuildBrowseFilters(std::span<const BrowseFilterRequest> requests) {
  std::vector<BrowseFilter> out;
  out.reserve(requests.size());
  for (const auto& r : requests) {
    // The new filter starts with kEqual, an empty value and kOk. The reference stays good for the
    // whole turn, since nothing else is appended before the next one.
    BrowseFilter& f = out.emplace_back();
    f.attributeId = r.attributeId;
    AttributeInfo info = OpcHdaLookupAttribute(r.attributeId);
    if (info.name.empty()) {
      f.error = result::kUnknownAttrId;
      continue;
    }
    Converted c = ChangeType(r.value, info.type);
    // Whatever error the conversion reports, the client sees kInvalidDataType, and the filter's
    // value stays empty.
    if (c.error) {
      f.error = result::kInvalidDataType;
      continue;
    }
    f.value = std::move(c.value);
    // Texts, types and switches only compare for (in)equality.
    bool equalityOnly = (r.attributeId >= attr::kDataType && r.attributeId <= attr::kDeriveEquation) ||
                        r.attributeId == attr::kExceptionDevType;
    // The equality-only ids are 1 to 6 and 17. Attribute 3 (kEngUnits) with kGreater ends here
    // with kInvalidArg, while attribute 11 (kNormalMaximum) with kGreater passes. The refused
    // filter already holds its converted value but keeps kEqual, because the client's operator is
    // copied only after this check.
    if (equalityOnly && r.op != op::kEqual && r.op != op::kNotEqual) {
      f.error = result::kInvalidArg;
      continue;
    }
    f.op = r.op;
  }
  return out;
}

}  // namespace orv::hda
