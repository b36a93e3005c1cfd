#include "core/protocol/line_exchange.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace orv {

namespace {
// A wait of `ms` milliseconds, fractions kept.
Clock::duration Millis(double ms) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}
}  // namespace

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

void LineExchange::ListenOut(uint8_t address, ByteView frame) {
  if (Owed(address) == 0) return;
  Meter& m = meters_[address];
  // A repeat of the request owed: whichever answer comes first answers this one too.
  if (Bytes(frame.begin(), frame.end()) == m.owedRequest) return;
  TransportContext& ctx = transport_.Context();
  Clock& clock = *ctx.clock;
  while (Owed(address) > 0) {
    const int64_t left = m.lateUntilMs - clock.MonotonicMs();
    if (left <= 0) break;
    if (clock.SleepFor(std::chrono::milliseconds(std::min<int64_t>(left, ctx.timings.LateAnswerWaitMs)), ctx.stop)) return;
    if (ctx.stop && ctx.stop->load()) return;
    DropArrived(" сброшен запоздалый ответ ");
  }
  Owed(address);  // what did not come by now never will: the meter counts as silent
}

void LineExchange::DropArrived(std::string_view why) {
  Bytes stale = transport_.TakeArrived();
  if (stale.empty()) return;
  if (auto* log = transport_.Context().log) log->Line(std::string(why) + HexDump(stale));
  // Each whole frame answers what its meter owes (a gateway line listens out nothing).
  if (hooks_.wrap) return;
  for (const Bytes& f : SplitFrames(stale, PassesAnyChecksum))
    if (!f.empty() && PassesAnyChecksum(f)) Heard(f[0]);
}

void LineExchange::Heard(uint8_t address) {
  Meter& m = meters_[address];
  m.silent = false;
  if (Owed(address) == 0) return;
  const int64_t sent = m.owedSentMs.front();
  m.owedSentMs.erase(m.owedSentMs.begin());
  NoteLate(address, transport_.Context().clock->MonotonicMs() - sent);
}

size_t LineExchange::Owed(uint8_t address) {
  Meter& m = meters_[address];
  if (!m.owedSentMs.empty() && transport_.Context().clock->MonotonicMs() >= m.lateUntilMs) {
    m.owedSentMs.clear();
    m.silent = true;
  }
  return m.owedSentMs.size();
}

int64_t LineExchange::HorizonMs() const {
  return std::max<int64_t>(transport_.Context().timings.LateAnswerHorizonMs, 2LL * transport_.AnswerWaitMs());
}

int64_t LineExchange::WaitMs(uint8_t address) const {
  return std::max<int64_t>(transport_.AnswerWaitMs(), meters_[address].ownWaitMs);
}

void LineExchange::Note(const std::string& text) {
  if (auto* log = transport_.Context().log) log->Line(" " + text);
  if (hooks_.note) hooks_.note(text);
}

void LineExchange::NoteLate(uint8_t address, int64_t delayMs) {
  Meter& m = meters_[address];
  m.quick = 0;
  // Late again within a few requests: the meter is slow, not the line faulty once. Its wait
  // covers the later of its late answers by a quarter, within the horizon.
  const bool again = m.requests - m.lastLateRequest <= 8;
  m.lastLateRequest = m.requests;
  if (!again || delayMs >= HorizonMs()) return;
  const int64_t wait = std::min(HorizonMs(), (delayMs * 5 / 4 + 99) / 100 * 100);
  if (wait <= WaitMs(address)) return;
  m.ownWaitMs = wait;
  Note("счётчик " + std::to_string(address) + " отвечает через " + std::to_string(delayMs) +
       " мс, позже ожидания ответа: теперь ответ ждём до " + std::to_string(wait) + " мс");
}

bool LineExchange::InStep() const {
  const int64_t now = transport_.Context().clock->MonotonicMs();
  for (const Meter& m : meters_)
    if (!m.owedSentMs.empty() && now < m.lateUntilMs) return false;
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

double LineExchange::NowMs() const { return static_cast<double>(transport_.Context().clock->MonotonicUs()) / 1000; }

double LineExchange::ProvedAtMs(uint8_t address, double sentMs, double takenMs) const {
  const Meter& m = meters_[address];
  const double readEnd = sentMs + static_cast<double>(WaitMs(address));
  double at = m.known ? UsualAnswerByMs(address, sentMs) : takenMs + std::max(transport_.Context().timings.StepGuardMs, FrameGapMs());
  // Earlier than any of its recent answers: most likely a stale frame, with the own answer at
  // its usual time or a little after.
  if (m.known && FasterThanEver(address, takenMs - sentMs)) at += SlackMs();
  // Clearly later than the meter answers: the line is slow just now, and had this frame been a
  // stale one, the own answer may be just behind it.
  if (m.known && takenMs > at + SlackMs()) at = takenMs + 2 * m.spreadMs + SlackMs();
  return std::max(takenMs, std::min(at, readEnd));
}

bool LineExchange::FasterThanEver(uint8_t address, double delayMs) const {
  return delayMs < meters_[address].fastestMs - SlackMs();
}

double LineExchange::UsualAnswerByMs(uint8_t address, double sentMs) const {
  const Meter& m = meters_[address];
  // A jittery meter's next answer may come later than any of its recent ones: beyond the slowest
  // by its spread. A steady one's (spread within the host's own jitter) by its slowest.
  const double beyondSlowest = m.spreadMs >= SlackMs() ? 2 * m.spreadMs : 0;
  // Of a few delays the slowest says little: their median and twice their spread, when later.
  const double slowest = m.slowestMs + beyondSlowest;
  const double usual = m.count >= Meter::kRecent / 2 ? slowest : std::max(m.delayMs + 2 * m.spreadMs, slowest);
  return sentMs + usual + FrameGapMs();
}

namespace {
// The median of the first `n` values (sorted in place).
template <size_t N>
double Median(std::array<double, N> v, int n) {
  std::sort(v.begin(), v.begin() + n);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
}  // namespace

void LineExchange::NoteAnswerDelay(uint8_t address, double delayMs) {
  Meter& m = meters_[address];
  m.recent[m.next] = std::clamp(delayMs, 0.0, static_cast<double>(WaitMs(address)));
  m.next = (m.next + 1) % Meter::kRecent;
  m.count = std::min(m.count + 1, Meter::kRecent);
  // Medians: an answer far off now and then (a slow one taken within the read's wait) moves
  // neither, so it costs the exchanges after it nothing.
  m.delayMs = Median(m.recent, m.count);
  std::array<double, Meter::kRecent> sorted = m.recent;
  std::sort(sorted.begin(), sorted.begin() + m.count);
  m.fastestMs = sorted[0];
  std::array<double, Meter::kRecent> distance{};
  for (int i = 0; i < m.count; ++i) distance[i] = std::abs(m.recent[i] - m.delayMs);
  // The spread: the median distance from the median, or half the middle half's width where more
  // (delays heaped at one end, as when many answers are waiting by the first read, would make the
  // former far too small).
  const double q1 = sorted[(m.count - 1) / 4], q3 = sorted[(3 * (m.count - 1)) / 4];
  m.spreadMs = std::max(Median(distance, m.count), (q3 - q1) / 2);
  // The longest that is not far off from the others (beyond the upper quarter by three times the
  // middle half's width).
  m.slowestMs = m.delayMs;
  for (int i = 0; i < m.count; ++i)
    if (sorted[i] <= q3 + 3 * (q3 - q1) + FrameGapMs()) m.slowestMs = std::max(m.slowestMs, sorted[i]);
  m.known = true;
  // Well within the line's wait again and again: the meter's own longer wait is over.
  if (delayMs > transport_.AnswerWaitMs() / 2.0) {
    m.quick = 0;
  } else if (++m.quick >= 8 && m.ownWaitMs > 0) {
    m.ownWaitMs = 0;
    Note("счётчик " + std::to_string(address) + " снова отвечает в срок: ответ ждём как обычно");
  }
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
  const double now = NowMs();
  // A frame of the meter answers an earlier try of this same request while one is owed, else
  // this one.
  auto answerInOrder = [&] {
    if (Owed(a) > 0) Heard(a);
    else ownHeard_ = true;
  };
  if (!taken_) {
    if (const std::string refused = AnswerMismatch(frame, a, typeCrc, awaitedShape_); !refused.empty()) {
      if (log) log->Line(refused);
      if (frame[0] == a) dropped_ = std::move(frame);
      else if (PassesAnyChecksum(frame)) Heard(frame[0]);
      return;
    }
    if (dropped_) {
      // Another frame of this meter came before this one: which of them answers is not known.
      if (frame == *dropped_) return say(" сброшена копия ответа ", frame);
      say(" ответ отвергнут, перед ним пришёл пакет того же счётчика ", frame);
      ownHeard_ = true;
      refused_ = true;
      return;
    }
    answerInOrder();
    takenOwn_ = ownHeard_;
    taken_ = std::move(frame);
    takenMs_ = now;
    return;
  }
  if (frame[0] != a) {
    if (PassesAnyChecksum(frame)) Heard(frame[0]);
    return say(" сброшен пакет другого счётчика ", frame);
  }
  if (frame == *taken_) {
    answerInOrder();
    return say(" сброшена копия ответа ", frame);
  }
  // After an answer to an earlier try, the answer to this one (or another to an earlier try).
  if (Owed(a) > 0 || !ownHeard_) {
    answerInOrder();
    return say(" сброшен второй ответ на повторённый запрос ", frame);
  }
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
  // (On a gateway line the packet number proves each answer: a late one never passes as another.)
  if (!hooks_.wrap && !frame.empty() && frame[0] != kBroadcastAddress) ListenOut(frame[0], frame);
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
  sentMs_ = NowMs();
  unanswered_ = false;
  request_.assign(frame.begin(), frame.end());
  if (awaitedAddress_) ++meters_[*awaitedAddress_].requests;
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
  const uint8_t a = *awaitedAddress_;
  Meter& m = meters_[a];
  // Read again for the same request (a slow meter): the answer the read before left owed is the
  // one awaited now.
  if (unanswered_ && !m.owedSentMs.empty()) m.owedSentMs.pop_back();
  unanswered_ = false;
  taken_.reset();
  dropped_.reset();
  refused_ = false;
  ownHeard_ = takenOwn_ = false;
  const double readEnd = sentMs_ + static_cast<double>(WaitMs(a));
  // Frames that prove nothing are dropped and the read goes on, while the answer may still come.
  for (int reads = 0;; ++reads) {
    if (log) log->Received(heard);
    for (Bytes& f : Frames(heard, typeCrc)) Judge(std::move(f), typeCrc);
    if (taken_ || refused_ || heard.empty() || reads >= 3 || NowMs() >= readEnd) break;
    if (ctx.stop && ctx.stop->load()) break;
    heard = Unwrapped(transport_.Receive(typeCrc));
  }
  // A meter with a longer wait of its own is listened to past the line's read.
  while (m.ownWaitMs > 0 && sent_ && !taken_ && !refused_ && NowMs() < readEnd) {
    if (clock.SleepFor(Millis(std::min(readEnd - NowMs(), 20.0)), ctx.stop)) break;
    if (Bytes more = transport_.TakeArrived(); !more.empty()) {
      if (log) log->Received(more);
      for (Bytes& f : Frames(Unwrapped(std::move(more)), typeCrc)) Judge(std::move(f), typeCrc);
    }
  }
  if (!sent_) {
    if (taken_) sr_ = *taken_;
    return sr_;
  }
  if (taken_ && !refused_) {
    // Listen until the meter's own answer can no longer come unseen; a long wait (to the end of
    // the read) ends as soon as the answer taken is refused.
    const double provedAt = ProvedAtMs(a, sentMs_, takenMs_);
    // (The last fraction of a millisecond is not slept: the line looks once more and is done, as
    // a wake-up costs more than it could hear.)
    constexpr double kShortestSleepMs = 0.5;
    for (double wait; !refused_ && (wait = provedAt - NowMs()) > 0;) {
      if (wait >= kShortestSleepMs && clock.SleepFor(Millis(wait > 1000 ? 100 : wait), ctx.stop)) break;
      if (Bytes more = transport_.TakeArrived(); !more.empty()) {
        if (log) log->Line(" после ответа " + HexDump(more));
        for (Bytes& f : Frames(Unwrapped(std::move(more)), typeCrc)) Judge(std::move(f), typeCrc);
      }
      if (wait < kShortestSleepMs) break;
    }
  }
  // This request's own answer did not come: owed, unless the meter is silent (nothing of it heard).
  if (taken_ || dropped_) m.silent = false;
  const bool owes = !ownHeard_ && !m.silent;
  if (owes) {
    if (Owed(a) == 0) m.owedRequest = request_;
    // A meter asked the one same thing again and again without answering: its oldest answers
    // have long been given up on.
    if (m.owedSentMs.size() >= 16) m.owedSentMs.erase(m.owedSentMs.begin());
    const auto sent = static_cast<int64_t>(sentMs_);
    m.owedSentMs.push_back(sent);
    m.lateUntilMs = sent + HorizonMs();
  }
  if (!taken_ || refused_) {
    listenOut_ = true;
    unanswered_ = owes && !taken_;
    return sr_;
  }
  // An answer earlier than any recent one may have been stale and unrefuted: noted, it would
  // shorten the wait that proves the answers after it, and a run of such could go on unseen.
  if (takenOwn_ && (!m.known || !FasterThanEver(a, takenMs_ - sentMs_))) NoteAnswerDelay(a, takenMs_ - sentMs_);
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
