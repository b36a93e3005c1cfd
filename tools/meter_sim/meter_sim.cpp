/*
 * Plays a set of meters on one line. The first byte of a frame given to Handle picks the meter, or
 * all of them for the latch broadcast; the frame is checked, paired with a fault, answered from
 * the meter's hook, its fixed requests or its value tables, and returned as bytes or timed parts
 * for a server to send. The tables have to be filled from the catalogue beforehand. Held and stale
 * answers pass from one Handle call to a later one. The simulator's public methods take its mutex,
 * and the helpers below HandleLocked expect it held; ReplyGate has a lock of its own.
 */
#include "tools/meter_sim/meter_sim.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orv::sim {

namespace {

// High byte first, with `bytes` from 1 to 4: Be(5000, 3) is 00 13 88. Higher bytes that do not fit
// are dropped.
Bytes Be(uint32_t v, int bytes) {
  Bytes out;
  for (int s = (bytes - 1) * 8; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  return out;
}

// A plausible raw number for a three-byte value of the given formula kind. At step 0 it is the
// fixed sample; later steps (seconds of a live run) swing it slowly, by a few per cent, around it.
uint32_t SampleMagnitude(int kind, uint32_t step) {
  double base = 100, swing = 0;
  switch (kind) {
    case 1: base = 23000, swing = 0.02; break;  // 230.00 V
    case 2: base = 5000, swing = 0.2; break;    // 500.0 mA
    case 3: base = 1500, swing = 0.2; break;    // 1.5 kW (or W, by the scaling)
    case 4: base = 5000, swing = 0.001; break;  // 50.00 Hz
    case 5: base = 95, swing = 0.03; break;     // cos 0.95
    default: break;
  }
  // The sine is 0 at step 0, and one full swing takes about 63 steps. Kind 1 moves between 22540
  // and 23460; kind 5 peaks at 98 and so stays below 1.00.
  return static_cast<uint32_t>(std::lround(base * (1 + swing * std::sin(step * 0.1))));
}

bool SentToMeters(const TSET4TMParams& e) { return !e.Name.empty() && e.KodZaprosa1 != kReqNeverSent; }

}  // namespace

// The answer type decides layout and length: 3 bytes for type 1, 16 for 2 and 5, 12 for 6. Types
// outside these four ignore the step.
Bytes SimMeter::SampleData(const TSET4TMParams& e, uint32_t step) {
  switch (e.TypeAnswer) {
    case 1: return Be(SampleMagnitude(e.TypeAnswerFormulaPeresch, step), 3);
    case 2:
    case 5: {
      Bytes d;
      for (uint32_t r : {2500000u, 1250u, 625000u, 2500u}) {
        // The integer division makes the growth per step 25, 0, 6 and 0: after 60 steps the first
        // counter is 2501500 and the second still 1250.
        Bytes b = Be(r + step * (r / 100000), 4);  // the larger counters grow with the steps
        d.insert(d.end(), b.begin(), b.end());
      }
      return d;
    }
    case 4: return {0x09, 0xC4, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00};
    case 6: {
      Bytes d;
      for (int k = 0; k < 4; ++k) {
        Bytes b = Be(SampleMagnitude(e.TypeAnswerFormulaPeresch, step), 3);
        d.insert(d.end(), b.begin(), b.end());
      }
      return d;
    }
    case 3: return {0x00, 0x19, 0x00};  // 25 degrees
    case 9: return {0x00, 0x07, 0x00};
    case 7: return Be(12345678, 4);
    case 16: {
      Bytes d(51, 0);
      d[3] = 0x00, d[4] = 0x78, d[5] = 30;     // P with a 30-minute period
      d[10] = 0x00, d[11] = 0x3C, d[12] = 30;  // Q
      d[13] = 30;
      return d;
    }
    default: return Be(100, 3);
  }
}

void SimMeter::FillFromCatalogue(const Catalogue& cat) {
  for (const auto& e : cat.Params_Array) {
    if (!SentToMeters(e)) continue;
    Bytes data = SampleData(e);
    values[ParamBody(e.KodZaprosa1, e.KodParametra2, e.Parametry)] = data;
    // Gives the latched read an answer before any broadcast has come, and marks the request as
    // latchable: the broadcast refreshes only keys already present here.
    if (e.Can_Be_Zach) latched[ParamBody(e.KodZaprosa1, kParamLatched, e.Parametry)] = data;
  }
}

void SimMeter::SetValuesAt(const Catalogue& cat, uint32_t step) {
  for (const auto& e : cat.Params_Array)
    if (SentToMeters(e)) values[ParamBody(e.KodZaprosa1, e.KodParametra2, e.Parametry)] = SampleData(e, step);
}

void SimMeter::WriteMemory(uint8_t mem, uint16_t addr, ByteView bytes) {
  auto& m = memory[mem];
  for (uint8_t b : bytes) m[addr++] = b;
}

bool ReplyGate::TryPass() {
  std::lock_guard lock(mu_);
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

void ReplyGate::Release(int n) {
  std::lock_guard lock(mu_);
  permits_ += n;
  cv_.notify_all();
}

// `n` is compared with the running total of writes, not with the writes since this call. False
// means that failSafe ran out first.
bool ReplyGate::WaitWritten(int n, std::chrono::milliseconds failSafe) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, failSafe, [&] { return written_ >= n; });
}

bool ReplyGate::Pass(const std::atomic<bool>& stop) {
  std::unique_lock lock(mu_);
  // Woken in slices so that a server being stopped is never held up.
  while (permits_ == 0)
    if (stop) return false;
    else cv_.wait_for(lock, std::chrono::milliseconds(10));
  --permits_;
  return true;
}

void ReplyGate::Written() {
  std::lock_guard lock(mu_);
  ++written_;
  cv_.notify_all();
}

void MeterSimulator::AddMeter(SimMeter meter) {
  std::lock_guard lock(mu_);
  uint8_t a = meter.address;
  meters_[a] = std::move(meter);
}

// `f` runs under the lock that Handle needs, so replies wait for it, and it must not call the
// simulator's locking methods itself. An unknown address makes at() throw std::out_of_range.
void MeterSimulator::WithMeter(uint8_t address, const std::function<void(SimMeter&)>& f) {
  std::lock_guard lock(mu_);
  f(meters_.at(address));
}

void MeterSimulator::InjectFault(Fault fault, int count) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < count; ++i) faults_.push_back(fault);
}

// A maximum below the minimum is raised to it. (0, 0) switches late replies off, since
// HandleLocked tests for a maximum above 0.
void MeterSimulator::SetLateReplies(int minMs, int maxMs) {
  std::lock_guard lock(mu_);
  lateMinMs_ = std::max(0, minMs);
  lateMaxMs_ = std::max(lateMinMs_, maxMs);
}

void MeterSimulator::SetAnswerDelay(int minMs, int maxMs) {
  std::lock_guard lock(mu_);
  answerMinMs_ = std::max(0, minMs);
  answerMaxMs_ = std::max(answerMinMs_, maxMs);
}

void MeterSimulator::SetEcho(bool on) {
  std::lock_guard lock(mu_);
  echo_ = on;
}

void MeterSimulator::SetFaultMix(FaultMix mix, uint32_t seed) {
  std::lock_guard lock(mu_);
  mix_ = mix;
  // From state 0 the generator would stay at 0 and give the same draw for ever.
  rng_ = seed ? seed : 1;
}

MeterSimulator::FaultCounts MeterSimulator::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

uint32_t MeterSimulator::Draw(uint32_t span) {
  // xorshift64*: the same run from the same seed.
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  // The shift keeps 31 bits, so the result fits an int, and the remainder brings it to 0..span-1.
  // Span 0 gives 0 but still moves the state on. An added call anywhere shifts the sequence and
  // with it the later faults of a seeded run.
  return span ? static_cast<uint32_t>((rng_ * 2685821657736338717ULL) >> 33) % span : 0;
}

void MeterSimulator::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<Bytes> MeterSimulator::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void MeterSimulator::ClearReceived() {
  std::lock_guard lock(mu_);
  received_.clear();
}

size_t MeterSimulator::ReceivedCount() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

bool MeterSimulator::TakeSilence() {
  std::lock_guard lock(mu_);
  return std::exchange(silent_, false);
}

// Kinds whose reply goes out as one write at its time: a stale reply held over a reconnect can
// go ahead of it in the same chain of writes.
static bool OneWrite(FaultKind k) {
  switch (k) {
    case FaultKind::None:
    case FaultKind::Echo:
    case FaultKind::Noise:
    case FaultKind::WrongLength:
    case FaultKind::StatusOnly:
    case FaultKind::BadChecksum:
      return true;
    default:
      return false;
  }
}

Reply MeterSimulator::Handle(ByteView frame) {
  std::lock_guard lock(mu_);
  // The stale bytes and their fault are taken out before HandleLocked, which may store a new stale
  // answer meant for the request after this one.
  Bytes stale = std::exchange(stale_, {});
  const Fault staleFault = staleFault_;
  Reply r = HandleLocked(frame);
  if (r.fault.kind == FaultKind::HeldToNext) {
    held_ = std::move(r.bytes);
    // Emptied, so this request counts as silent. The next answer then carries both in one write; a
    // request without an answer leaves the bytes held.
    r = {};
  } else if (!held_.empty() && !r.bytes.empty()) {
    r.bytes.insert(r.bytes.begin(), held_.begin(), held_.end());
    held_.clear();
  } else if (!held_.empty() && !r.parts.empty()) {
    r.parts.front().bytes.insert(r.parts.front().bytes.begin(), held_.begin(), held_.end());
    held_.clear();
  }
  if (!stale.empty()) {
    // What the converter held from before goes out first, then this request's own answer (if kept).
    if (staleFault.ownLost) {
      r.bytes.clear();
      r.parts.clear();
    } else if (r.parts.empty() && !r.bytes.empty() && OneWrite(r.fault.kind)) {
      r.parts.push_back({std::move(r.bytes), r.delayMs});
      r.bytes.clear();
    }
    r.parts.insert(r.parts.begin(), ReplyPart{std::move(stale), staleFault.delayMs, staleFault.gate});
  }
  if (echo_ || r.fault.kind == FaultKind::Echo) r.echo.assign(frame.begin(), frame.end());
  // An overdue reply leaves nothing for the request now: its reader may stop waiting.
  const bool overdue = r.fault.kind == FaultKind::Overdue || r.fault.kind == FaultKind::OverdueStatus;
  silent_ = ((r.bytes.empty() && r.parts.empty()) || overdue) && r.fault.kind != FaultKind::Drop;
  return r;
}

Fault MeterSimulator::DrawFault() {
  const FaultMix& x = mix_;
  const int total = x.overduePerMille + x.statusPerMille + x.twicePerMille + x.strayPerMille + x.echoPerMille +
                    x.noisePerMille + x.splitPerMille + x.copyPerMille + x.statusThenDataPerMille + x.stalePerMille +
                    x.staleLostPerMille + x.wrongLengthPerMille + x.lostPerMille;
  if (total <= 0) return {};
  const int r = static_cast<int>(Draw(1000));
  const int late = x.lateMinMs + static_cast<int>(Draw(static_cast<uint32_t>(x.lateMaxMs - x.lateMinMs + 1)));
  auto span = [&](int lo, int hi) { return lo + static_cast<int>(Draw(static_cast<uint32_t>(std::max(0, hi - lo) + 1))); };
  // Each kind owns the next `perMille` of the thousand draws.
  int upTo = 0;
  // Works only as a chain in a fixed order, since upTo grows with each call. With 20 overdue, 5
  // status and 10 twice, draws 0..19 are overdue, 20..24 status, 25..34 twice and the rest
  // faultless. A rate of 0 is never hit.
  auto hit = [&](int perMille, long& count) {
    upTo += perMille;
    if (r >= upTo) return false;
    ++count;
    return true;
  };
  Fault f;
  if (hit(x.overduePerMille, counts_.overdue)) {
    f = {FaultKind::Overdue, late};
  } else if (hit(x.statusPerMille, counts_.status)) {
    f = {FaultKind::OverdueStatus, late};
  } else if (hit(x.twicePerMille, counts_.twice)) {
    f = {FaultKind::Twice, span(x.twiceGapMs, x.twiceGapMaxMs)};
  } else if (hit(x.strayPerMille, counts_.stray)) {
    f = {FaultKind::Stray, -1};
  } else if (hit(x.echoPerMille, counts_.echo)) {
    f.kind = FaultKind::Echo;
  } else if (hit(x.noisePerMille, counts_.noise)) {
    f.kind = FaultKind::Noise;
  } else if (hit(x.splitPerMille, counts_.split)) {
    f = {FaultKind::Split, span(x.splitGapMinMs, x.splitGapMaxMs)};
  } else if (hit(x.copyPerMille, counts_.copy)) {
    f = {FaultKind::CopyAfterNext, x.copyAfterMs};
    f.lateMs = span(x.copyLateMinMs, x.copyLateMaxMs);
  } else if (hit(x.statusThenDataPerMille, counts_.statusThenData)) {
    f = {FaultKind::StatusThenData, span(x.statusGapMinMs, x.statusGapMaxMs)};
  } else if (hit(x.stalePerMille, counts_.stale)) {
    f = {FaultKind::StaleAfterReconnect, x.copyAfterMs};
  } else if (hit(x.staleLostPerMille, counts_.stale)) {
    f = {FaultKind::StaleAfterReconnect, x.copyAfterMs};
    f.ownLost = true;
  } else if (hit(x.wrongLengthPerMille, counts_.wrongLength)) {
    f.kind = FaultKind::WrongLength;
  } else if (hit(x.lostPerMille, counts_.lost)) {
    f.kind = FaultKind::Silence;
  }
  return f;
}

// Needs mu_ held. Each frame is logged first, even one that nobody answers; an empty Reply means
// silence.
Reply MeterSimulator::HandleLocked(ByteView frame) {
  received_.emplace_back(frame.begin(), frame.end());
  if (frame.size() < 2) return {};
  if (frame[0] == kBroadcastAddress) {
    // Every meter whose checksum kind fits takes the latch; none answers.
    const uint8_t latch[] = {kReqWrite, 0x08, 0x55, 0xAA, 0x33, 0xCC};
    for (auto& [addr, m] : meters_) {
      if (!CheckAnswerChecksum(frame, m.typeCrc)) continue;
      ByteView body = frame.subspan(1, frame.size() - 1 - m.typeCrc);
      if (std::equal(body.begin(), body.end(), std::begin(latch), std::end(latch))) {
        for (auto& [key, data] : m.values) {
          Bytes lk = key;
          lk[1] = kParamLatched;
          if (m.latched.count(lk)) m.latched[lk] = data;
        }
        ++m.latchCount;
      }
    }
    return {};
  }
  auto it = meters_.find(frame[0]);
  if (it == meters_.end()) return {};
  SimMeter& m = it->second;
  if (frame.size() < 2u + m.typeCrc || !CheckAnswerChecksum(frame, m.typeCrc)) return {};
  // typeCrc is the checksum kind and also its length in bytes: a frame of 8 bytes with typeCrc 2
  // leaves a body of 5.
  ByteView body = frame.subspan(1, frame.size() - 1 - m.typeCrc);
  if (body.empty()) return {};
  const long request = m.requests++;

  Fault fault;
  std::map<Bytes, Fault>::const_iterator standing;
  // A queued fault goes first, then the one standing for this request body, then the late span,
  // then the random mix. The first source that applies shuts out those after it.
  if (!faults_.empty()) {
    fault = faults_.front();
    faults_.pop_front();
  } else if (!m.faultFor.empty() && (standing = m.faultFor.find(Bytes(body.begin(), body.end()))) != m.faultFor.end()) {
    fault = standing->second;
  } else if (lateMaxMs_ > 0) {
    // Steps of 37 ms through the span: late by little and by much in turn.
    const int span = lateMaxMs_ - lateMinMs_ + 1;
    fault.kind = FaultKind::Late;
    // A span of 100 to 199 gives 100, 137, 174 and 111 in turn, as the offset wraps at 100.
    fault.delayMs = lateMinMs_ + static_cast<int>((lateCount_++ * 37u) % static_cast<uint32_t>(span));
  } else {
    fault = DrawFault();
  }
  ++counts_.replies;
  // Leaves before Answer, so a lost request does nothing in the meter beyond its count: no channel
  // is opened and no time is set.
  if (fault.kind == FaultKind::Silence) return {};

  Bytes data;
  if (fault.kind == FaultKind::StatusOnly || fault.kind == FaultKind::OverdueStatus) {
    data = {fault.status};
  } else if (auto a = Answer(m, body)) {
    data = std::move(*a);
  } else {
    return {};
  }
  // Shortened before BuildFrame, so the checksum is made over the short data and only the length
  // is wrong.
  if (fault.kind == FaultKind::WrongLength && !data.empty()) data.pop_back();
  const uint8_t answerFrom = m.answerAddress ? m.answerAddress : m.address;
  Bytes reply = BuildFrame(answerFrom, data, m.typeCrc);
  if (fault.kind == FaultKind::BadChecksum) reply.back() ^= 0x5A;
  int delay = m.answerDelayMs;
  const SimMeter::DelayStep* step = nullptr;
  // The last step already reached wins, so the list must be in rising order: with steps from 0 and
  // 10, requests 0 to 9 take the first and request 10 takes the second.
  for (const auto& s : m.delaySteps)
    if (s.fromRequest <= request) step = &s;
  if (step) {
    delay = step->minMs;
    if (step->maxMs > delay) delay += static_cast<int>(Draw(static_cast<uint32_t>(step->maxMs - delay + 1)));
  } else if (m.answerDelayMaxMs > delay) {
    delay += static_cast<int>(Draw(static_cast<uint32_t>(m.answerDelayMaxMs - delay + 1)));
  } else if (answerMaxMs_ > 0) {
    delay = answerMinMs_ + static_cast<int>(Draw(static_cast<uint32_t>(answerMaxMs_ - answerMinMs_ + 1)));
  }
  Bytes stray;
  if (fault.kind == FaultKind::Stray) {
    // Another meter's answer to a request this line never made: a value of its own.
    const uint8_t from = fault.from ? fault.from : static_cast<uint8_t>(m.address % 253 + 1);
    // The low byte of the count makes successive strays differ, and the frame uses this meter's
    // own checksum kind. With no address given it is the next one up, 253 going round to 1.
    stray = BuildFrame(from, Bytes{0x00, 0x5A, static_cast<uint8_t>(counts_.replies)}, m.typeCrc);
    if (fault.delayMs < 0) fault.delayMs = delay / 2;
  }
  // Kept before the cases below pad, cut or move the reply, so that CopyAfterNext can repeat the
  // earlier answer as one whole frame.
  const Bytes previous = std::exchange(m.lastAnswer, reply);
  Reply r{std::move(reply), fault, delay, std::move(stray)};
  switch (fault.kind) {
    case FaultKind::Noise: {
      Bytes junk = fault.junk;
      for (uint32_t n = junk.empty() ? 1 + Draw(3) : 0; n > 0; --n) junk.push_back(Draw(2) ? 0xFF : 0x00);
      r.bytes.insert(r.bytes.begin(), junk.begin(), junk.end());
      break;
    }
    case FaultKind::Split: {
      const auto half = static_cast<std::ptrdiff_t>(std::max<size_t>(1, r.bytes.size() / 2));
      r.parts.push_back({Bytes(r.bytes.begin(), r.bytes.begin() + half), delay});
      // Both delays count from the request: a delay of 20 and a gap of 10 send the halves at 20
      // and 30 ms. Seven bytes split into 3 and 4.
      r.parts.push_back({Bytes(r.bytes.begin() + half, r.bytes.end()), delay + fault.delayMs, fault.gate});
      r.bytes.clear();
      break;
    }
    case FaultKind::StatusThenData:
      r.parts.push_back({BuildFrame(answerFrom, Bytes{fault.status}, m.typeCrc), delay});
      r.parts.push_back({std::move(r.bytes), delay + fault.delayMs, fault.gate});
      r.bytes.clear();
      break;
    case FaultKind::CopyAfterNext:
      if (!previous.empty()) r.parts.push_back({previous, fault.delayMs});
      r.parts.push_back({std::move(r.bytes), delay + fault.lateMs, fault.gate});
      r.bytes.clear();
      break;
    case FaultKind::StaleAfterReconnect:
      // Nothing goes out for this request. The next Handle call puts these bytes ahead of its own
      // answer, and dropAfter asks for the connection to be closed in between.
      stale_ = std::move(r.bytes);
      staleFault_ = fault;
      r.bytes.clear();
      r.dropAfter = true;
      break;
    default:
      break;
  }
  return r;
}

// `body` must not be empty, which HandleLocked has checked. The order matters: the hook may answer
// anything, and the line test and the opening request come before the channel check because they
// have to work while the channel is closed.
std::optional<Bytes> MeterSimulator::Answer(SimMeter& m, ByteView body) {
  if (m.hook)
    if (auto r = m.hook(m, body)) return r;
  const uint8_t code = body[0];
  switch (code) {
    case kReqLineTest:
      return Bytes{kStatusOk};
    case kReqOpenChannel: {
      std::string pw(body.begin() + 1, body.end());
      // A wrong password also closes a channel that was open.
      m.channelOpen = pw == m.password;
      return Bytes{m.channelOpen ? kStatusOk : kStatusAccessDenied};
    }
    default:
      break;
  }
  if (m.requireOpenChannel && !m.channelOpen) return Bytes{kStatusAccessDenied};
  if (code == kReqWrite && body.size() == 5 && body[1] == 0x0D) {
    auto fromBcd = [](uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); };
    m.lastTimeSet = std::array<int, 3>{fromBcd(body[2]), fromBcd(body[3]), fromBcd(body[4])};
    return Bytes{kStatusOk};
  }
  if (code == kReqReadAux && body.size() >= 2 && body[1] == 0x12) return Bytes{0x00, 0x00, m.variant, 0x00};
  if (code == kReqReadAux && body.size() >= 2 && body[1] == 0x04) {
    int p = body.size() >= 3 && body[2] == 0x01 ? 1 : 0;
    Bytes d(9, 0);
    // The wrap flag is bit 7 of byte 0, and the pointer goes high byte first: 0x1230 puts 12 30
    // into bytes 5 and 6.
    d[0] = m.profileWrapped[p] ? 0x80 : 0x00;
    d[5] = static_cast<uint8_t>(m.profilePointer[p] >> 8);
    d[6] = static_cast<uint8_t>(m.profilePointer[p] & 0xFF);
    return d;
  }
  if (code == kReqReadMemory && body.size() == 5) {
    uint16_t addr = static_cast<uint16_t>((body[2] << 8) | body[3]);
    Bytes d;
    auto mem = m.memory.find(body[1]);
    for (int i = 0; i < body[4]; ++i) {
      // The address wraps past 0xFFFF to 0, as in WriteMemory. Cells never written read as 0xFF.
      uint16_t a = static_cast<uint16_t>(addr + i);
      uint8_t v = 0xFF;
      if (mem != m.memory.end()) {
        auto f = mem->second.find(a);
        if (f != mem->second.end()) v = f->second;
      }
      d.push_back(v);
    }
    return d;
  }
  Bytes key(body.begin(), body.end());
  const auto& table = body.size() >= 2 && body[1] == kParamLatched ? m.latched : m.values;
  // The exact body wins. The loop after it leaves only byte 2 out of the comparison, so among
  // several candidates the first in key order answers.
  if (auto f = table.find(key); f != table.end()) return f->second;
  // Requests whose first parameter byte carries the month: answer as for any month.
  for (const auto& [k, data] : table)
    if (k.size() == key.size() && k.size() >= 3 && k[0] == key[0] && k[1] == key[1] &&
        std::equal(k.begin() + 3, k.end(), key.begin() + 3))
      return data;
  return Bytes{kStatusBadRequest};
}

}  // namespace orv::sim
