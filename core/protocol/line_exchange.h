#pragma once
// SendFrame / ReceiveFrame of a polling thread on top of its transport: the reserve guard, the
// transparent-channel window, gateway wrapping and the exchange-log lines.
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
  // Gateway lines: wraps a frame into a packet / takes the payload out of a received packet.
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

// Every line kind (TCP converter, serial port, TCP client mode, GSM gateway) exchanges through
// this one path, which pairs each answer with its own request, since the protocol carries nothing
// that ties an answer to its request:
// - whatever waits in the input when a request is about to go out is dropped (and logged);
// - an answer from another address or of another length than the request's is refused (logged,
//   and counted as no answer);
// - after a request that got no answer, a refused one, or a status byte where a value was asked
//   for, the line is out of step: a late answer may still be on its way. It listens out what
//   comes before the next request, and until it has proved itself in step again, listens a short
//   guard after each answer it takes; a further frame from the same meter in that guard means the
//   answer taken was a late one, so it is refused too, as is an answer far later than the meter
//   answers (more than twice its last delay and the guard). The line is in step again after a quiet
//   guard once a late answer can no longer come (LateAnswerHorizonMs, or twice the line's answer
//   wait when longer, since the fault).
//   This is kept per meter address; a line in step pays no guard, except after an answer that
//   was already waiting when its read began (or came in under half the meter's last delay) from a
//   meter whose last answer was waited for: the start of a chain, each request taking the answer
//   of the one before.
class LineExchange {
 public:
  LineExchange(LineTransport& transport, LineHooks hooks);
  // One request and its answer: SendFrame, then ReceiveFrame.
  const Bytes& Exchange(ByteView frame, uint8_t typeCrc, const AnswerShape& shape = AnswerShape::Any());
  // Serves pending transparent requests first, then sends the frame (wrapped on gateway lines)
  // and logs it. Its answer must come from the frame's address and have the `shape` given; a
  // broadcast's answer is never read. False when it was not sent.
  bool SendFrame(ByteView frame, const AnswerShape& shape = AnswerShape::Any());
  // Receives one answer to the last frame sent, judged by `typeCrc`, unwraps it, logs it, checks
  // that it belongs to that frame and keeps it in sr() (empty when none came or it was refused).
  // Called again, it waits once more for the same answer (a slow meter).
  const Bytes& ReceiveFrame(uint8_t typeCrc);
  // One transparent request and its answer; an empty request gives an empty answer.
  Bytes ForwardTransparent(ByteView request, uint8_t typeCrc);
  // Reserve role: listens `windowMs` and answers true when 5 or more bytes were heard.
  bool ListenLineBusy(int windowMs = 7000);
  const Bytes& sr() const { return sr_; }
  LineTransport& Transport() { return transport_; }
  // The meter speed of the line (baud), for the gap between frames the guard must cover at least.
  void SetLineSpeed(int32_t baud) { baud_ = baud; }
  // False from a fault until the line has proved it is in step again with every meter.
  bool InStep() const;
  // How long the guard after an answer listens while the line is out of step, counted from now:
  // at least StepGuardMs and the gap between two frames at the line's speed, and long enough to
  // reach the time this meter's own answer would come (its last proved answer delay after the
  // request, plus StepGuardMs), so a slow meter's own answer cannot slip past it.
  int GuardMs(int64_t nowMs) const;

 private:
  bool HoldsOff();
  void ServeTransparent();
  // Before a request: after one that got no answer (or a refused one), what the meter still sends
  // is listened out and dropped.
  void CatchUp();
  // Drops what waits in the input, logged with `why`; the address it came from, if anything came.
  std::optional<uint8_t> DropArrived(std::string_view why);
  // A request to `address` went unanswered or was answered by something else.
  void Fault(std::optional<uint8_t> address);
  // The answer just taken, while the line is out of step: listens the guard and refuses the
  // answer when the meter sends another frame in it.
  void Guard(uint8_t address);
  // Keeps how long after its request the answer of `address` taken at `takenMs` came.
  void NoteAnswerDelay(uint8_t address, int64_t takenMs);
  LineTransport& transport_;
  LineHooks hooks_;
  Bytes sr_;
  // The answer awaited: from this address (none: not checked) and of this shape.
  std::optional<uint8_t> awaitedAddress_;
  AnswerShape awaitedShape_;
  bool sent_ = false;       // the last frame went out
  bool listenOut_ = false;  // listen out before the next request
  int64_t sentMs_ = 0;      // when the last frame went out
  // Per address: a late answer of that meter may still come, since when. A late answer of one
  // meter is refused by its address when another is asked, so only its own answers pay the guard.
  std::array<bool, 256> outOfStep_{};
  std::array<int64_t, 256> faultMs_{};
  int32_t baud_ = 9600;
  std::array<int, 256> answerDelayMs_{};  // per address: the delay of its last answer proved its own
  std::array<bool, 256> waitedFor_{};     // per address: that answer came after its read began
  std::array<bool, 256> proved_{};        // per address: an answer of it was proved its own
};

}  // namespace orv
