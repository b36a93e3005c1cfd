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

  // State the simulator keeps.
  bool channelOpen = false;
  int latchCount = 0;
  std::optional<std::array<int, 3>> lastTimeSet;  // seconds, minutes, hours of the last set-time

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
  std::shared_ptr<ReplyGate> gate = nullptr;  // when set, Late and Pieces wait on it instead of `delayMs`
  uint8_t from = 0;                            // Stray: the other meter's address (0: the meter's + 1)
};

// What the line should do with one received frame.
struct Reply {
  Bytes bytes;           // empty = stay silent
  Fault fault;           // how to deliver it
  int delayMs = 0;       // the meter's own answer delay
  Bytes stray;           // Stray: the other meter's frame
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
  // Faults drawn for replies with none queued, per thousand replies each, from a fixed seed: an
  // overdue reply and an overdue status byte (late by [lateMinMs, lateMaxMs]), a reply sent twice
  // (the copy [twiceGapMs, twiceGapMaxMs] after it), another meter's frame before the reply (at
  // half the reply's delay). For fault campaigns; counts of what was drawn are kept.
  struct FaultMix {
    int overduePerMille = 0, statusPerMille = 0, twicePerMille = 0;
    int lateMinMs = 0, lateMaxMs = 0, twiceGapMs = 0;
    int strayPerMille = 0, twiceGapMaxMs = 0;
  };
  void SetFaultMix(FaultMix mix, uint32_t seed = 1);
  struct FaultCounts {
    long replies = 0, overdue = 0, status = 0, twice = 0, stray = 0;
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
  bool silent_ = false;
};

}  // namespace orv::sim
