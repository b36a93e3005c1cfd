#pragma once
// Meter frames: the two checksum kinds, the answer check, the request frames the polling code
// sends, and the byte helpers (BCD, hex dump) the logs use.
//
// A frame is the meter address, the request code, the request's bytes and the checksum. The
// meter record's TypeCRC says both the checksum kind and the number of checksum bytes:
// 1 = one XOR byte, 2 = CRC-16 (low byte first), anything else = no checksum.
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

constexpr uint8_t kBroadcastAddress = 0xFE;
constexpr uint8_t kTypeCrcUnknown = 0;
constexpr uint8_t kTypeCrcXor = 1;
constexpr uint8_t kTypeCrcCrc16 = 2;

// Request codes and parameter bytes the polling code sends.
constexpr uint8_t kReqLineTest = 0x00;
constexpr uint8_t kReqOpenChannel = 0x01;
constexpr uint8_t kReqWrite = 0x03;
constexpr uint8_t kReqReadMemory = 0x06;
constexpr uint8_t kReqReadAux = 0x08;
constexpr uint8_t kParamLatched = 0x14;  // parameter byte that asks for the latched value
constexpr uint8_t kReqNeverSent = 0xFF;  // catalogue entries whose value comes from the settings
constexpr size_t kPasswordLength = 6;

uint8_t XorChecksum(ByteView frame);
// CRC-16/MODBUS as the two bytes sent, low byte first.
std::array<uint8_t, 2> Crc16Modbus(ByteView frame);
// The checksum bytes of one frame, held in place (a checksum never costs an allocation).
struct ChecksumBytes {
  std::array<uint8_t, 2> bytes{};
  size_t size = 0;
  ByteView View() const { return ByteView(bytes.data(), size); }
};
// The checksum bytes a meter of kind `typeCrc` expects after `frame` (none for kinds other than 1, 2).
ChecksumBytes ChecksumOf(uint8_t typeCrc, ByteView frame);
// An answer passes when it has at least 3 bytes and its last `typeCrc` bytes are the checksum of
// the rest; with kind 0 (not yet known) every answer of 3 or more bytes passes, with a kind
// other than 0, 1, 2 none does.
bool CheckAnswerChecksum(ByteView answer, uint8_t typeCrc);
// A frame of either checksum kind (1 or 2): one line may carry meters of both kinds.
bool PassesAnyChecksum(ByteView frame);
// What a line heard is complete, so the read may end: it is one answer of kind `typeCrc`, or, with
// kinds 1 and 2, it ends in a whole frame of either kind (bytes before it may be other frames or
// noise). A read that ends inside a frame is not complete.
bool WholeFrames(ByteView bytes, uint8_t typeCrc);

// The longest frame a meter sends: a memory page of 255 bytes and its framing, with room to spare.
constexpr size_t kMaxFrameBytes = 300;
// The longest frame of another meter looked for between the frames of the meter awaited: such
// frames are only dropped, so a short bound keeps a read of junk cheap.
constexpr size_t kMaxOtherFrameBytes = 64;

// What the answer to a request must look like to be taken for that request's answer: how many
// data bytes stand between the address and the checksum. A single data byte (the meter's status,
// its refusal) always fits: it carries no value.
struct AnswerShape {
  size_t minData = 0;
  size_t maxData = std::numeric_limits<size_t>::max();
  bool used = true;  // false: nobody reads the answer (a broadcast), so none is waited for
  size_t orData = 0; // another data length that fits besides minData..maxData (0: none)
  static constexpr AnswerShape Any() { return {}; }
  static constexpr AnswerShape Exactly(size_t n) { return {n, n, true}; }
  static constexpr AnswerShape AtLeast(size_t n) { return {n, std::numeric_limits<size_t>::max(), true}; }
  static constexpr AnswerShape OneOf(size_t a, size_t b) { return {a, a, true, b}; }
  static constexpr AnswerShape Status() { return Exactly(1); }
  static constexpr AnswerShape Unused() { return {0, std::numeric_limits<size_t>::max(), false}; }
  // A request that asks for a value (more than the one status byte).
  constexpr bool AsksValue() const { return minData > 1; }
};

// How many data bytes an answer carries between its address and its checksum of kind `typeCrc`.
size_t AnswerDataBytes(size_t frameSize, uint8_t typeCrc);
// A frame with `data` data bytes may answer a request of `shape`.
bool FitsShape(const AnswerShape& shape, size_t data);

// What the frames of the meter awaited look like: its address, the checksum kinds it may use (bit
// k for kind k), and the shape of its answer.
struct AwaitedFrames {
  uint8_t address = 0;
  uint8_t kinds = 0;
  AnswerShape shape;
};

// One whole frame found in what a line heard.
struct FramePiece {
  size_t at = 0, size = 0;
  bool awaited = false;  // a frame of the meter awaited (by its address and checksum kinds)
  bool fits = false;     // ... of a length its request can have
};

// Cuts what a line heard into whole frames in one pass, skipping bytes that begin no frame
// (noise). Frames of the meter awaited come first: at each place holding its address the longest
// frame of a length its request can have is taken, and a frame of another length only where it
// ends what was heard (the meter's answer is the last thing it sends). Between them, frames of
// other meters (either checksum kind, the shortest that fits). Each place is looked at a bounded
// number of times, so the work is linear in the bytes heard, and nothing is allocated: the
// pieces are places in `bytes`.
class FrameCutter {
 public:
  FrameCutter(ByteView bytes, const AwaitedFrames& awaited) : bytes_(bytes), awaited_(awaited) {}
  // The next whole frame; false when there is none.
  bool Next(FramePiece& piece);
  // Where the bytes after the last frame found begin: the head of a frame still on its way, or noise.
  size_t Rest() const { return rest_; }
  // The checksum steps taken so far (each one byte of one candidate frame).
  size_t Steps() const { return steps_; }

 private:
  // The frame of the meter awaited starting at `at`, if any (size 0: none).
  FramePiece AwaitedAt(size_t at);
  // The next frame of the meter awaited at or after `from` (at = size of bytes: none).
  FramePiece NextAwaited(size_t from);
  ByteView bytes_;
  AwaitedFrames awaited_;
  size_t at_ = 0, rest_ = 0, steps_ = 0;
  FramePiece next_;
  bool nextKnown_ = false;
};

// Why `answer` is not the answer of a meter at `address` to a request of `shape`, as a log text;
// empty when it may be. The length is judged only for the checksum kinds whose size is known
// (1 and 2); an empty answer is no answer and never judged here.
std::string AnswerMismatch(ByteView answer, uint8_t address, uint8_t typeCrc, const AnswerShape& shape);
// The answer carries one data byte (the meter's status) by the checksum kinds 1 and 2.
bool IsStatusAnswer(ByteView answer, uint8_t typeCrc);

// 0..99 as packed BCD (59 -> 0x59); anything else 0.
uint8_t ToBcd(int value);

// "01 00 FE " : two upper-case hex digits and one blank per byte.
std::string HexDump(ByteView bytes);
// The same, except that a meter frame with request code 01 starting at `frameOffset` shows its
// six password bytes as "** ". Every log dump of a frame goes through this, so the open-channel
// password never reaches a file; `frameOffset` is where the meter frame starts inside a wrapper
// (a gateway packet), 0 for a bare frame.
std::string HexDumpMasked(ByteView bytes, size_t frameOffset = 0);

// Frame = address + body + checksum of kind `typeCrc`.
Bytes BuildFrame(uint8_t address, ByteView body, uint8_t typeCrc);

// The requests of the polling code (each with its checksum).
Bytes LineTestFrame(uint8_t address, uint8_t typeCrc);                                  // [a] 00
// [a] 01 + the six password bytes (ChannelPasswordBytes); anything but six bytes is refused.
Bytes OpenChannelFrame(uint8_t address, std::string_view passwordBytes, uint8_t typeCrc);
// The bytes an open-channel request carries for a meter's password as the program keeps it
// (UTF-8): its windows-1251 form, which the meter list file stores and the meter compares. A
// meter's password has six such bytes; nullopt for any other password, and for one with a
// character windows-1251 lacks (it would go out as '?').
std::optional<std::string> ChannelPasswordBytes(std::string_view password);
// Why `password` cannot open a meter's channel, in the user's words (never the password itself);
// empty when it can.
std::string ChannelPasswordProblem(std::string_view password);
Bytes SetTimeFrame(uint8_t address, int seconds, int minutes, int hours, uint8_t typeCrc);  // [a] 03 0D ss nn hh
Bytes BroadcastLatchFrame(uint8_t typeCrc);                                              // FE 03 08 55 AA 33 CC
Bytes VariantFrame(uint8_t address, uint8_t typeCrc);                                    // [a] 08 12
// A catalogue parameter: [a] KodZaprosa1 KodParametra2 Parametry... (`parametry` one byte per char).
Bytes ParamFrame(uint8_t address, uint8_t requestCode, uint8_t paramByte, std::string_view parametry, uint8_t typeCrc);
// The body of that request (no address, no checksum): the key the simulator answers by.
Bytes ParamBody(uint8_t requestCode, uint8_t paramByte, std::string_view parametry);
// Profile pointer: [a] 08 04 (profile 1) or [a] 08 04 01 (profile 2).
Bytes ProfilePointerFrame(uint8_t address, int profile, uint8_t typeCrc);
// One memory page: [a] 06 [memory] [addr high] [addr low] [length].
Bytes MemoryReadFrame(uint8_t address, uint8_t memory, uint16_t memAddress, uint8_t length, uint8_t typeCrc);

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace orv
