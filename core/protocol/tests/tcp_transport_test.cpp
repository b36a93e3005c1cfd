// The TCP transport and the line exchange against the meter simulator over loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/protocol/line_exchange.h"
#include "core/text.h"
#include "tools/meter_sim/servers.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using sim::Fault;
using sim::FaultKind;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Where a test expects an answer, the read waits this long at most: a fail-safe that a passing
// run never reaches, since the read returns as soon as the answer is there.
constexpr int kAnswerFailSafeMs = 30000;
// Where the peer is known to stay silent (or holds its reply back), the read may end soon.
constexpr int kSilenceMs = 100;

// The manual clock, with a look at every wait of the transport (to let held reply parts out).
class WatchedClock final : public Clock {
 public:
  std::function<void(duration)> onSleep;
  time_point Now() const override { return manual_.Now(); }
  int64_t MonotonicMs() const override { return manual_.MonotonicMs(); }
  bool SleepFor(duration d, const std::atomic<bool>* wake = nullptr) override {
    if (onSleep) onSleep(d);
    return manual_.SleepFor(d, wake);
  }

 private:
  ManualClock manual_;
};

struct TcpLine : ::testing::Test {
  sim::MeterSimulator simulator;
  std::unique_ptr<sim::TcpMeterServer> server;
  fs::path logFile;
  std::unique_ptr<ExchangeLog> log;
  std::unique_ptr<LineTransport> transport;
  ManualClock manual;

  void SetUp() override {
    sim::SimMeter m;
    m.address = 7;
    m.password = "s3cr3t";
    simulator.AddMeter(m);
    server = std::make_unique<sim::TcpMeterServer>(simulator);
    logFile = fs::temp_directory_path() / ("orv_tcp_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt");
    fs::remove(logFile);
  }
  void TearDown() override {
    transport.reset();
    server->Stop();
    fs::remove(logFile);
  }
  // The waits of the line run on `clock`; the read time-out is always real time.
  void Make(Clock& clock, uint16_t port = 0, int readTimeoutMs = kAnswerFailSafeMs) {
    log = std::make_unique<ExchangeLog>(logFile, clock);
    log->SetEnabled(true);
    TransportContext ctx;
    ctx.clock = &clock;
    ctx.log = log.get();
    ctx.timings.TcpReadTimeoutMs = readTimeoutMs;
    ctx.timings.IncompleteFirstWaitMs = 150;
    ctx.timings.IncompleteSecondWaitMs = 300;
    transport = MakeTcpTransport("127.0.0.1", port ? port : server->Port(), ctx);
    ASSERT_TRUE(transport->Open());
  }
  std::string Log() { return Cp1251ToUtf8(ReadFile(logFile)); }
};

TEST_F(TcpLine, ExchangesAndLogsWithoutThePassword) {
  Make(SystemClock::Instance());
  LineExchange line(*transport, {});
  ASSERT_TRUE(line.SendFrame(OpenChannelFrame(7, "s3cr3t", 2)));
  EXPECT_EQ(line.ReceiveFrame(2), BuildFrame(7, Bytes{0x00}, 2));
  ASSERT_TRUE(line.SendFrame(VariantFrame(7, 2)));
  EXPECT_EQ(line.ReceiveFrame(2), BuildFrame(7, Bytes{0x00, 0x00, 0x53, 0x00}, 2));
  std::string text = Log();
  EXPECT_NE(text.find(" -> 07 01 ** ** ** ** ** ** "), std::string::npos) << text;
  EXPECT_EQ(text.find("73 33 63 72 33 74"), std::string::npos) << text;  // "s3cr3t"
  EXPECT_EQ(Count(text, " <- 07 "), 2u);
  EXPECT_EQ(Count(text, " RecvBufferSize "), 2u);
  EXPECT_EQ(simulator.ReceivedCount(), 2u);
}

TEST_F(TcpLine, FaultsOfTheMeter) {
  WatchedClock clock;
  const Bytes request = LineTestFrame(7, 2), good = BuildFrame(7, Bytes{0x00}, 2);
  struct Case {
    const char* what;
    Fault fault;
    bool answered, passes;
    size_t incompleteLines;
  } cases[] = {
      {"silence", {FaultKind::Silence}, false, false, 0},
      {"reply in pieces", {FaultKind::Pieces, 0, 3}, true, true, 1},
      {"bad checksum: read three times in all", {FaultKind::BadChecksum}, true, false, 2},
      {"status only", {FaultKind::StatusOnly, 0, 2, 0x05}, true, true, 0},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    transport.reset();
    log.reset();
    fs::remove(logFile);
    Make(clock, 0, c.answered ? kAnswerFailSafeMs : kSilenceMs);
    // The pieces after the first come while the transport waits for the rest of the answer, and
    // are on the line before that wait ends.
    clock.onSleep = nullptr;
    if (c.fault.kind == FaultKind::Pieces) {
      c.fault.gate = std::make_shared<sim::ReplyGate>();
      clock.onSleep = [&, gate = c.fault.gate, held = c.fault.pieces - 1](Clock::duration d) {
        // The first look of the re-read, which ends as soon as the answer is whole.
        if (d != std::chrono::milliseconds(5) || gate->WaitWritten(held, std::chrono::milliseconds(0))) return;
        gate->Release(held);
        ASSERT_TRUE(gate->WaitWritten(held));
      };
    }
    simulator.InjectFault(c.fault);
    ASSERT_TRUE(transport->Send(request));
    Bytes answer = transport->Receive(2);
    EXPECT_EQ(!answer.empty(), c.answered);
    EXPECT_EQ(CheckAnswerChecksum(answer, 2), c.passes) << HexDump(answer);
    EXPECT_EQ(Count(Log(), " принят неполный пакет "), c.incompleteLines);
    if (c.fault.kind == FaultKind::Pieces) {
      EXPECT_EQ(answer, good);
    }
  }
  transport.reset();
}

TEST_F(TcpLine, LateAnswerIsNeverTakenForTheNextOne) {
  Make(manual, 0, kSilenceMs);
  auto gate = std::make_shared<sim::ReplyGate>();
  Fault late{FaultKind::Late};
  late.gate = gate;
  simulator.InjectFault(late);
  ASSERT_TRUE(transport->Send(VariantFrame(7, 2)));
  EXPECT_TRUE(transport->Receive(2).empty());  // held back: the read has timed out
  gate->Release();
  ASSERT_TRUE(server->WaitForReplies(1));  // the late answer is now waiting
  transport->Context().timings.TcpReadTimeoutMs = kAnswerFailSafeMs;
  ASSERT_TRUE(transport->Send(LineTestFrame(7, 2)));
  EXPECT_EQ(transport->Receive(2), BuildFrame(7, Bytes{0x00}, 2));
}

TEST_F(TcpLine, DroppedConnectionReconnectsAfterSilence) {
  Make(manual);
  const Bytes request = LineTestFrame(7, 2), good = BuildFrame(7, Bytes{0x00}, 2);
  simulator.InjectFault({FaultKind::Drop});
  ASSERT_TRUE(transport->Send(request));
  EXPECT_TRUE(transport->Receive(2).empty());
  EXPECT_NE(Log().find(" ошибка при чтении пакета от 127.0.0.1"), std::string::npos);

  // Not connected: nothing goes out, and a read within 25 s of the last sign of life only waits.
  EXPECT_FALSE(transport->Send(request));
  EXPECT_TRUE(transport->Receive(2).empty());
  EXPECT_NE(Log().find(" нет соединения c 127.0.0.1"), std::string::npos);
  EXPECT_EQ(server->Connections(), 1);

  manual.Advance(std::chrono::seconds(25));
  int64_t before = manual.MonotonicMs();
  EXPECT_TRUE(transport->Receive(2).empty());
  EXPECT_EQ(manual.MonotonicMs() - before, 8 + 10 + 800 + 2000);  // the waits ran on the injected clock
  std::string text = Log();
  EXPECT_NE(text.find(" пробую убрать соединение  127.0.0.1"), std::string::npos);
  EXPECT_NE(text.find(" пробую соединиться с  127.0.0.1"), std::string::npos);
  ASSERT_TRUE(server->WaitForConnections(2));
  EXPECT_EQ(server->Connections(), 2);
  ASSERT_TRUE(transport->Send(request));
  EXPECT_EQ(transport->Receive(2), good);
}

TEST_F(TcpLine, NoListenerIsNotAnError) {
  uint16_t port = server->Port();
  server->Stop();
  Make(manual, port);
  EXPECT_TRUE(transport->Open());
  EXPECT_FALSE(transport->Send(LineTestFrame(7, 2)));
  EXPECT_TRUE(transport->Receive(2).empty());
  EXPECT_FALSE(transport->Send(Bytes(401, 0x07)));
}

TEST_F(TcpLine, TransparentRequestsGoFirst) {
  Make(manual);
  std::vector<Bytes> pending{LineTestFrame(7, 2), OpenChannelFrame(7, "s3cr3t", 2)};
  std::vector<Bytes> answers;
  LineHooks hooks;
  hooks.takeTransparentRequest = [&]() -> std::optional<Bytes> {
    if (pending.empty()) return std::nullopt;
    Bytes b = pending.front();
    pending.erase(pending.begin());
    return b;
  };
  hooks.transparentAnswer = [&](const Bytes& a) { answers.push_back(a); };
  hooks.transparentWindowMs = [] { return 500; };
  LineExchange line(*transport, hooks);
  int64_t start = manual.MonotonicMs();
  ASSERT_TRUE(line.SendFrame(VariantFrame(7, 2)));
  EXPECT_GE(manual.MonotonicMs() - start, 500);  // the line stayed with the channel for its window
  EXPECT_EQ(line.ReceiveFrame(2), BuildFrame(7, Bytes{0x00, 0x00, 0x53, 0x00}, 2));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], BuildFrame(7, Bytes{0x00}, 2));
  auto received = simulator.Received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2], VariantFrame(7, 2));
  std::string text = Log();
  EXPECT_EQ(Count(text, " прозр. канал -> "), 2u);
  EXPECT_NE(text.find(" прозр. канал -> 07 01 ** ** ** ** ** ** "), std::string::npos);
}

TEST_F(TcpLine, WrappedOpenChannelIsMaskedToo) {
  Make(manual);
  LineHooks hooks;
  hooks.wrap = [](ByteView frame) {  // an 8-byte header before the frame, a sum byte after it
    Bytes packet(frame.size() + 9, 0x55);
    const uint8_t header[] = {0xA1, 0xA2, 0xA3, 0x01, 0x00, static_cast<uint8_t>(frame.size()), 0x00, 0x01};
    std::copy(std::begin(header), std::end(header), packet.begin());
    std::copy(frame.begin(), frame.end(), packet.begin() + 8);
    return packet;
  };
  LineExchange line(*transport, hooks);
  line.SendFrame(OpenChannelFrame(7, "s3cr3t", 2));
  std::string text = Log();
  EXPECT_NE(text.find(" -> A1 A2 A3 01 00 0A 00 01 07 01 ** ** ** ** ** ** "), std::string::npos) << text;
  EXPECT_EQ(text.find("73 33 63"), std::string::npos) << text;
}

TEST_F(TcpLine, ReserveKeepsOffTheLine) {
  Make(manual);
  bool reserve = true;
  LineHooks hooks;
  hooks.reserveHoldsOff = [&] { return reserve; };
  LineExchange line(*transport, hooks);
  EXPECT_FALSE(line.SendFrame(LineTestFrame(7, 2)));
  EXPECT_TRUE(line.ReceiveFrame(2).empty());
  EXPECT_EQ(simulator.ReceivedCount(), 0u);
}

// Answers that belong to another request: a meter answering with another meter's address (dropped,
// the read goes on to its time-out), and a converter that sends an answer held past the read
// time-out together with the next one (the two frames refuse each other). Both are logged, and
// the line is in step for the request after.
TEST_F(TcpLine, AnswersOfAnotherRequestAreRefused) {
  Make(manual);
  // After another meter's frame nothing more comes: the read that goes on may end.
  size_t strays = 0;
  transport->Context().peerSilent = [&] {
    if (simulator.TakeSilence()) return true;
    if (Count(Log(), " принят ответ другого счётчика ") == strays) return false;
    ++strays;
    return true;
  };
  const Bytes first = ParamBody(0x08, 0x11, "\x01"), second = ParamBody(0x08, 0x11, "\x02");
  simulator.WithMeter(7, [&](sim::SimMeter& m) {
    m.values[first] = {0x00, 0x00, 0x01};
    m.values[second] = {0x00, 0x00, 0x02};
  });
  LineExchange line(*transport, {});
  auto ask = [&](const Bytes& body) { return line.Exchange(BuildFrame(7, body, 2), 2, AnswerShape::Exactly(3)); };

  simulator.WithMeter(7, [](sim::SimMeter& m) { m.answerAddress = 9; });
  EXPECT_TRUE(ask(first).empty());
  EXPECT_NE(Log().find(" принят ответ другого счётчика 09 00 00 01 "), std::string::npos) << Log();
  simulator.WithMeter(7, [](sim::SimMeter& m) { m.answerAddress = 0; });

  simulator.InjectFault({FaultKind::HeldToNext});
  EXPECT_TRUE(ask(first).empty()) << "held back";
  EXPECT_TRUE(ask(second).empty()) << "came together with the one held back";
  EXPECT_NE(Log().find(" ответ отвергнут, за ним пришёл ещё пакет 07 00 00 02 "), std::string::npos) << Log();
  EXPECT_EQ(ask(second), BuildFrame(7, Bytes{0x00, 0x00, 0x02}, 2));
  EXPECT_EQ(ask(first), BuildFrame(7, Bytes{0x00, 0x00, 0x01}, 2));
  // The meter's status answer (a refusal) fits any request.
  simulator.InjectFault({FaultKind::StatusOnly, 0, 2, 0x05});
  EXPECT_EQ(ask(first), BuildFrame(7, Bytes{0x05}, 2));
}

// An answer that comes just after the read has timed out arrives while the line listens out
// before the next request, and is dropped there instead of being taken for the next answer.
TEST_F(TcpLine, AnswerJustAfterTheTimeOutIsListenedOut) {
  WatchedClock clock;
  Make(clock, 0, kSilenceMs);
  auto gate = std::make_shared<sim::ReplyGate>();
  Fault late{FaultKind::Late};
  late.gate = gate;
  simulator.InjectFault(late);
  LineExchange line(*transport, {});
  EXPECT_TRUE(line.Exchange(VariantFrame(7, 2), 2, AnswerShape::AtLeast(3)).empty());  // held: timed out
  // The late answer comes at the first wait after the time-out, whatever that wait is for.
  clock.onSleep = [&](Clock::duration) {
    clock.onSleep = nullptr;
    gate->Release();
    ASSERT_TRUE(gate->WaitWritten(1));
  };
  transport->Context().timings.TcpReadTimeoutMs = kAnswerFailSafeMs;
  EXPECT_EQ(line.Exchange(LineTestFrame(7, 2), 2), BuildFrame(7, Bytes{0x00}, 2));
  EXPECT_EQ(clock.onSleep, nullptr);
}

}  // namespace
}  // namespace orv
