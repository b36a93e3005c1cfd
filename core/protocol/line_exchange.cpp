#include "core/protocol/line_exchange.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace orv {

namespace {
// FNV-1a: answers and requests are compared by a hash, so a meter's record stays small.
uint64_t HashOf(ByteView bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}
bool Same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
// The checksum kind a frame the line sends carries (0: none known).
uint8_t KindOf(ByteView frame) {
  if (CheckAnswerChecksum(frame, kTypeCrcCrc16)) return kTypeCrcCrc16;
  if (CheckAnswerChecksum(frame, kTypeCrcXor)) return kTypeCrcXor;
  return kTypeCrcUnknown;
}
// What a meter's record keeps for a request answered with a wrong length: the mark and the length.
constexpr uint32_t kWrongLengthMark = 0x80000000u;
uint8_t KindBit(uint8_t kind) { return kind == kTypeCrcXor || kind == kTypeCrcCrc16 ? static_cast<uint8_t>(1u << kind) : 0; }
}  // namespace

LineExchange::LineExchange(LineTransport& transport, LineHooks hooks) : transport_(transport), hooks_(std::move(hooks)) {}

int32_t LineExchange::Meter::EarliestUs() const { return *std::min_element(delayUs.begin(), delayUs.begin() + delays); }
int32_t LineExchange::Meter::LatestUs() const { return *std::max_element(delayUs.begin(), delayUs.begin() + delays); }

const LineExchange::Meter::Asked* LineExchange::Meter::FindAsked(uint32_t request) const {
  if (asked.empty()) return nullptr;
  for (size_t i = request % asked.size();; i = (i + 1) % asked.size()) {
    if (asked[i].request == request) return &asked[i];
    if (asked[i].request == 0) return nullptr;
  }
}

LineExchange::Meter::Asked& LineExchange::Meter::AskedFor(uint32_t request) {
  if (const Asked* found = FindAsked(request)) return asked[static_cast<size_t>(found - asked.data())];
  // Kept at most half full, so that a search ends soon at a free place.
  if (++askedUsed * 2 > asked.size()) {
    std::vector<Asked> old = std::exchange(asked, std::vector<Asked>(std::max<size_t>(16, asked.size() * 2)));
    for (const Asked& a : old)
      if (a.request != 0) FreePlace(a.request) = a;
  }
  return FreePlace(request);
}

LineExchange::Meter::Asked& LineExchange::Meter::FreePlace(uint32_t request) {
  size_t i = request % asked.size();
  while (asked[i].request != 0) i = (i + 1) % asked.size();
  return asked[i];
}

uint32_t LineExchange::RequestKey() const {
  // Never 0, which marks a free place.
  return static_cast<uint32_t>(requestHash_) | 1u;
}

LineExchange::Meter& LineExchange::MeterAt(uint8_t address) {
  for (Meter& m : meters_)
    if (m.address == address) return m;
  meters_.push_back(Meter{});
  meters_.back().address = address;
  return meters_.back();
}

const LineExchange::Meter* LineExchange::FindMeter(uint8_t address) const {
  for (const Meter& m : meters_)
    if (m.address == address) return &m;
  return nullptr;
}

bool LineExchange::InDoubt(uint8_t address) const {
  const Meter* m = FindMeter(address);
  const int64_t now = transport_.Context().clock->MonotonicMs();
  return now < lineDoubtUntilMs_ || (m && now < m->doubtUntilMs);
}

int64_t LineExchange::DoubtMs() const {
  const LineTimings& t = transport_.Context().timings;
  return baud_ > 0 ? t.SerialDoubtMs : t.DoubtMs;
}

void LineExchange::Doubt(Meter& m) { m.doubtUntilMs = transport_.Context().clock->MonotonicMs() + DoubtMs(); }

void LineExchange::NoteConnects() {
  const uint64_t c = transport_.Connects();
  // The first connection is no reconnect: nothing can have been held from before it.
  if (c != connects_ && connects_ > 0) lineDoubtUntilMs_ = transport_.Context().clock->MonotonicMs() + DoubtMs();
  connects_ = c;
}

int64_t LineExchange::FrameGapUs() const { return baud_ > 0 ? std::llround(3.5 * 11 * 1e6 / baud_) : 0; }

int64_t LineExchange::SlackUs() const {
  // A host's scheduling moves the moments a line measures by a few ms.
  constexpr int64_t kHostJitterUs = 5000;
  return std::max(FrameGapUs(), kHostJitterUs);
}

void LineExchange::Say(std::string_view what, ByteView frame) const {
  if (auto* log = transport_.Context().log; log && log->Enabled()) log->Line(std::string(what) + HexDump(frame));
}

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

void LineExchange::ListenOut(Meter& m) {
  TransportContext& ctx = transport_.Context();
  Clock& clock = *ctx.clock;
  while (m.owedUntilMs > 0 && !m.silent) {
    const int64_t left = m.owedUntilMs - clock.MonotonicMs();
    if (left <= 0) {
      m.silent = true;  // what did not come by now never will
      break;
    }
    if (clock.SleepFor(std::chrono::milliseconds(std::min<int64_t>(left, ctx.timings.LateAnswerWaitMs)), ctx.stop)) return;
    DropArrived(" сброшен запоздалый ответ ");  // a frame of the meter ends the wait
  }
  m.owedUntilMs = 0;
}

void LineExchange::DropArrived(std::string_view why) {
  const Bytes stale = Unwrapped(transport_.TakeArrived());
  NoteConnects();
  if (stale.empty()) return;
  Say(why, stale);
  // Each meter heard here answered outside its own read: it is in doubt (a late answer it owed
  // has come).
  FrameCutter cut(stale, AwaitedFrames{});
  for (FramePiece p; cut.Next(p);) {
    for (Meter& m : meters_) {
      if (m.address != stale[p.at]) continue;
      Doubt(m);
      m.silent = false;
      m.owedUntilMs = 0;
      m.lateOwed = false;
    }
  }
}

Bytes LineExchange::Unwrapped(Bytes heard) const {
  if (hooks_.unwrap && !heard.empty()) return hooks_.unwrap(heard);
  return heard;
}

void LineExchange::Hear(const Bytes& bytes, int64_t arrivedUs) {
  if (bytes.empty()) return;
  if (bytes == EarlierPacketPayload()) return Say(" сброшен запоздалый ответ ", bytes);
  heard_.insert(heard_.end(), bytes.begin(), bytes.end());
  const uint8_t a = *awaitedAddress_;
  ByteView uncut = ByteView(heard_).subspan(uncut_);
  // The line's echo comes before anything else.
  if (uncut.size() >= request_.size() && IsEcho(uncut.first(request_.size()))) {
    if (auto* log = transport_.Context().log; log && log->Enabled()) log->Line(" сброшено эхо запроса " + HexDumpMasked(request_));
    uncut_ += request_.size();
    uncut = uncut.subspan(request_.size());
  }
  if (awaitedKinds_ == 0) {
    // The meter's checksum kind is not known yet: what it says is one answer of 3 bytes or more.
    if (uncut.size() < 3) return;
    const size_t base = uncut_;
    uncut_ = heard_.size();
    Judge(FramePiece{base, uncut.size(), uncut[0] == a, true}, arrivedUs);
    return;
  }
  FrameCutter cut(uncut, AwaitedFrames{a, awaitedKinds_, awaitedShape_});
  const size_t base = uncut_;
  for (FramePiece p; !failed_ && cut.Next(p);) {
    p.at += base;
    Judge(p, arrivedUs);
  }
  // The bytes after the last frame may be the head of one still coming; no frame is longer than this.
  uncut_ = std::max(base + cut.Rest(), heard_.size() > kMaxFrameBytes ? heard_.size() - kMaxFrameBytes : 0);
}

void LineExchange::Judge(const FramePiece& piece, int64_t arrivedUs) {
  const ByteView f = ByteView(heard_).subspan(piece.at, piece.size);
  if (!piece.awaited) {
    Say(" принят ответ другого счётчика ", f);
    for (Meter& m : meters_)
      if (m.address == f[0]) Doubt(m), m.silent = false;
    return;
  }
  if (IsEcho(f)) {
    if (auto* log = transport_.Context().log; log && log->Enabled()) log->Line(" сброшено эхо запроса " + HexDumpMasked(f));
    return;
  }
  meterHeard_ = true;
  Meter& m = MeterAt(*awaitedAddress_);
  m.silent = false;
  if (!taken_) {
    if (!piece.fits) {
      Say(" принят пакет не той длины ", f);
      failed_ = true;
      wrongSize_ = piece.size;
      return;
    }
    // In doubt, a frame clearly earlier than the meter ever answers is an answer to an earlier
    // request; one such per read (the meter answers in order, so what follows it is newer).
    if (m.Timed() && InDoubt(m.address)) {
      const int64_t delayUs = arrivedUs - sentUs_;
      if (!staleDropped_ && delayUs < EarlyUs(m)) {
        staleDropped_ = true;
        staleUs_ = arrivedUs;
        return Say(" сброшен запоздалый ответ ", f);
      }
      // After a time-out its answer may come at any time: the first frame of it clearly after
      // the meter's usual times is that answer (the meter answers in order).
      if (m.lateOwed && delayUs > UsualEndUs(m)) {
        m.lateOwed = false;
        return Say(" сброшен запоздалый ответ ", f);
      }
    }
    taken_ = true;
    takenAt_ = piece.at;
    takenSize_ = piece.size;
    takenUs_ = arrivedUs;
    return;
  }
  if (piece.fits && Same(f, Taken())) return Say(" сброшена копия ответа ", f);
  Say(" ответ отвергнут, за ним пришёл ещё пакет ", f);
  failed_ = true;
}

int64_t LineExchange::EarlyUs(const Meter& m) const {
  // A jittery meter's earliest recent answer says less: the wider its spread, the earlier a
  // frame must come to count as out of its time.
  return m.EarliestUs() - std::max<int64_t>(SlackUs(), (m.LatestUs() - m.EarliestUs()) / 2);
}

int64_t LineExchange::UsualEndUs(const Meter& m) const {
  return m.LatestUs() + 1000LL * transport_.Context().timings.ProofMarginMs + FrameGapUs();
}

bool LineExchange::IsEcho(ByteView frame) const {
  // (A request of one byte, such as the line test, is answered by the same bytes when the meter
  // says 00: that frame is taken, and an echo before it passes for a copy.)
  return !meterHeard_ && !taken_ && !request_.empty() && Same(frame, request_) &&
         AnswerDataBytes(request_.size(), requestKind_) != 1;
}

bool LineExchange::NeedsProof(const Meter& m) const {
  if (!m.Known() || InDoubt(m.address)) return true;
  const ByteView answer = Taken();
  // A status where a value was asked: the value may follow it.
  if (awaitedShape_.AsksValue() && (IsStatusAnswer(answer, typeCrc_) || IsStatusAnswer(answer, requestKind_))) return true;
  if (m.Timed() && takenUs_ - sentUs_ < EarlyUs(m)) return true;
  // A copy of the meter's answer to another request.
  const uint64_t h = HashOf(answer);
  // (A request not answered before has nothing to tell a copy from a value it shares with
  // another parameter: it is taken, as on most lines.)
  const Meter::Asked* last = m.FindAsked(RequestKey());
  if (!last || last->shared || last->answer == static_cast<uint32_t>(h)) return false;
  return SharedWithAnother(m, h);
}

bool LineExchange::SharedWithAnother(const Meter& m, uint64_t answerHash) const {
  for (int i = 0; i < std::min(m.delays, Meter::kRecent); ++i)
    if (m.answerHash[static_cast<size_t>(i)] == answerHash && m.requestHash[static_cast<size_t>(i)] != requestHash_) return true;
  return false;
}

void LineExchange::ListenUntil(int64_t untilUs) {
  TransportContext& ctx = transport_.Context();
  while (!failed_) {
    const int64_t left = untilUs - NowUs();
    if (left <= 0) break;
    // One sleep, in whole microseconds (at least one: the clock always moves on).
    if (ctx.clock->SleepFor(std::chrono::microseconds(left), ctx.stop)) break;
    Bytes more = transport_.TakeArrived();
    NoteConnects();
    if (more.empty()) continue;
    if (auto* log = ctx.log; log && log->Enabled()) log->Line(" после ответа " + HexDump(more));
    Hear(Unwrapped(std::move(more)), NowUs());
  }
}

void LineExchange::Keep(Meter& m, int64_t arrivedUs, uint64_t answerHash) {
  const int64_t delay = std::clamp<int64_t>(arrivedUs - sentUs_, 0, std::numeric_limits<int32_t>::max());
  const auto slot = static_cast<size_t>(m.nextDelay);
  m.delayUs[slot] = static_cast<int32_t>(delay);
  if (answerHash != 0)
    m.AskedFor(RequestKey()) = {RequestKey(), static_cast<uint32_t>(answerHash), SharedWithAnother(m, answerHash)};
  m.answerHash[slot] = answerHash;
  m.requestHash[slot] = requestHash_;
  m.nextDelay = (m.nextDelay + 1) % Meter::kRecent;
  m.delays = std::min(m.delays + 1, Meter::kRecent);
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
  NoteConnects();
  awaitedAddress_.reset();
  if (!frame.empty()) awaitedAddress_ = frame[0];
  awaitedShape_ = shape;
  if (awaitedAddress_ == kBroadcastAddress) awaitedShape_ = AnswerShape::Unused();
  // (On a gateway line the packet number proves each answer: nothing is listened out there.)
  if (awaitedAddress_ && awaitedShape_.used) {
    Meter& m = MeterAt(*awaitedAddress_);
    if (!hooks_.wrap) ListenOut(m);
  }
  Bytes wrapped;
  size_t offset = 0;
  ByteView out = frame;
  if (hooks_.wrap) {
    wrapped = hooks_.wrap(frame);
    out = wrapped;
    offset = hooks_.wrappedFrameOffset;
  }
  reads_ = 0;
  request_.assign(frame.begin(), frame.end());
  requestHash_ = HashOf(frame);
  requestKind_ = KindOf(frame);
  sentUs_ = NowUs();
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
  auto* log = ctx.log;
  Bytes heard = Unwrapped(transport_.Receive(typeCrc));
  NoteConnects();
  if (!awaitedAddress_) {  // a transparent request: the tool judges its answer
    if (log) log->Received(heard);
    sr_ = std::move(heard);
    return sr_;
  }
  const uint8_t a = *awaitedAddress_;
  if (reads_++ > 0) {
    // Read again for the same request: the answer that came late is the one awaited now.
    MeterAt(a).owedUntilMs = 0;
    MeterAt(a).lateOwed = false;
  }
  heard_.clear();
  uncut_ = 0;
  taken_ = meterHeard_ = staleDropped_ = failed_ = false;
  typeCrc_ = typeCrc;
  // A meter answers by its own kind; while that is being found, by the kind the request carries.
  awaitedKinds_ = KindBit(typeCrc);
  if (!CheckAnswerChecksum(request_, typeCrc)) awaitedKinds_ |= KindBit(requestKind_);
  if (typeCrc == kTypeCrcUnknown) awaitedKinds_ = 0;
  const int64_t readEndUs = sentUs_ + 1000LL * transport_.AnswerWaitMs();
  // Frames that take nothing (noise, other meters, the echo, a stale answer) are dropped and the
  // read goes on while the answer may still come.
  while (true) {
    if (log) log->Received(heard);
    const int64_t first = transport_.FirstByteUs();
    Hear(heard, first >= 0 ? first : NowUs());
    if (taken_ || failed_ || heard.empty() || NowUs() >= readEndUs) break;
    if (ctx.stop && ctx.stop->load()) break;
    heard = Unwrapped(transport_.Receive(typeCrc));
    NoteConnects();
  }
  Meter& m = MeterAt(a);
  if (taken_ && !failed_) {
    if (NeedsProof(m)) {
      const int64_t provedUs = m.Known() ? sentUs_ + UsualEndUs(m) : takenUs_ + 1000LL * ctx.timings.StepGuardMs;
      ListenUntil(std::min(provedUs, readEndUs));
    } else if (FrameGapUs() > 0) {
      ListenUntil(NowUs() + FrameGapUs());
    }
  }
  if (!sent_) {
    if (taken_ && !failed_) sr_.assign(Taken().begin(), Taken().end());
    return sr_;
  }
  if (taken_ && !failed_) {
    // Its own answer came: one it owed from before is no longer on its way.
    m.lateOwed = false;
    Keep(m, takenUs_, HashOf(Taken()));
    sr_.assign(Taken().begin(), Taken().end());
    return sr_;
  }
  // No answer, or one refused: the meter is in doubt, and what it still says is caught up with
  // before the next request. A wrong length was its answer: nothing more is coming, and when the
  // meter answered the same request with that length the last time too, it is a standing quirk
  // of that parameter, no sign of anything out of place.
  const bool wrongLength = failed_ && !taken_;
  const uint32_t wrongMark = wrongLength ? kWrongLengthMark | static_cast<uint32_t>(wrongSize_) : 0;
  const Meter::Asked* last = m.FindAsked(RequestKey());
  if (!wrongLength || !last || last->answer != wrongMark) Doubt(m);
  if (wrongLength) m.AskedFor(RequestKey()) = {RequestKey(), wrongMark, false};
  if (!wrongLength) listenOut_ = true;
  if (!taken_ && !failed_) {
    // The frame dropped as stale was all the meter said: it was its own answer, quicker than the
    // meter used to answer. Its time counts, so that the next one is taken.
    if (staleDropped_) Keep(m, staleUs_, 0);
    m.lateOwed = true;
    // A meter with no usual answer time yet: its late answer is listened out before its next
    // request, since nothing would tell it from its next answer.
    if (!m.Known() && !m.silent && !hooks_.wrap) m.owedUntilMs = sentUs_ / 1000 + 2LL * transport_.AnswerWaitMs();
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
