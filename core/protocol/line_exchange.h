#pragma once
// SendFrame / ReceiveFrame of a polling thread on top of its transport: the reserve guard, the
// transparent-channel window, gateway wrapping and the exchange-log lines.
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
// this one path, which pairs each answer with its own request: an answer from another address
// or of another length than the request's is refused (logged, and counted as no answer), and
// after a request that got no answer or a refused one the line listens out what still comes
// before the next request goes out.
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

 private:
  bool HoldsOff();
  void ServeTransparent();
  // Before a request: after one that got no answer (or a refused one), what the meter still sends
  // is listened out and dropped.
  void CatchUp();
  LineTransport& transport_;
  LineHooks hooks_;
  Bytes sr_;
  // The answer awaited: from this address (none: not checked) and of this shape.
  std::optional<uint8_t> awaitedAddress_;
  AnswerShape awaitedShape_;
  bool sent_ = false;      // the last frame went out
  bool outOfStep_ = false; // a request went unanswered or was answered by something else
};

}  // namespace orv
