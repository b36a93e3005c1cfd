#pragma once
// A simulator of meters of the family, built from the protocol as the poller speaks it. It
// serves one or more meter addresses on one line, over TCP or a pseudo-terminal, can inject
// faults, and records every frame it received.
//
// The meter model is open for extension: memory pages are a map, and request codes the model
// does not know can be answered by a hook (archives, profiles, last slice).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/protocol/frames.h"

namespace orv::sim {

constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusBadRequest = 0x01;
constexpr uint8_t kStatusAccessDenied = 0x05;

enum class FaultKind {
  None,
  Silence,      // no reply at all
  Late,         // the reply comes after `delayMs`
  Pieces,       // the reply in `pieces` parts, `delayMs` apart
  BadChecksum,  // the last byte of the reply is spoiled
  StatusOnly,   // a status byte instead of the data
  Drop,         // the connection is closed instead of replying (TCP)
  HeldToNext,   // the reply is held back until the next one, then both go out in one write
                // (a converter that answers past the read time-out, and then at once)
  // The reply comes `delayMs` after the request (or when `gate` lets it) while the line goes on
  // answering the requests after it: a late answer that crosses the next exchanges.
  Overdue,
  OverdueStatus,  // the same with a status byte instead of the data
  Twice,          // the reply, and the same reply again `delayMs` later (with a gate: each when it lets one)
  // A frame of another meter (address `from`) comes `delayMs` after the request (default: half the
  // reply's delay), while the reply is on its way as usual; with a gate, each waits for a release.
  Stray,
  // Line faults of converters and buses. Those with a held part take a gate as the others do: the
  // held part waits for a release, and never goes before the part ahead of it.
  Echo,            // the request's own bytes come back at once, then the reply (a half-duplex converter)
  Noise,           // `junk` (when empty: 1-3 bytes of 00/FF drawn from the seed) just before the reply, in its write
  Split,           // the reply in two writes: the first half at its time, the rest `delayMs` later (held part)
  // The meter's previous answer `delayMs` after the request, and its own answer `lateMs` later than
  // usual (held part): a converter repeating what it sent last.
  CopyAfterNext,
  StatusThenData,  // a frame of one byte `status` at the reply's time, the data frame `delayMs` later (held part)
  // The reply is held back and the connection closed (TCP; a pseudo-terminal stays as it is). The
  // held reply goes out `delayMs` after the next request the line hears (held part), before that
  // request's own answer, which is lost when `ownLost`.
  StaleAfterReconnect,
  WrongLength,     // the reply one data byte short, with a good checksum
};

// Holds back the late parts of a reply (the whole of a Late one, every piece but the first of a
// Pieces one) until the test lets them go, so no span of real time decides what the reader sees.
class ReplyGate {
 public:
  // Lets `n` more held parts out.
  void Release(int n = 1);
  // Waits until `n` held parts have been written in all (fail-safe limit; false when reached).
  bool WaitWritten(int n, std::chrono::milliseconds failSafe = std::chrono::seconds(30)) const;

  // Server side: waits for a release (false when `stop` came first), and reports a write.
  bool Pass(const std::atomic<bool>& stop);
  // Server side, without waiting: takes a release when one is there.
  bool TryPass();
  void Written();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int permits_ = 0, written_ = 0;
};

struct Fault {
  FaultKind kind = FaultKind::None;
  int delayMs = 0;
  int pieces = 2;
  uint8_t status = kStatusBadRequest;
  std::shared_ptr<ReplyGate> gate = nullptr;  // when set, the held part of its kind waits on it, not on the time
  uint8_t from = 0;                            // Stray: the other meter's address (0: the meter's + 1)
  int lateMs = 0;                              // CopyAfterNext: how much later than usual the own answer comes
  bool ownLost = false;                        // StaleAfterReconnect: the next request's own answer is lost
  Bytes junk{};                                // Noise: the bytes before the reply (empty: drawn)
};

// One write of a reply that goes out in parts: `atMs` after its request, or with a gate at a
// release; never before the part ahead of it has gone.
struct ReplyPart {
  Bytes bytes;
  int atMs = 0;
  std::shared_ptr<ReplyGate> gate = nullptr;
};

struct SimMeter;
// Answers a request body (request code and what follows, no address or checksum) with the data
// bytes of the reply, or nullopt to let the model answer.
using RequestHook = std::function<std::optional<Bytes>(SimMeter&, ByteView body)>;

struct SimMeter {
  uint8_t address = 1;
  uint8_t typeCrc = kTypeCrcCrc16;     // the meter's checksum kind (1 XOR, 2 CRC-16)
  std::string password = "000000";
  bool requireOpenChannel = false;     // refuse reads until the channel is opened with the password
  uint8_t variant = 0x53;              // high nibble: the meter type the variant answer reports
  std::chrono::seconds clockOffset{0}; // meter clock = host clock + offset; a set-time request moves it
  uint8_t answerAddress = 0;           // the address its answers carry; 0: its own (a meter that answers for another)
  int answerDelayMs = 0;               // every reply leaves this long after its request (the line goes on listening)
  int answerDelayMaxMs = 0;            // above answerDelayMs: each reply's delay is drawn from the span between them

  // Current values: request body -> reply data bytes.
  std::map<Bytes, Bytes> values;
  // Latched values (parameter byte 14h), filled from `values` by the broadcast latch.
  std::map<Bytes, Bytes> latched;
  // Memory pages: memory number -> bytes by address (missing bytes read as FFh).
  std::map<uint8_t, std::map<uint16_t, uint8_t>> memory;
  // Profile pointers (profile 1 at [0]) and their wrap flags.
  std::array<uint16_t, 2> profilePointer{};
  std::array<bool, 2> profileWrapped{};
  RequestHook hook;
  // Faults that stay: the request with this body (request code and what follows) gets the fault
  // every time no queued fault comes first (a parameter always answered one byte short).
  std::map<Bytes, Fault> faultFor;
  // A delay that changes over time: from the `fromRequest`-th request it hears on (counted from
  // 0), the meter answers [minMs, maxMs] after each request. The last step reached holds; before
  // the first, its other delays do.
  struct DelayStep {
    long fromRequest = 0;
    int minMs = 0, maxMs = 0;
  };
  std::vector<DelayStep> delaySteps;

  // State the simulator keeps.
  bool channelOpen = false;
  int latchCount = 0;
  std::optional<std::array<int, 3>> lastTimeSet;  // seconds, minutes, hours of the last set-time
  long requests = 0;      // requests it has heard (checksum good, its address)
  Bytes lastAnswer;       // its last answer frame as built (a copy of it is what CopyAfterNext repeats)

  // Fills `values` (and `latched` for entries that can be latched) with a plausible reply for
  // every entry of the catalogue that is sent to meters.
  void FillFromCatalogue(const Catalogue& catalogue);
  // Sets `values` (not `latched`) to the samples of step `step`: a live run takes a step a second,
  // so instantaneous values swing slowly around the step-0 samples and energy counters grow.
  void SetValuesAt(const Catalogue& catalogue, uint32_t step);
  // Reply data of a value of the entry's answer type (sizes as the decoder expects), at `step`.
  static Bytes SampleData(const TSET4TMParams& entry, uint32_t step = 0);
  void WriteMemory(uint8_t mem, uint16_t addr, ByteView bytes);
};

// What the line should do with one received frame.
struct Reply {
  Bytes bytes;           // empty = stay silent
  Fault fault;           // how to deliver it
  int delayMs = 0;       // the meter's own answer delay
  Bytes stray;           // Stray: the other meter's frame
  Bytes echo{};          // the request's bytes, sent back at once (Echo, or a line that echoes)
  // Split, StatusThenData, CopyAfterNext and a held stale reply: the writes in order (then `bytes`
  // is empty, or goes as its kind says after them).
  std::vector<ReplyPart> parts{};
  bool dropAfter = false;  // the connection is closed once the reply is taken (StaleAfterReconnect)
};

class MeterSimulator {
 public:
  MeterSimulator() = default;
  void AddMeter(SimMeter meter);
  // Runs `f` on a meter under the simulator's lock (tests change values while it serves).
  void WithMeter(uint8_t address, const std::function<void(SimMeter&)>& f);
  // The next `count` replies get `fault` (faults queue up in order).
  void InjectFault(Fault fault, int count = 1);
  void ClearFaults();
  // Every reply with no fault of its own comes late, by delays spread over [minMs, maxMs] in a
  // fixed order (a converter or meter that answers slowly); 0, 0 switches it off.
  void SetLateReplies(int minMs, int maxMs);
  // Every reply leaves a delay in [minMs, maxMs] after its request, as real meters answer
  // (20-60 ms); the line goes on listening meanwhile. 0, 0 switches it off.
  void SetAnswerDelay(int minMs, int maxMs);
  // Every frame the line carries is heard back at once, before any reply (a half-duplex RS-485
  // converter), whether a meter answers it or not.
  void SetEcho(bool on);
  // Faults drawn for replies with none queued, per thousand replies each, from a fixed seed: an
  // overdue reply and an overdue status byte (late by [lateMinMs, lateMaxMs]), a reply sent twice
  // (the copy [twiceGapMs, twiceGapMaxMs] after it), another meter's frame before the reply (at
  // half the reply's delay), and the line faults: an echo, noise before the reply (1-3 bytes of
  // 00/FF), a split reply (second half [splitGapMinMs, splitGapMaxMs] after the first), a copy
  // of the meter's previous answer `copyAfterMs` after the request with its own answer late by
  // [copyLateMinMs, copyLateMaxMs], a status frame with the data frame [statusGapMinMs,
  // statusGapMaxMs] after it, a reply held over a reconnect (with the next own answer kept, or
  // lost), a reply one byte short, a reply lost. For fault campaigns; counts of what was drawn
  // are kept.
  struct FaultMix {
    int overduePerMille = 0, statusPerMille = 0, twicePerMille = 0;
    int lateMinMs = 0, lateMaxMs = 0, twiceGapMs = 0;
    int strayPerMille = 0, twiceGapMaxMs = 0;
    int echoPerMille = 0, noisePerMille = 0, splitPerMille = 0, copyPerMille = 0, statusThenDataPerMille = 0;
    int stalePerMille = 0, staleLostPerMille = 0, wrongLengthPerMille = 0, lostPerMille = 0;
    int splitGapMinMs = 5, splitGapMaxMs = 40;
    int copyAfterMs = 5, copyLateMinMs = 3, copyLateMaxMs = 15;
    int statusGapMinMs = 2, statusGapMaxMs = 20;
  };
  void SetFaultMix(FaultMix mix, uint32_t seed = 1);
  struct FaultCounts {
    long replies = 0, overdue = 0, status = 0, twice = 0, stray = 0;
    long echo = 0, noise = 0, split = 0, copy = 0, statusThenData = 0, stale = 0, wrongLength = 0, lost = 0;
  };
  FaultCounts Counts() const;

  // One received frame in, the reply out. Silent on a bad checksum, a foreign address and a
  // broadcast (which still latches).
  Reply Handle(ByteView frame);

  // True (once) when the last frame handled got no reply at all: the line's reader may stop
  // waiting. Every frame handled resets it.
  bool TakeSilence();

  std::vector<Bytes> Received() const;
  void ClearReceived();
  size_t ReceivedCount() const;

 private:
  Reply HandleLocked(ByteView frame);
  Fault DrawFault();
  std::optional<Bytes> Answer(SimMeter& m, ByteView body);
  mutable std::mutex mu_;
  std::map<uint8_t, SimMeter> meters_;
  std::deque<Fault> faults_;
  int lateMinMs_ = 0, lateMaxMs_ = 0;
  uint32_t lateCount_ = 0;
  int answerMinMs_ = 0, answerMaxMs_ = 0;
  FaultMix mix_;
  uint64_t rng_ = 1;
  FaultCounts counts_;
  uint32_t Draw(uint32_t span);
  std::vector<Bytes> received_;
  Bytes held_;  // a reply held back (HeldToNext)
  Bytes stale_;  // a reply held over a reconnect (StaleAfterReconnect), and its fault
  Fault staleFault_;
  bool echo_ = false;
  bool silent_ = false;
};

}  // namespace orv::sim
