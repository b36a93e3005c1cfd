#pragma once
// Gateway packets of the GSM gateway: every meter frame sent over the call travels in a numbered
// packet whose header carries a CRC-24, and every answer is unwrapped and checked.
//
//   offset 0  3 bytes  CRC-24 of bytes 3..7, lowest byte first
//          3  2        packet number (1..65000), little-endian
//          5  2        payload length n, little-endian
//          7  1        gateway port (0 in the settings packet)
//          8  n        payload
//        8+n  1        (sum of the payload bytes - 1) mod 256
#include <cstdint>
#include <optional>

#include "core/clock.h"
#include "core/gsm_modems.h"
#include "core/protocol/exchange_log.h"
#include "core/protocol/frames.h"

namespace orv {

constexpr size_t kGatewayHeaderBytes = 8;
constexpr uint16_t kMaxGatewayPacketNumber = 65000;

// CRC-24 of RFC 4880 (init 0xB704CE, polynomial 0x1864CFB, no final XOR).
uint32_t Crc24(ByteView bytes);
// The gateway's one-byte code of a time in milliseconds.
uint8_t TimeoutCode(int ms);
// Trailer byte: (sum of the payload bytes - 1) mod 256.
uint8_t GatewayPayloadSum(ByteView payload);
// One packet around `payload`.
Bytes BuildGatewayPacket(uint16_t number, uint8_t port, ByteView payload);

// A packet's header as read, with lengths bounded by the bytes at hand.
struct GatewayPacketView {
  uint16_t number = 0;
  uint16_t length = 0;
};
// The header of `r` when its CRC-24 holds and `r` carries at least length + 9 bytes.
std::optional<GatewayPacketView> CheckGatewayPacket(ByteView r);

// Wrapping and unwrapping for one modem (its packet counter and its texts), on the thread that
// owns the modem's line. A plain GSM modem (or no modem) passes bytes through unchanged.
class GatewayChannel {
 public:
  // `errLog` is "Err_crc<modem index>.txt"; may be null.
  GatewayChannel(TGSMmodem* modem, const Clock& clock, ExchangeLog* errLog);
  bool Active() const;
  // WrapGatewayPacket: next packet number, port NomerPortaMerc228.
  Bytes Wrap(ByteView payload);
  // WrapGatewayServicePacket: the same with port byte 0.
  Bytes WrapService(ByteView payload);
  // SendGatewaySettings: the settings packet (uses up a packet number).
  Bytes SettingsPacket();
  // UnwrapGatewayPacket: the payload of the answer to the last packet, "+++++" for an answer to
  // the packet before it (EarlierPacketPayload: the line drops it and reads on), empty for
  // anything that fails its checks.
  Bytes Unwrap(ByteView r);

 private:
  Bytes WrapOn(uint8_t port, ByteView payload);
  void Error(const std::string& text, const std::string& logText);
  TGSMmodem* modem_;
  const Clock& clock_;
  ExchangeLog* errLog_;
};

}  // namespace orv
