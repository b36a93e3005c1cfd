/*
 * Turns one meter answer into engineering values and gives the data length expected for an answer
 * type. DecodeAnswer resets the state, checks the checksum, then picks a layout by TypeAnswer:
 * single values are returned, while groups and type 16 fill E_peresch and return 0. Byte 0 is the
 * address, so data starts at index 1. A wrong checksum sets Alarm but does not stop decoding, so
 * the caller has to look at Alarm before using a number.
 */
#include "core/protocol/decoder.h"

namespace orv {

namespace {

// Past the end this reads as 0, so type 16 can go through its fixed positions in a shorter answer.
uint8_t At(ByteView a, size_t i) { return i < a.size() ? a[i] : 0; }
uint32_t Be16(ByteView a, size_t i) { return (uint32_t{At(a, i)} << 8) | At(a, i + 1); }
uint32_t Be32(ByteView a, size_t i) { return (Be16(a, i) << 16) | Be16(a, i + 2); }

// A too-short answer: alarm, and its status byte when there is one.
double ShortAnswer(ByteView answer, DecoderState& s) {
  s.Alarm = true;
  if (answer.size() >= 3) s.FlagError = answer[1];
  return 0;
}

// Group answers need `minLength` bytes and a meter constant; false when the answer ends here.
bool GroupUsable(ByteView answer, size_t minLength, const TSET4TM& m, DecoderState& s) {
  if (answer.size() < minLength) {
    ShortAnswer(answer, s);
    return false;
  }
  // A_PostSchetch is a divisor in the group formulas; zero would give infinity or NaN, so the
  // answer ends in Alarm instead.
  if (m.A_PostSchetch == 0) {
    s.Alarm = true;
    return false;
  }
  return true;
}

// Counting 0 as 60 minutes also keeps 60 / tp in type 16 from dividing by zero.
double PeriodMinutes(uint8_t b) { return b == 0 ? 60.0 : static_cast<double>(b); }

}  // namespace

// Lengths count data bytes, without address and checksum: four 4-byte registers make 16, four
// 2-byte ones 8, four 3-byte ones 12.
AnswerShape AnswerShapeFor(const TSET4TMParams& e) {
  switch (e.TypeAnswer) {
    case 1: return AnswerShape::Exactly(3);
    case 2: case 5: return AnswerShape::Exactly(16);
    case 4: return AnswerShape::Exactly(8);
    case 6: return AnswerShape::Exactly(12);
    // One byte read from the second data byte (temperature, integration time): answered as two
    // data bytes or as three (a trailing byte the decoder does not read).
    case 3: case 9: return AnswerShape{2, 3};
    // The serial number alone (4), or followed by the date of manufacture (day, month, year: 7).
    case 7: return AnswerShape::OneOf(4, 7);
    case 16: return AnswerShape::AtLeast(14);
    default: return AnswerShape::Any();
  }
}

ThreeByteValue ReadThreeByte(uint8_t b0, uint8_t b1, uint8_t b2) {
  ThreeByteValue v;
  v.sign1 = (b0 & 0x80) != 0;
  v.sign2 = (b0 & 0x40) != 0;
  v.magnitude = (uint32_t{b0 & 0x3Fu} << 16) | (uint32_t{b1} << 8) | b2;
  return v;
}

double ScaleThreeByte(const ThreeByteValue& v, const TSET4TMParams& e, const TSET4TM& m, bool P_S_Q_kVt) {
  const double x = v.magnitude;
  switch (e.TypeAnswerFormulaPeresch) {
    case 1: return m.DTR ? x / 100 * m.Ku : x / 100;
    case 2: return m.DTR ? x / 10 * m.Ci * m.Ki / 1000 : x / 10 * m.Ci;
    case 3: {
      // TypeParamPQS chooses the sign flag: 1 takes bit 7, 2 takes bit 6, other values stay
      // positive. With x = 5000, Ki = 20, Ku = Kc = 1 and the flag set, p is -100, or -0.1 with
      // P_S_Q_kVt.
      bool negative = (e.TypeParamPQS == 1 && v.sign1) || (e.TypeParamPQS == 2 && v.sign2);
      double p = (negative ? -1.0 : 1.0) * x / 1000 * m.Ku * m.Ki * m.Kc;
      return P_S_Q_kVt ? p / 1000 : p;
    }
    case 4: case 5: case 6: case 7: return x / 100;
    default: return 0;
  }
}

double DecodeAnswer(ByteView a, const TSET4TMParams& e, TSET4TM& m, int mode, bool P_S_Q_kVt, DecoderState& s) {
  s.E_peresch = {};
  s.FlagError = 0;
  s.Alarm = !CheckAnswerChecksum(a, m.TypeCRC);
  if (a.size() < 5) return ShortAnswer(a, s);

  if (mode == kDecodeVariant) {
    // Type 16 chooses its layout by this nibble, so the variant has to be decoded first; 0x3A
    // gives 3.
    m.TypeCounterint = (a[3] >> 4) & 0x0F;
    return 0;
  }
  if (mode != kDecodeValue) return 0;

  const double ku = m.Ku, ki = m.Ki;
  switch (e.TypeAnswer) {
    case 1:
      return ScaleThreeByte(ReadThreeByte(a[1], a[2], a[3]), e, m, P_S_Q_kVt);
    case 2:
    case 5: {
      s.E_peresch1000 = {};
      if (!GroupUsable(a, 18, m, s)) return 0;
      // With A_PostSchetch = 5000 a register of 20000 gives 2, and 2000 in E_peresch1000, both
      // before ku * ki.
      const double a2 = 2.0 * m.A_PostSchetch;
      for (size_t k = 0; k < 4; ++k) {
        double reg = Be32(a, 1 + 4 * k);
        s.E_peresch[k] = reg / a2 * ku * ki;
        s.E_peresch1000[k] = reg / (a2 / 1000) * ku * ki;
      }
      return 0;
    }
    case 4: {
      if (!GroupUsable(a, 10, m, s)) return 0;
      for (size_t k = 0; k < 4; ++k) s.E_peresch[k] = Be16(a, 1 + 2 * k) / (2.0 * m.A_PostSchetch) * ku * ki;
      return 0;
    }
    case 6: {
      s.E_peresch1000 = {};
      if (!GroupUsable(a, 15, m, s)) return 0;
      for (size_t k = 0; k < 4; ++k) {
        size_t i = 1 + 3 * k;
        s.E_peresch[k] = ScaleThreeByte(ReadThreeByte(a[i], a[i + 1], a[i + 2]), e, m, P_S_Q_kVt);
        double whole = (uint32_t{a[i]} << 16) | (uint32_t{a[i + 1]} << 8) | a[i + 2];
        s.E_peresch1000[k] = whole / (2.0 * m.A_PostSchetch / 1000) * ku * ki;
      }
      return 0;
    }
    case 3:
      // Signed byte: 0xF6 gives -10, where type 9 would give 246.
      return static_cast<int8_t>(a[2]);
    case 9:
      return a[2];
    case 7:
      return static_cast<int32_t>(Be32(a, 1));
    case 16: {
      ByteView b = a.first(std::min<size_t>(a.size(), 52));
      if (m.A_PostSchetch < 1) m.A_PostSchetch = 1;
      double p, q, tp, tq;
      if (m.TypeCounterint >= 1 && m.TypeCounterint <= 5) {
        p = Be16(b, 4);
        q = Be16(b, 11);
        tp = tq = PeriodMinutes(At(b, 13));
      } else {
        p = Be16(b, 4);
        tp = PeriodMinutes(At(b, 6) & 0x3F);
        q = Be16(b, 12);
        tq = PeriodMinutes(At(b, 14) & 0x3F);
      }
      const double a2 = 2.0 * m.A_PostSchetch;
      // Scales one period's count to an hour: p = 1000, A_PostSchetch = 5000 and tp = 30 give 1000
      // / 10000 * 2 = 0.2, before ki and ku.
      s.E_peresch[0] = p / a2 * (60 / tp) * ki * ku;
      s.E_peresch[1] = q / a2 * (60 / tq) * ki * ku;
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace orv
