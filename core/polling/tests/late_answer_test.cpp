// No answer lands on another request. On each line kind (a TCP converter, a converter in TCP
// client mode, a serial port on a pseudo-terminal) the meter simulator answers late, twice, with a
// status byte, with another meter's frame ahead of the answer, across exchanges, and with the
// faults of converters and buses (echo, noise, split answers, copies, status then data, a stale
// answer over a reconnect, a wrong length, lost answers). Every parameter has a value of its own,
// so an answer taken for the wrong request shows. When a crossing frame arrives is decided by
// gates the test opens at given waits of the line, never by a span of real time.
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
// The line's speed is set so low that the waits after an answer (3.5 characters: 128 ms at 300
// baud; a proof: that and the margin more) are told apart from every other wait.
constexpr int kLineBaud = 300;
constexpr int kFrameGapMs = 128;
constexpr uint8_t kCrc = kTypeCrcCrc16;
constexpr int kWhileWaiting = -1;  // not a wait of the clock: the read has begun to wait
constexpr int kPartRead = -2;      // not a wait of the clock: a serial read has taken a part
constexpr int kReReadStepMs = 5;   // a look of the re-read of an incomplete answer
constexpr char kPassword[] = "s3cr3t";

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
      m.password = kPassword;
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
      return simulator.ReceivedCount() >= asked - unsent && simulator.TakeSilence();
    };
    ctx.partRead = [this] { OnSleep(kPartRead); };
    // A reconnect is tried at once: the converter that dropped the line takes it back.
    ctx.timings.ReconnectSilenceMs = 0;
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
  // Client mode: waits until the converter that dropped the connection has connected again and
  // the listener has let the old connection go.
  void AwaitReconnect() {
    ASSERT_TRUE(orv::testing::WaitUntil([&] { return transport->Connects() == 2 && listeners->ConnectionCount(0) == 1; }));
  }
  // The parameter whose request the stale answer of parameter 3 goes out ahead of.
  size_t StaleAhead() const { return LineKind() == Kind::Tcp ? 5 : 4; }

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
  // The wait of a proof after an answer: until the meter's usual latest time, the margin and 3.5
  // characters after the request (longer than the 3.5 characters a sound answer waits).
  std::function<bool(int)> InProof() const {
    return [margin = transport->Context().timings.ProofMarginMs](int ms) { return ms > kFrameGapMs && ms <= kFrameGapMs + margin; };
  }
  // The re-read of an incomplete answer, or a serial read that has taken a part.
  static std::function<bool(int)> WhileSplit() {
    return [](int ms) { return ms == kReReadStepMs || ms == kPartRead; };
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
      const size_t received = asked - unsent - (it->beforeSend ? 1 : 0);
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
  // So do the `trailing` frames the simulator writes, ungated, right after them.
  void Let(sim::ReplyGate& gate, int frames = 1) {
    const int before = server->RepliesSent();
    const int trailing = std::exchange(this->trailing, 0);
    int written = 0;
    for (int i = 0; i < frames; ++i) {
      gate.Release();
      ASSERT_TRUE(gate.WaitWritten(++written));
    }
    ASSERT_TRUE(server->WaitForReplies(before + frames + trailing));
    switch (LineKind()) {
      case Kind::Tcp: break;  // on loopback, written is readable
      case Kind::ClientMode: {
        // The listener hands what came to the line on a thread of its own: wait for it, put it back.
        // (One part may be the rest of a frame: any bytes of it will do.)
        auto wholeFrames = [](const Bytes& b) {
          int n = 0;
          FrameCutter cut(b, AwaitedFrames{});
          for (FramePiece p; cut.Next(p);) ++n;
          return n;
        };
        Bytes got;
        const int awaited = frames + trailing;
        while (got.empty() || (awaited > 1 && wholeFrames(got) < awaited)) {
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
          return frames + trailing == 1 || (::ioctl(serialFd, FIONREAD, &waiting) == 0 && waiting >= 4 * (frames + trailing));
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
  }
  // After a faulty cycle: the time a meter stays in doubt passes (the pause of the poll cycle),
  // then one cycle gets every value, waiting nothing but the reads and 3.5 characters after each.
  void EveryValueWithinOneCycle() {
    EXPECT_TRUE(openings.empty()) << "a crossing answer was never let out";
    clock.Advance(DoubtTime());
    std::vector<int> waits;
    clock.onSleep = [&](int d) { waits.push_back(d); };
    EXPECT_EQ(Cycle(), static_cast<int>(params.size()));
    for (int d : waits) EXPECT_TRUE(d <= preReadMs || d == kFrameGapMs) << "a wait of " << d << " ms on a sound line";
  }
  // How long a meter stays in doubt after a fault (the longer of the two line kinds).
  ms DoubtTime() const {
    const LineTimings& t = transport->Context().timings;
    return ms(std::max(t.DoubtMs, t.SerialDoubtMs));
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
  size_t unsent = 0; // of those, requests that never reached the meter (the line was down)
  int trailing = 0;   // ungated frames that follow the next gate's (see Let)
};

// One fault of the table: what the simulator does to the requests of a cycle (numbered from
// `first`, the cycle's first request: meters 7, 8, 9 with three parameters each, in that order),
// how many parameters the cycle still gets right, less those whose request never reached the meter
// (each request is sent once, so the rest is what the fault costs in requests), and what the
// exchange log says.
struct Row {
  const char* name;
  std::function<void(LateAnswers&, size_t first)> inject;
  int own;
  std::function<std::string(const LateAnswers&)> logged;
  std::function<void(LateAnswers&, size_t k)> between = {};
  bool connectionOnly = false;  // a fault of a TCP connection (either way round)
};

std::shared_ptr<sim::ReplyGate> NewGate() { return std::make_shared<sim::ReplyGate>(); }

TEST_P(LateAnswers, NoValueLandsOnAnotherParameter) {
  const Row& row = *std::get<1>(GetParam());
  if (row.connectionOnly && LineKind() == Kind::Pty) GTEST_SKIP() << "a fault of a TCP connection";
  AddMeters({7, 8, 9}, 3);
  Connect();
  // Each meter's channel is opened with its password first, as a poll does.
  for (uint8_t a : {7, 8, 9}) {
    ++asked;
    EXPECT_EQ(line->Exchange(OpenChannelFrame(a, kPassword, kCrc), kCrc, AnswerShape::Status()), BuildFrame(a, Bytes{sim::kStatusOk}, kCrc));
  }
  Warm();
  const size_t first = asked + 1;
  row.inject(*this, first);
  const size_t heardBefore = simulator.ReceivedCount();
  const int own = Cycle([&](size_t k) {
    if (row.between) row.between(*this, k);
  });
  // A request that never reached the meter (the line was down) costs its value too.
  EXPECT_EQ(own, row.own - static_cast<int>(unsent)) << "an in-time own answer was refused, or the fault cost more than it should\n" << Log();
  EXPECT_LE(simulator.ReceivedCount() - heardBefore, params.size()) << "a request went out twice";
  if (row.logged) {
    EXPECT_NE(Log().find(row.logged(*this)), std::string::npos) << row.logged(*this) << "\n" << Log();
  }
  EveryValueWithinOneCycle();
  const std::string text = Log();
  EXPECT_EQ(text.find(HexDump(AsBytes(kPassword))), std::string::npos) << "a log line shows the password\n" << text;
}

Bytes StatusFrame(uint8_t address) { return BuildFrame(address, Bytes{sim::kStatusAccessDenied}, kCrc); }

const Row kRows[] = {
    // The answer to a request comes after its read gave up, while the line catches up before the
    // next request: dropped, and the next request gets its own answer.
    {"LateAnswerInTheCatchUp",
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
    // A late answer, and the next request's own answer late as well: each is dropped in the
    // catch-up after its read.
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
    // An answer held past its read, released just after a later request of its meter while the
    // meter is in doubt: proved, and refused by that request's own answer.
    {"AnswerHeldAndReleasedAfterALaterRequest",
     [](LateAnswers& t, size_t first) {
       auto held = NewGate(), own = NewGate();
       t.simulator.InjectFault({FaultKind::None});
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, held));
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, own));
       t.OpenAt(t.PreRead(), first + 2, held);
       t.OpenAt(t.InProof(), first + 2, own);
     },
     7, [](const LateAnswers& t) { return " ответ отвергнут, за ним пришёл ещё пакет " + HexDump(t.params[2].Answer()); },
     [](LateAnswers& t, size_t k) {
       if (k == 1) t.clock.Advance(std::chrono::seconds(5));
     }},
    // An answer sent twice, its copy after the next request went out and before that one's own
    // answer: the copy repeats an answer to another request, so it is proved, and refused by the
    // own answer heard in its proof.
    {"CopyAfterTheNextRequest",
     [](LateAnswers& t, size_t first) {
       auto copies = NewGate(), own = NewGate();
       t.simulator.InjectFault({FaultKind::None});
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Twice, copies));
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, own));
       t.OpenAt(LateAnswers::WhileReadWaits(), first + 1, copies);
       t.OpenAt(t.PreRead(), first + 2, copies);
       t.OpenAt(t.InProof(), first + 2, own);
     },
     8, [](const LateAnswers& t) { return " ответ отвергнут, за ним пришёл ещё пакет " + HexDump(t.params[2].Answer()); }},
    // The converter's own fault of that kind: the meter's previous answer just after the next
    // request, the own answer later than usual, within the margin of the proof.
    {"ConverterRepeatsThePreviousAnswer",
     [](LateAnswers& t, size_t first) {
       auto own = NewGate();
       t.simulator.InjectFault({FaultKind::None});
       Fault copy{FaultKind::CopyAfterNext};
       copy.gate = own;
       t.simulator.InjectFault(copy);
       t.OpenAt(t.InProof(), first + 1, own);
     },
     8, [](const LateAnswers& t) { return " ответ отвергнут, за ним пришёл ещё пакет " + HexDump(t.params[1].Answer()); }},
    // An answer sent twice at once: the copy is the answer itself and refuses nothing.
    {"CopiesAtOnce",
     [](LateAnswers& t, size_t first) {
       auto copies = NewGate();
       t.simulator.InjectFault({FaultKind::None}, 2);
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Twice, copies));
       t.OpenAt(LateAnswers::WhileReadWaits(), first + 2, copies, ms(0), 2);
     },
     9, [](const LateAnswers& t) { return " сброшена копия ответа " + HexDump(t.params[2].Answer()); }},
    // A slow meter beside quick ones: its answers come after the read gave up and are dropped in
    // the catch-up; the quick meters lose nothing, and nothing is listened out.
    {"SlowMeterBesideQuickOnes",
     [](LateAnswers& t, size_t first) {
       auto slow4 = NewGate(), slow5 = NewGate(), slow6 = NewGate();
       t.simulator.InjectFault({FaultKind::None}, 3);
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, slow4));
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, slow5));
       t.simulator.InjectFault(LateAnswers::Held(FaultKind::Overdue, slow6));
       t.OpenInListenOut(first + 4, slow4);
       t.OpenInListenOut(first + 5, slow5);
       t.OpenInListenOut(first + 6, slow6);
     },
     6, [](const LateAnswers& t) { return " сброшен запоздалый ответ " + HexDump(t.params[5].Answer()); }},
    // A parameter the meter refuses with a status byte: proved (its data might follow), and a
    // normal answer; nothing else is lost.
    {"ParameterRefusedWithAStatusByte",
     [](LateAnswers& t, size_t) {
       t.simulator.InjectFault({FaultKind::None});
       t.simulator.InjectFault({FaultKind::StatusOnly, 0, 2, sim::kStatusAccessDenied});
     },
     8, {}},
    // A status frame, and the data frame after it within the proof: which answers is not known.
    {"StatusThenData",
     [](LateAnswers& t, size_t first) {
       auto data = NewGate();
       t.simulator.InjectFault({FaultKind::None});
       Fault f{FaultKind::StatusThenData};
       f.gate = data;
       f.status = sim::kStatusAccessDenied;
       t.simulator.InjectFault(f);
       t.OpenAt(t.InProof(), first + 1, data);
     },
     8, [](const LateAnswers& t) { return " ответ отвергнут, за ним пришёл ещё пакет " + HexDump(t.params[1].Answer()); }},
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
    // The request's own bytes heard first (a half-duplex converter): the echo is dropped.
    {"Echo",
     [](LateAnswers& t, size_t) {
       t.simulator.InjectFault({FaultKind::None});
       t.simulator.InjectFault({FaultKind::Echo});
     },
     9, [](const LateAnswers& t) { return " сброшено эхо запроса " + HexDump(t.params[1].Frame()); }},
    // A converter that echoes every frame, the open-channel request with its password too: each
    // echo is dropped, every answer taken, and the password shows in no log line.
    {"EchoOfEveryFrameThePasswordToo",
     [](LateAnswers& t, size_t) {
       t.simulator.SetEcho(true);
       for (uint8_t a : {7, 8, 9}) {
         ++t.asked;
         EXPECT_EQ(t.line->Exchange(OpenChannelFrame(a, kPassword, kCrc), kCrc, AnswerShape::Status()),
                   BuildFrame(a, Bytes{sim::kStatusOk}, kCrc));
       }
     },
     9, [](const LateAnswers&) { return " сброшено эхо запроса 07 01 ** ** ** ** ** ** "; }},
    // Noise bytes before the answer: skipped.
    {"NoiseBeforeTheAnswer",
     [](LateAnswers& t, size_t) {
       t.simulator.InjectFault({FaultKind::None});
       Fault noise{FaultKind::Noise};
       noise.junk = {0x00, 0xFF, 0x07};
       t.simulator.InjectFault(noise);
     },
     9, [](const LateAnswers& t) { return " <- 00 FF 07 " + HexDump(t.params[1].Answer()); }},
    // An answer in two parts: the re-read ends as soon as it is whole, and the wait for the rest
    // is not taken for the meter's delay (the next cycle waits nothing more).
    {"SplitAnswer",
     [](LateAnswers& t, size_t first) {
       auto rest = NewGate();
       t.simulator.InjectFault({FaultKind::None});
       Fault split{FaultKind::Split};
       split.gate = rest;
       t.simulator.InjectFault(split);
       t.OpenAt(LateAnswers::WhileSplit(), first + 1, rest);
     },
     9, {}},
    // One byte short with a good checksum: a length the request cannot have, the try fails at
    // once.
    {"OneByteShort",
     [](LateAnswers& t, size_t) {
       t.simulator.InjectFault({FaultKind::None});
       t.simulator.InjectFault({FaultKind::WrongLength});
     },
     8, [](const LateAnswers& t) {
       Bytes shorter = t.params[1].data;
       shorter.pop_back();
       return " принят пакет не той длины " + HexDump(BuildFrame(t.params[1].address, shorter, kCrc));
     }},
    // A lost answer: the try times out, and the next request goes out after the catch-up.
    {"LostAnswer",
     [](LateAnswers& t, size_t) {
       t.simulator.InjectFault({FaultKind::None});
       t.simulator.InjectFault({FaultKind::Silence});
     },
     8, {}},
    // The converter drops the connection holding an answer, and sends it after the next request
    // on the new connection, ahead of that request's own answer: the line is in doubt after the
    // reconnect, so the stale answer is proved and refused by the own one.
    // (A TCP line finds the line down at the request after the drop: it is lost, and the line
    // reconnects. A converter in client mode connects again by itself: once it has, the request
    // after the drop goes out to it.)
    {"StaleAnswerAfterAReconnect",
     [](LateAnswers& t, size_t first) {
       auto stale = NewGate();
       t.simulator.InjectFault({FaultKind::None}, 3);
       Fault f{FaultKind::StaleAfterReconnect};
       f.gate = stale;
       t.simulator.InjectFault(f);
       t.unsent = t.LineKind() == Kind::Tcp ? 1 : 0;
       t.OpenAt(t.PreRead(), first + t.StaleAhead(), stale);
       t.trailing = 1;  // the own answer, written after the stale one
     },
     7, [](const LateAnswers& t) { return " ответ отвергнут, за ним пришёл ещё пакет " + HexDump(t.params[t.StaleAhead()].Answer()); },
     [](LateAnswers& t, size_t k) {
       if (k == 3 && t.LineKind() == Kind::ClientMode) t.AwaitReconnect();
     },
     true},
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
  explicit ScriptedExchange(LineHooks hooks = {}) {
    TransportContext ctx;
    ctx.clock = &clock;
    ctx.timings.StepGuardMs = 150;
    transport = std::make_unique<ScriptedLine>(ctx, clock);
    transport->answer = Answer(0x11);
    line = std::make_unique<LineExchange>(*transport, std::move(hooks));
  }
  // Parameter `k` of meter 7, and the answer only it has.
  static Bytes Request(uint8_t k) { return BuildFrame(7, Bytes{0x08, 0x11, k}, kCrc); }
  static Bytes Answer(uint8_t k) { return BuildFrame(7, Bytes{0x00, 0x01, k}, kCrc); }
  const Bytes& Ask(uint8_t k = 0x11) { return line->Exchange(Request(k), kCrc, AnswerShape::Exactly(3)); }
  // Ten answers `delayMs` after their requests, each parameter answered by its own value.
  void Warm(int delayMs) {
    transport->delayMs = delayMs;
    for (uint8_t k = 0x11; k < 0x1B; ++k) {
      transport->answer = Answer(k);
      ASSERT_EQ(Ask(k), Answer(k));
    }
    transport->answer = Answer(0x11);
  }
  // How long the line listened after the answer of an exchange that just ended.
  int64_t ListenedMs() const { return clock.MonotonicMs() - transport->sentAt.back() - transport->delayMs; }
  int64_t Now() const { return clock.MonotonicMs(); }
};

// A sound answer is taken at once; it is proved (listened after until the meter's usual latest
// answer time and the margin) only where the line has given cause: a copy of an answer to another
// request, an answer clearly earlier than the meter answers, a status where a value was asked, a
// meter in doubt, and a meter's first answer (a guard).
TEST(AnswerProof, ProvedOnlyWhereTheLineHasGivenCause) {
  constexpr int kMargin = LineTimings{}.ProofMarginMs;
  struct Case {
    const char* what;
    std::function<void(ScriptedExchange&)> before;  // after ten answers in 40 ms
    int delay;
    Bytes answer;
    int listened;  // ms after the answer
  } cases[] = {
      {"a sound answer", {}, 40, ScriptedExchange::Answer(0x11), 0},
      {"a value that reads the same as the last time", {}, 40, ScriptedExchange::Answer(0x11), 0},
      {"a later answer than ever", {}, 90, ScriptedExchange::Answer(0x11), 0},
      {"a copy of the answer to another request", {}, 40, ScriptedExchange::Answer(0x19), kMargin},
      {"the same value as another parameter, as the last time",
       [](ScriptedExchange& x) {
         x.transport->answer = ScriptedExchange::Answer(0x19);
         EXPECT_EQ(x.Ask(0x11), x.transport->answer);
       },
       40, ScriptedExchange::Answer(0x19), 0},
      {"clearly earlier than the meter answers", {}, 10, ScriptedExchange::Answer(0x11), 30 + kMargin},
      {"a little earlier than the meter answers", {}, 37, ScriptedExchange::Answer(0x11), 0},
      {"a status where a value was asked", {}, 40, BuildFrame(7, Bytes{sim::kStatusAccessDenied}, kCrc), kMargin},
      {"a meter in doubt after a time-out",
       [](ScriptedExchange& x) {
         x.transport->reads = {Bytes{}};
         EXPECT_TRUE(x.Ask(0x13).empty());
         EXPECT_TRUE(x.line->InDoubt(7));
       },
       40, ScriptedExchange::Answer(0x11), kMargin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedExchange x;
    x.Warm(40);
    if (c.before) c.before(x);
    x.transport->delayMs = c.delay;
    x.transport->answer = c.answer;
    EXPECT_EQ(x.Ask(), c.answer);
    EXPECT_EQ(x.ListenedMs(), c.listened);
  }
  SCOPED_TRACE("the first answer of a meter");
  ScriptedExchange x;
  x.transport->delayMs = 40;
  EXPECT_EQ(x.Ask(), x.transport->answer);
  EXPECT_EQ(x.ListenedMs(), 150);
}

// The usual times follow the meter down as well as up: a meter slower for a while, then quick
// again, pays one proof for the step down and none for the step up.
TEST(AnswerProof, UsualTimesFollowTheMeterDownAndUp) {
  ScriptedExchange x;
  x.Warm(30);
  x.transport->delayMs = 250;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(x.Ask(), x.transport->answer);
    EXPECT_EQ(x.ListenedMs(), 0) << "step up, answer " << i;
  }
  x.transport->delayMs = 30;
  EXPECT_EQ(x.Ask(), x.transport->answer);
  EXPECT_EQ(x.ListenedMs(), 250 - 30 + LineTimings{}.ProofMarginMs) << "the first quick answer is proved";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(x.Ask(), x.transport->answer);
    EXPECT_EQ(x.ListenedMs(), 0) << "back at 30 ms, answer " << i;
  }
}

// A time-out costs the short catch-up and nothing more: the meter's next request goes out right
// after it. A meter with no usual answer time yet has its late answer listened out first.
TEST(AnswerProof, ATimeOutCostsOnlyTheCatchUp) {
  const int catchUp = LineTimings{}.LateAnswerWaitMs;
  {
    SCOPED_TRACE("a meter whose answer time is known");
    ScriptedExchange x;
    x.Warm(40);
    x.transport->reads = {Bytes{}};
    EXPECT_TRUE(x.Ask(0x12).empty());
    const int64_t timedOut = x.Now();
    EXPECT_EQ(x.Ask(0x13), x.transport->answer);
    EXPECT_EQ(x.transport->sentAt.back(), timedOut + catchUp);
  }
  {
    SCOPED_TRACE("a meter with no answer time yet, its late answer 2 s after the time-out");
    ScriptedExchange x;
    x.transport->reads = {Bytes{}};
    EXPECT_TRUE(x.Ask(0x12).empty());
    const int64_t timedOut = x.Now();
    x.transport->arriving = {{timedOut + 2000, ScriptedExchange::Answer(0x12)}};
    EXPECT_EQ(x.Ask(0x13), x.transport->answer);
    EXPECT_GE(x.transport->sentAt.back(), timedOut + 2000);
    EXPECT_LT(x.transport->sentAt.back(), timedOut + 2000 + catchUp);
  }
  {
    SCOPED_TRACE("a meter with no answer time yet that stays silent");
    ScriptedExchange x;
    x.transport->reads = {Bytes{}, Bytes{}, Bytes{}};
    EXPECT_TRUE(x.Ask(0x12).empty());
    const int64_t firstSent = x.transport->sentAt.back();
    EXPECT_TRUE(x.Ask(0x13).empty());
    EXPECT_GE(x.transport->sentAt.back(), firstSent + 2 * x.transport->AnswerWaitMs());
    // Silent: its next time-out is listened out no more.
    const int64_t timedOut = x.Now();
    EXPECT_TRUE(x.Ask(0x14).empty());
    EXPECT_EQ(x.transport->sentAt.back(), timedOut + catchUp);
  }
}

// While a meter is in doubt, its first frame in a read that comes clearly before the meter ever
// answers is a stale answer: dropped, and the read goes on to the own one.
TEST(AnswerProof, InDoubtAStaleFrameClearlyEarlierIsDropped) {
  ScriptedExchange x;
  x.Warm(40);
  x.transport->reads = {Bytes{}};
  EXPECT_TRUE(x.Ask(0x12).empty());
  // The late answer of 0x12 by the first read 5 ms after the request, the own one by the next.
  x.transport->delayMs = 5;
  x.transport->reads = {ScriptedExchange::Answer(0x12)};
  x.transport->answer = ScriptedExchange::Answer(0x13);
  EXPECT_EQ(x.Ask(0x13), ScriptedExchange::Answer(0x13));
}

// A meter in doubt that got much quicker has its first quick answer dropped as stale (nothing
// tells it from one), and from then on its answers are taken: the dropped one's time counts.
TEST(AnswerProof, AMeterInDoubtThatGotQuickerLosesOneAnswerOnly) {
  ScriptedExchange x;
  x.Warm(250);
  x.transport->reads = {Bytes{}};
  EXPECT_TRUE(x.Ask(0x14).empty());
  x.transport->delayMs = 30;
  x.transport->answer = ScriptedExchange::Answer(0x15);
  x.transport->reads = {x.transport->answer, Bytes{}};
  EXPECT_TRUE(x.Ask(0x15).empty());
  for (uint8_t k = 0x16; k < 0x19; ++k) {
    x.transport->answer = ScriptedExchange::Answer(k);
    x.transport->reads = {x.transport->answer, Bytes{}};
    EXPECT_EQ(x.Ask(k), x.transport->answer);
  }
}

// After a time-out, the meter's first frame clearly after its usual times is that late answer:
// dropped, and the read goes on to the own one. An own answer in time after a time-out means the
// late one was lost: a later slow answer is then taken.
TEST(AnswerProof, AfterATimeOutTheLateAnswerIsDroppedOutOfItsTime) {
  ScriptedExchange x;
  x.Warm(40);
  x.transport->reads = {Bytes{}};
  EXPECT_TRUE(x.Ask(0x12).empty());
  // The late answer of 0x12 by the first read 300 ms after the next request, its own after it.
  x.transport->delayMs = 300;
  x.transport->reads = {ScriptedExchange::Answer(0x12)};
  x.transport->answer = ScriptedExchange::Answer(0x13);
  EXPECT_EQ(x.Ask(0x13), ScriptedExchange::Answer(0x13));
  SCOPED_TRACE("the late answer lost");
  x.transport->delayMs = 40;
  x.transport->reads = {Bytes{}};
  EXPECT_TRUE(x.Ask(0x14).empty());
  x.transport->answer = ScriptedExchange::Answer(0x15);
  EXPECT_EQ(x.Ask(0x15), ScriptedExchange::Answer(0x15));
  x.transport->delayMs = 300;
  x.transport->answer = ScriptedExchange::Answer(0x16);
  EXPECT_EQ(x.Ask(0x16), ScriptedExchange::Answer(0x16));
}

// A jittery meter in doubt: its answers anywhere in its usual spread are taken, never dropped as
// stale.
TEST(AnswerProof, AJitteryMeterInDoubtLosesNoAnswerInItsSpread) {
  ScriptedExchange x;
  const int delays[] = {34, 51, 44, 60, 38, 57, 49, 41, 55, 36};
  for (int i = 0; i < 10; ++i) {
    x.transport->delayMs = delays[i];
    x.transport->answer = ScriptedExchange::Answer(static_cast<uint8_t>(0x11 + i));
    ASSERT_EQ(x.Ask(static_cast<uint8_t>(0x11 + i)), x.transport->answer);
  }
  x.transport->reads = {Bytes{}};
  EXPECT_TRUE(x.Ask(0x1B).empty());
  ASSERT_TRUE(x.line->InDoubt(7));
  for (int d : {24, 30, 61}) {
    x.transport->delayMs = d;
    x.transport->answer = ScriptedExchange::Answer(static_cast<uint8_t>(d));
    x.transport->reads = {x.transport->answer, Bytes{}};  // and nothing after it
    EXPECT_EQ(x.Ask(static_cast<uint8_t>(d)), x.transport->answer) << d << " ms";
  }
}

// A frame of the meter with a length its request cannot have fails the try at once: no further
// read, no wait to the time-out.
TEST(AnswerProof, AWrongLengthFailsTheTryAtOnce) {
  ScriptedExchange x;
  x.Warm(40);
  x.transport->reads = {BuildFrame(7, Bytes{0x00, 0x01}, kCrc), ScriptedExchange::Answer(0x11)};
  EXPECT_TRUE(x.Ask().empty());
  EXPECT_EQ(x.transport->reads.size(), 1u) << "the read went on";
  EXPECT_EQ(x.ListenedMs(), 0);
  EXPECT_TRUE(x.line->InDoubt(7));
  // The same wrong length to the same request again: a standing quirk of that parameter, which
  // puts the meter in no doubt.
  x.clock.Advance(std::chrono::minutes(1));
  x.transport->reads = {BuildFrame(7, Bytes{0x00, 0x01}, kCrc)};
  EXPECT_TRUE(x.Ask().empty());
  EXPECT_FALSE(x.line->InDoubt(7));
}

// The line's echo of the request is dropped and the answer after it taken; a request whose
// answer is the same bytes (the line test, answered by status 00) takes that frame.
TEST(AnswerProof, TheEchoIsDropped) {
  ScriptedExchange x;
  x.Warm(40);
  x.transport->reads = {ScriptedExchange::Request(0x15), ScriptedExchange::Answer(0x15)};
  x.transport->answer = ScriptedExchange::Answer(0x15);
  EXPECT_EQ(x.Ask(0x15), ScriptedExchange::Answer(0x15));
  const Bytes test = LineTestFrame(7, kCrc);
  x.transport->reads = {test};
  EXPECT_EQ(x.line->Exchange(test, kCrc), test);
}

// A status byte is the meter's normal refusal: taken, and the meter is in no doubt after it.
TEST(AnswerProof, StatusByteIsANormalAnswer) {
  ScriptedExchange x;
  x.Warm(40);
  x.transport->answer = BuildFrame(7, Bytes{sim::kStatusAccessDenied}, kCrc);
  EXPECT_EQ(x.Ask(), x.transport->answer);
  EXPECT_FALSE(x.line->InDoubt(7));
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
}

}  // namespace
}  // namespace orv
