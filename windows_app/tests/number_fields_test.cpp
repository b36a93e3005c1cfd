#include "windows_app/model/number_fields.h"

#include <gtest/gtest.h>

namespace orv::app {
namespace {

TEST(NumberFieldsTest, ALeftFieldShowsWhatOkStores) {
  struct Case {
    const char* text;
    NumberRange range;
    int32_t value;
  } cases[] = {
      {"17", kMeterAddressRange, 17},
      {"300", kMeterAddressRange, 255},        // above the range: its end
      {"abc", kMeterAddressRange, 0},          // no number: the minimum
      {"", kMeterAddressRange, 0},
      {" 42 ", kMeterAddressRange, 42},        // blanks around are no fault
      {"4 2", kMeterAddressRange, 0},
      {"12abc", kMeterAddressRange, 0},
      {"abc", kReservePortRange, 10},
      {"5", kReservePortRange, 10},            // below the range
      {"65501", kReservePortRange, 65500},
      {"99999999999999999999", kReservePortRange, 65500},  // too long for any integer: still "too big"
      {"-3", kReserveTimeoutRange, 12},
      {"+600", kReserveTimeoutRange, 600},
      {"-", kReserveTimeoutRange, 12},
      {"0", kLatchIntervalRange, 0},
      {"200001", kLatchIntervalRange, 200000},
      {"1000000", kWebPortRange, 1000000},
      {"65532", kOpcUaPortRange, 65532},
      {"65533", kOpcUaPortRange, 65532},
      {"0", kOpcUaPortRange, 1},
      {"66000", kMeterTcpPortRange, 66000},
      {"99", kMeterConstantRange, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClampNumber(c.text, c.range), c.value) << '"' << c.text << '"';
    EXPECT_EQ(ClampedNumberText(c.text, c.range), std::to_string(c.value)) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace orv::app
