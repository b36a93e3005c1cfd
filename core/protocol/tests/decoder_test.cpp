#include <gtest/gtest.h>

#include "core/protocol/decoder.h"

namespace orv {
namespace {

struct DecoderFixture : ::testing::Test {
  TSET4TM meter;
  TSET4TMParams entry;
  DecoderState st;
  void SetUp() override {
    meter.TypeCRC = kTypeCrcUnknown;  // any answer of 3+ bytes passes, so the data bytes are the point
    meter.Ku = meter.Ki = meter.Kc = meter.Ci = 1;
    meter.A_PostSchetch = 1250;
  }
  double Decode(const Bytes& a, int mode = kDecodeValue, bool kvt = false) {
    return DecodeAnswer(a, entry, meter, mode, kvt, st);
  }
};

// One value per answer: the worked examples, including the scaling by the meter's ratios.
TEST_F(DecoderFixture, SingleValues) {
  struct Case {
    const char* what;
    int type, kind, pqs;
    bool dtr;
    int ku, ki, ci;
    bool kvt;
    Bytes answer;
    double value;
  } cases[] = {
      {"voltage", 1, 1, 0, false, 100, 1, 1, false, {0x01, 0x00, 0x59, 0xD8, 0x00}, 230.0},
      {"voltage through the ratio", 1, 1, 0, true, 100, 1, 1, false, {0x01, 0x00, 0x59, 0xD8, 0x00}, 23000.0},
      {"sign bits ignored by voltage", 1, 1, 0, false, 1, 1, 1, false, {0x01, 0xC0, 0x59, 0xD8, 0x00}, 230.0},
      {"current in mA", 1, 2, 0, false, 1, 40, 2, false, {0x01, 0x00, 0x03, 0xE8, 0x00}, 200.0},
      {"current in A through the ratio", 1, 2, 0, true, 1, 40, 2, false, {0x01, 0x00, 0x03, 0xE8, 0x00}, 8.0},
      {"negative active power", 1, 3, 1, false, 1, 1, 1, false, {0x01, 0x80, 0x03, 0xE8, 0x00}, -1.0},
      {"negative power in kW", 1, 3, 1, false, 1, 1, 1, true, {0x01, 0x80, 0x03, 0xE8, 0x00}, -0.001},
      {"reactive sign is the second flag", 1, 3, 2, false, 1, 1, 1, false, {0x01, 0x80, 0x03, 0xE8, 0x00}, 1.0},
      {"reactive negative", 1, 3, 2, false, 1, 1, 1, false, {0x01, 0x40, 0x03, 0xE8, 0x00}, -1.0},
      {"power scaled by Ku Ki", 1, 3, 0, false, 100, 20, 1, false, {0x01, 0x00, 0x03, 0xE8, 0x00}, 2000.0},
      {"frequency", 1, 4, 0, false, 1, 1, 1, false, {0x01, 0x00, 0x13, 0x88, 0x00}, 50.0},
      {"unknown formula", 1, 9, 0, false, 1, 1, 1, false, {0x01, 0x00, 0x13, 0x88, 0x00}, 0.0},
      {"temperature below zero", 3, 0, 0, false, 1, 1, 1, false, {0x01, 0x00, 0xFB, 0x00, 0x00}, -5.0},
      {"temperature", 3, 0, 0, false, 1, 1, 1, false, {0x01, 0x00, 0x19, 0x00, 0x00}, 25.0},
      {"unsigned byte", 9, 0, 0, false, 1, 1, 1, false, {0x01, 0x00, 0xFB, 0x00, 0x00}, 251.0},
      {"signed 32 bits", 7, 0, 0, false, 100, 100, 1, false, {0x01, 0xFF, 0xFF, 0xFF, 0xFE}, -2.0},
  };
  for (const auto& c : cases) {
    entry.TypeAnswer = c.type;
    entry.TypeAnswerFormulaPeresch = c.kind;
    entry.TypeParamPQS = c.pqs;
    meter.DTR = c.dtr;
    meter.Ku = c.ku, meter.Ki = c.ki, meter.Ci = c.ci;
    EXPECT_DOUBLE_EQ(Decode(c.answer, kDecodeValue, c.kvt), c.value) << c.what;
    EXPECT_FALSE(st.Alarm) << c.what;
  }
}

TEST_F(DecoderFixture, ShortAnswersAndChecksum) {
  entry.TypeAnswer = 1;
  entry.TypeAnswerFormulaPeresch = 1;
  EXPECT_EQ(Decode({0x01, 0x00, 0xBB}), 0);
  EXPECT_TRUE(st.Alarm);
  EXPECT_EQ(st.FlagError, 0);
  EXPECT_EQ(Decode({0x01, 0x05, 0xBB, 0xCC}), 0);
  EXPECT_TRUE(st.Alarm);
  EXPECT_EQ(st.FlagError, 5);
  EXPECT_EQ(Decode({0x01, 0x05}), 0);
  EXPECT_EQ(st.FlagError, 0);  // no status byte in two bytes

  // A bad checksum still decodes, and the alarm tells the caller to ask again.
  meter.TypeCRC = kTypeCrcCrc16;
  Bytes good = BuildFrame(0x01, Bytes{0x00, 0x59, 0xD8}, kTypeCrcCrc16);
  EXPECT_DOUBLE_EQ(Decode(good), 230.0);
  EXPECT_FALSE(st.Alarm);
  good.back() ^= 1;
  EXPECT_DOUBLE_EQ(Decode(good), 230.0);
  EXPECT_TRUE(st.Alarm);
}

TEST_F(DecoderFixture, GroupAnswers) {
  // Type 2: four 32-bit registers.
  entry.TypeAnswer = 2;
  Bytes regs{0x01};
  for (uint32_t r : {2500000u, 0u, 1250u, 0xFFFFFFFFu})
    for (int s = 24; s >= 0; s -= 8) regs.push_back(static_cast<uint8_t>(r >> s));
  regs.push_back(0);
  EXPECT_EQ(Decode(regs), 0);
  EXPECT_FALSE(st.Alarm);
  EXPECT_DOUBLE_EQ(st.E_peresch[0], 1000.0);
  EXPECT_DOUBLE_EQ(st.E_peresch1000[0], 1000000.0);
  EXPECT_DOUBLE_EQ(st.E_peresch[2], 0.5);
  EXPECT_DOUBLE_EQ(st.E_peresch[3], 4294967295.0 / 2500);  // unsigned, never negative

  // A missing meter constant: alarm and all four values 0, also for the x1000 buffer.
  meter.A_PostSchetch = 0;
  EXPECT_EQ(Decode(regs), 0);
  EXPECT_TRUE(st.Alarm);
  EXPECT_EQ(st.E_peresch, (std::array<double, 4>{}));
  EXPECT_EQ(st.E_peresch1000, (std::array<double, 4>{}));
  meter.A_PostSchetch = 1250;

  // Too short for four registers: treated as a short answer.
  EXPECT_EQ(Decode(Bytes(regs.begin(), regs.begin() + 17)), 0);
  EXPECT_TRUE(st.Alarm);

  // Type 4: four 16-bit values; leaves the x1000 buffer as it was.
  entry.TypeAnswer = 4;
  st.E_peresch1000 = {7, 7, 7, 7};
  EXPECT_EQ(Decode({0x01, 0x09, 0xC4, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00}), 0);
  EXPECT_DOUBLE_EQ(st.E_peresch[0], 1.0);
  EXPECT_DOUBLE_EQ(st.E_peresch[3], 65535.0 / 2500);
  EXPECT_EQ(st.E_peresch1000, (std::array<double, 4>{7, 7, 7, 7}));

  // Type 6: four three-byte powers with their signs; x1000 from the whole 24-bit numbers.
  entry.TypeAnswer = 6;
  entry.TypeAnswerFormulaPeresch = 3;
  entry.TypeParamPQS = 1;
  EXPECT_EQ(Decode({0x01, 0x80, 0x03, 0xE8, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}), 0);
  EXPECT_DOUBLE_EQ(st.E_peresch[0], -1.0);
  EXPECT_DOUBLE_EQ(st.E_peresch[1], 1.0);
  EXPECT_DOUBLE_EQ(st.E_peresch1000[0], double(0x8003E8) / 2.5);
}

TEST_F(DecoderFixture, LastSliceAndVariant) {
  // The variant answer sets the meter's type from the high nibble of byte 3.
  EXPECT_EQ(Decode({0x01, 0x00, 0x00, 0x53, 0x00}, kDecodeVariant), 0);
  EXPECT_EQ(meter.TypeCounterint, 5);

  entry.TypeAnswer = 16;
  meter.A_PostSchetch = 0;  // raised to 1 in the record
  Bytes slice(20, 0);
  slice[4] = 0x00, slice[5] = 0x78;   // P = 120
  slice[11] = 0x00, slice[12] = 0x3C; // Q = 60 (types 1..5)
  slice[13] = 0;                      // period 0 = 60 minutes
  EXPECT_EQ(Decode(slice), 0);
  EXPECT_EQ(meter.A_PostSchetch, 1);
  EXPECT_DOUBLE_EQ(st.E_peresch[0], 60.0);
  EXPECT_DOUBLE_EQ(st.E_peresch[1], 30.0);

  // Other variants: own periods, masked to six bits; missing bytes count as 0.
  meter.TypeCounterint = 9;
  Bytes other(15, 0);
  other[4] = 0x00, other[5] = 0x78, other[6] = 0xC0 | 30;  // 30 minutes
  other[12] = 0x00, other[13] = 0x3C, other[14] = 0;       // 60 minutes
  EXPECT_EQ(Decode(other), 0);
  EXPECT_DOUBLE_EQ(st.E_peresch[0], 120.0);
  EXPECT_DOUBLE_EQ(st.E_peresch[1], 30.0);
}

// The lengths an answer may have, by the entry's layout: the ones meters of the family send, and
// the status byte always; another length is refused, so a value of another request (a voltage's
// three bytes where a serial number is asked for) is never read as this one.
TEST(AnswerLengths, OnlyTheLengthsMetersSend) {
  struct Case {
    int type;
    std::vector<size_t> taken, refused;
  } cases[] = {
      {3, {1, 2, 3}, {4, 5, 16}},             // temperature: one byte read from the second
      {9, {1, 2, 3}, {4, 8}},                 // integration time, the same layout
      {7, {1, 4, 7}, {2, 3, 5, 6, 8, 16}},    // serial number, with or without the date of manufacture
      {1, {1, 3}, {2, 4, 16}},
      {2, {1, 16}, {3, 12, 15, 17}},          // energy registers
      {5, {1, 16}, {3, 12}},
      {4, {1, 8}, {3, 16}},                   // power counters
      {6, {1, 12}, {3, 16}},                  // phase groups
      {16, {1, 14, 51}, {3, 13}},             // maxima: at least what the decoder reads
  };
  for (const auto& c : cases) {
    TSET4TMParams e;
    e.TypeAnswer = c.type;
    const AnswerShape shape = AnswerShapeFor(e);
    for (uint8_t crc : {kTypeCrcXor, kTypeCrcCrc16}) {
      auto answer = [&](size_t data) { return BuildFrame(9, Bytes(data, 0x11), crc); };
      for (size_t n : c.taken) EXPECT_EQ(AnswerMismatch(answer(n), 9, crc, shape), "") << c.type << " " << n;
      for (size_t n : c.refused)
        EXPECT_NE(AnswerMismatch(answer(n), 9, crc, shape).find("не той длины"), std::string::npos) << c.type << " " << n;
    }
  }
}

}  // namespace
}  // namespace orv
