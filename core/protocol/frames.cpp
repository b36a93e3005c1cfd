#include "core/protocol/frames.h"

#include <algorithm>
#include <stdexcept>

#include "core/text.h"

namespace orv {

uint8_t XorChecksum(ByteView frame) {
  uint8_t x = 0xFF;
  for (uint8_t b : frame) x ^= b;
  return x;
}

namespace {
// CRC-16/MODBUS one byte at a time: the register after `b` is shifted in.
constexpr std::array<uint16_t, 256> kCrcTable = [] {
  std::array<uint16_t, 256> t{};
  for (int v = 0; v < 256; ++v) {
    auto crc = static_cast<uint16_t>(v);
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    t[static_cast<size_t>(v)] = crc;
  }
  return t;
}();
constexpr uint16_t CrcStep(uint16_t crc, uint8_t b) { return static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]); }
constexpr uint16_t kCrcStart = 0xFFFF;
constexpr uint8_t kXorStart = 0xFF;

// Walks the candidate frames that start at bytes[0], one byte per step: after Step(i) the frame
// bytes[0..i] (i + 1 bytes) is whole by kind 1 when Xor() and by kind 2 when Crc().
class Candidate {
 public:
  explicit Candidate(ByteView bytes) : b_(bytes) {}
  void Step(size_t i) {
    const uint8_t v = b_[i];
    xorOk_ = i >= 2 && x_ == v;
    // The CRC of bytes[0..i-2] must be bytes[i-1] (low) and bytes[i] (high).
    crcOk_ = i >= 2 && (crcBefore2_ & 0xFF) == b_[i - 1] && (crcBefore2_ >> 8) == v;
    crcBefore2_ = crcBefore1_;
    crcBefore1_ = CrcStep(crcBefore1_, v);
    x_ ^= v;
  }
  bool Xor() const { return xorOk_; }
  bool Crc() const { return crcOk_; }

 private:
  ByteView b_;
  uint8_t x_ = kXorStart;            // XOR of the bytes before the one stepped on
  uint16_t crcBefore1_ = kCrcStart;  // CRC of the bytes before the one stepped on
  uint16_t crcBefore2_ = kCrcStart;  // ... and before the one ahead of it
  bool xorOk_ = false, crcOk_ = false;
};
}  // namespace

std::array<uint8_t, 2> Crc16Modbus(ByteView frame) {
  uint16_t crc = kCrcStart;
  for (uint8_t b : frame) crc = CrcStep(crc, b);
  return {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
}

ChecksumBytes ChecksumOf(uint8_t typeCrc, ByteView frame) {
  ChecksumBytes sum;
  if (typeCrc == kTypeCrcXor) {
    sum.bytes[0] = XorChecksum(frame);
    sum.size = 1;
  } else if (typeCrc == kTypeCrcCrc16) {
    sum.bytes = Crc16Modbus(frame);
    sum.size = 2;
  }
  return sum;
}

bool CheckAnswerChecksum(ByteView answer, uint8_t typeCrc) {
  if (answer.size() < 3) return false;
  // A kind that is none of 0, 1, 2 has no checksum to check by: such an answer never passes.
  if (typeCrc > kTypeCrcCrc16) return false;
  const size_t n = typeCrc;
  const ByteView body = answer.first(answer.size() - n);
  const ChecksumBytes sum = ChecksumOf(typeCrc, body);
  return std::equal(sum.View().begin(), sum.View().end(), answer.begin() + static_cast<ptrdiff_t>(body.size()));
}

bool PassesAnyChecksum(ByteView frame) {
  return CheckAnswerChecksum(frame, kTypeCrcXor) || CheckAnswerChecksum(frame, kTypeCrcCrc16);
}

bool WholeFrames(ByteView bytes, uint8_t typeCrc) {
  if (CheckAnswerChecksum(bytes, typeCrc)) return true;
  if (typeCrc != kTypeCrcXor && typeCrc != kTypeCrcCrc16) return false;
  // Some tail of at most the longest frame is a whole frame: by XOR at once from the tail's own
  // XOR, by CRC from its start.
  const size_t n = bytes.size();
  uint8_t tailXor = 0;
  for (size_t len = 1; len <= std::min(n, kMaxFrameBytes); ++len) {
    tailXor ^= bytes[n - len];
    if (len < 3) continue;
    if (tailXor == kXorStart) return true;
    if (CheckAnswerChecksum(bytes.last(len), kTypeCrcCrc16)) return true;
  }
  return false;
}

size_t AnswerDataBytes(size_t frameSize, uint8_t typeCrc) {
  const size_t framing = 1u + (typeCrc == kTypeCrcXor || typeCrc == kTypeCrcCrc16 ? typeCrc : 0u);
  return frameSize > framing ? frameSize - framing : 0;
}

bool FitsShape(const AnswerShape& shape, size_t data) {
  // A single data byte (the meter's status) always fits.
  if (data == 1 || (shape.orData != 0 && data == shape.orData)) return true;
  return data >= shape.minData && data <= shape.maxData;
}

FramePiece FrameCutter::AwaitedAt(size_t at) {
  FramePiece found{at, 0, true, false};
  const ByteView from = bytes_.subspan(at);
  const size_t most = std::min(from.size(), kMaxFrameBytes);
  // A frame that does not fit is looked for only where it would end what was heard; short of
  // that, the walk stops at the longest length that fits.
  const size_t longestFit = 1 + std::min(awaited_.shape.maxData, kMaxFrameBytes) + 2;
  const size_t walk = from.size() <= kMaxFrameBytes ? most : std::min(most, longestFit);
  Candidate c(from);
  for (size_t i = 0; i < walk; ++i) {
    c.Step(i);
    ++steps_;
    const size_t len = i + 1;
    for (uint8_t kind : {kTypeCrcXor, kTypeCrcCrc16}) {
      if (!(awaited_.kinds & (1u << kind))) continue;
      if (!(kind == kTypeCrcXor ? c.Xor() : c.Crc())) continue;
      if (FitsShape(awaited_.shape, AnswerDataBytes(len, kind))) {
        found.size = len;
        found.fits = true;
      } else if (len == from.size() && !found.fits) {
        found.size = len;
      }
    }
  }
  return found;
}

FramePiece FrameCutter::NextAwaited(size_t from) {
  for (size_t at = from; at + 3 <= bytes_.size(); ++at) {
    if (bytes_[at] != awaited_.address || awaited_.kinds == 0) continue;
    if (FramePiece p = AwaitedAt(at); p.size > 0) return p;
  }
  return FramePiece{bytes_.size(), 0, false, false};
}

bool FrameCutter::Next(FramePiece& piece) {
  const size_t n = bytes_.size();
  while (at_ < n) {
    if (!nextKnown_) {
      next_ = NextAwaited(at_);
      nextKnown_ = true;
    }
    if (at_ < next_.at) {
      // Another meter's frame, ending before the next frame of the meter awaited.
      const size_t at = at_;
      ++at_;
      if (bytes_[at] == awaited_.address && awaited_.kinds != 0) continue;
      const ByteView from = bytes_.subspan(at, std::min(next_.at - at, kMaxOtherFrameBytes));
      Candidate c(from);
      for (size_t i = 0; i < from.size(); ++i) {
        c.Step(i);
        ++steps_;
        if (c.Xor() || c.Crc()) {
          piece = FramePiece{at, i + 1, false, false};
          at_ = rest_ = at + i + 1;
          return true;
        }
      }
      continue;
    }
    if (next_.size == 0) break;
    piece = next_;
    at_ = rest_ = next_.at + next_.size;
    nextKnown_ = false;
    return true;
  }
  return false;
}

uint8_t ToBcd(int value) {
  if (value < 0 || value > 99) return 0;
  return static_cast<uint8_t>((value / 10) * 16 + value % 10);
}

namespace {
constexpr char kHex[] = "0123456789ABCDEF";
void AppendHex(std::string& out, uint8_t b) {
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
  out += ' ';
}
}  // namespace

std::string HexDump(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (uint8_t b : bytes) AppendHex(out, b);
  return out;
}

std::string HexDumpMasked(ByteView bytes, size_t frameOffset) {
  std::string out;
  out.reserve(bytes.size() * 3);
  // The password follows the address and the request code; a short frame masks what it has.
  bool openChannel = bytes.size() > frameOffset + 1 && bytes[frameOffset + 1] == kReqOpenChannel;
  size_t first = frameOffset + 2, last = frameOffset + 2 + kPasswordLength;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (openChannel && i >= first && i < last)
      out += "** ";
    else
      AppendHex(out, bytes[i]);
  }
  return out;
}

Bytes BuildFrame(uint8_t address, ByteView body, uint8_t typeCrc) {
  Bytes f;
  f.reserve(body.size() + 3);
  f.push_back(address);
  f.insert(f.end(), body.begin(), body.end());
  const ChecksumBytes sum = ChecksumOf(typeCrc, f);
  f.insert(f.end(), sum.View().begin(), sum.View().end());
  return f;
}

Bytes LineTestFrame(uint8_t address, uint8_t typeCrc) {
  const uint8_t body[] = {kReqLineTest};
  return BuildFrame(address, body, typeCrc);
}

Bytes OpenChannelFrame(uint8_t address, std::string_view passwordBytes, uint8_t typeCrc) {
  if (passwordBytes.size() != kPasswordLength) throw std::invalid_argument("open-channel password must have six bytes");
  Bytes body{kReqOpenChannel};
  body.insert(body.end(), passwordBytes.begin(), passwordBytes.end());
  return BuildFrame(address, body, typeCrc);
}

std::optional<std::string> ChannelPasswordBytes(std::string_view password) {
  std::string bytes = Utf8ToCp1251(password);
  // One byte per character; a character the code page lacks does not come back the same.
  if (bytes.size() != kPasswordLength || Cp1251ToUtf8(bytes) != password) return std::nullopt;
  return bytes;
}

std::string ChannelPasswordProblem(std::string_view password) {
  const std::string bytes = Utf8ToCp1251(password);
  if (Cp1251ToUtf8(bytes) != password) return "в пароле есть знак, которого нет в кодировке windows-1251";
  if (bytes.empty()) return "пароль не задан";
  if (bytes.size() == kPasswordLength) return {};
  const size_t n = bytes.size(), tens = n % 100, ones = n % 10;
  const char* signs = tens >= 11 && tens <= 14 ? "знаков" : ones == 1 ? "знак" : ones >= 2 && ones <= 4 ? "знака" : "знаков";
  return "в пароле " + std::to_string(n) + " " + signs + ", а пароль счетчика — ровно " + std::to_string(kPasswordLength) +
         " знаков";
}

Bytes SetTimeFrame(uint8_t address, int seconds, int minutes, int hours, uint8_t typeCrc) {
  const uint8_t body[] = {kReqWrite, 0x0D, ToBcd(seconds), ToBcd(minutes), ToBcd(hours)};
  return BuildFrame(address, body, typeCrc);
}

Bytes BroadcastLatchFrame(uint8_t typeCrc) {
  const uint8_t body[] = {kReqWrite, 0x08, 0x55, 0xAA, 0x33, 0xCC};
  return BuildFrame(kBroadcastAddress, body, typeCrc);
}

Bytes VariantFrame(uint8_t address, uint8_t typeCrc) {
  const uint8_t body[] = {kReqReadAux, 0x12};
  return BuildFrame(address, body, typeCrc);
}

Bytes ParamBody(uint8_t requestCode, uint8_t paramByte, std::string_view parametry) {
  Bytes body;
  body.reserve(2 + parametry.size());
  body.push_back(requestCode);
  body.push_back(paramByte);
  for (char c : parametry) body.push_back(static_cast<uint8_t>(c));
  return body;
}

Bytes ParamFrame(uint8_t address, uint8_t requestCode, uint8_t paramByte, std::string_view parametry, uint8_t typeCrc) {
  return BuildFrame(address, ParamBody(requestCode, paramByte, parametry), typeCrc);
}

Bytes ProfilePointerFrame(uint8_t address, int profile, uint8_t typeCrc) {
  Bytes body{kReqReadAux, 0x04};
  if (profile == 2) body.push_back(0x01);
  return BuildFrame(address, body, typeCrc);
}

Bytes MemoryReadFrame(uint8_t address, uint8_t memory, uint16_t memAddress, uint8_t length, uint8_t typeCrc) {
  const uint8_t body[] = {kReqReadMemory, memory, static_cast<uint8_t>(memAddress >> 8),
                          static_cast<uint8_t>(memAddress & 0xFF), length};
  return BuildFrame(address, body, typeCrc);
}

std::string AnswerMismatch(ByteView answer, uint8_t address, uint8_t typeCrc, const AnswerShape& shape) {
  if (answer.empty()) return {};
  if (answer[0] != address) return " принят ответ другого счётчика " + HexDump(answer);
  if (typeCrc != kTypeCrcXor && typeCrc != kTypeCrcCrc16) return {};
  const size_t framing = 1u + typeCrc;
  const size_t data = answer.size() > framing ? answer.size() - framing : 0;
  if (data == 1 || (shape.orData != 0 && data == shape.orData)) return {};
  if (data < shape.minData || data > shape.maxData) return " принят пакет не той длины " + HexDump(answer);
  return {};
}

bool IsStatusAnswer(ByteView answer, uint8_t typeCrc) {
  if (typeCrc != kTypeCrcXor && typeCrc != kTypeCrcCrc16) return false;
  return answer.size() == 2u + typeCrc;
}

}  // namespace orv
