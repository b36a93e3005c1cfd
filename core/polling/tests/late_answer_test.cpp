// One late answer never shifts the answers after it. On each line kind (a TCP converter, a
// converter in TCP client mode, a serial port on a pseudo-terminal) the meter simulator answers
// across exchanges: an answer that crosses the next request, a chain of them, an answer sent
// twice, a late status byte, a slow meter beside quick ones. Every parameter has a value of its
// own, so an answer taken for the wrong request shows. When a crossing answer arrives is decided
// by gates the test opens at given waits of the line, never by a span of real time.
#include <gtest/gtest.h>
#include <poll.h>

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
constexpr uint8_t kCrc = kTypeCrcCrc16;
constexpr int kWhileWaiting = -1;  // not a wait of the clock: the read has begun to wait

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

std::string KindName(const ::testing::TestParamInfo<Kind>& i) {
  switch (i.param) {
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
};

class LateAnswers : public ::testing::TestWithParam<Kind> {
 protected:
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
    switch (GetParam()) {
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
    clock.onSleep = [this](int d) { OnSleep(d); };
  }

  // The gate of the reply to request number `requests` (counted from 1) opens at the first wait
  // `at` accepts once the simulator has that many requests.
  void OpenAt(std::function<bool(int)> at, size_t requests, std::shared_ptr<sim::ReplyGate> gate,
              ms after = ms(0)) {
    openings.push_back({std::move(at), requests, std::move(gate), after});
  }
  // At the listen-out before request number `requests` goes out.
  void OpenInListenOut(size_t requests, std::shared_ptr<sim::ReplyGate> gate) {
    openings.push_back({[](int d) { return d == kListenOutMs; }, requests, std::move(gate), ms(0), true});
  }
  std::function<bool(int)> PreRead() const {
    return [d = preReadMs](int ms) { return ms == d; };
  }
  static std::function<bool(int)> InGuard() {
    return [](int ms) { return ms >= kGuardMs; };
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
      openings.erase(it);
      // The request may still be on its way to the meter (client mode hands it over on a thread).
      EXPECT_TRUE(orv::testing::WaitUntil([&] { return simulator.ReceivedCount() >= received; }));
      Let(*gate);
      return true;
    }
    return false;
  }
  const Bytes& Ask(const Bytes& frame, const AnswerShape& shape) {
    ++asked;
    return line->Exchange(frame, kCrc, shape);
  }
  // Opens `gate` and waits until what it let out can be read on this side.
  void Let(sim::ReplyGate& gate) {
    const int before = server->RepliesSent();
    gate.Release();
    ASSERT_TRUE(gate.WaitWritten(1));
    ASSERT_TRUE(server->WaitForReplies(before + 1));
    switch (GetParam()) {
      case Kind::Tcp: break;  // on loopback, written is readable
      case Kind::ClientMode: {
        // The listener hands what came to the line on a thread of its own: wait for it, put it back.
        Bytes got = buffers->WaitReceived(ms(30000), nullptr);
        ASSERT_FALSE(got.empty());
        buffers->AppendReceived(got);
        break;
      }
      case Kind::Pty: {
        pollfd p{serialFd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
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
  // After a faulty cycle: the time a late answer may still take passes (the pause of the poll
  // cycle), then one cycle gets every value and the line is in step.
  void BackInStepWithinOneCycle() {
    EXPECT_TRUE(openings.empty()) << "a crossing answer was never let out";
    clock.Advance(Horizon());
    EXPECT_EQ(Cycle(), static_cast<int>(params.size()));
    EXPECT_TRUE(line->InStep());
    // In step, no guard is paid: a whole cycle waits only before its reads.
    std::vector<int> waits;
    clock.onSleep = [&](int d) { waits.push_back(d); };
    EXPECT_EQ(Cycle(), static_cast<int>(params.size()));
    for (int d : waits) EXPECT_LT(d, kListenOutMs) << "a guard or listen-out on a line in step";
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

// The answer to the first request comes only after the second request went out, before the
// second's own answer: the first is taken for the second, its own answer follows in the guard and
// refuses it. Without the guard every later answer would be one parameter down.
TEST_P(LateAnswers, ChainOfCrossingAnswersEndsAtOnce) {
  AddMeters({7}, 10);
  Connect();
  auto first = std::make_shared<sim::ReplyGate>(), second = std::make_shared<sim::ReplyGate>();
  simulator.InjectFault(Held(FaultKind::Overdue, first));
  simulator.InjectFault(Held(FaultKind::Overdue, second));
  OpenAt(PreRead(), 2, first);
  OpenAt(InGuard(), 2, second);
  EXPECT_EQ(Cycle(), 8) << Log();
  EXPECT_NE(Log().find(" ответ отвергнут, за ним пришёл ещё пакет " + HexDump(params[1].Answer())), std::string::npos)
      << Log();
  BackInStepWithinOneCycle();
}

// An answer sent twice: a copy that waits when the next request is due is dropped (and logged);
// one that comes in the guard of a line out of step refuses the answer it follows.
TEST_P(LateAnswers, AnswerSentTwiceIsNeverTakenTwice) {
  AddMeters({7}, 10);
  Connect();
  auto copies = std::make_shared<sim::ReplyGate>();
  simulator.InjectFault({FaultKind::None}, 2);
  simulator.InjectFault(Held(FaultKind::Twice, copies));  // the third request's answer
  OpenAt(WhileReadWaits(), 3, copies);
  EXPECT_EQ(Cycle([&](size_t k) {
              if (k == 2) Let(*copies);
              if (k == 3) {
                EXPECT_FALSE(line->InStep()) << "a copy came unasked: the next answers are proved";
              }
            }),
            10);
  EXPECT_NE(Log().find(" сброшены байты до запроса " + HexDump(params[2].Answer())), std::string::npos) << Log();

  // A request that got no answer puts the line out of step; the copy of the next answer then
  // comes in the guard and refuses it.
  clock.Advance(Horizon());
  auto inGuard = std::make_shared<sim::ReplyGate>();
  simulator.InjectFault({FaultKind::Silence});
  simulator.InjectFault(Held(FaultKind::Twice, inGuard));
  OpenAt(WhileReadWaits(), asked + 2, inGuard);
  OpenAt(InGuard(), asked + 2, inGuard);
  EXPECT_EQ(Cycle(), 8);
  BackInStepWithinOneCycle();
}

// On a line in step, the copy of an answer that comes only after the next request went out, while
// that request's own answer is still to come: each request would take the answer of the one
// before, a chain with nothing refused. The copy is already waiting when the read begins, where
// the meter's answers are otherwise waited for: the guard after it hears the request's own answer.
TEST_P(LateAnswers, CopyAfterTheNextRequestStartsNoChainOnALineInStep) {
  AddMeters({7}, 10);
  Connect();
  auto copies = std::make_shared<sim::ReplyGate>(), own = std::make_shared<sim::ReplyGate>();
  simulator.InjectFault({FaultKind::None}, 2);
  simulator.InjectFault(Held(FaultKind::Twice, copies));
  simulator.InjectFault(Held(FaultKind::Overdue, own));
  OpenAt(WhileReadWaits(), 3, copies);  // the answer comes while its read waits, as a meter's does
  OpenAt(PreRead(), 4, copies);         // its copy after the next request went out
  OpenAt(InGuard(), 4, own);            // and that request's own answer after it
  EXPECT_EQ(Cycle(), 9);
  EXPECT_NE(Log().find(" ответ отвергнут, за ним пришёл ещё пакет " + HexDump(params[3].Answer())), std::string::npos)
      << Log();
  BackInStepWithinOneCycle();
}

// A status byte where a value was asked for still shows, and puts the line out of step; a late
// status (the answer to an open-channel request that timed out) taken for the next value request
// is refused once that request's own answer follows.
TEST_P(LateAnswers, LateStatusShowsButShiftsNothing) {
  AddMeters({7}, 10);
  Connect();
  simulator.InjectFault({FaultKind::StatusOnly, 0, 2, sim::kStatusBadRequest});
  EXPECT_EQ(Ask(params[0].Frame(), AnswerShape::Exactly(3)), BuildFrame(7, Bytes{0x01}, kCrc));
  EXPECT_FALSE(line->InStep());
  clock.Advance(Horizon());
  EXPECT_EQ(Cycle(), 10);
  EXPECT_TRUE(line->InStep());

  auto status = std::make_shared<sim::ReplyGate>(), own = std::make_shared<sim::ReplyGate>();
  simulator.InjectFault(Held(FaultKind::OverdueStatus, status));
  simulator.InjectFault(Held(FaultKind::Overdue, own));
  OpenAt(PreRead(), asked + 2, status);
  OpenAt(InGuard(), asked + 2, own);
  EXPECT_TRUE(Ask(OpenChannelFrame(7, "000000", kCrc), AnswerShape::Status()).empty());
  EXPECT_EQ(Cycle(), 9);
  BackInStepWithinOneCycle();
}

// Out of step, a request whose own answer is late as well: the late answer of the earlier request
// comes while the read waits, long after this meter answers, and no guard could hear the own
// answer after it. It is refused for coming so late.
TEST_P(LateAnswers, LateAnswerWhileTheNextIsLateTooIsRefused) {
  AddMeters({7}, 10);
  Connect();
  auto first = std::make_shared<sim::ReplyGate>(), second = std::make_shared<sim::ReplyGate>();
  simulator.InjectFault({FaultKind::None});
  simulator.InjectFault(Held(FaultKind::Overdue, first));
  simulator.InjectFault(Held(FaultKind::Overdue, second));
  OpenAt(WhileReadWaits(), 3, first, ms(2000));     // two seconds into the third request's read
  OpenInListenOut(4, second);                      // the third's own, listened out
  EXPECT_EQ(Cycle(), 8);
  EXPECT_NE(Log().find(" ответ отвергнут, пришёл позже, чем отвечает счётчик " + HexDump(params[1].Answer())),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find(" сброшен запоздалый ответ " + HexDump(params[2].Answer())), std::string::npos) << Log();
  BackInStepWithinOneCycle();
}

// A slow meter beside two quick ones: its answers come after the read gave up, across the next
// requests, its own and the next meter's. None lands on another parameter or meter.
TEST_P(LateAnswers, SlowMeterBesideQuickOnesKeepsItsValues) {
  AddMeters({7, 8, 9}, 3);
  Connect();
  // Requests 1-3 to meter 7, 4-6 to meter 8, 7-9 to meter 9.
  auto slow4 = std::make_shared<sim::ReplyGate>(), slow5 = std::make_shared<sim::ReplyGate>(),
       slow6 = std::make_shared<sim::ReplyGate>(), quick7 = std::make_shared<sim::ReplyGate>();
  simulator.InjectFault({FaultKind::None}, 3);
  simulator.InjectFault(Held(FaultKind::Overdue, slow4));
  simulator.InjectFault(Held(FaultKind::Overdue, slow5));
  simulator.InjectFault(Held(FaultKind::Overdue, slow6));
  simulator.InjectFault(Held(FaultKind::Overdue, quick7));
  OpenAt(PreRead(), 5, slow4);  // crosses the slow meter's next request
  OpenAt(InGuard(), 5, slow5);  // whose own answer then comes in the guard
  OpenAt(PreRead(), 7, slow6);   // crosses the next meter's request, refused by its address
  OpenAt(InGuard(), 8, quick7);  // that meter's own answer, late, in the guard of its next one
  EXPECT_EQ(Cycle(), 4);         // 7: all three; 8: none; 9: its third
  EXPECT_NE(Log().find(" принят ответ другого счётчика " + HexDump(params[5].Answer())), std::string::npos) << Log();
  BackInStepWithinOneCycle();
}

INSTANTIATE_TEST_SUITE_P(EveryLineKind, LateAnswers, ::testing::Values(Kind::Tcp, Kind::ClientMode, Kind::Pty),
                         KindName);

// The guard covers at least the gap between two frames at the line's speed, and reaches the time
// the meter's own answer would come when an early frame was taken.
TEST(StepGuard, CoversTheFrameGapAndTheMeterOwnAnswerDelay) {
  struct NoLine final : LineTransport {
    explicit NoLine(TransportContext c) : LineTransport(std::move(c)) {}
    bool Open() override { return true; }
    bool Setup(TSET4TM&, int) override { return true; }
    void Close() override {}
    bool IsOpen() const override { return true; }
    bool Send(ByteView) override { return true; }
    Bytes Receive(uint8_t) override { return {}; }
    void DiscardInput() override {}
    Bytes TakeArrived() override { return {}; }
    std::string Describe() const override { return "none"; }
  };
  ManualClock clock;
  TransportContext ctx;
  ctx.clock = &clock;
  NoLine transport(ctx);
  LineExchange line(transport, {});
  line.SetLineSpeed(9600);
  EXPECT_EQ(line.GuardMs(clock.MonotonicMs()), 100);
  line.SetLineSpeed(300);
  EXPECT_EQ(line.GuardMs(clock.MonotonicMs()), 129);  // 3.5 characters of 11 bits at 300 baud
}

}  // namespace
}  // namespace orv
