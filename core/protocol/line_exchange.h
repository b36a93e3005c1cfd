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

class LineExchange {
 public:
  LineExchange(LineTransport& transport, LineHooks hooks);
  // Serves pending transparent requests first, then sends the frame (wrapped on gateway lines)
  // and logs it. False when it was not sent.
  bool SendFrame(ByteView frame);
  // Receives one answer, judged by `typeCrc`, unwraps it, logs it and keeps it in sr().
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
  LineTransport& transport_;
  LineHooks hooks_;
  Bytes sr_;
};

}  // namespace orv
