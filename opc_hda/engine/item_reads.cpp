// Raw, at-time, modified, attribute and annotation reads of a history item, and its browse filter.
#include <algorithm>

#include "opc_hda/engine/item.h"
#include "opc_hda/engine/item_internal.h"

namespace orv::hda {
using detail::LowerBound;
using detail::UpperBound;
using detail::WindowOf;

namespace {

// Upper limit on the entries ReadRaw selects in a single call, counting bounds and the entries
// handed out by earlier calls.
constexpr uint32_t kMaxReturnValues = 200000;

}  // namespace

// Raw values are held as double, so any other data type needs a conversion here. When it fails,
// the caller's quality is overwritten with kConversion and the value comes back empty. That is why
// callers pass a copy of the stored quality and not the record's own field.
Variant COpcHdaItem::ToClient(double v, uint32_t& q) const {
  if (attrs_.dataType == vt::kR8) return v;
  Converted c = ChangeType(v, attrs_.dataType);
  if (c.error) {
    q = quality::kConversion;
    return std::monostate{};
  }
  return std::move(c.value);
}

// Relies on raw_ being in time order. A usable value exactly at t wins; otherwise the nearest
// usable neighbours on both sides are searched outwards from the position where t would stand.
COpcHdaItem::Interpolated COpcHdaItem::InterpolateAt(FileTime t) const {
  size_t n = raw_.size();
  size_t i = LowerBound(raw_, t);
  // Several records may share one timestamp; the first usable one is taken.
  for (size_t k = i; k < n && raw_[k].timestamp == t; ++k)
    if (Usable(raw_[k].quality)) return {raw_[k].value, raw_[k].quality};
  bool skipped = false;
  const RawValue* p = nullptr;
  for (size_t j = i; j-- > 0;) {
    if (Usable(raw_[j].quality)) {
      p = &raw_[j];
      break;
    }
    // Remembers that an unusable record lay between t and the chosen neighbour, which lowers the
    // quality of the result further down.
    skipped = true;
  }
  // Without an earlier usable value there is no result, even if later values exist.
  if (!p) return {0.0, quality::kNoData};
  const RawValue* q = nullptr;
  for (size_t k = i; k < n; ++k) {
    // Records at t itself can still come up here, but they are unusable, or the first loop would
    // have returned. They therefore count as skipped.
    if (raw_[k].timestamp > t && Usable(raw_[k].quality)) {
      q = &raw_[k];
      break;
    }
    skipped = true;
  }
  // With nothing usable after t, the last value is held and marked uncertain.
  if (!q) return {p->value, quality::kInterpolatedUncertain};
  uint32_t qual = quality::kInterpolated | (quality::IsGood(p->quality) && quality::IsGood(q->quality) ? quality::kGood : quality::kUncertainLow);
  // The divisor cannot be zero, because p lies strictly before t and q strictly after it. With 4
  // at 09:50 and 2 at 10:45, the result at 10:00 is 4 - 2 * 10 / 55, about 3.64; a stepped item
  // gives 4.
  double v = attrs_.stepped ? p->value
                            : p->value + (q->value - p->value) * static_cast<double>(t - p->timestamp) / static_cast<double>(q->timestamp - p->timestamp);
  if (skipped) qual = quality::kInterpolatedUncertain;
  return {v, qual};
}

// Builds the selection from the start of the window on every call and then outputs only what lies
// beyond alreadyDelivered. With maxValues 10 and alreadyDelivered 10 the limit is 20, and entries
// 10 to 19 of the selection go out. A start later than the end, or a missing start, reads backward
// in time.
int32_t COpcHdaItem::ReadRaw(FileTime start, FileTime end, uint32_t maxValues, bool bounds, uint32_t alreadyDelivered, ItemValues& out) {
  RefreshData();
  const size_t n = raw_.size();
  constexpr int64_t kMissing = -1;
  std::vector<int64_t> sel;
  bool more = false;

  // Added in 64 bits so that two large 32-bit counts cannot wrap round.
  uint64_t limit = static_cast<uint64_t>(maxValues) + alreadyDelivered;
  if (limit == 0) {
    FileTime lo = start && end ? std::min(start, end) : (start ? start : 0);
    FileTime hi = start && end ? std::max(start, end) : (end ? end : kMaxFileTime);
    if (n) {
      lo = std::max(lo, firstRawTime_);
      hi = std::min(hi, lastRawTime_);
    }
    size_t a = LowerBound(raw_, lo), b = UpperBound(raw_, hi);
    // Room for the records in the window, two bounds and one spare. The spare keeps the selection
    // below the limit, so the end bound is still added and no further data is reported.
    limit = (b > a ? b - a : 0) + 3;
  }
  limit = std::min<uint64_t>(limit, kMaxReturnValues);

  // A single instant selects at most one record and adds no bounds.
  if (start == end) {
    size_t i = LowerBound(raw_, start);
    if (i < n && raw_[i].timestamp == start) sel.push_back(static_cast<int64_t>(i));
  } else if (start != 0 && (end == 0 || start < end)) {
    size_t i = LowerBound(raw_, start);
    // When no record lies exactly at the start, the bound is the nearest one before it, or a
    // placeholder if there is none.
    if (!(i < n && raw_[i].timestamp == start) && bounds) sel.push_back(i > 0 ? static_cast<int64_t>(i - 1) : kMissing);
    while (sel.size() < limit && i < n && (end == 0 || raw_[i].timestamp < end)) sel.push_back(static_cast<int64_t>(i++));
    if (sel.size() < limit) {
      // The loop above stops before the end time, so a record exactly at the end appears only as a
      // bound. With records at 10:00, 10:20 and 10:40 and a window from 10:00 to 10:40, two come
      // back without bounds and three with them.
      if (bounds && end != 0) sel.push_back(i < n ? static_cast<int64_t>(i) : kMissing);
    } else if (end != 0) {
      // The limit was reached before the end bound could be added, so with bounds something is
      // still outstanding. Without an end time, more data is not reported.
      more = bounds || (i < n && raw_[i].timestamp < end);
    }
  } else {
    // Backward; without a start the read runs down from the end with no lower limit.
    FileTime from = start != 0 ? start : end;
    FileTime to = start != 0 ? end : 0;
    bool hasTo = start != 0;
    // Index of the last record at or before the starting point. It is signed because it becomes -1
    // when there is none.
    int64_t j = static_cast<int64_t>(UpperBound(raw_, from)) - 1;
    // Mirrors the forward case: the bound for the start is the next later record.
    if (!(j >= 0 && raw_[j].timestamp == from) && bounds && start != 0)
      sel.push_back(j + 1 < static_cast<int64_t>(n) ? j + 1 : kMissing);
    while (sel.size() < limit && j >= 0 && (!hasTo || raw_[j].timestamp > to)) sel.push_back(j--);
    if (sel.size() < limit) {
      if (bounds && hasTo) sel.push_back(j >= 0 ? j : kMissing);
    } else if (hasTo) {
      more = bounds || (j >= 0 && raw_[j].timestamp > to);
    }
  }

  if (sel.empty()) return result::kNoData;
  for (size_t k = alreadyDelivered; k < sel.size(); ++k) {
    int64_t idx = sel[k];
    if (idx == kMissing) {
      // A placeholder can stand only at the first or last position of the selection, so the
      // position tells which limit it belongs to.
      out.Add(k == 0 ? start : end, quality::kNoBound, std::monostate{});
      continue;
    }
    const RawValue& r = raw_[static_cast<size_t>(idx)];
    uint32_t q = r.quality;
    Variant v = ToClient(r.value, q);
    out.Add(r.timestamp, q, std::move(v));
  }
  return more ? result::kMoreData : result::kOk;
}

// Gives one entry per requested time, in the order of the request. Times without data still get an
// entry, and the call reports no data only if none of the times had any.
int32_t COpcHdaItem::ReadAtTime(std::span<const FileTime> times, ItemValues& out) {
  RefreshData();
  bool anyData = false;
  for (FileTime t : times) {
    Interpolated iv = InterpolateAt(t);
    uint32_t q = iv.quality;
    if (q & quality::kNoData) {
      out.Add(t, q, std::monostate{});
      continue;
    }
    anyData = true;
    Variant v = ToClient(iv.value, q);
    out.Add(t, q, std::move(v));
  }
  return anyData ? result::kOk : result::kNoData;
}

int32_t COpcHdaItem::ReadModified(FileTime start, FileTime end, uint32_t maxValues, uint32_t alreadyDelivered,
                                  std::vector<ModifiedEntry>& out) {
  RefreshData();
  auto w = WindowOf(start, end);
  auto [a, b] = detail::RangeOf(modified_, w);
  size_t skip = std::min<size_t>(alreadyDelivered, b - a);
  // Entries already delivered are taken off the end where reading begins. With a = 4, b = 9 and
  // two delivered, a backward read continues with records 6, 5 and 4.
  if (w.forward) a += skip;
  else b -= skip;
  if (a >= b) return result::kNoData;
  size_t count = b - a;
  int32_t r = result::kOk;
  if (maxValues != 0 && maxValues < count) {
    count = maxValues;
    if (start != 0 && end != 0) r = result::kMoreData;
  }
  for (size_t k = 0; k < count; ++k) {
    const ModifiedValue& m = modified_[w.forward ? a + k : b - 1 - k];
    ModifiedEntry e;
    e.timestamp = m.timestamp;
    e.quality = m.quality;
    // e.quality must be set before this call, since a failed conversion overwrites it.
    e.value = ToClient(m.value, e.quality);
    e.modificationTime = m.modificationTime;
    e.editType = m.editType;
    e.user = m.user;
    out.push_back(std::move(e));
  }
  return r;
}

int32_t COpcHdaItem::ReadAttribute(FileTime start, FileTime end, uint32_t attributeId, AttributeValues& out) {
  RefreshData();
  out.attributeId = attributeId;
  FileTime now = NowUtc();
  if (end == 0 && now - start < 10 * kTicksPerSecond) return GetAttributeNow(attributeId, out);
  auto w = WindowOf(start, end);
  // A window that reaches the present is treated as open, so the current value is asked for as
  // well.
  if (!w.unbounded && w.upper >= now) w.unbounded = true;
  const auto& recs = attributeRecords_;
  // Replaces a plain success with the code the case calls for and passes other results through.
  auto currentOnly = [&](int32_t success) {
    int32_t r = GetAttributeNow(attributeId, out);
    return r == result::kOk ? success : r;
  };
  if (recs.empty()) return currentOnly(result::kCurrentValue);
  if (w.unbounded && recs.back().timestamp < w.lower) return currentOnly(result::kOk);
  if (!w.unbounded && recs.front().timestamp > w.upper) return result::kNoData;

  auto [a, b] = detail::RangeOf(recs, w);
  bool anyInWindow = a < b;
  std::vector<const AttributeValue*> found;
  for (size_t k = a; k < b; ++k)
    if (recs[k].attributeId == attributeId) found.push_back(&recs[k]);
  if (found.empty() || found.front()->timestamp > w.lower) {
    // The value in force at the window's start.
    for (size_t k = a; k-- > 0;)
      if (recs[k].attributeId == attributeId) {
        found.insert(found.begin(), &recs[k]);
        break;
      }
  }
  for (const AttributeValue* r : found) {
    // A record from before the window is reported at the window's lower limit. With records at
    // 08:00 and 10:30 and a window from 10:00 to 11:00, the times are 10:00 and 10:30.
    out.timestamps.push_back(std::max(r->timestamp, w.lower));
    out.values.push_back(r->value);
  }
  if (w.unbounded) GetAttributeNow(attributeId, out);
  if (out.timestamps.empty()) return anyInWindow ? result::kNoData : currentOnly(result::kCurrentValue);
  // The lists were built in ascending order; both are reversed so that times and values stay
  // paired.
  if (!w.forward) {
    std::reverse(out.timestamps.begin(), out.timestamps.end());
    std::reverse(out.values.begin(), out.values.end());
  }
  return result::kOk;
}

int32_t COpcHdaItem::ReadAnnotations(FileTime start, FileTime end, std::vector<Annotation>& out) {
  RefreshData();
  auto w = WindowOf(start, end);
  auto [a, b] = detail::RangeOf(annotations_, w);
  if (a >= b) return result::kNoData;
  // In the backward case, with 10 annotations, a = 2 and b = 5, the reverse iterators run over
  // records 4, 3 and 2.
  if (w.forward) out.insert(out.end(), annotations_.begin() + a, annotations_.begin() + b);
  else out.insert(out.end(), annotations_.rbegin() + (annotations_.size() - b), annotations_.rbegin() + (annotations_.size() - a));
  return result::kOk;
}

// An item that lacks the attribute never matches, and neither does a value of another type than
// the filter's: an integer is not compared with a double. Strings are matched as wildcard
// patterns, whatever operator the filter has.
bool COpcHdaItem::MatchesFilter(const BrowseFilter& filter) const {
  auto it = additional_.find(filter.attributeId);
  if (it == additional_.end()) return false;
  const Variant& value = it->second;
  if (value.index() != filter.value.index()) return false;
  if (auto* s = std::get_if<std::string>(&value)) return WildcardMatch(*s, std::get<std::string>(filter.value));
  return std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        // Two empty values count as equal, so just the operators that include equality hold.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return filter.op == op::kEqual || filter.op == op::kLessEqual || filter.op == op::kGreaterEqual;
        } else {
          const T& b = std::get<T>(filter.value);
          switch (filter.op) {
            case op::kEqual: return a == b;
            case op::kLess: return a < b;
            case op::kLessEqual: return a <= b;
            case op::kGreater: return a > b;
            case op::kGreaterEqual: return a >= b;
            case op::kNotEqual: return a != b;
          }
          return false;
        }
      },
      value);
}

}  // namespace orv::hda
