#include <cmath>

#include <gtest/gtest.h>

#include "opc_hda/engine/item.h"
#include "opc_hda/engine/tests/test_support.h"

namespace orv::hda {
namespace {
using test::At;
using test::ItemFixture;

struct AggCase {
  uint32_t aggregate;
  double value;
  uint32_t quality;
  FileTime time = 0;  // 0: the interval's start
};

// Runs each aggregate over the one interval [start, end] and checks value, quality and time.
void ExpectAggregates(COpcHdaItem& item, FileTime start, FileTime end, const std::vector<AggCase>& cases) {
  for (const auto& c : cases) {
    ItemValues v;
    ASSERT_EQ(item.ReadProcessed(start, end, 0, c.aggregate, v), result::kOk);
    ASSERT_EQ(v.size(), 1u) << c.aggregate;
    EXPECT_EQ(v.aggregate, c.aggregate);
    EXPECT_EQ(v.qualities[0], c.quality) << "aggregate " << c.aggregate;
    EXPECT_EQ(v.timestamps[0], c.time ? c.time : start) << "aggregate " << c.aggregate;
    if (c.quality & quality::kNoData) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(v.values[0])) << "aggregate " << c.aggregate;
    } else {
      ASSERT_TRUE(std::holds_alternative<double>(v.values[0])) << "aggregate " << c.aggregate;
      EXPECT_NEAR(std::get<double>(v.values[0]), c.value, 1e-9) << "aggregate " << c.aggregate;
    }
  }
}

TEST(HdaAggregates, ResampleIntervalsForwardBackwardAndCut) {
  ItemFixture f;
  COpcHdaItem item = f.Make("A", "VAL,2024-05-01T10:00:00,1\nVAL,2024-05-01T10:20:00,2\nVAL,2024-05-01T10:40:00,3\n");
  struct Case {
    const char* what;
    FileTime start, end;
    int64_t interval;
    std::vector<FileTime> times;
    std::vector<double> counts;
    std::vector<uint32_t> qualities;
  };
  constexpr uint32_t G = 0x000800C0, P = 0x010000C0;
  const Case cases[] = {
      {"25 minutes", At(10, 0), At(11, 0), 25 * kTicksPerMinute, {At(10, 0), At(10, 25), At(10, 50)}, {2, 1, 0}, {G, G, P}},
      {"whole window", At(10, 0), At(11, 0), 0, {At(10, 0)}, {3}, {G}},
      {"backward", At(11, 0), At(10, 0), 25 * kTicksPerMinute, {At(11, 0), At(10, 35), At(10, 10)}, {1, 1, 0}, {G, G, P}},
      {"exact fit", At(10, 0), At(11, 0), 30 * kTicksPerMinute, {At(10, 0), At(10, 30)}, {2, 1}, {G, G}},
  };
  for (const auto& c : cases) {
    ItemValues v;
    ASSERT_EQ(item.ReadProcessed(c.start, c.end, c.interval, agg::kCount, v), result::kOk) << c.what;
    EXPECT_EQ(v.aggregate, agg::kCount);
    EXPECT_EQ(v.timestamps, c.times) << c.what;
    EXPECT_EQ(v.qualities, c.qualities) << c.what;
    ASSERT_EQ(v.size(), c.counts.size()) << c.what;
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(std::get<double>(v.values[i]), c.counts[i]) << c.what << " #" << i;
  }
  // A cut interval without values still says it has no data, rather than "partial" with a 0.
  ItemValues average;
  item.ReadProcessed(At(10, 0), At(11, 0), 25 * kTicksPerMinute, agg::kAverage, average);
  EXPECT_EQ(average.qualities, (std::vector<uint32_t>{G, G, 0x00200000}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(average.values[2]));
}

// Values 1, 2, 3 at 10:00, 10:20, 10:40 over the interval 10:00 to 11:00, all good; one
// annotation at 11:00 (the upper limit counts).
TEST(HdaAggregates, ThreeGoodValues) {
  ItemFixture f;
  COpcHdaItem item = f.Make("A",
                            "VAL,2024-05-01T10:00:00,1\nVAL,2024-05-01T10:20:00,2\nVAL,2024-05-01T10:40:00,3\n"
                            "ANN,2024-05-01T11:00:00,end of shift\n");
  constexpr uint32_t CG = 0x000800C0, CU = 0x00080058, RG = 0x000400C0;
  ExpectAggregates(item, At(10, 0), At(11, 0),
                   {
                       {agg::kInterpolative, 1, RG},
                       // Trapezoids 1800 + 3000, then the last value held for 1200 s (no later value):
                       // 8400 / 3600 s, uncertain because the end was held.
                       {agg::kTimeAverage, 8400.0 / 3600, CU},
                       {agg::kTotal, 8400, CU},
                       {agg::kAverage, 2, CG},
                       {agg::kCount, 3, CG},
                       {agg::kStdev, 1, CG},     // squared deviations 1 + 0 + 1 over n - 1 = 2
                       {agg::kVariance, 1, CG},
                       {agg::kMinimumActualTime, 1, RG, At(10, 0)},
                       {agg::kMinimum, 1, RG},   // it lies at the interval's start
                       {agg::kMaximumActualTime, 3, RG, At(10, 40)},
                       {agg::kMaximum, 3, CG},
                       {agg::kStart, 1, RG, At(10, 0)},
                       {agg::kEnd, 3, RG, At(10, 40)},
                       {agg::kDelta, 2, CG},
                       // x = 0, 1200, 2400 s: d = 3 * 7.2e6 - 3600^2 = 8.64e6; slope = 7200 / d; constant
                       // = (7.2e6 * 6 - 9600 * 3600) / d = 1; the points lie on the line.
                       {agg::kRegSlope, 1.0 / 1200, CG},
                       {agg::kRegConst, 1, CG},
                       {agg::kRegDev, 0, CG},
                       {agg::kRange, 2, CG},
                       {agg::kDurationGood, 3600, CG},
                       {agg::kDurationBad, 0, CG},
                       {agg::kPercentGood, 1, CG},
                       {agg::kPercentBad, 0, CG},
                       {agg::kWorstQuality, 192, CG},
                       {agg::kAnnotations, 1, CG},
                       {25, 0, 0x00080000},
                   });
}

// 09:50 4 good, 10:15 8 bad, 10:30 6 uncertain, 10:45 2 good, 11:10 10 good; interval 10:00-11:00.
TEST(HdaAggregates, MixedQualities) {
  ItemFixture f;
  const char* csv =
      "VAL,2024-05-01T09:50:00,4\nVAL,2024-05-01T10:15:00,8,0x00040000\nVAL,2024-05-01T10:30:00,6,0x00040058\n"
      "VAL,2024-05-01T10:45:00,2\nVAL,2024-05-01T11:10:00,10\n";
  COpcHdaItem item = f.Make("A", csv);
  constexpr uint32_t CG = 0x000800C0, CU = 0x00080058;
  // Start 10:00 interpolated between 09:50 and 10:45 past unusable values: 4 - 2 * 10/55
  // (uncertain). Area: (3.6364 + 2) / 2 * 2700 s to 10:45, then to the value at 11:00
  // interpolated between 10:45 and 11:10, 2 + 8 * 15/25 = 6.8: (2 + 6.8) / 2 * 900 = 3960.
  const double start = 4 - 2.0 * 10 / 55;
  const double area = (start + 2) / 2 * 2700 + 3960;
  ExpectAggregates(item, At(10, 0), At(11, 0),
                   {
                       {agg::kInterpolative, start, 0x00020058},
                       {agg::kTimeAverage, area / 3600, CU},
                       {agg::kTotal, area, CU},
                       {agg::kAverage, 2, CU},  // only 2 is usable
                       {agg::kCount, 1, CU},
                       {agg::kStdev, 0, CG},
                       {agg::kMinimum, 2, CG},
                       {agg::kMaximum, 2, CU},  // the bad 8 lies above the chosen value
                       {agg::kMaximumActualTime, 2, 0x00040058, At(10, 45)},
                       {agg::kStart, 8, 0x00040000, At(10, 15)},  // the first value, usable or not
                       // Pieces of 900 s: good from 09:50's quality, bad from 10:15, uncertain
                       // from 10:30 (counts for neither), good from 10:45.
                       {agg::kDurationGood, 1800, CG},
                       {agg::kDurationBad, 900, CG},
                       {agg::kPercentGood, 0.5, CG},
                       {agg::kPercentBad, 0.25, CG},
                       {agg::kWorstQuality, 0, CG},
                   });
}

TEST(HdaAggregates, UncertainValuesTakePartWhenTheItemSaysSo) {
  ItemFixture f;
  COpcHdaItem item = f.Make("A", "VAL,2024-05-01T10:00:00,2\nVAL,2024-05-01T10:10:00,4,0x00040058\n");
  ExpectAggregates(item, At(10, 0), At(11, 0), {{agg::kAverage, 2, 0x00080058}, {agg::kWorstQuality, 64, 0x000800C0}});
  std::vector<ItemAttributeElement> uncertain{{"Uncertain Values", "xsd:boolean", "true"}};
  ASSERT_TRUE(item.Read(uncertain));
  ExpectAggregates(item, At(10, 0), At(11, 0), {{agg::kAverage, 3, 0x000800C0}});
}

TEST(HdaAggregates, RegressionWithoutSlopeOrSpreadInTime) {
  ItemFixture f;
  // 5, 7, 5 at x = 0, 1200, 2400 s: n*Sxy = 3 * 20400 = Sx*Sy = 3600 * 17, so the slope is 0; the
  // line's height is the mean 17/3 and the residuals -2/3, 4/3, -2/3 give sqrt((8/3) / 1).
  COpcHdaItem flat = f.Make("Flat", "VAL,2024-05-01T10:00:00,5\nVAL,2024-05-01T10:20:00,7\nVAL,2024-05-01T10:40:00,5\n");
  ExpectAggregates(flat, At(10, 0), At(11, 0),
                   {{agg::kRegSlope, 0, 0x000800C0}, {agg::kRegConst, 17.0 / 3, 0x000800C0}, {agg::kRegDev, std::sqrt(8.0 / 3), 0x000800C0}});
  // Two values at one time: the denominator is 0; the constant is their mean.
  COpcHdaItem same = f.Make("Same", "VAL,2024-05-01T10:10:00,4\nVAL,2024-05-01T10:10:00,6\n");
  ExpectAggregates(same, At(10, 10), At(11, 0),
                   {{agg::kRegSlope, 0, 0x000800C0}, {agg::kRegConst, 5, 0x000800C0}, {agg::kRegDev, 0, 0x000800C0}});
}

TEST(HdaAggregates, AStartWithoutDataMakesTheResultPartial) {
  ItemFixture f;
  COpcHdaItem item = f.Make("A", "VAL,2024-05-01T10:20:00,2\nVAL,2024-05-01T10:40:00,4\n");
  constexpr uint32_t PU = 0x01000058;
  // Width from the first value (10:20) to 11:00 = 2400 s; area 3600 + 4 held for 1200 s = 8400.
  ExpectAggregates(item, At(10, 0), At(11, 0),
                   {{agg::kTimeAverage, 3.5, PU},
                    {agg::kTotal, 8400, PU},
                    {agg::kDelta, 2, 0x010000C0},
                    {agg::kAverage, 3, 0x010000C0},
                    {agg::kInterpolative, 0, 0x00200000},
                    {agg::kStdev, std::sqrt(2.0), 0x010000C0}});
}

TEST(HdaAggregates, BackwardIntervalsGiveTheSameTotals) {
  ItemFixture f;
  COpcHdaItem item = f.Make("A", "VAL,2024-05-01T09:55:00,1\nVAL,2024-05-01T10:20:00,2\nVAL,2024-05-01T10:40:00,3\nVAL,2024-05-01T11:05:00,3\n");
  for (uint32_t id : {agg::kTotal, agg::kTimeAverage, agg::kDurationGood, agg::kPercentGood, agg::kAnnotations}) {
    ItemValues fwd, back;
    item.ReadProcessed(At(10, 0), At(11, 0), 0, id, fwd);
    item.ReadProcessed(At(11, 0), At(10, 0), 0, id, back);
    ASSERT_EQ(fwd.size(), 1u);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(fwd.qualities[0], back.qualities[0]) << id;
    EXPECT_NEAR(std::get<double>(fwd.values[0]), std::get<double>(back.values[0]), 1e-9) << id;
  }
}

}  // namespace
}  // namespace orv::hda
