#pragma once
// SendFrame / ReceiveFrame of a polling thread on top of its transport: the reserve guard, the
// transparent-channel window, gateway wrapping, the proof of each answer and the exchange-log lines.
#include <array>
#include <functional>
#include <optional>

#include "core/protocol/transport.h"

namespace orv {

struct LineHooks {
  // Reserve with a live main server: nothing is sent or read, TCP connections are dropped.
  std::function<bool()> reserveHoldsOff;
  // The thread is asked to end: nothing more is sent.
  std::function<bool()> stopRequested;
  // Gateway lines: wraps a frame into a packet / takes the payload out of a received packet. A
  // packet answering the packet before the last one unwraps to kEarlierPacketPayload.
  std::function<Bytes(ByteView)> wrap;
  std::function<Bytes(ByteView)> unwrap;
  size_t wrappedFrameOffset = 8;  // where the meter frame starts inside a wrapped packet
  // Transparent channels: takes (and clears) the pending request, if any.
  std::function<std::optional<Bytes>()> takeTransparentRequest;
  // Hands a transparent answer over (not called for an empty one).
  std::function<void(const Bytes&)> transparentAnswer;
  // Window during which the line stays with the transparent channel, ms (Timeout_Prozr).
  std::function<int()> transparentWindowMs;
};

// What a gateway packet answering an earlier packet unwraps to ("+++++"): a stale answer.
inline const Bytes& EarlierPacketPayload() {
  static const Bytes payload(5, '+');
  return payload;
}

// Every line kind (TCP converter, serial port, TCP client mode, GSM gateway) exchanges through
// this one path. The protocol carries nothing that ties an answer to its request, so what the
// line hears is the only proof, kept per meter address:
// - What the line hears is cut into whole frames, each judged by its address. A frame of another
//   meter, of a length the request cannot have, or a gateway packet answering an earlier packet
//   is dropped and the read goes on, up to the line's answer wait.
// - The answer taken is proved once the meter's own answer can no longer come unseen: the line
//   listens until the meter's usual answer time has passed (the median of its recent answer
//   delays and twice their spread, or the longest of them when later, and on serial lines 3.5
//   characters at the line speed). An answer that comes at or after that time is proved at once; one earlier than
//   the meter answers (a copy or a late answer waiting when the read began) only at the end of
//   the read. Another frame of the same meter heard before that, or dropped before it, refuses
//   the answer (counted as none); a byte-for-byte copy refuses nothing.
// - A request that got no answer (or a refused one) leaves a late answer of that meter possibly on
//   its way for LateAnswerHorizonMs, or twice the answer wait where that is longer (copies make
//   it more than one). It is listened out before the next request, and until that time has
//   passed, a frame of that meter clearly later than its usual answer time (by twice the spread),
//   or earlier than it answers, cannot be told from it: dropped, and the read goes on. A meter
//   that answers past the time-out again and again thus shows no value for those requests,
//   never a shifted one.
// - A status byte is a normal answer.
class LineExchange {
 public:
  LineExchange(LineTransport& transport, LineHooks hooks);
  // One request and its answer: SendFrame, then ReceiveFrame.
  const Bytes& Exchange(ByteView frame, uint8_t typeCrc, const AnswerShape& shape = AnswerShape::Any());
  // Serves pending transparent requests first, then sends the frame (wrapped on gateway lines)
  // and logs it. Its answer must come from the frame's address and have the `shape` given; a
  // broadcast's answer is never read. False when it was not sent.
  bool SendFrame(ByteView frame, const AnswerShape& shape = AnswerShape::Any());
  // Receives the answer to the last frame sent, judged by `typeCrc`, unwraps it, logs it, proves
  // it is that frame's and keeps it in sr() (empty when none came or it was refused).
  // Called again, it waits once more for the same answer (a slow meter).
  const Bytes& ReceiveFrame(uint8_t typeCrc);
  // One transparent request and its answer; an empty request gives an empty answer.
  Bytes ForwardTransparent(ByteView request, uint8_t typeCrc);
  // Reserve role: listens `windowMs` and answers true when 5 or more bytes were heard.
  bool ListenLineBusy(int windowMs = 7000);
  const Bytes& sr() const { return sr_; }
  LineTransport& Transport() { return transport_; }
  // The meter speed of a serial line (baud): the gap between two frames is part of each proof.
  // Not set (TCP lines, where the converter hands frames over whole): no gap.
  void SetLineSpeed(int32_t baud) { baud_ = baud; }
  // False while a late answer of some meter may still come.
  bool InStep() const;
  // When an answer of `address` to a request sent at `sentMs` and taken at `takenMs` is proved,
  // by the meter's usual answer time (with no delay known yet, a StepGuardMs after it is taken).
  int64_t ProvedAtMs(uint8_t address, int64_t sentMs, int64_t takenMs) const;

 private:
  bool HoldsOff();
  void ServeTransparent();
  // Before a request: after one that got no answer (or a refused one), what the meter still sends
  // is listened out and dropped.
  void CatchUp();
  // Drops what waits in the input, logged with `why`.
  void DropArrived(std::string_view why);
  // A request to `address` went unanswered, or its answer was refused: a late one may still come.
  void Fault(std::optional<uint8_t> address);
  // A late answer of `address` may still come now.
  bool LateAnswerDue(uint8_t address) const;
  // A frame of a meter whose answer time is known came `delayMs` after the request: earlier than
  // the meter answers (than the fastest of its recent answers, and than their spread allows, by
  // more than the spread and the gap between frames).
  bool Early(uint8_t address, int64_t delayMs) const;
  // Earlier than the fastest of the meter's recent answers by more than the host's jitter.
  bool FasterThanEver(uint8_t address, int64_t delayMs) const;
  // When the answer of a meter whose answer time is known, to a request sent at `sentMs`, has
  // come by at the latest, usually.
  int64_t UsualAnswerByMs(uint8_t address, int64_t sentMs) const;
  // The gap between two frames at the line's speed: 3.5 characters of 11 bits, ms.
  int FrameGapMs() const;
  // How far outside a meter's usual times a frame must come to count as outside them: the gap
  // between frames, or the host's own jitter when more.
  int SlackMs() const;
  // What was heard, out of its gateway packet on gateway lines.
  Bytes Unwrapped(Bytes heard) const;
  // Cuts what was heard into whole frames.
  std::vector<Bytes> Frames(const Bytes& bytes, uint8_t typeCrc) const;
  // One frame heard while an answer is awaited, judged by the rule above.
  void Judge(Bytes frame, uint8_t typeCrc);
  // Keeps how long after its request the answer of `address` came, proved its own.
  void NoteAnswerDelay(uint8_t address, int64_t delayMs);
  LineTransport& transport_;
  LineHooks hooks_;
  Bytes sr_;
  // The answer awaited: from this address (none: not checked) and of this shape.
  std::optional<uint8_t> awaitedAddress_;
  AnswerShape awaitedShape_;
  bool sent_ = false;       // the last frame went out
  bool listenOut_ = false;  // listen out before the next request
  int64_t sentMs_ = 0;      // when the last frame went out
  // The read under way: the frame taken, when, and whether another frame of the meter refused it.
  std::optional<Bytes> taken_;
  std::optional<Bytes> dropped_;  // a frame of the meter awaited dropped in this read
  int64_t takenMs_ = 0;
  bool refused_ = false;
  bool unanswered_ = false;  // the last read of this request heard nothing of its meter
  int64_t lateUntilBefore_ = 0;  // the meter's lateUntilMs before that read
  int32_t baud_ = 0;
  // Per meter address.
  struct MeterTiming {
    bool known = false;      // an answer of it was proved its own
    std::array<double, 8> recent{};  // its last proved answer delays, ms
    int count = 0, next = 0;
    double delayMs = 0;      // its usual answer delay: their median
    double spreadMs = 0;     // their spread: the median distance from it
    double fastestMs = 0;    // the shortest of them
    double slowestMs = 0;    // the longest of them not far off from the others
    int64_t lateUntilMs = 0;  // until when a late answer of it may still come
  };
  std::array<MeterTiming, 256> meters_{};
};

}  // namespace orv
