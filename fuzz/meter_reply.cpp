// The meter reply decoder and the answer checksum check, on any bytes a line may deliver.
//
// Input: a settings head (checksum kind, answer layout, meter factors, mode), then the answer.
// When the head asks for it, the answer gets its correct checksum appended, so the fuzzer
// reaches the decoding of accepted answers as easily as the rejection of corrupt ones.
#include <cmath>
#include <cstdint>

#include "core/protocol/decoder.h"
#include "fuzz/fuzz_input.h"

using namespace orv;
using orv::fuzz::FuzzInput;

namespace {

bool Finite(const std::array<double, 4>& a) {
  for (double v : a)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  TSET4TM meter;
  meter.TypeCRC = in.Range<uint8_t>(0, 3);
  meter.A_PostSchetch = in.Range<int32_t>(-2, 100000);
  meter.Ku = in.Range<int32_t>(-1000, 100000);
  meter.Ki = in.Range<int32_t>(-1000, 100000);
  meter.Kc = in.Range<int32_t>(-10, 10);
  meter.Ci = in.Range<int32_t>(-10, 1000);
  meter.DTR = in.Bool();
  meter.TypeCounterint = in.Range<int32_t>(0, 16);
  TSET4TMParams entry;
  entry.TypeAnswer = in.Range<int32_t>(0, 17);
  entry.TypeAnswerFormulaPeresch = in.Range<int32_t>(0, 8);
  entry.TypeParamPQS = in.Range<int32_t>(0, 3);
  const int mode = in.Bool() ? kDecodeVariant : kDecodeValue;
  const bool kilowatts = in.Bool();
  const bool appendChecksum = in.Bool();
  Bytes answer = in.RestBytes();
  if (appendChecksum && !answer.empty())
    answer = BuildFrame(answer[0], ByteView(answer).subspan(1), meter.TypeCRC);

  const bool accepted = CheckAnswerChecksum(answer, meter.TypeCRC);
  if (accepted && (meter.TypeCRC == kTypeCrcXor || meter.TypeCRC == kTypeCrcCrc16)) {
    // An accepted answer is exactly its body with that body's checksum.
    const size_t n = meter.TypeCRC;
    FUZZ_CHECK(answer.size() >= n + 1, "accepted answer without room for its checksum");
    Bytes rebuilt = BuildFrame(answer[0], ByteView(answer).subspan(1, answer.size() - 1 - n), meter.TypeCRC);
    FUZZ_CHECK(rebuilt == answer, "answer accepted with a wrong checksum");
  }
  if (appendChecksum && answer.size() >= 3 && meter.TypeCRC <= kTypeCrcCrc16)
    FUZZ_CHECK(accepted, "answer with its own checksum refused");
  // A kind with no checksum to check by never lets an answer through.
  if (meter.TypeCRC > kTypeCrcCrc16) FUZZ_CHECK(!accepted, "answer accepted under an unknown checksum kind");

  DecoderState state;
  state.E_peresch = {7, 7, 7, 7};
  state.E_peresch1000 = {9, 9, 9, 9};
  const int32_t constantBefore = meter.A_PostSchetch;
  const double result = DecodeAnswer(answer, entry, meter, mode, kilowatts, state);

  FUZZ_CHECK(std::isfinite(result), "decoded value is not finite");
  FUZZ_CHECK(Finite(state.E_peresch) && Finite(state.E_peresch1000), "group value is not finite");
  if (!accepted) FUZZ_CHECK(state.Alarm, "answer with a bad checksum decoded without alarm");
  if (answer.size() < 5) {
    FUZZ_CHECK(state.Alarm && result == 0, "short answer decoded");
    FUZZ_CHECK(state.FlagError == (answer.size() >= 3 ? answer[1] : 0), "status byte of a short answer");
  } else {
    FUZZ_CHECK(state.FlagError == 0 || state.Alarm, "status byte without alarm");
  }
  if (mode == kDecodeVariant && answer.size() >= 5)
    FUZZ_CHECK(meter.TypeCounterint == answer[3] >> 4, "variant code not from byte 3");
  const bool group = entry.TypeAnswer == 2 || entry.TypeAnswer == 4 || entry.TypeAnswer == 5 || entry.TypeAnswer == 6;
  if (mode == kDecodeValue && group && answer.size() >= 5 && constantBefore == 0) {
    FUZZ_CHECK(state.Alarm, "group answer without a meter constant decoded without alarm");
    for (double v : state.E_peresch) FUZZ_CHECK(v == 0, "group value without a meter constant");
  }
  if (mode == kDecodeValue && entry.TypeAnswer == 16 && answer.size() >= 5)
    FUZZ_CHECK(meter.A_PostSchetch >= 1, "last-slice answer left a meter constant below 1");
  return 0;
}
