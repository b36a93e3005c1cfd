#include "core/protocol/line_exchange.h"

#include <algorithm>
#include <chrono>
#include <cmath>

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

void LineExchange::DropArrived(std::string_view why) {
  Bytes stale = transport_.TakeArrived();
  if (stale.empty()) return;
  if (auto* log = transport_.Context().log) log->Line(std::string(why) + HexDump(stale));
}

void LineExchange::Fault(std::optional<uint8_t> address) {
  listenOut_ = true;
  if (!address) return;
  MeterTiming& m = meters_[*address];
  const int64_t horizon = std::max<int64_t>(transport_.Context().timings.LateAnswerHorizonMs, 2LL * transport_.AnswerWaitMs());
  lateUntilBefore_ = m.lateUntilMs;
  m.lateUntilMs = transport_.Context().clock->MonotonicMs() + horizon;
}

bool LineExchange::LateAnswerDue(uint8_t address) const {
  return transport_.Context().clock->MonotonicMs() < meters_[address].lateUntilMs;
}

bool LineExchange::InStep() const {
  for (size_t a = 0; a < meters_.size(); ++a)
    if (LateAnswerDue(static_cast<uint8_t>(a))) return false;
  return true;
}

int LineExchange::FrameGapMs() const {
  return baud_ > 0 ? static_cast<int>(std::lround(3.5 * 11 * 1000 / baud_)) : 0;
}

int LineExchange::SlackMs() const {
  // A host's scheduling moves the moments a line measures by a few ms.
  constexpr int kHostJitterMs = 5;
  return std::max(FrameGapMs(), kHostJitterMs);
}

int64_t LineExchange::ProvedAtMs(uint8_t address, int64_t sentMs, int64_t takenMs) const {
  const MeterTiming& m = meters_[address];
  const int64_t readEnd = sentMs + transport_.AnswerWaitMs();
  int64_t at = m.known ? UsualAnswerByMs(address, sentMs) : takenMs + std::max(transport_.Context().timings.StepGuardMs, FrameGapMs());
  // Earlier than any of its recent answers: most likely a stale frame, with the own answer at
  // its usual time or a little after.
  if (m.known && FasterThanEver(address, takenMs - sentMs)) at += SlackMs();
  // While the meter's late answer may still come, a frame earlier than the meter answers (that
  // late answer, waiting when the read began), or any frame of a meter with no answer time known
  // yet: the own answer may be late as well, and can come up to the end of the read. A meter in
  // step that answers earlier than before is proved by its usual time like any answer: a copy
  // that crossed the request has the own answer behind it by then. (One later than the usual
  // time is proved at once: waiting out the read after every slow answer would cost a jittery
  // meter's line seconds.)
  if (LateAnswerDue(address) && (!m.known || Early(address, takenMs - sentMs))) at = readEnd;
  return std::max(takenMs, std::min(at, readEnd));
}

bool LineExchange::Early(uint8_t address, int64_t delayMs) const {
  const MeterTiming& m = meters_[address];
  return static_cast<double>(delayMs) < std::min(m.fastestMs, m.delayMs - 2 * m.spreadMs) - m.spreadMs - SlackMs();
}

bool LineExchange::FasterThanEver(uint8_t address, int64_t delayMs) const {
  return static_cast<double>(delayMs) < meters_[address].fastestMs - SlackMs();
}

int64_t LineExchange::UsualAnswerByMs(uint8_t address, int64_t sentMs) const {
  const MeterTiming& m = meters_[address];
  // A jittery meter's next answer may come later than any of its recent ones: beyond the slowest
  // by its spread. A steady one's (spread within the host's own jitter) by its slowest.
  const double beyondSlowest = m.spreadMs >= SlackMs() ? 2 * m.spreadMs : 0;
  return sentMs + std::llround(std::max(m.delayMs + 2 * m.spreadMs, m.slowestMs + beyondSlowest)) + FrameGapMs();
}

namespace {
// The median of the first `n` values (eight at most, sorted in place).
double Median(std::array<double, 8> v, int n) {
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && v[j - 1] > v[j]; --j) std::swap(v[j - 1], v[j]);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
}  // namespace

void LineExchange::NoteAnswerDelay(uint8_t address, int64_t delayMs) {
  MeterTiming& m = meters_[address];
  m.recent[m.next] = static_cast<double>(std::clamp<int64_t>(delayMs, 0, transport_.AnswerWaitMs()));
  m.next = (m.next + 1) % static_cast<int>(m.recent.size());
  m.count = std::min(m.count + 1, static_cast<int>(m.recent.size()));
  // Medians: an answer far off now and then (a slow one taken within the read's wait) moves
  // neither, so it costs the exchanges after it nothing.
  m.delayMs = Median(m.recent, m.count);
  m.fastestMs = *std::min_element(m.recent.begin(), m.recent.begin() + m.count);
  std::array<double, 8> distance{};
  for (int i = 0; i < m.count; ++i) distance[i] = std::abs(m.recent[i] - m.delayMs);
  m.spreadMs = Median(distance, m.count);
  // The longest that is not far off from the others (4 spreads).
  m.slowestMs = m.delayMs;
  for (int i = 0; i < m.count; ++i)
    if (m.recent[i] <= m.delayMs + 4 * m.spreadMs + FrameGapMs()) m.slowestMs = std::max(m.slowestMs, m.recent[i]);
  m.known = true;
}

Bytes LineExchange::Unwrapped(Bytes heard) const {
  if (hooks_.unwrap && !heard.empty()) return hooks_.unwrap(heard);
  return heard;
}

std::vector<Bytes> LineExchange::Frames(const Bytes& bytes, uint8_t typeCrc) const {
  if (bytes.empty()) return {};
  if (bytes == EarlierPacketPayload() || (typeCrc != kTypeCrcXor && typeCrc != kTypeCrcCrc16)) return {bytes};
  // A frame of the meter awaited has its checksum kind and a length its request can have, so that
  // a sound answer is never cut where a checksum happens to fit inside it; another meter's frame
  // may have either kind.
  return SplitFrames(bytes, [&](ByteView f) {
    if (!awaitedAddress_ || f[0] != *awaitedAddress_) return PassesAnyChecksum(f);
    return CheckAnswerChecksum(f, typeCrc) && AnswerMismatch(f, *awaitedAddress_, typeCrc, awaitedShape_).empty();
  });
}

void LineExchange::Judge(Bytes frame, uint8_t typeCrc) {
  auto* log = transport_.Context().log;
  auto say = [log](std::string_view what, ByteView f) {
    if (log) log->Line(std::string(what) + HexDump(f));
  };
  const uint8_t a = *awaitedAddress_;
  if (frame == EarlierPacketPayload()) return say(" сброшен запоздалый ответ ", frame);
  if (!taken_) {
    if (const std::string refused = AnswerMismatch(frame, a, typeCrc, awaitedShape_); !refused.empty()) {
      if (log) log->Line(refused);
      if (frame[0] == a) dropped_ = std::move(frame);
      return;
    }
    if (dropped_) {
      // Another frame of this meter came before this one: which of them answers is not known.
      if (frame == *dropped_) return say(" сброшена копия ответа ", frame);
      say(" ответ отвергнут, перед ним пришёл пакет того же счётчика ", frame);
      refused_ = true;
      return;
    }
    const int64_t now = transport_.Context().clock->MonotonicMs();
    const MeterTiming& m = meters_[a];
    // While its late answer may still come, a frame clearly later than the meter answers, or
    // earlier, cannot be told from that one (the own answer may be late as well, and nothing
    // after it would prove it).
    if (m.known && LateAnswerDue(a) &&
        (now > UsualAnswerByMs(a, sentMs_) + std::llround(2 * m.spreadMs) + SlackMs() || Early(a, now - sentMs_))) {
      say(" сброшен ответ не в своё время, ждал запоздалый ", frame);
      dropped_ = std::move(frame);
      return;
    }
    taken_ = std::move(frame);
    takenMs_ = now;
    return;
  }
  if (frame[0] != a) return say(" сброшен пакет другого счётчика ", frame);
  if (frame == *taken_) return say(" сброшена копия ответа ", frame);
  if (!refused_) say(" ответ отвергнут, за ним пришёл ещё пакет ", frame);
  refused_ = true;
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
  // Whatever waits now answers nothing this line is about to ask: dropped (a copy, or an answer
  // later than the listen-out).
  DropArrived(" сброшены байты до запроса ");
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
  unanswered_ = false;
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
  TransportContext& ctx = transport_.Context();
  Clock& clock = *ctx.clock;
  auto* log = ctx.log;
  Bytes heard = Unwrapped(transport_.Receive(typeCrc));
  if (!awaitedAddress_) {  // a transparent request: the tool judges its answer
    if (log) log->Received(heard);
    sr_ = std::move(heard);
    return sr_;
  }
  // Read again for the same request (a slow meter): the late answer the read before left waited
  // for is the one awaited now.
  if (unanswered_) meters_[*awaitedAddress_].lateUntilMs = lateUntilBefore_;
  unanswered_ = false;
  taken_.reset();
  dropped_.reset();
  refused_ = false;
  // Frames that prove nothing are dropped and the read goes on, while the answer may still come.
  for (int reads = 0;; ++reads) {
    if (log) log->Received(heard);
    for (Bytes& f : Frames(heard, typeCrc)) Judge(std::move(f), typeCrc);
    if (taken_ || refused_ || heard.empty() || reads >= 3 || clock.MonotonicMs() - sentMs_ >= transport_.AnswerWaitMs()) break;
    if (ctx.stop && ctx.stop->load()) break;
    heard = Unwrapped(transport_.Receive(typeCrc));
  }
  if (!sent_) {
    if (taken_) sr_ = *taken_;
    return sr_;
  }
  if (taken_ && !refused_) {
    // Listen until the meter's own answer can no longer come unseen; a long wait (to the end of
    // the read) ends as soon as the answer taken is refused.
    const int64_t provedAt = ProvedAtMs(*awaitedAddress_, sentMs_, takenMs_);
    for (int64_t wait; !refused_ && (wait = provedAt - clock.MonotonicMs()) > 0;) {
      if (clock.SleepFor(std::chrono::milliseconds(wait > 1000 ? 100 : wait), ctx.stop)) break;
      if (Bytes more = transport_.TakeArrived(); !more.empty()) {
        if (log) log->Line(" после ответа " + HexDump(more));
        for (Bytes& f : Frames(Unwrapped(std::move(more)), typeCrc)) Judge(std::move(f), typeCrc);
      }
    }
  }
  if (!taken_ || refused_) {
    Fault(awaitedAddress_);
    unanswered_ = !taken_;
    return sr_;
  }
  // An answer earlier than any recent one may have been stale and unrefuted: noted, it would
  // shorten the wait that proves the answers after it, and a run of such could go on unseen.
  if (!meters_[*awaitedAddress_].known || !FasterThanEver(*awaitedAddress_, takenMs_ - sentMs_))
    NoteAnswerDelay(*awaitedAddress_, takenMs_ - sentMs_);
  sr_ = *taken_;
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
