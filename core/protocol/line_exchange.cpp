#include "core/protocol/line_exchange.h"

#include <algorithm>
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
  if (!listenOut_) return;
  listenOut_ = false;
  TransportContext& ctx = transport_.Context();
  ctx.clock->SleepFor(std::chrono::milliseconds(ctx.timings.LateAnswerWaitMs), ctx.stop);
  DropArrived(" сброшен запоздалый ответ ");
}

std::optional<uint8_t> LineExchange::DropArrived(std::string_view why) {
  Bytes stale = transport_.TakeArrived();
  if (stale.empty()) return std::nullopt;
  if (auto* log = transport_.Context().log) log->Line(std::string(why) + HexDump(stale));
  if (hooks_.unwrap) stale = hooks_.unwrap(stale);
  if (stale.empty()) return std::nullopt;
  return stale[0];
}

void LineExchange::Fault(std::optional<uint8_t> address) {
  listenOut_ = true;
  if (!address) return;
  outOfStep_[*address] = true;
  faultMs_[*address] = transport_.Context().clock->MonotonicMs();
}

bool LineExchange::InStep() const {
  return std::none_of(outOfStep_.begin(), outOfStep_.end(), [](bool b) { return b; });
}

int LineExchange::GuardMs(int64_t nowMs) const {
  const LineTimings& t = transport_.Context().timings;
  // 3.5 characters of 11 bits: the gap that ends a frame on a serial line.
  const int gap = baud_ > 0 ? static_cast<int>((3.5 * 11 * 1000 + baud_ - 1) / baud_) : 0;
  int guard = std::max(t.StepGuardMs, gap);
  if (awaitedAddress_) {
    const int64_t ownAnswerBy = sentMs_ + answerDelayMs_[*awaitedAddress_] + t.StepGuardMs;
    guard = static_cast<int>(std::max<int64_t>(guard, std::min<int64_t>(ownAnswerBy - nowMs, transport_.AnswerWaitMs())));
  }
  return guard;
}

void LineExchange::NoteAnswerDelay(uint8_t address, int64_t takenMs) {
  answerDelayMs_[address] = static_cast<int>(std::clamp<int64_t>(takenMs - sentMs_, 0, transport_.AnswerWaitMs()));
  waitedFor_[address] = !transport_.AnswerWasWaiting();
  proved_[address] = true;
}

void LineExchange::Guard(uint8_t address) {
  TransportContext& ctx = transport_.Context();
  Clock& clock = *ctx.clock;
  const int64_t taken = clock.MonotonicMs();
  clock.SleepFor(std::chrono::milliseconds(GuardMs(taken)), ctx.stop);
  Bytes more = transport_.TakeArrived();
  if (hooks_.unwrap && !more.empty()) more = hooks_.unwrap(more);
  auto* log = ctx.log;
  if (more.empty()) {
    // Quiet: this answer was the meter's own. In step once a late answer can no longer come.
    NoteAnswerDelay(address, taken);
    const int64_t horizon = std::max<int64_t>(ctx.timings.LateAnswerHorizonMs, 2LL * transport_.AnswerWaitMs());
    if (clock.MonotonicMs() - faultMs_[address] >= horizon) outOfStep_[address] = false;
    return;
  }
  if (more[0] != address) {
    if (log) log->Line(" сброшен пакет после ответа " + HexDump(more));
    return;
  }
  // Another frame of this meter after the one taken: the one taken answered an earlier request.
  if (log) log->Line(" ответ отвергнут, за ним пришёл ещё пакет " + HexDump(more));
  sr_.clear();
  Fault(address);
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
  // Whatever waits now answers nothing this line is about to ask: dropped, and the line may be out
  // of step (a duplicate, or an answer later than the listen-out).
  if (const auto from = DropArrived(" сброшены байты до запроса ")) {
    Fault(from);
    listenOut_ = false;
  }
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
  sentMs_ = transport_.Context().clock->MonotonicMs();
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
  if (!sent_) return sr_;
  if (sr_.empty()) {
    Fault(awaitedAddress_);
  } else if (awaitedAddress_) {
    const uint8_t a = *awaitedAddress_;
    const int64_t taken = transport_.Context().clock->MonotonicMs();
    // An answer already waiting when the read began, or one that came in less than half the time
    // the meter took last, from a meter whose last answer had to be waited for, may be an earlier
    // request's (a copy, or one later than the line's patience): proved by the guard like an
    // answer on a line out of step.
    const bool early = transport_.AnswerWasWaiting() || 2 * (taken - sentMs_) < answerDelayMs_[a];
    // On a line out of step, an answer far later than this meter answers is as likely the late
    // answer of an earlier request as this one's (when this one is late too): refused.
    const bool late = proved_[a] && taken - sentMs_ > 2LL * answerDelayMs_[a] + transport_.Context().timings.StepGuardMs;
    if (outOfStep_[a] && late) {
      if (log) log->Line(" ответ отвергнут, пришёл позже, чем отвечает счётчик " + HexDump(sr_));
      sr_.clear();
      Fault(a);
      return sr_;
    }
    if (outOfStep_[a] || (early && waitedFor_[a])) Guard(a);
    else NoteAnswerDelay(a, taken);
    // A status byte where a value was asked for: the meter's refusal, or a late answer to a
    // request that returns none. It still shows; the line proves it is in step again.
    if (!sr_.empty() && IsStatusAnswer(sr_, typeCrc) && awaitedShape_.AsksValue()) Fault(awaitedAddress_);
  }
  return sr_;
}

Bytes LineExchange::ForwardTransparent(ByteView request, uint8_t typeCrc) {
  if (request.empty()) return {};
  if (auto* log = transport_.Context().log) log->Transparent(request);
  CatchUp();
  DropArrived(" сброшены байты до запроса ");  // the tool had its window for them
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
