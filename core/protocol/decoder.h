#pragma once
// The reply decoder: one meter answer to engineering values, as pure functions of the bytes,
// the catalogue entry and the meter record.
#include <array>
#include <cstdint>

#include "core/catalogue.h"
#include "core/meter.h"
#include "core/protocol/frames.h"

namespace orv {

// What the decoder leaves in the polling thread besides its result.
struct DecoderState {
  bool Alarm = false;        // the answer is unusable
  uint8_t FlagError = 0;     // status byte of a too-short answer
  // The four values of a group answer: element k (1..4) sits at [k - 1].
  std::array<double, 4> E_peresch{};
  // Types 2, 5, 6 only; other types leave it as it was.
  std::array<double, 4> E_peresch1000{};
};

constexpr int kDecodeValue = 0;     // catalogue values
constexpr int kDecodeVariant = -11; // the variant answer (sets the meter's TypeCounterint)

// Decodes `answer` for catalogue entry `entry` of `meter`. Writes `state`, and in the meter
// record TypeCounterint (variant mode) and A_PostSchetch (raised to 1 by the last-slice type).
double DecodeAnswer(ByteView answer, const TSET4TMParams& entry, TSET4TM& meter, int mode,
                    bool P_S_Q_kVt, DecoderState& state);

// The answer a catalogue entry's request gets, by the layouts DecodeAnswer reads: a whole number
// of values where the layout is fixed, the lengths meters of the family send where there are a
// few (temperature, serial number), the bytes the decoder reads at least for the maxima.
AnswerShape AnswerShapeFor(const TSET4TMParams& entry);
// The variant answer: the decoder reads its third data byte.
constexpr AnswerShape kVariantAnswer = AnswerShape::AtLeast(3);

// A three-byte value: sign flags from bits 7 and 6 of the first byte, 22-bit magnitude.
struct ThreeByteValue {
  bool sign1 = false, sign2 = false;
  uint32_t magnitude = 0;
};
ThreeByteValue ReadThreeByte(uint8_t b0, uint8_t b1, uint8_t b2);
// Scales a three-byte value by formula kind (TypeAnswerFormulaPeresch); 0 for unknown kinds.
double ScaleThreeByte(const ThreeByteValue& v, const TSET4TMParams& entry, const TSET4TM& meter, bool P_S_Q_kVt);

}  // namespace orv
