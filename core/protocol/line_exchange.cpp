#include "core/protocol/line_exchange.h"

#include <chrono>

namespace orv {

LineExchange::LineExchange(LineTransport& transport, LineHooks hooks) : transport_(transport), hooks_(std::move(hooks)) {}

bool LineExchange::HoldsOff() {
  if (hooks_.reserveHoldsOff && hooks_.reserveHoldsOff()) {
    transport_.Disconnect();
    return true;
  }
  return false;
}

void LineExchange::ServeTransparent() {
  if (!hooks_.takeTransparentRequest) return;
  Clock& clock = *transport_.Context().clock;
  auto request = hooks_.takeTransparentRequest();
  if (!request) return;
  // The window runs from the last request or its answer, so an answer that takes long still
  // gets the whole window for its rest (bytes after that do not extend it: a chattering line
  // must not hold polling off).
  int64_t lastActivity = clock.MonotonicMs();
  while (true) {
    if (request) {
      lastActivity = clock.MonotonicMs();
      sr_.clear();
      Bytes answer = ForwardTransparent(*request, kTypeCrcUnknown);
      if (!answer.empty()) {
        lastActivity = clock.MonotonicMs();
        if (hooks_.transparentAnswer) hooks_.transparentAnswer(answer);
      }
    } else {
      // Until the window closes what the line says belongs to the tool: the rest of a split
      // answer, or one that came after the read gave up, goes to it and never to a poll.
      Bytes late = transport_.TakeArrived();
      if (!late.empty()) {
        if (auto* log = transport_.Context().log) log->Received(late);
        if (hooks_.transparentAnswer) hooks_.transparentAnswer(late);
      }
    }
    clock.SleepFor(std::chrono::milliseconds(2), transport_.Context().stop);
    if (hooks_.stopRequested && hooks_.stopRequested()) return;
    request = hooks_.takeTransparentRequest();
    int window = hooks_.transparentWindowMs ? hooks_.transparentWindowMs() : 0;
    if (!request && clock.MonotonicMs() - lastActivity >= window) return;
  }
}

void LineExchange::CatchUp() {
  if (!outOfStep_) return;
  outOfStep_ = false;
  TransportContext& ctx = transport_.Context();
  ctx.clock->SleepFor(std::chrono::milliseconds(ctx.timings.LateAnswerWaitMs), ctx.stop);
  transport_.DiscardInput();
}

const Bytes& LineExchange::Exchange(ByteView frame, uint8_t typeCrc, const AnswerShape& shape) {
  SendFrame(frame, shape);
  return ReceiveFrame(typeCrc);
}

bool LineExchange::SendFrame(ByteView frame, const AnswerShape& shape) {
  sent_ = false;
  if (HoldsOff()) return false;
  if (hooks_.stopRequested && hooks_.stopRequested()) return false;
  ServeTransparent();
  CatchUp();
  awaitedAddress_.reset();
  if (!frame.empty()) awaitedAddress_ = frame[0];
  awaitedShape_ = shape;
  if (awaitedAddress_ == kBroadcastAddress) awaitedShape_ = AnswerShape::Unused();
  Bytes wrapped;
  size_t offset = 0;
  ByteView out = frame;
  if (hooks_.wrap) {
    wrapped = hooks_.wrap(frame);
    out = wrapped;
    offset = hooks_.wrappedFrameOffset;
  }
  sent_ = transport_.Send(out);
  if (auto* log = transport_.Context().log) log->Sent(out, offset);
  return sent_;
}

const Bytes& LineExchange::ReceiveFrame(uint8_t typeCrc) {
  sr_.clear();
  if (HoldsOff()) return sr_;
  if (!awaitedShape_.used) {
    transport_.PassAnswer();
    return sr_;
  }
  sr_ = transport_.Receive(typeCrc);
  if (hooks_.unwrap && !sr_.empty()) sr_ = hooks_.unwrap(sr_);
  auto* log = transport_.Context().log;
  if (log) log->Received(sr_);
  if (awaitedAddress_) {
    const std::string refused = AnswerMismatch(sr_, *awaitedAddress_, typeCrc, awaitedShape_);
    if (!refused.empty()) {
      if (log) log->Line(refused);
      sr_.clear();
    }
  }
  outOfStep_ = sent_ && sr_.empty();
  return sr_;
}

Bytes LineExchange::ForwardTransparent(ByteView request, uint8_t typeCrc) {
  if (request.empty()) return {};
  if (auto* log = transport_.Context().log) log->Transparent(request);
  CatchUp();
  // Forwarded unchanged: the outside tool speaks to the meter itself, gateway or not, and the
  // tool judges the answer.
  awaitedAddress_.reset();
  awaitedShape_ = AnswerShape::Any();
  sent_ = transport_.Send(request);
  return ReceiveFrame(typeCrc);
}

bool LineExchange::ListenLineBusy(int windowMs) {
  Clock& clock = *transport_.Context().clock;
  int64_t start = clock.MonotonicMs();
  size_t heard = 0;
  while (clock.MonotonicMs() - start < windowMs) {
    if (transport_.Context().stop && transport_.Context().stop->load()) break;
    sr_ = transport_.Receive(kTypeCrcUnknown);
    heard += sr_.size();
    if (sr_.empty()) clock.SleepFor(std::chrono::milliseconds(10), transport_.Context().stop);
  }
  return heard >= 5;
}

}  // namespace orv
