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

std::array<uint8_t, 2> Crc16Modbus(ByteView frame) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : frame) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
}

Bytes ChecksumBytes(uint8_t typeCrc, ByteView frame) {
  if (typeCrc == kTypeCrcXor) return {XorChecksum(frame)};
  if (typeCrc == kTypeCrcCrc16) {
    auto c = Crc16Modbus(frame);
    return {c[0], c[1]};
  }
  return {};
}

bool CheckAnswerChecksum(ByteView answer, uint8_t typeCrc) {
  if (answer.size() < 3) return false;
  // A kind that is none of 0, 1, 2 has no checksum to check by: such an answer never passes.
  if (typeCrc > kTypeCrcCrc16) return false;
  size_t n = typeCrc;
  ByteView body = answer.first(answer.size() - n);
  Bytes sum = ChecksumBytes(typeCrc, body);
  return std::equal(sum.begin(), sum.end(), answer.begin() + static_cast<ptrdiff_t>(body.size()));
}

bool PassesAnyChecksum(ByteView frame) {
  return CheckAnswerChecksum(frame, kTypeCrcXor) || CheckAnswerChecksum(frame, kTypeCrcCrc16);
}

std::vector<Bytes> SplitFrames(ByteView bytes, const std::function<bool(ByteView)>& whole) {
  // Where a cut leaves a rest that is whole frames to the end, it is the one taken (a frame whose
  // head happens to be a frame itself is not cut there); reads of many frames are rare and short.
  const size_t n = bytes.size();
  std::vector<char> toEnd(n + 1, 0);
  toEnd[n] = 1;
  if (n <= 64)
    for (size_t i = n; i-- > 0;)
      for (size_t len = 3; i + len <= n && !toEnd[i]; ++len) toEnd[i] = toEnd[i + len] && whole(bytes.subspan(i, len));
  std::vector<Bytes> frames;
  for (size_t at = 0; at < n;) {
    size_t len = n - at;
    if (!whole(bytes.subspan(at)))
      for (size_t k = 3; at + k < n; ++k)
        if (whole(bytes.subspan(at, k)) && (toEnd[at + k] || !toEnd[at])) {
          len = k;
          break;
        }
    frames.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at + len));
    at += len;
  }
  return frames;
}

bool WholeFrames(ByteView bytes, uint8_t typeCrc) {
  if (CheckAnswerChecksum(bytes, typeCrc)) return true;
  if (typeCrc != kTypeCrcXor && typeCrc != kTypeCrcCrc16) return false;
  const auto frames = SplitFrames(bytes, PassesAnyChecksum);
  return std::all_of(frames.begin(), frames.end(), [](const Bytes& f) { return PassesAnyChecksum(f); });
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
  Bytes sum = ChecksumBytes(typeCrc, f);
  f.insert(f.end(), sum.begin(), sum.end());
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
