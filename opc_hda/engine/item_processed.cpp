// Processed reads: resample intervals and the aggregates computed over each of them.
#include <algorithm>
#include <cmath>

#include "opc_hda/engine/item.h"
#include "opc_hda/engine/item_internal.h"

namespace orv::hda {
using detail::LowerBound;
using detail::UpperBound;

// One slice of a processed read. lower and upper are in time order whatever the direction, while
// start equals upper when reading backward. Forward slices hold the values in [lower, upper),
// backward ones those in (lower, upper].
struct COpcHdaItem::Interval {
  FileTime start = 0;  // the interval's own start (its later end when read backward)
  FileTime lower = 0, upper = 0;
  size_t first = 0, last = 0;  // all values of the interval: raw_[first, last)
};

namespace {
double Seconds(FileTime ticks) { return static_cast<double>(ticks) / kTicksPerSecond; }
}  // namespace

// Splits the span into intervals and adds one entry per interval, those without data included.
// With start after end the intervals run backward in time. A non-zero resample interval over an
// empty span gives no entries and still succeeds.
int32_t COpcHdaItem::ReadProcessed(FileTime start, FileTime end, int64_t resampleInterval, uint32_t aggregateId, ItemValues& out) {
  // The reload may replace raw_, so it has to come before the index ranges below are taken.
  RefreshData();
  out.aggregate = aggregateId;
  if (resampleInterval < 0) return result::kInvalidArg;
  bool forward = start <= end;
  FileTime distance = forward ? end - start : start - end;
  int64_t count = 1;
  // Rounds up so that a remainder gets its own interval: 25 s in steps of 10 s gives 2 + 1 = 3,
  // the last one 5 s long. A resample interval of 0 keeps the count at 1, the whole span.
  if (resampleInterval != 0) count = distance / resampleInterval + (distance % resampleInterval != 0 ? 1 : 0);
  // Checked before the loop, so an oversized request fails without computing or adding an entry.
  if (count > 200000) return result::kMaxExceeded;
  FileTime step = forward ? resampleInterval : -resampleInterval;
  for (int64_t k = 0; k < count; ++k) {
    Interval iv;
    iv.start = start + k * step;
    FileTime e = resampleInterval == 0 ? end : iv.start + step;
    bool cut = false;
    if (resampleInterval != 0 && (forward ? e > end : e < end)) {
      e = end;
      cut = true;
    }
    iv.lower = std::min(iv.start, e);
    iv.upper = std::max(iv.start, e);
    // The bounds differ by direction so that a value on a shared limit falls into one interval
    // only, the one that starts there.
    if (forward) {
      iv.first = LowerBound(raw_, iv.start);
      iv.last = LowerBound(raw_, e);
    } else {
      iv.first = UpperBound(raw_, e);
      iv.last = UpperBound(raw_, iv.start);
    }
    // The default stamp is the interval's start. Aggregates that report the time of a record
    // overwrite it through the reference.
    FileTime timestamp = iv.start;
    Interpolated r = Aggregate(aggregateId, iv, timestamp);
    uint32_t q = r.quality;
    // A cut interval covers less than the resample interval; no data stays no data.
    if (cut && !(q & quality::kNoData)) q = quality::WithFlags(q, quality::kPartial);
    Variant v;
    // ToClient takes q by reference and may change it, so it has to run before q is stored.
    // Without data the value stays a default Variant.
    if (!(q & quality::kNoData)) v = ToClient(r.value, q);
    out.Add(timestamp, q, std::move(v));
  }
  return result::kOk;
}

// Computes one aggregate for one interval. The first pass gathers count, sum and set quality,
// which several cases share; the others go to InterpolateAt, TimeAverage, Extreme, Regression or
// Durations.
COpcHdaItem::Interpolated COpcHdaItem::Aggregate(uint32_t id, const Interval& iv, FileTime& timestamp) const {
  constexpr Interpolated kNone{0.0, quality::kNoData};
  // The usable values of the interval and the quality of that set.
  size_t usable = 0;
  bool anyUnusable = false;
  double sum = 0;
  for (size_t k = iv.first; k < iv.last; ++k) {
    if (Usable(raw_[k].quality)) {
      ++usable;
      sum += raw_[k].value;
    } else {
      anyUnusable = true;
    }
  }
  // True when the item's history has no usable value at or before the lower limit, so the
  // interval's beginning is not covered. A negative firstUsable_ means there is no usable value
  // and must not be used as an index.
  bool startsLate = firstUsable_ < 0 || raw_[static_cast<size_t>(firstUsable_)].timestamp > iv.lower;
  auto setQuality = [&](uint32_t q) { return startsLate ? quality::WithFlags(q, quality::kPartial) : q; };
  uint32_t usableQ = usable == 0 ? quality::kNoData
                                 : setQuality(anyUnusable ? quality::kCalculatedUncertain : quality::kCalculatedGood);
  double mean = usable ? sum / static_cast<double>(usable) : 0;
  auto squaredDeviations = [&] {
    double s = 0;
    for (size_t k = iv.first; k < iv.last; ++k)
      if (Usable(raw_[k].quality)) s += (raw_[k].value - mean) * (raw_[k].value - mean);
    return s;
  };

  switch (id) {
    case agg::kInterpolative: return InterpolateAt(iv.start);
    // The total is the time average multiplied by the seconds it covers. A partial average starts
    // at the first usable value, so the same start is looked up here: an average of 4 over 0 to 10
    // s with the first value at 4 s gives 4 * 6 = 24.
    case agg::kTotal: {
      Interpolated ta = TimeAverage(iv);
      if (ta.quality & quality::kNoData) return ta;
      FileTime from = iv.lower;
      if (ta.quality & quality::kPartial) {
        for (size_t k = LowerBound(raw_, iv.lower); k < raw_.size() && raw_[k].timestamp < iv.upper; ++k)
          if (Usable(raw_[k].quality)) {
            from = raw_[k].timestamp;
            break;
          }
      }
      return {ta.value * Seconds(iv.upper - from), ta.quality};
    }
    case agg::kAverage: return usable ? Interpolated{mean, usableQ} : kNone;
    case agg::kTimeAverage: return TimeAverage(iv);
    // An interval without values is a valid count of 0 here, not missing data.
    case agg::kCount:
      return {static_cast<double>(usable), anyUnusable ? quality::kCalculatedUncertain : quality::kCalculatedGood};
    case agg::kStdev:
    case agg::kVariance: {
      if (usable == 0) return kNone;
      // Handled apart because the divisor below, usable - 1, would be zero. For the values 2, 4
      // and 6 the mean is 4 and the variance 8 / 2 = 4.
      if (usable == 1) return {0.0, quality::kCalculatedGood};
      double var = squaredDeviations() / static_cast<double>(usable - 1);
      return {id == agg::kStdev ? std::sqrt(var) : var, usableQ};
    }
    case agg::kMinimumActualTime:
    case agg::kMinimum:
    case agg::kMaximumActualTime:
    case agg::kMaximum: return Extreme(id, iv, timestamp);
    case agg::kStart:
    case agg::kEnd: {
      // Searches from the front for kStart and from the back for kEnd, in time order even for a
      // backward read. Only records flagged as no data are passed over; others keep their own
      // quality and time.
      for (size_t n = 0; n < iv.last - iv.first; ++n) {
        const RawValue& r = raw_[id == agg::kStart ? iv.first + n : iv.last - 1 - n];
        if (!(r.quality & quality::kNoData)) {
          timestamp = r.timestamp;
          return {r.value, r.quality};
        }
      }
      return kNone;
    }
    case agg::kDelta: {
      if (usable == 0) return kNone;
      // At least one usable value exists at this point, which is what stops both scans inside the
      // interval.
      size_t a = iv.first, b = iv.last - 1;
      while (!Usable(raw_[a].quality)) ++a;
      while (!Usable(raw_[b].quality)) --b;
      // Only unusable values at either end make the delta uncertain; those between the two chosen
      // values do not affect it.
      bool passed = a != iv.first || b != iv.last - 1;
      return {raw_[b].value - raw_[a].value, setQuality(passed ? quality::kCalculatedUncertain : quality::kCalculatedGood)};
    }
    case agg::kRegSlope:
    case agg::kRegConst:
    case agg::kRegDev: return Regression(id, iv);
    case agg::kRange: {
      if (usable == 0) return kNone;
      double lo = INFINITY, hi = -INFINITY;
      for (size_t k = iv.first; k < iv.last; ++k)
        if (Usable(raw_[k].quality)) {
          lo = std::min(lo, raw_[k].value);
          hi = std::max(hi, raw_[k].value);
        }
      return {hi - lo, usableQ};
    }
    case agg::kDurationGood:
    case agg::kDurationBad:
    case agg::kPercentGood:
    case agg::kPercentBad: return Durations(id, iv);
    case agg::kWorstQuality: {
      if (iv.first == iv.last) return kNone;
      // The worst quality is delivered as the value, while the result's own quality stays good. It
      // starts at 192, falls to 64 for a value neither good nor bad, and the first bad value ends
      // the search with 0.
      double worst = 192;
      for (size_t k = iv.first; k < iv.last; ++k) {
        if (quality::IsBad(raw_[k].quality)) return {0.0, quality::kCalculatedGood};
        if (!quality::IsGood(raw_[k].quality)) worst = 64;
      }
      return {worst, quality::kCalculatedGood};
    }
    case agg::kAnnotations: {
      size_t n = UpperBound(annotations_, iv.upper) - LowerBound(annotations_, iv.lower);
      return {static_cast<double>(n), quality::kCalculatedGood};
    }
  }
  // An id without a case above yields 0 with the bare kCalculated quality, not an error.
  return {0.0, quality::kCalculated};
}

// Area under the line through the usable values, divided by the time it covers. It finds its own
// records from lower and upper instead of first and last, so both read directions give the same
// average.
COpcHdaItem::Interpolated COpcHdaItem::TimeAverage(const Interval& iv) const {
  constexpr Interpolated kNone{0.0, quality::kNoData};
  const FileTime lo = iv.lower, hi = iv.upper;
  if (hi <= lo) return kNone;
  Interpolated startValue = InterpolateAt(lo);
  bool startNoData = startValue.quality & quality::kNoData;
  size_t k = LowerBound(raw_, lo);
  const size_t insideEnd = LowerBound(raw_, hi);
  // No record lies at or after the lower limit, so the start value is held over the whole interval
  // and marked uncertain.
  if (k == raw_.size()) return startNoData ? kNone : Interpolated{startValue.value, quality::kCalculatedUncertain};

  FileTime prevT;
  double prevV;
  FileTime widthFrom;
  uint32_t q;
  // Without a value at the lower limit the area begins at the first usable record inside, and
  // widthFrom moves with it so the uncovered time does not dilute the average.
  if (startNoData) {
    while (k < insideEnd && !Usable(raw_[k].quality)) ++k;
    if (k == insideEnd) return kNone;
    prevT = widthFrom = raw_[k].timestamp;
    prevV = raw_[k].value;
    ++k;
    q = quality::kPartialUncertain;
  } else {
    prevT = widthFrom = lo;
    prevV = startValue.value;
    q = quality::WithFlags(startValue.quality, quality::kCalculated);
  }
  double area = 0;
  for (; k < insideEnd; ++k) {
    const RawValue& r = raw_[k];
    if (!Usable(r.quality)) continue;
    // Trapezoid between neighbouring usable values; skipped records are bridged by the straight
    // line. From 2 to 4 over 10 s adds 10 * 6 / 2 = 30. A record exactly at the lower limit adds
    // zero width.
    area += Seconds(r.timestamp - prevT) * (prevV + r.value) / 2;
    prevT = r.timestamp;
    prevV = r.value;
  }
  // With a record at or after the upper limit the line can be closed by interpolation. Otherwise
  // the last value is held flat up to the limit, which makes the result uncertain.
  if (insideEnd < raw_.size()) {
    Interpolated endValue = InterpolateAt(hi);
    if (!(quality::IsGood(q) && quality::IsGood(endValue.quality))) q = quality::kCalculatedUncertain;
    area += Seconds(hi - prevT) * (prevV + endValue.value) / 2;
  } else {
    area += Seconds(hi - prevT) * prevV;
    q = quality::kCalculatedUncertain;
  }
  // The steps above may have replaced q and lost the partial mark. It must be restored because
  // kTotal relies on it to choose the matching width.
  if (startNoData && (q & quality::kCalculated)) q = quality::WithFlags(q, quality::kPartial);
  // widthFrom is either the lower limit or a record before the upper one, so the divisor is above
  // zero.
  return {area / Seconds(hi - widthFrom), q};
}

// Tracks the best usable value and the best unusable one separately. The unusable one is returned
// only when nothing usable exists; records flagged as no data never compete.
COpcHdaItem::Interpolated COpcHdaItem::Extreme(uint32_t id, const Interval& iv, FileTime& timestamp) const {
  bool wantMin = id == agg::kMinimumActualTime || id == agg::kMinimum;
  auto better = [wantMin](double a, double b) { return wantMin ? a < b : a > b; };
  const RawValue* bestUsable = nullptr;
  const RawValue* bestOther = nullptr;
  bool tie = false;
  for (size_t k = iv.first; k < iv.last; ++k) {
    const RawValue& r = raw_[k];
    if (Usable(r.quality)) {
      // The strict comparison keeps the earliest of equal values, and a new best clears a tie
      // noted for the old one.
      if (!bestUsable || better(r.value, bestUsable->value)) {
        bestUsable = &r;
        tie = false;
      } else if (r.value == bestUsable->value) {
        tie = true;
      }
    } else if (!(r.quality & quality::kNoData) && (!bestOther || better(r.value, bestOther->value))) {
      bestOther = &r;
    }
  }
  const RawValue* chosen = bestUsable ? bestUsable : bestOther;
  if (!chosen) return {0.0, quality::kNoData};
  uint32_t q = chosen->quality;
  // An unusable value beyond the chosen one casts doubt on it: for a maximum, usable 5 beside
  // unusable 9 returns 5 as uncertain.
  if (bestUsable && bestOther && better(bestOther->value, bestUsable->value)) q = quality::kRawUncertain;
  if (id == agg::kMinimumActualTime || id == agg::kMaximumActualTime) {
    timestamp = chosen->timestamp;
    if (bestUsable && tie) q = quality::WithFlags(q, quality::kExtraData);
  } else {
    // The plain variants keep the interval's start as time stamp, so the value counts as raw only
    // if it was recorded at that very moment.
    q = quality::WithFlags(q, chosen->timestamp == iv.start ? quality::kRaw : quality::kCalculated);
  }
  return {chosen->value, q};
}

// Least-squares line through the usable values, built from running sums. The deviation needs a
// second pass because it depends on the finished line.
COpcHdaItem::Interpolated COpcHdaItem::Regression(uint32_t id, const Interval& iv) const {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  bool anyUnusable = false;
  for (size_t k = iv.first; k < iv.last; ++k) {
    const RawValue& r = raw_[k];
    if (!Usable(r.quality)) {
      anyUnusable = true;
      continue;
    }
    // Time is measured from the lower limit in both directions, so the constant is the line's
    // height there. Small offsets also keep the squares within the precision of a double.
    double x = Seconds(r.timestamp - iv.lower);
    n += 1;
    sx += x;
    sy += r.value;
    sxx += x * x;
    sxy += x * r.value;
  }
  if (n == 0) return {0.0, quality::kNoData};
  bool startsLate = firstUsable_ < 0 || raw_[static_cast<size_t>(firstUsable_)].timestamp > iv.lower;
  uint32_t q = anyUnusable ? quality::kCalculatedUncertain : quality::kCalculatedGood;
  if (startsLate) q = quality::WithFlags(q, quality::kPartial);
  if (n == 1) return {0.0, id == agg::kRegDev ? q : quality::kCalculatedGood};
  // Zero when all values share one time. For 1, 3 and 5 at 0, 10 and 20 s: d = 3 * 500 - 30 * 30 =
  // 600, slope = (390 - 270) / 600 = 0.2, constant = (4500 - 3900) / 600 = 1.
  double d = n * sxx - sx * sx;
  // Without spread in time the line has no slope; its height is then the mean of the values.
  double slope = d == 0 ? 0.0 : (n * sxy - sx * sy) / d;
  double constant = d == 0 ? sy / n : (sxx * sy - sxy * sx) / d;
  if (id == agg::kRegSlope) return {slope, q};
  if (id == agg::kRegConst) return {constant, q};
  // Fewer than three values would leave the divisor n - 2 at zero.
  if (n < 3) return {0.0, q};
  double residuals = 0;
  for (size_t k = iv.first; k < iv.last; ++k) {
    const RawValue& r = raw_[k];
    if (!Usable(r.quality)) continue;
    double e = r.value - slope * Seconds(r.timestamp - iv.lower) - constant;
    residuals += e * e;
  }
  return {std::sqrt(residuals / (n - 2)), q};
}

COpcHdaItem::Interpolated COpcHdaItem::Durations(uint32_t id, const Interval& iv) const {
  const FileTime lo = iv.lower, hi = iv.upper;
  if (hi <= lo) return {0.0, quality::kNoData};
  bool forward = iv.start == lo;
  FileTime good = 0, bad = 0;
  // Uncertain time is added to neither sum, so good and bad together can be shorter than the
  // interval.
  auto piece = [&](FileTime length, uint32_t q) {
    if (quality::IsGood(q)) good += length;
    else if (quality::IsBad(q)) bad += length;
  };
  constexpr uint32_t kBefore = 0;  // time outside the item's values counts as bad
  if (iv.first == iv.last) {
    // No value inside: the whole interval carries the quality of the nearest value outside it.
    if (forward) {
      size_t before = LowerBound(raw_, lo);
      if (before == 0) return {0.0, quality::kNoData};
      piece(hi - lo, raw_[before - 1].quality);
    } else {
      size_t after = UpperBound(raw_, hi);
      if (after == raw_.size()) return {0.0, quality::kNoData};
      piece(hi - lo, raw_[after].quality);
    }
  } else if (forward) {
    // Forward, each record's quality lasts until the next record. The last one at or before the
    // lower limit covers the beginning: good before, then bad at 4 s of 10, gives 4 s good and 6 s
    // bad.
    size_t atStart = UpperBound(raw_, lo);
    uint32_t q = atStart == 0 ? kBefore : raw_[atStart - 1].quality;
    FileTime cur = lo;
    for (size_t k = iv.first; k < iv.last; ++k) {
      piece(raw_[k].timestamp - cur, q);
      cur = raw_[k].timestamp;
      q = raw_[k].quality;
    }
    piece(hi - cur, q);
  } else {
    // Backward is the mirror image: a quality reaches from its record toward earlier times,
    // beginning with the first record at or after the upper limit.
    size_t atEnd = LowerBound(raw_, hi);
    uint32_t q = atEnd == raw_.size() ? kBefore : raw_[atEnd].quality;
    FileTime cur = hi;
    // Testing before decrementing lets the unsigned index stop correctly even when first is 0.
    for (size_t k = iv.last; k-- > iv.first;) {
      piece(cur - raw_[k].timestamp, q);
      cur = raw_[k].timestamp;
      q = raw_[k].quality;
    }
    piece(cur - lo, q);
  }
  double length = Seconds(hi - lo);
  switch (id) {
    case agg::kDurationGood: return {Seconds(good), quality::kCalculatedGood};
    case agg::kDurationBad: return {Seconds(bad), quality::kCalculatedGood};
    // A fraction from 0 to 1: 4 good seconds out of 10 give 0.4.
    case agg::kPercentGood: return {Seconds(good) / length, quality::kCalculatedGood};
    default: return {Seconds(bad) / length, quality::kCalculatedGood};
  }
}

}  // namespace orv::hda
