// Every answer is proved its own by what the line hears. On each line kind (a TCP converter, a
// converter in TCP client mode, a serial port on a pseudo-terminal) the meter simulator answers
// late, twice, with a status byte, with another meter's frame ahead of the answer, and across
// exchanges. Every parameter has a value of its own, so an answer taken for the wrong request
// shows. When a crossing frame arrives is decided by gates the test opens at given waits of the
// line, never by a span of real time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "core/channels/tcp_client_mode.h"
#include "core/net/listener.h"
#include "core/protocol/line_exchange.h"
#include "core/text.h"
#include "core/tests/wait_until.h"
#include "platform/serial/serial_port.h"
#include "tools/meter_sim/servers.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using sim::Fault;
using sim::FaultKind;
using ms = std::chrono::milliseconds;

constexpr int kListenOutMs = 70;  // LateAnswerWaitMs
constexpr int kGuardMs = 150;     // StepGuardMs
// The line's speed is set so low that the wait which proves an answer (3.5 characters: 128 ms at
// 300 baud, and a little more for the meter's spread) is told apart from every other wait.
constexpr int kLineBaud = 300;
constexpr int kFrameGapMs = 128;
constexpr uint8_t kCrc = kTypeCrcCrc16;
constexpr int kWhileWaiting = -1;  // not a wait of the clock: the read has begun to wait
constexpr int kOwnWaitStepMs = 20;  // a step of a meter's own wait past the line's

// The manual clock, with a look at every wait of the line (to open gates at chosen ones).
class WatchedClock final : public Clock {
 public:
  std::function<void(int ms)> onSleep;
  time_point Now() const override { return manual_.Now(); }
  int64_t MonotonicMs() const override { return manual_.MonotonicMs(); }
  bool SleepFor(duration d, const std::atomic<bool>* wake = nullptr) override {
    if (onSleep) onSleep(static_cast<int>(std::chrono::duration_cast<ms>(d).count()));
    return manual_.SleepFor(d, wake);
  }
  void Advance(duration d) { manual_.Advance(d); }

 private:
  ManualClock manual_;
};

enum class Kind { Tcp, ClientMode, Pty };

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::Tcp: return "TcpConverter";
    case Kind::ClientMode: return "TcpClientMode";
    case Kind::Pty: return "SerialPort";
  }
  return "?";
}

// A parameter: its request body and the value only it has.
struct Param {
  uint8_t address;
  Bytes body, data;
  Bytes Frame() const { return BuildFrame(address, body, kCrc); }
  Bytes Answer() const { return BuildFrame(address, data, kCrc); }
};

// A gate opened at a wait of the line: the first wait of request number `requests` (counted from
// 1 over the test) for which `at` holds, once the simulator has that request.
struct Opening {
  std::function<bool(int ms)> at;
  size_t requests;
  std::shared_ptr<sim::ReplyGate> gate;
  std::chrono::milliseconds after{0};  // the line's clock moves on by this first (a long wait)
  bool beforeSend = false;             // at a wait before the request goes out
  int releases = 1;                    // parts the gate lets out there, one after the other
};

struct Row;

// The fixture is open to the rows of the fault table.
class LateAnswers : public ::testing::TestWithParam<std::tuple<Kind, const Row*>> {
 public:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    logFile = fs::temp_directory_path() / ("orv_late_" + std::to_string(::getpid()) + "_" + name + ".txt");
    fs::remove(logFile);
    log = std::make_unique<ExchangeLog>(logFile, clock);
    log->SetEnabled(true);
  }
  void TearDown() override {
    clock.onSleep = nullptr;
    transport.reset();
    if (server) server->Stop();
    listeners.reset();
    fs::remove(logFile);
  }

  // Meters at `addresses`, `perMeter` parameters each, every value different.
  void AddMeters(std::initializer_list<uint8_t> addresses, int perMeter) {
    uint8_t n = 0;
    for (uint8_t a : addresses) {
      sim::SimMeter m;
      m.address = a;
      for (int k = 0; k < perMeter; ++k, ++n) {
        Param p{a, {0x08, 0x11, static_cast<uint8_t>(0x21 + k)}, {0x00, static_cast<uint8_t>(0x40 + a), static_cast<uint8_t>(n)}};
        m.values[p.body] = p.data;
        params.push_back(p);
      }
      simulator.AddMeter(m);
    }
  }

  // The line of this test's kind to those meters.
  void Connect() {
    TransportContext ctx;
    ctx.clock = &clock;
    ctx.log = log.get();
    ctx.timings.LateAnswerWaitMs = kListenOutMs;
    ctx.timings.StepGuardMs = kGuardMs;
    // Only a fail-safe: silence is known from the simulator at once, every answer comes.
    ctx.timings.TcpReadTimeoutMs = 30000;
    // Known once the simulator has the request being asked (an earlier request's silence must not
    // end this read).
    // A read that waits asks this first: openings for an answer that comes while the read waits
    // are let out here.
    ctx.peerSilent = [this] {
      if (OnSleep(kWhileWaiting)) return false;  // something is on its way now
      return simulator.ReceivedCount() >= asked && simulator.TakeSilence();
    };
    const LineTimings& t = ctx.timings;
    switch (LineKind()) {
      case Kind::Tcp: {
        auto s = std::make_unique<sim::TcpMeterServer>(simulator);
        preReadMs = t.TcpAfterWriteMs + t.TcpPreReadMs + t.Timeout_Merc230;
        transport = MakeTcpTransport("127.0.0.1", s->Port(), ctx);
        server = std::move(s);
        break;
      }
      case Kind::ClientMode: {
        loop.StartThread();
        listeners = std::make_unique<TcpClientModeListeners>(loop, SystemClock::Instance(), "127.0.0.1");
        buffers = std::make_shared<TcpClientModeBuffers>();
        ASSERT_TRUE(listeners->Create(1, 0, buffers));
        server = std::make_unique<sim::TcpConnectingMeterServer>(simulator, "127.0.0.1", listeners->Port(0), ms(20));
        ASSERT_TRUE(orv::testing::WaitUntil([&] { return listeners->ConnectionCount(0) == 1; }));
        preReadMs = t.TcpPreReadMs + t.Timeout_Merc230;
        transport = MakeTcpClientModeTransport(buffers, listeners->Port(0), ctx);
        break;
      }
      case Kind::Pty: {
        auto s = std::make_unique<sim::PtyMeterServer>(simulator);
        preReadMs = t.Timeout_Merc230;
        auto port = std::make_unique<platform::PosixSerialTransport>(s->SlavePath(), ctx);
        server = std::move(s);
        ASSERT_TRUE(port->Open());
        TSET4TM meter;
        meter.skorost = 9600;
        meter.parity = "N";
        ASSERT_TRUE(port->Setup(meter, 0));
        serialFd = port->Fhandle();
        transport = std::move(port);
        break;
      }
    }
    ASSERT_TRUE(transport->Open());
    line = std::make_unique<LineExchange>(*transport, LineHooks{});
    line->SetLineSpeed(kLineBaud);
    clock.onSleep = [this](int d) { OnSleep(d); };
  }

  Kind LineKind() const { return std::get<0>(GetParam()); }

  // The gate of the reply to request number `requests` (counted from 1) opens at the first wait
  // `at` accepts once the simulator has that many requests.
  void OpenAt(std::function<bool(int)> at, size_t requests, std::shared_ptr<sim::ReplyGate> gate,
              ms after = ms(0), int releases = 1) {
    openings.push_back({std::move(at), requests, std::move(gate), after, false, releases});
  }
  // At the listen-out before request number `requests` goes out (the clock moved on by `after`).
  void OpenInListenOut(size_t requests, std::shared_ptr<sim::ReplyGate> gate, ms after = ms(0)) {
    openings.push_back({[](int d) { return d == kListenOutMs; }, requests, std::move(gate), after, true});
  }
  std::function<bool(int)> PreRead() const {
    return [d = preReadMs](int ms) { return ms == d; };
  }
  // The wait after an answer that proves it.
  static std::function<bool(int)> InProof() {
    return [](int ms) { return ms >= kFrameGapMs && ms < kFrameGapMs + 40; };
  }
  static std::function<bool(int)> WhileReadWaits() {
    return [](int ms) { return ms == kWhileWaiting; };
  }
  static Fault Held(FaultKind kind, const std::shared_ptr<sim::ReplyGate>& gate) {
    Fault f{kind};
    f.gate = gate;
    f.status = sim::kStatusAccessDenied;
    return f;
  }

  bool OnSleep(int d) {
    for (auto it = openings.begin(); it != openings.end(); ++it) {
      if (it->requests != asked || !it->at(d)) continue;
      auto gate = it->gate;
      clock.Advance(it->after);
      const size_t received = asked - (it->beforeSend ? 1 : 0);
      const int releases = it->releases;
      openings.erase(it);
      // The request may still be on its way to the meter (client mode hands it over on a thread).
      EXPECT_TRUE(orv::testing::WaitUntil([&] { return simulator.ReceivedCount() >= received; }));
      Let(*gate, releases);
      return true;
    }
    return false;
  }
  const Bytes& Ask(const Bytes& frame, const AnswerShape& shape) {
    ++asked;
    return line->Exchange(frame, kCrc, shape);
  }
  // Opens `gate` and waits until what it let out can be read on this side.
  // `frames` parts let out one after the other (each a frame) all wait to be read before it returns.
  void Let(sim::ReplyGate& gate, int frames = 1) {
    const int before = server->RepliesSent();
    int written = 0;
    for (int i = 0; i < frames; ++i) {
      gate.Release();
      ASSERT_TRUE(gate.WaitWritten(++written));
    }
    ASSERT_TRUE(server->WaitForReplies(before + frames));
    switch (LineKind()) {
      case Kind::Tcp: break;  // on loopback, written is readable
      case Kind::ClientMode: {
        // The listener hands what came to the line on a thread of its own: wait for it, put it back.
        Bytes got;
        while (static_cast<int>(SplitFrames(got, PassesAnyChecksum).size()) < frames) {
          const Bytes more = buffers->WaitReceived(ms(30000), nullptr);
          ASSERT_FALSE(more.empty());
          got.insert(got.end(), more.begin(), more.end());
        }
        buffers->AppendReceived(got);
        break;
      }
      case Kind::Pty: {
        pollfd p{serialFd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
        // Several frames: the shortest frame is 4 bytes.
        ASSERT_TRUE(orv::testing::WaitUntil([&] {
          int waiting = 0;
          return frames == 1 || (::ioctl(serialFd, FIONREAD, &waiting) == 0 && waiting >= 4 * frames);
        }));
        break;
      }
    }
  }

  // One poll cycle over every parameter; `between(k)` runs after the k-th exchange. Returns the
  // parameters answered with their own value; any answer that is another's fails the test.
  int Cycle(const std::function<void(size_t)>& between = {}) {
    int own = 0;
    for (size_t k = 0; k < params.size(); ++k) {
      const Param& p = params[k];
      const Bytes answer = Ask(p.Frame(), AnswerShape::Exactly(3));
      if (answer == p.Answer()) ++own;
      else if (!answer.empty() && !IsStatusAnswer(answer, kCrc))
        ADD_FAILURE() << "parameter " << k << " took " << HexDump(answer) << ", its own is " << HexDump(p.Answer());
      if (between) between(k);
    }
    return own;
  }
  // Cycles with no fault, so the line knows every meter's usual answer time.
  void Warm() {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Cycle(), static_cast<int>(params.size()));
    EXPECT_TRUE(line->InStep());
  }
  // After a faulty cycle: the time a late answer may still take passes (the pause of the poll
  // cycle), then one cycle gets every value, waiting nothing but the reads and their proofs.
  void EveryValueWithinOneCycle() {
    EXPECT_TRUE(openings.empty()) << "a crossing answer was never let out";
    clock.Advance(Horizon());
    std::vector<int> waits;
    clock.onSleep = [&](int d) { waits.push_back(d); };
    EXPECT_EQ(Cycle(), static_cast<int>(params.size()));
    EXPECT_TRUE(line->InStep());
    for (int d : waits) EXPECT_TRUE(d <= preReadMs || InProof()(d)) << "a wait of " << d << " ms on a sound line";
  }
  // How long after a fault a late answer may still come on this line.
  ms Horizon() const {
    return ms(std::max(transport->Context().timings.LateAnswerHorizonMs, 2 * transport->AnswerWaitMs()));
  }
  std::string Log() {
    std::ifstream in(logFile, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return Cp1251ToUtf8(s.str());
  }

  fs::path logFile;
  WatchedClock clock;
  std::unique_ptr<ExchangeLog> log;
  sim::MeterSimulator simulator;
  std::unique_ptr<sim::LineServer> server;
  NetLoop loop;
  std::unique_ptr<TcpClientModeListeners> listeners;
  std::shared_ptr<TcpClientModeBuffers> buffers;
  int serialFd = -1;
  int preReadMs = 0;
  std::unique_ptr<LineTransport> transport;
  std::unique_ptr<LineExchange> line;
  std::vector<Param> params;
  std::vector<Opening> openings;
  size_t asked = 0;  // requests the line was asked to make
};

// One fault of the table: what the simulator does to the requests of a cycle (numbered from
// `first`, the cycle's first request: meters 7, 8, 9 with three parameters each, in that order),
// how many parameters the cycle still gets right, and what the exchange log says.
struct Row {
  const char* name;
  std::function<void(LateAnswers&, size_t first)> inject;
  int own;
  std::function<std::string(const LateAnswers&)> logged;
  std::function<void(LateAnswers&, size_t k)> between = {};
};

std::shared_ptr<sim::ReplyGate> NewGate() { return std::make_shared<sim::ReplyGate>(); }

TEST_P(LateAnswers, NoValueLandsOnAnotherParameter) {
  const Row& row = *std::get<1>(GetParam());
  AddMeters({7, 8, 9}, 3);
  Connect();
  Warm();
  const size_t first = asked + 1;
  row.inject(*this, first);
  const int own = Cycle([&](size_t k) {
    if (row.between) row.between(*this, k);
  });
  EXPECT_EQ(own, row.own) << "an in-time own answer was refused\n" << Log();
  if (row.logged) {
    EXPECT_NE(Log().find(row.logged(*this)), std::string::npos) << row.logged(*this) << "\n" << Log();
  }
  EXPECT_TRUE(line->InStep()) << "an answer is still owed after the cycle\n" << Log();
  EveryValueWithinOneCycle();
}

Bytes StatusFrame(uint8_t address) { return BuildFrame(address, Bytes{sim::kStatusAccessDenied}, kCrc); }

const Row kRows[] = {
    // The answer to a request comes after its read gave up, while the line listens before the
    // meter's next request: dropped, and the next request gets its own answer.
    {"LateAnswerInTheListenOut",
     [](LateAnswers& t, size_t first) {
       auto late = NewGate();
       t.simulator.InjectFault({FaultKind::None});
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, late));
       t.OpenInListenOut(first + 2, late);
     },
     8, [](const LateAnswers& t) { return " сброшен запоздалый ответ " + HexDump(t.params[1].Answer()); }},
    // The same with a status byte (the late answer to a request that returns none).
    {"LateStatusByte",
     [](LateAnswers& t, size_t first) {
       auto late = NewGate();
       t.simulator.InjectFault({FaultKind::None});
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::OverdueStatus, late));
       t.OpenInListenOut(first + 2, late);
     },
     8, [](const LateAnswers& t) { return " сброшен запоздалый ответ " + HexDump(StatusFrame(t.params[1].address)); }},
    // A late answer, and the next request's own answer late as well: each is listened out before
    // the meter's next request.
    {"LateAnswerWhileTheNextIsLateToo",
     [](LateAnswers& t, size_t first) {
       auto late = NewGate(), next = NewGate();
       t.simulator.InjectFault({FaultKind::None});
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, late));
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, next));
       t.OpenInListenOut(first + 2, late);
       t.OpenInListenOut(first + 3, next);
     },
     7, [](const LateAnswers& t) { return " сброшен запоздалый ответ " + HexDump(t.params[2].Answer()); }},
    // An answer held past every wait for it, released just after a later request of its meter:
    // proved against that request's own answer.
    {"AnswerHeldAndReleasedAfterALaterRequest",
     [](LateAnswers& t, size_t first) {
       auto held = NewGate(), own = NewGate();
       t.simulator.InjectFault({FaultKind::None});
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, held));
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, own));
       t.OpenAt(t.PreRead(), first + 2, held);
       t.OpenAt(LateAnswers::InProof(), first + 2, own);
     },
     7, [](const LateAnswers& t) { return " ответ отвергнут, за ним пришёл ещё пакет " + HexDump(t.params[2].Answer()); },
     [](LateAnswers& t, size_t k) {
       if (k == 1) t.clock.Advance(t.Horizon() + std::chrono::seconds(20));
     }},
    // An answer sent twice, its copy after the next request went out and before that one's own
    // answer: the copy is refused by the own answer heard in its proof.
    {"CopyAfterTheNextRequest",
     [](LateAnswers& t, size_t first) {
       auto copies = NewGate(), own = NewGate();
       t.simulator.InjectFault({FaultKind::None});
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Twice, copies));
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, own));
       t.OpenAt(LateAnswers::WhileReadWaits(), first + 1, copies);
       t.OpenAt(t.PreRead(), first + 2, copies);
       t.OpenAt(LateAnswers::InProof(), first + 2, own);
     },
     8, [](const LateAnswers& t) { return " ответ отвергнут, за ним пришёл ещё пакет " + HexDump(t.params[2].Answer()); }},
    // An answer sent twice at once: the copy is the answer itself and refuses nothing.
    {"CopiesAtOnce",
     [](LateAnswers& t, size_t first) {
       auto copies = NewGate();
       t.simulator.InjectFault({FaultKind::None}, 2);
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Twice, copies));
       t.OpenAt(LateAnswers::WhileReadWaits(), first + 2, copies, ms(0), 2);
     },
     9, [](const LateAnswers& t) { return " сброшена копия ответа " + HexDump(t.params[2].Answer()); }},
    // A slow meter beside quick ones: its answers come after the read gave up, and are listened
    // out before its next request; late again, it gets a longer wait of its own, within which its
    // next answer is taken.
    {"SlowMeterBesideQuickOnes",
     [](LateAnswers& t, size_t first) {
       auto slow4 = NewGate(), slow5 = NewGate(), slow6 = NewGate();
       t.simulator.InjectFault({FaultKind::None}, 3);
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, slow4));
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, slow5));
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, slow6));
       const ms wait(t.transport->AnswerWaitMs());
       t.OpenInListenOut(first + 4, slow4, wait);
       t.OpenInListenOut(first + 5, slow5, wait);
       // Past the line's wait, in the meter's own.
       t.OpenAt([](int d) { return d == kOwnWaitStepMs; }, first + 5, slow6, wait);
     },
     7, [](const LateAnswers&) { return " счётчик 8 отвечает через "; }},
    // A parameter the meter refuses with a status byte: a normal answer, nothing else is lost.
    {"ParameterRefusedWithAStatusByte",
     [](LateAnswers& t, size_t) {
       t.simulator.InjectFault({FaultKind::None});
       t.simulator.InjectFault({FaultKind::StatusOnly, 0, 2, sim::kStatusAccessDenied});
     },
     8, {}},
    // Another meter's frame ahead of the answer: dropped, and the read goes on to the answer.
    {"StrayFrameOfAnotherMeter",
     [](LateAnswers& t, size_t first) {
       auto gate = NewGate();
       t.simulator.InjectFault({FaultKind::None}, 3);
       Fault stray{FaultKind::Stray};
       stray.gate = gate;
       stray.from = 9;
       t.simulator.InjectFault(stray);
       t.OpenAt(LateAnswers::WhileReadWaits(), first + 3, gate);  // the stray frame
       t.OpenAt(LateAnswers::WhileReadWaits(), first + 3, gate);  // the answer, as the read goes on
     },
     9, [](const LateAnswers&) { return " принят ответ другого счётчика 09 00 5A "; }},
};

std::vector<const Row*> AllRows() {
  std::vector<const Row*> rows;
  for (const Row& r : kRows) rows.push_back(&r);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryFaultOnEveryLineKind, LateAnswers,
                         ::testing::Combine(::testing::Values(Kind::Tcp, Kind::ClientMode, Kind::Pty), ::testing::ValuesIn(AllRows())),
                         [](const auto& i) { return KindName(std::get<0>(i.param)) + "_" + std::get<1>(i.param)->name; });

// A line whose reads hear what the test scripts, each after a delay on the clock; frames
// scripted to arrive at a time of the clock are heard from then on between reads.
struct ScriptedLine final : LineTransport {
  ScriptedLine(TransportContext c, ManualClock& clock) : LineTransport(std::move(c)), clock_(clock) {}
  bool Open() override { return true; }
  bool Setup(TSET4TM&, int) override { return true; }
  void Close() override {}
  bool IsOpen() const override { return true; }
  bool Send(ByteView) override {
    sentAt.push_back(clock_.MonotonicMs());
    if (onSend) onSend(clock_.MonotonicMs());
    return true;
  }
  Bytes Receive(uint8_t) override {
    clock_.Advance(ms(delayMs));
    if (Bytes due = TakeArrived(); !due.empty()) return due;
    if (reads.empty()) return answer;
    Bytes r = reads.front();
    reads.erase(reads.begin());
    return r;
  }
  void DiscardInput() override {}
  Bytes TakeArrived() override {
    Bytes due;
    while (!arriving.empty() && arriving.front().first <= clock_.MonotonicMs()) {
      due.insert(due.end(), arriving.front().second.begin(), arriving.front().second.end());
      arriving.erase(arriving.begin());
    }
    return due;
  }
  std::string Describe() const override { return "scripted"; }
  ManualClock& clock_;
  int delayMs = 0;
  Bytes answer;              // what every read hears
  std::vector<Bytes> reads;  // unless these come first
  std::vector<std::pair<int64_t, Bytes>> arriving;  // (clock ms, frame), in time order
  std::vector<int64_t> sentAt;
  std::function<void(int64_t sentMs)> onSend;
};

struct ScriptedExchange {
  ManualClock clock;
  std::unique_ptr<ScriptedLine> transport;
  std::unique_ptr<LineExchange> line;
  std::vector<std::string> notes;
  explicit ScriptedExchange(LineHooks hooks = {}) {
    TransportContext ctx;
    ctx.clock = &clock;
    ctx.timings.StepGuardMs = 150;
    transport = std::make_unique<ScriptedLine>(ctx, clock);
    transport->answer = BuildFrame(7, Bytes{0x00, 0x01, 0x02}, kCrc);
    hooks.note = [this](const std::string& n) { notes.push_back(n); };
    line = std::make_unique<LineExchange>(*transport, std::move(hooks));
    line->SetLineSpeed(9600);  // 3.5 characters: 4 ms
  }
  // A request for parameter `k` of meter 7.
  const Bytes& Ask(uint8_t k = 0x11) { return line->Exchange(BuildFrame(7, Bytes{0x08, 0x11, k}, kCrc), kCrc, AnswerShape::Exactly(3)); }
  void Warm(int delayMs) {
    transport->delayMs = delayMs;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Ask(), transport->answer);
  }
  int64_t Now() const { return clock.MonotonicMs(); }
};

// How long the line listens after an answer before it counts as proved, from the meter's recent
// answer delays: a steady meter's answer at its usual time is proved at once or nearly so, a
// jittery one pays about the spread of its delays, one slow answer costs the next ones nothing,
// the first answer of a meter a guard.
TEST(AnswerProof, ListensUntilTheMeterUsualAnswerTimeHasPassed) {
  struct Case {
    const char* what;
    std::vector<int> delays;  // the meter's answers before the one judged
    int delay;                // the one judged
    int atMost, atLeast;      // how long the line listens after it, ms
  } cases[] = {
      {"steady meter at its usual time", std::vector<int>(20, 40), 40, 4, 4},
      {"steady meter, 38-42 ms", {38, 42, 40, 39, 41, 38, 42, 40, 41, 39, 40, 42, 38, 41, 39, 40, 40, 41, 39, 40}, 40, 9, 4},
      {"jittery meter, 20-60 ms, answering early", {20, 60, 35, 50, 25, 45, 30, 55, 40, 60, 20, 40, 50, 30, 45, 25, 55, 35, 40, 40}, 20, 80, 30},
      {"steady meter after one answer of 4 s", {40, 40, 40, 40, 40, 40, 40, 4000, 40, 40}, 40, 10, 4},
      // Many answers already waiting by the first read: the median spread alone would be small,
      // and the slowest answers would look far off.
      {"jittery meter, answers heaped at the first read", {28, 28, 28, 28, 28, 28, 28, 29, 33, 36, 38, 40, 47, 55, 59, 62}, 46, 60, 20},
      {"an answer just after the meter's usual time", std::vector<int>(20, 40), 46, 0, 0},
      // The line is slow just now: the own answer may be just behind a stale frame.
      {"an answer clearly later than the meter's usual time", std::vector<int>(20, 40), 90, 5, 5},
      // A copy that crossed the request has the own answer behind it by the usual time, or a
      // little after.
      {"a frame earlier than the meter answers", std::vector<int>(20, 40), 10, 39, 35},
      {"the first answer of a meter", {}, 40, 150, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedExchange x;
    for (int d : c.delays) {
      x.transport->delayMs = d;
      ASSERT_EQ(x.Ask(), x.transport->answer);
    }
    const int64_t sent = x.clock.MonotonicMs();
    const int64_t listened = x.line->ProvedAtMs(7, sent, sent + c.delay) - (sent + c.delay);
    EXPECT_LE(listened, c.atMost);
    EXPECT_GE(listened, c.atLeast);
    EXPECT_TRUE(x.line->InStep());
  }
}

// After a request its meter left unanswered, the meter's next request asking something else
// goes out only once the owed answer has come (dropped) or can no longer come; a repeat of the
// same request goes out at once and takes whichever answer comes first. An owed answer that
// never came makes the meter silent: its next time-out owes nothing.
TEST(AnswerProof, AnAnswerOwedIsListenedOutBeforeTheMeterAsksAnythingElse) {
  const Bytes late = BuildFrame(7, Bytes{0x00, 0x05, 0x06}, kCrc);
  const Bytes own = BuildFrame(7, Bytes{0x00, 0x01, 0x02}, kCrc);
  {
    SCOPED_TRACE("late answer 2 s after the time-out");
    ScriptedExchange x;
    x.Warm(40);
    x.transport->reads = {Bytes{}};
    EXPECT_TRUE(x.Ask().empty());
    const int64_t timedOut = x.Now();
    EXPECT_FALSE(x.line->InStep());
    x.transport->arriving = {{timedOut + 2000, late}};
    EXPECT_EQ(x.Ask(0x12), own);
    EXPECT_GE(x.transport->sentAt.back(), timedOut + 2000);
    EXPECT_LT(x.transport->sentAt.back(), timedOut + 2200);
    EXPECT_TRUE(x.line->InStep());
  }
  {
    SCOPED_TRACE("the request repeated: the late answer first, then its own");
    ScriptedExchange x;
    x.Warm(40);
    x.transport->reads = {Bytes{}};
    EXPECT_TRUE(x.Ask().empty());
    x.transport->onSend = [&](int64_t sent) { x.transport->arriving = {{sent + 10, late}, {sent + 42, own}}; };
    x.transport->reads = {Bytes{}};
    EXPECT_EQ(x.Ask(), late);
    EXPECT_TRUE(x.line->InStep());
  }
  {
    SCOPED_TRACE("late answer never comes");
    ScriptedExchange x;
    x.Warm(40);
    x.transport->reads = {Bytes{}, Bytes{}, Bytes{}};
    EXPECT_TRUE(x.Ask().empty());
    const int64_t firstSent = x.transport->sentAt.back();
    EXPECT_TRUE(x.Ask(0x12).empty());
    // The horizon: twice the line's answer wait from the request.
    EXPECT_GE(x.transport->sentAt.back(), firstSent + 2 * x.transport->AnswerWaitMs());
    EXPECT_TRUE(x.line->InStep());
    // Silent: a further time-out owes nothing, the next request waits for nothing more.
    const int64_t timedOut = x.Now();
    EXPECT_TRUE(x.Ask(0x13).empty());
    EXPECT_LT(x.transport->sentAt.back(), timedOut + 200);
    EXPECT_TRUE(x.line->InStep());
  }
}

// A meter whose answers come after the line's wait again and again gets a longer wait of its
// own (noted), within which they are taken; answering well in time again, it goes back.
TEST(AnswerProof, AMeterLateAgainAndAgainGetsALongerWaitOfItsOwn) {
  ScriptedExchange x;
  x.Warm(40);
  const int wait = x.transport->AnswerWaitMs();
  x.transport->delayMs = wait;
  for (uint8_t k = 0x12; k < 0x15; ++k) {
    x.transport->reads = {Bytes{}};
    // Each answer comes 200 ms after the read gave up: heard before the next request, the last
    // one within the longer wait.
    x.transport->onSend = [&x, wait, k](int64_t sent) { x.transport->arriving.push_back({sent + wait + 200, BuildFrame(7, Bytes{0x00, 0x02, k}, kCrc)}); };
    const Bytes got = x.Ask(k);
    if (k < 0x14) EXPECT_TRUE(got.empty());
    else EXPECT_EQ(got, BuildFrame(7, Bytes{0x00, 0x02, k}, kCrc));
  }
  x.transport->onSend = nullptr;
  ASSERT_EQ(x.notes.size(), 1u);
  EXPECT_NE(x.notes[0].find("отвечает через"), std::string::npos) << x.notes[0];
  EXPECT_GT(x.line->WaitMs(7), wait);
  EXPECT_LE(x.line->WaitMs(7), 2 * wait);
  x.Warm(40);
  EXPECT_EQ(x.line->WaitMs(7), wait);
  EXPECT_EQ(x.notes.size(), 2u);
}

// A frame of the meter of a shape its request cannot have, and another after it in the same
// read: which of them answers is not known, so neither is taken.
TEST(AnswerProof, AFrameAfterOneOfAWrongShapeIsRefused) {
  ScriptedExchange x;
  x.Warm(40);
  x.transport->reads = {BuildFrame(7, Bytes{0x05, 0x06}, kCrc), BuildFrame(7, Bytes{0x00, 0x07, 0x08}, kCrc), Bytes{}};
  EXPECT_TRUE(x.Ask().empty());
}

// A status byte is the meter's normal refusal: the line expects no late answer after it.
TEST(AnswerProof, StatusByteIsANormalAnswer) {
  ScriptedExchange x;
  x.transport->answer = BuildFrame(7, Bytes{sim::kStatusAccessDenied}, kCrc);
  EXPECT_EQ(x.Ask(), x.transport->answer);
  EXPECT_TRUE(x.line->InStep());
}

// On a gateway line a packet answering the packet before the last unwraps to "+++++": a stale
// answer, dropped while the read goes on to the own one (its '+' is no meter address).
TEST(AnswerProof, GatewayPacketOfAnEarlierRequestIsDropped) {
  const Bytes stale = {0xAA, 0xBB};  // stands for a packet with the number before the last
  LineHooks hooks;
  hooks.unwrap = [stale](ByteView r) { return Bytes(r.begin(), r.end()) == stale ? EarlierPacketPayload() : Bytes(r.begin(), r.end()); };
  ScriptedExchange x(std::move(hooks));
  x.transport->reads = {stale};
  EXPECT_EQ(x.Ask(), x.transport->answer);
  EXPECT_TRUE(x.line->InStep());
}

// A slow meter read again for the same request: the answer the first read missed is the one
// awaited, taken however late it comes, not dropped as the late answer of an earlier request.
TEST(AnswerProof, ReadAgainTakesTheSlowAnswerOfTheSameRequest) {
  ScriptedExchange x;
  x.transport->delayMs = 40;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(x.Ask(), x.transport->answer);
  x.transport->reads = {Bytes{}};
  x.transport->delayMs = 3000;
  EXPECT_TRUE(x.Ask().empty());
  EXPECT_EQ(x.line->ReceiveFrame(kCrc), x.transport->answer);
  EXPECT_TRUE(x.line->InStep());
}

}  // namespace
}  // namespace orv
