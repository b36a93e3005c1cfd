// The service's serial layer: the settings it builds, and exchanges over a real pseudo-terminal
// with the meter simulator on its master side.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>

#include <functional>

#include "core/protocol/line_exchange.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/serial/serial_port.h"
#include "tools/meter_sim/servers.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

TEST(SerialSettings, SpeedTableAndReadTiming) {
  const std::pair<uint32_t, std::optional<uint32_t>> speeds[] = {
      {9600, 9600}, {300, 300}, {460800, 460800}, {921600, 115200}, {4000000, 115200},
      {14400, std::nullopt},  // unknown: refused, never the hang-up speed
      {0, std::nullopt},
  };
  for (auto [rate, want] : speeds) EXPECT_EQ(TerminalRateFor(rate), want) << rate;

  const std::pair<int, int> vtime[] = {{10, 3}, {99, 3}, {250, 2}, {1000, 10}, {25500, 255}, {100000, 255}, {-5, 3}};
  for (auto [t, want] : vtime) EXPECT_EQ(VtimeFor(t), want) << t;
}

TEST(SerialSettings, TermiosFromTheSettingsRecord) {
  struct Case {
    char parity;
    int stop;
    bool sw, hw;
    tcflag_t cflagOn, cflagOff, iflagOn;
  } cases[] = {
      {'N', 0, false, false, CLOCAL | CREAD, PARENB | CSTOPB | CRTSCTS, 0},
      {'e', 0, false, false, PARENB, PARODD | CMSPAR, INPCK},
      {'O', 0, false, false, PARENB | PARODD, CMSPAR, INPCK},
      {'m', 0, false, false, PARENB | PARODD | CMSPAR, 0, INPCK},  // mark and space stay mark and space
      {'S', 0, false, false, PARENB | CMSPAR, PARODD, INPCK},
      {'\0', 2, false, false, CSTOPB, PARENB, 0},                 // no parity text: none
      {'x', 1, true, true, CRTSCTS | CSTOPB, PARENB, IXON | IXOFF | IXANY},
  };
  for (const auto& c : cases) {
    TDCB d = MakeDcb(9600, 8, c.parity, c.stop, c.sw, c.hw);
    EXPECT_EQ(d.DCBlength, 28u);
    auto t = BuildTermios(d, 10);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->c_cflag & c.cflagOn, c.cflagOn) << c.parity;
    EXPECT_EQ(t->c_cflag & c.cflagOff, 0u) << c.parity;
    EXPECT_EQ(t->c_iflag & c.iflagOn, c.iflagOn) << c.parity;
    EXPECT_EQ(t->c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t->c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(cfgetospeed(&*t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t->c_cc[VMIN], 0);
    EXPECT_EQ(t->c_cc[VTIME], 3);
  }
  termios fast = *BuildTermios(MakeDcb(921600, 8, 'N', 0, false, false), 1000);
  EXPECT_EQ(cfgetispeed(&fast), static_cast<speed_t>(B115200));
  EXPECT_EQ(fast.c_cc[VTIME], 10);
  EXPECT_FALSE(BuildTermios(MakeDcb(14400, 8, 'N', 0, false, false), 10));
}

TEST(SerialSettings, ErrorTexts) {
  EXPECT_EQ(PortErrorText(0), "OK");
  EXPECT_EQ(PortErrorText(9997), "Timeout during operation");
  EXPECT_EQ(PortErrorText(10003), "Tranceive Queue is full");
  EXPECT_EQ(PortErrorText(ENOENT), std::strerror(ENOENT));
}

struct PtyLine : ::testing::Test {
  sim::MeterSimulator simulator;
  std::unique_ptr<sim::PtyMeterServer> pty;
  ManualClock clock;
  fs::path logFile;
  std::unique_ptr<ExchangeLog> log;
  std::unique_ptr<PosixSerialTransport> port;
  TSET4TM meter;

  void SetUp() override {
    sim::SimMeter m;
    m.address = 3;
    m.typeCrc = kTypeCrcXor;
    simulator.AddMeter(m);
    pty = std::make_unique<sim::PtyMeterServer>(simulator);
    logFile = fs::temp_directory_path() / ("orv_serial_" + std::to_string(::getpid()) + ".txt");
    fs::remove(logFile);
    log = std::make_unique<ExchangeLog>(logFile, clock);
    log->SetEnabled(true);
    TransportContext ctx;
    ctx.clock = &clock;
    ctx.log = log.get();
    port = std::make_unique<PosixSerialTransport>(pty->SlavePath(), ctx);
    meter.skorost = 9600;
    meter.parity = "N";
  }
  void TearDown() override {
    port.reset();
    pty->Stop();
    fs::remove(logFile);
  }
  // The simulator holds its next reply until the returned gate is released.
  std::shared_ptr<sim::ReplyGate> HoldNextReply() {
    auto gate = std::make_shared<sim::ReplyGate>();
    sim::Fault late{sim::FaultKind::Late};
    late.gate = gate;
    simulator.InjectFault(late);
    return gate;
  }
  std::string Log() { return Cp1251ToUtf8(platform::ReadWholeFile(logFile).value_or("")); }
};

TEST_F(PtyLine, SetUpOncePerKeyAndRefuseUnknownSpeeds) {
  ASSERT_TRUE(port->Open());
  EXPECT_NE(Log().find(" ComHandle "), std::string::npos);
  EXPECT_TRUE(port->Setup(meter, 0));
  EXPECT_TRUE(port->Setup(meter, 0));
  EXPECT_EQ(port->ApplyCount(), 1);
  EXPECT_EQ(port->AppliedKey(), "baud=9600parity=Ndata=8stop=1");
  termios now{};
  ASSERT_EQ(::tcgetattr(::open(pty->SlavePath().c_str(), O_RDWR | O_NOCTTY), &now), 0);
  EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B9600));

  TSET4TM fast = meter;
  fast.skorost = 921600;
  EXPECT_TRUE(port->Setup(fast, 0));
  EXPECT_EQ(cfgetospeed(&port->PortTermios()), static_cast<speed_t>(B115200));
  EXPECT_TRUE(port->Setup(meter, 0));
  EXPECT_EQ(port->ApplyCount(), 3);

  TSET4TM odd = meter;
  odd.skorost = 14400;
  EXPECT_FALSE(port->Setup(odd, 0));
  EXPECT_FALSE(port->Setup(odd, 0));  // refused every time, not remembered as applied
  EXPECT_EQ(port->ApplyCount(), 3);
  EXPECT_EQ(cfgetospeed(&port->PortTermios()), static_cast<speed_t>(B9600));  // the line keeps its speed
}

// GCC 12 takes the shared pointer of a fault in this table of cases for uninitialised (it is not).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST_F(PtyLine, ExchangesWithTheSimulator) {
  // The port's read timer (VTIME) only serves as a fail-safe here: the longest the port allows.
  port->Context().timings.Timeout_Merc230 = 25500;
  ASSERT_TRUE(port->Open());
  ASSERT_TRUE(port->Setup(meter, 0));
  ASSERT_EQ(port->PortTermios().c_cc[VTIME], 255);
  const Bytes request = LineTestFrame(3, kTypeCrcXor), good = BuildFrame(3, Bytes{0x00}, kTypeCrcXor);
  auto gate = std::make_shared<sim::ReplyGate>();
  struct Case {
    const char* what;
    sim::Fault fault;
    Bytes answer;
    int reads;
  } cases[] = {
      {"plain", {}, good, 1},
      {"in pieces", {sim::FaultKind::Pieces, 0, 2, sim::kStatusBadRequest, gate}, good, 2},
      {"silence", {sim::FaultKind::Silence}, {}, 0},
      {"status only", {sim::FaultKind::StatusOnly, 0, 2, 0x05}, BuildFrame(3, Bytes{0x05}, kTypeCrcXor), 1},
  };
  // An answer is waited for without a port time-out deciding; silence is known at once.
  port->Context().peerSilent = [this] { return simulator.TakeSilence(); };
  for (const auto& c : cases) {
    // A held piece is let go only once the port has taken the first, so that answer is always put
    // together from two reads.
    int reads = 0;
    port->Context().partRead = [&reads, held = c.fault.gate]() mutable {
      ++reads;
      if (!held) return;
      held->Release();
      ASSERT_TRUE(held->WaitWritten(1));
      held = nullptr;
    };
    simulator.InjectFault(c.fault);
    ASSERT_TRUE(port->Send(request)) << c.what;
    EXPECT_EQ(port->Receive(kTypeCrcXor), c.answer) << c.what;
    EXPECT_EQ(reads, c.reads) << c.what;
  }
  EXPECT_EQ(port->LastErrorDesc(), "OK");
  EXPECT_FALSE(port->Send(Bytes(401, 0x03)));
  EXPECT_EQ(simulator.ReceivedCount(), std::size(cases));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST_F(PtyLine, LateAnswerIsDiscardedBeforeTheNextRequest) {
  ASSERT_TRUE(port->Open());
  ASSERT_TRUE(port->Setup(meter, 0));
  auto gate = HoldNextReply();
  ASSERT_TRUE(port->Send(VariantFrame(3, kTypeCrcXor)));
  EXPECT_TRUE(port->Receive(kTypeCrcXor).empty());  // VTIME 0.3 s passes: the reply is held
  gate->Release();
  ASSERT_TRUE(pty->WaitForReplies(1));
  // The next answer is waited for without a port time-out deciding.
  port->Context().peerSilent = [this] { return simulator.TakeSilence(); };
  ASSERT_TRUE(port->Send(LineTestFrame(3, kTypeCrcXor)));
  EXPECT_EQ(port->Receive(kTypeCrcXor), BuildFrame(3, Bytes{0x00}, kTypeCrcXor));
}

// The line exchange over a serial line: an answer with another meter's address is refused.
TEST_F(PtyLine, AnswerFromAnotherAddressIsRefused) {
  ASSERT_TRUE(port->Open());
  ASSERT_TRUE(port->Setup(meter, 0));
  port->Context().peerSilent = [this] { return simulator.TakeSilence(); };
  LineExchange line(*port, {});
  simulator.WithMeter(3, [](sim::SimMeter& m) { m.answerAddress = 4; });
  EXPECT_TRUE(line.Exchange(LineTestFrame(3, kTypeCrcXor), kTypeCrcXor).empty());
  EXPECT_NE(Log().find(" принят ответ другого счётчика 04 00 "), std::string::npos) << Log();
  simulator.WithMeter(3, [](sim::SimMeter& m) { m.answerAddress = 0; });
  EXPECT_EQ(line.Exchange(LineTestFrame(3, kTypeCrcXor), kTypeCrcXor), BuildFrame(3, Bytes{0x00}, kTypeCrcXor));
}

// An answer that comes just after the read has timed out arrives while the line listens out
// before the next request, and is dropped there instead of being taken for the next answer.
TEST_F(PtyLine, AnswerJustAfterTheTimeOutIsListenedOut) {
  struct : Clock {
    std::function<void()> onSleep;
    ManualClock manual;
    time_point Now() const override { return manual.Now(); }
    int64_t MonotonicMs() const override { return manual.MonotonicMs(); }
    bool SleepFor(duration d, const std::atomic<bool>* wake) override {
      if (onSleep) std::exchange(onSleep, nullptr)();
      return manual.SleepFor(d, wake);
    }
  } watched;
  port->Context().clock = &watched;
  ASSERT_TRUE(port->Open());
  ASSERT_TRUE(port->Setup(meter, 0));
  auto gate = HoldNextReply();
  LineExchange line(*port, {});
  EXPECT_TRUE(line.Exchange(VariantFrame(3, kTypeCrcXor), kTypeCrcXor, AnswerShape::AtLeast(3)).empty());  // VTIME passes
  // The late answer comes at the first wait after the time-out, whatever that wait is for, and
  // is in the port's input before that wait ends.
  bool came = false;
  watched.onSleep = [&] {
    gate->Release();
    ASSERT_TRUE(gate->WaitWritten(1));
    pollfd p{port->Fhandle(), POLLIN, 0};
    came = ::poll(&p, 1, 30000) == 1;
  };
  port->Context().peerSilent = [this] { return simulator.TakeSilence(); };
  EXPECT_EQ(line.Exchange(LineTestFrame(3, kTypeCrcXor), kTypeCrcXor), BuildFrame(3, Bytes{0x00}, kTypeCrcXor));
  EXPECT_TRUE(came);
}

TEST_F(PtyLine, WindowsPortNamesAndMissingDevicesDoNotOpen) {
  for (const char* name : {"Com1:", "\\\\.\\COM1", "/dev/no-such-tty"}) {
    TransportContext ctx;
    ctx.clock = &clock;
    PosixSerialTransport p(name, ctx);
    EXPECT_FALSE(p.Open()) << name;
    EXPECT_FALSE(p.Open()) << name;
    EXPECT_FALSE(p.Send(LineTestFrame(3, 1)));
    EXPECT_TRUE(p.Receive(1).empty());
  }
}

TEST_F(PtyLine, FailingReadsRetryOnceThenPause) {
  ASSERT_TRUE(port->Open());
  ASSERT_TRUE(port->Setup(meter, 0));
  // Put a write-only descriptor in the port's place: every read of it fails.
  int writeOnly = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(writeOnly, 0);
  ASSERT_EQ(::dup2(writeOnly, port->Fhandle()), port->Fhandle());
  ::close(writeOnly);
  int64_t before = clock.MonotonicMs();
  EXPECT_TRUE(port->Receive(kTypeCrcXor).empty());
  EXPECT_EQ(clock.MonotonicMs() - before, 10 + 90 + 500);
  std::string text = Log();
  EXPECT_NE(text.find(" Wait 4294967295"), std::string::npos) << text;
  EXPECT_NE(text.find(" Bad DATA. sllep BytesRead=4294967295"), std::string::npos) << text;
}

}  // namespace
}  // namespace orv::platform
