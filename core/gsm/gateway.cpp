/*
 * Puts frames for the GSM gateway into numbered packets and takes the payload back out of the
 * answers. The modem's Nomer_Packeta links the two directions: wrapping advances it and Unwrap
 * compares the answer's number with it. An answer must therefore be unwrapped before the next
 * packet is wrapped, the settings packet included. Unwrap also leaves its result as a text in the
 * modem's run state and the time of the last answer in the modem.
 */
#include "core/gsm/gateway.h"

#include "core/protocol/line_exchange.h"

namespace orv {

uint32_t Crc24(ByteView bytes) {
  uint32_t crc = 0xB704CE;
  for (uint8_t b : bytes) {
    crc ^= static_cast<uint32_t>(b) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      // The polynomial has bit 24 set itself, so the XOR clears the bit just shifted out and crc
      // stays within 24 bits.
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

// The high digit of the code is the unit (0 for 1 ms, 1 for 10 ms, 2 for 100 ms, 3 for 1 s) and
// the low digit the count. The remainder is dropped: 250 ms gives 0x22.
uint8_t TimeoutCode(int ms) {
  if (ms > 15000) return 0x3C;
  if (ms >= 1000) return static_cast<uint8_t>((ms / 1000) | 0x30);
  if (ms >= 100) return static_cast<uint8_t>((ms / 100) | 0x20);
  if (ms >= 10) return static_cast<uint8_t>((ms / 10) | 0x10);
  return static_cast<uint8_t>(ms < 0 ? 0 : ms);
}

// An empty payload gives 255, as the unsigned sum wraps below zero.
uint8_t GatewayPayloadSum(ByteView payload) {
  unsigned sum = 0;
  for (uint8_t b : payload) sum += b;
  return static_cast<uint8_t>(sum - 1);
}

// The length field has 16 bits, so a payload may hold at most 65535 bytes.
Bytes BuildGatewayPacket(uint16_t number, uint8_t port, ByteView payload) {
  const auto n = static_cast<uint16_t>(payload.size());
  Bytes p = {0, 0, 0, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(n),
             static_cast<uint8_t>(n >> 8), port};
  // The CRC covers the header fields only, which must be filled in by now; the payload has its own
  // trailer sum.
  const uint32_t crc = Crc24(ByteView(p).subspan(3, 5));
  p[0] = static_cast<uint8_t>(crc);
  p[1] = static_cast<uint8_t>(crc >> 8);
  p[2] = static_cast<uint8_t>(crc >> 16);
  p.insert(p.end(), payload.begin(), payload.end());
  p.push_back(GatewayPayloadSum(payload));
  return p;
}

std::optional<GatewayPacketView> CheckGatewayPacket(ByteView r) {
  if (r.size() < kGatewayHeaderBytes) return std::nullopt;
  const uint32_t crc = Crc24(r.subspan(3, 5));
  if (r[0] != static_cast<uint8_t>(crc) || r[1] != static_cast<uint8_t>(crc >> 8) || r[2] != static_cast<uint8_t>(crc >> 16))
    return std::nullopt;
  GatewayPacketView v;
  v.number = static_cast<uint16_t>(r[3] | (r[4] << 8));
  v.length = static_cast<uint16_t>(r[5] | (r[6] << 8));
  // 9 is the header of 8 bytes plus the trailer. Without this test the length could point past the
  // bytes received.
  if (r.size() < static_cast<size_t>(v.length) + 9) return std::nullopt;
  return v;
}

GatewayChannel::GatewayChannel(TGSMmodem* modem, const Clock& clock, ExchangeLog* errLog)
    : modem_(modem), clock_(clock), errLog_(errLog) {}

bool GatewayChannel::Active() const { return modem_ && modem_->TypeGSMmodem == kGsmTypeMercury228; }

Bytes GatewayChannel::WrapOn(uint8_t port, ByteView payload) {
  if (!Active()) return Bytes(payload.begin(), payload.end());
  // 65000 is followed by 1, so the roll-over skips 0.
  uint16_t next = static_cast<uint16_t>(modem_->Nomer_Packeta + 1);
  if (modem_->Nomer_Packeta >= kMaxGatewayPacketNumber) next = 1;
  modem_->Nomer_Packeta = next;
  return BuildGatewayPacket(next, port, payload);
}

Bytes GatewayChannel::Wrap(ByteView payload) {
  // modem_ may be null when the channel is not active, so the port is read only after Active().
  return WrapOn(Active() ? static_cast<uint8_t>(modem_->NomerPortaMerc228) : 0, payload);
}

Bytes GatewayChannel::WrapService(ByteView payload) { return WrapOn(0, payload); }

Bytes GatewayChannel::SettingsPacket() {
  if (!modem_) return {};
  const Bytes settings = {static_cast<uint8_t>(modem_->NomerPortaMerc228),
                          static_cast<uint8_t>(modem_->Skorost_Porta_merc228 | 0x10),
                          TimeoutCode(modem_->Timeout_propuska_packeta_merc228),
                          TimeoutCode(modem_->Pauza_zavershenija_packeta_merc228)};
  return WrapService(settings);
}

// Uses modem_ without a test: call it only once Active() has held.
void GatewayChannel::Error(const std::string& text, const std::string& logText) {
  modem_->run.SetErrors(text);
  if (errLog_) errLog_->Line(logText);
}

Bytes GatewayChannel::Unwrap(ByteView r) {
  if (modem_) {
    if (!r.empty()) {
      // Any bytes count as a sign of life, even if the packet fails its checks below;
      // GsmDialogue::EndSession measures the gateway's silence from this time.
      modem_->Last_Time_otvet_OK = clock_.NowLocal();
      modem_->Last_Time_otvet_OK_ms = clock_.MonotonicMs();
      modem_->run.SetErrors("Идет обмен");
    } else {
      modem_->run.SetErrors("Нет ответа на запрос");
    }
  }
  if (!Active()) return Bytes(r.begin(), r.end());
  // The shortest answer with a payload has 10 bytes: header, one byte, trailer.
  if (r.size() < 10) return {};
  const std::string hex = HexDump(r);
  auto head = CheckGatewayPacket(r);
  if (!head) {
    const std::string text = "Ошибка контрольной суммый CRC24 в пакете N 0 . Пакет: " + hex;
    Error(text, " " + text);
    return {};
  }
  uint16_t number = head->number;
  ByteView packet = r;
  // The first packet takes length + 9 bytes, so a second one is looked for only when more than 6
  // bytes are left over.
  if (r.size() > static_cast<size_t>(head->length) + 15) {
    // A second packet follows the first: the newer one counts, but only when it is whole and sound.
    if (errLog_) errLog_->Line(" много байт пришло в пакете N " + std::to_string(number) + " . Пакет: " + hex);
    const size_t skip = head->length == 0 ? kGatewayHeaderBytes : static_cast<size_t>(head->length) + 9;
    ByteView r2 = r.subspan(skip);
    auto head2 = CheckGatewayPacket(r2);
    // The rest must be exactly one packet; stray bytes after it make the whole answer void.
    if (!head2 || r2.size() != static_cast<size_t>(head2->length) + 9) {
      const std::string text = "()Ошибка контрольной суммый CRC24 в пакете N " + std::to_string(number) + " . Пакет: " + hex;
      Error(text, " " + text);
      return {};
    }
    number = head2->number;
    packet = r2;
  }
  if (number != modem_->Nomer_Packeta) {
    const std::string n = std::to_string(number), sent = std::to_string(modem_->Nomer_Packeta);
    Error("Пришел пакет N" + n + ", а отправляли " + sent, " Пришел пакет N" + n + ", а отправляли " + sent);
    // A late answer: 7 arrives after 8 was sent. The marker returned here tells the line to read
    // on rather than take this for the awaited answer.
    if (number + 1 == modem_->Nomer_Packeta) {
      if (errLog_) errLog_->Line(" Сейчас ещё раз попробую прочитать ");
      return EarlierPacketPayload();
    }
    return {};
  }
  modem_->run.SetErrors("Успешно получен пакет N " + std::to_string(number));
  return Bytes(packet.begin() + kGatewayHeaderBytes, packet.end() - 1);
}

}  // namespace orv
