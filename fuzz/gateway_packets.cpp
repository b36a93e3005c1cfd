// Gateway packets of the GSM gateway on any answer bytes.
//
// Input: a packet number, the gateway port, a payload, then an answer. Checks: a packet built
// here passes its check with its number, length and trailer; a packet passes the check only with
// its CRC-24 right and all its bytes there; the channel hands out a payload only from an answer
// that passes the check, and its own packet comes back as the payload it carried.
#include <string>

#include "core/clock.h"
#include "core/gsm/gateway.h"
#include "fuzz/fuzz_input.h"

using namespace orv;
using orv::fuzz::FuzzInput;

namespace {

bool CrcHolds(ByteView r) {
  const uint32_t crc = Crc24(r.subspan(3, 5));
  return r[0] == static_cast<uint8_t>(crc) && r[1] == static_cast<uint8_t>(crc >> 8) && r[2] == static_cast<uint8_t>(crc >> 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint16_t number = in.Range<uint16_t>(1, kMaxGatewayPacketNumber);
  const uint8_t port = in.Byte();
  const std::string_view payloadText = in.Piece();
  const Bytes payload(payloadText.begin(), payloadText.end());
  const Bytes answer = in.RestBytes();

  const Bytes packet = BuildGatewayPacket(number, port, payload);
  const auto built = CheckGatewayPacket(packet);
  FUZZ_CHECK(built && built->number == number && built->length == payload.size() &&
                 packet.size() == payload.size() + 9 && packet.back() == GatewayPayloadSum(payload),
             "a packet built here fails its own check");

  if (const auto head = CheckGatewayPacket(answer)) {
    FUZZ_CHECK(answer.size() >= static_cast<size_t>(head->length) + 9, "a packet passes without all its bytes");
    FUZZ_CHECK(CrcHolds(answer), "a packet passes with a wrong CRC-24");
  }

  static ManualClock clock;
  TGSMmodem modem;
  modem.TypeGSMmodem = kGsmTypeMercury228;
  modem.NomerPortaMerc228 = port;
  modem.Nomer_Packeta = static_cast<uint16_t>(number - 1);
  GatewayChannel channel(&modem, clock, nullptr);
  const Bytes sent = channel.Wrap(payload);
  FUZZ_CHECK(sent.size() == payload.size() + 9 && CheckGatewayPacket(sent), "a wrapped packet fails its check");
  const Bytes echoed = channel.Unwrap(sent);
  FUZZ_CHECK(sent.size() < 10 || echoed == payload, "the answer packet does not give back its payload");

  const Bytes unwrapped = channel.Unwrap(answer);
  if (!unwrapped.empty() && unwrapped != Bytes(5, '+'))
    FUZZ_CHECK(CheckGatewayPacket(answer).has_value(), "a payload from an answer that fails its check");
  return 0;
}
