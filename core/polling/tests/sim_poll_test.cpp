// The meter poll against simulated meters on a real loopback TCP line, cycle by cycle.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "core/polling/poll_thread.h"
#include "core/polling/polling.h"
#include "core/polling/tests/test_support.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/serial/serial_port.h"
#include "platform/tests/temp_dir.h"
#include "tools/meter_sim/meter_sim.h"
#include "tools/meter_sim/servers.h"

using namespace orv;
using namespace orv::test;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kUa = 13, kEsbr1 = 62, kEsbrAminus = 71, kKtt = 687, kEday = 206, kPavgPlus = 682;

// The service's dispatcher, with a look at every hand-over after it ran.
class WatchingDispatcher final : public ValueDispatcher {
 public:
  std::function<void()> after;
  bool Run(const std::function<void()>& work, const std::atomic<bool>* stop) override {
    bool ran = inner_.Run(work, stop);
    if (after) after();
    return ran;
  }

 private:
  LockDispatcher inner_;
};

LineTimings FastTimings() {
  LineTimings tm;
  tm.TcpPreReadMs = 0;
  tm.TcpAfterWriteMs = 0;
  // A fail-safe that a passing run never reaches: a read returns as soon as the answer is there,
  // and where the simulator stays silent it tells the line so (peerSilent) instead.
  tm.TcpReadTimeoutMs = 30000;
  tm.IncompleteFirstWaitMs = 5;
  tm.IncompleteSecondWaitMs = 5;
  tm.NotConnectedSleepMs = 5;
  tm.ReconnectPauseMs = 5;
  tm.TcpConnectTimeoutMs = 2000;
  return tm;
}

class SimPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    cat = t.catalogue.Get();
    t.settings.Timeout_Merc230 = 0;
    t.settings.Interval_oprosa_ch = 0;
    clock.SetLocal(EncodeDateTime({2026, 3, 1, 12, 0, 0}));
    host.dispatcher = &dispatch;
    host.clock = &clock;
    host.timings = FastTimings();
    host.startThreads = false;
    logDir = orv::testing::UniqueTestDir("orv_simpoll_");
    host.logDir = logDir;
    host.dataDir = logDir;
  }
  void TearDown() override {
    engine.reset();
    if (server) server->Stop();
    if (pty) pty->Stop();
    fs::remove_all(logDir);
  }

  // A simulated meter and its record in the meter list (CRC-16, channel opened with the password).
  TSET4TM& AddMeter(uint8_t address, std::initializer_list<int32_t> params, uint8_t simCrc = kTypeCrcCrc16) {
    sim::SimMeter sm;
    sm.address = address;
    sm.typeCrc = simCrc;
    sm.FillFromCatalogue(*cat);
    sm.values[Body(kUa)] = {0x00, 0x59, 0xD8};  // 230.00 V
    sm.values[Body(683)] = Bytes(16, 0x11);      // energy counters the averaged powers come from
    sim.AddMeter(sm);
    const int32_t m = t.MeterCount + 1;
    t.SizeMeterTables(m);
    SetMeter(t, m, "M" + std::to_string(m), params);
    TSET4TM& r = t.SET4TM_Array[static_cast<size_t>(m)];
    r.Adress = address;
    r.Port = "127.0.0.1";
    r.RTU_TCP = 1;
    r.TypeCRC = kTypeCrcCrc16;
    r.AutoOpenChan = true;
    r.Password = "000000";
    r.Ki = r.Ku = r.Kc = r.Ci = 1;
    r.A_PostSchetch = 1250;
    return r;
  }
  Bytes Body(int32_t p, uint8_t paramByte = 0) const {
    const TSET4TMParams& e = (*cat)[p];
    Bytes b{e.KodZaprosa1, paramByte ? paramByte : e.KodParametra2};
    b.insert(b.end(), e.Parametry.begin(), e.Parametry.end());
    return b;
  }
  // Starts the line on the simulator's port (a simulator made beforehand may be away).
  TOpros_device& StartLine() {
    if (!server) server = std::make_unique<sim::TcpMeterServer>(sim);
    for (int32_t m = 1; m <= t.MeterCount; ++m) t.SET4TM_Array[static_cast<size_t>(m)].PortTCP = server->Port();
    host.makeTransport = [this](const ThreadState& th, TransportContext ctx) {
      ctx.peerSilent = [this] { return sim.TakeSilence(); };
      return MakeTcpTransport(th.Host_Thread, static_cast<uint16_t>(th.Port_Thread), std::move(ctx));
    };
    engine = std::make_unique<PollingEngine>(t, host);
    EXPECT_EQ(engine->StartPolling(), "");
    TOpros_device* th = engine->Thread(1);
    th->ThreadStart();
    return *th;
  }
  // The same meters on a serial line: a pseudo-terminal.
  TOpros_device& StartSerialLine() {
    pty = std::make_unique<sim::PtyMeterServer>(sim);
    for (int32_t m = 1; m <= t.MeterCount; ++m) {
      TSET4TM& r = t.SET4TM_Array[static_cast<size_t>(m)];
      r.Port = pty->SlavePath();
      r.RTU_TCP = 0;
      r.parity = "N";
    }
    host.makeTransport = [this](const ThreadState& th, TransportContext ctx) {
      ctx.peerSilent = [this] { return sim.TakeSilence(); };
      return platform::MakeSerialTransport(th.Port, std::move(ctx));
    };
    engine = std::make_unique<PollingEngine>(t, host);
    EXPECT_EQ(engine->StartPolling(), "");
    TOpros_device* th = engine->Thread(1);
    th->ThreadStart();
    return *th;
  }
  // Addresses of the meters that got request `body`, in order.
  std::vector<int> Requests(const Bytes& body) {
    std::vector<int> who;
    for (const Bytes& f : sim.Received())
      if (f.size() >= body.size() + 1 && std::equal(body.begin(), body.end(), f.begin() + 1)) who.push_back(f[0]);
    return who;
  }
  double Value(int32_t m, int32_t p) { return ValueStore::Reader(t.store).Value(ItemNumbers::Meter(m, p)); }
  int32_t Quality(int32_t m, int32_t p) {
    return ValueStore::Reader(t.store).Indent(ItemNumbers::Meter(m, p)).Quality.load();
  }

  Tables t;
  std::shared_ptr<const Catalogue> cat;
  ManualClock clock;
  WatchingDispatcher dispatch;
  PollingHost host;
  sim::MeterSimulator sim;
  std::unique_ptr<sim::TcpMeterServer> server;
  std::unique_ptr<sim::PtyMeterServer> pty;
  std::unique_ptr<PollingEngine> engine;
  fs::path logDir;
};

TEST_F(SimPoll, ValuesReachTheStore) {
  AddMeter(1, {kUa, kEsbr1, kEsbrAminus, kKtt}).Ki = 40;
  TOpros_device& th = StartLine();
  th.Meter(1).Must_Opros_Data = true;  // an automatically polled meter in a poll group
  th.Cycle();
  EXPECT_FALSE(th.Meter(1).Must_Opros_Data) << "its group can finish";
  EXPECT_EQ(Value(1, kUa), 230.0);
  EXPECT_EQ(Quality(1, kUa), kQualityGood);
  EXPECT_EQ(Quality(1, kEsbr1), kQualityGood);
  EXPECT_EQ(Quality(1, kEsbrAminus), kQualityGood);
  EXPECT_EQ(Requests(Body(kEsbr1)).size(), 1u) << "the linked entries come from the one group answer";
  EXPECT_EQ(Value(1, kKtt), 40) << "taken from the meter record, never asked";
  EXPECT_EQ(Quality(1, kKtt), kQualityGood);
  EXPECT_EQ(Value(1, 0), 0.0);
  EXPECT_EQ(Value(1, cat->Opros_DEV), 0.0);
  EXPECT_EQ(Value(1, cat->Date_Last_opros), clock.NowLocal());
  EXPECT_EQ(Requests({0x08, 0x12}).size(), 1u) << "the variant is read once";
  th.Cycle();
  EXPECT_EQ(Requests({0x08, 0x12}).size(), 1u);
}

TEST_F(SimPoll, PollPeriods) {
  struct Case {
    int32_t period;
    uint16_t counterBefore;
    std::vector<int> requestedInCycles;  // of cycles 1..16 after the counter
  } cases[] = {
      {5, 0, {1, 5, 10, 15}},
      {0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {5, 64998, {2, 3, 7, 12}},  // 64999, then 0 (all due), 1, 2 ... again
  };
  AddMeter(1, {kUa});
  TOpros_device& th = StartLine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    th.Meter(1).Takt_Oprosa[1] = c.period;
    th.Tek_Cicle_opros[1] = c.counterBefore;
    std::vector<int> requested;
    for (int cycle = 1; cycle <= 16; ++cycle) {
      sim.ClearReceived();
      th.Cycle();
      if (!Requests(Body(kUa)).empty()) requested.push_back(cycle);
    }
    EXPECT_EQ(requested, c.requestedInCycles);
  }
}

TEST_F(SimPoll, ChecksumDetection) {
  struct Case {
    const char* what;
    bool present;
    uint8_t simCrc;
    uint8_t expCrc;
    double expAlarm;
  } cases[] = {
      {"XOR meter", true, kTypeCrcXor, kTypeCrcXor, 0},
      {"CRC-16 meter", true, kTypeCrcCrc16, kTypeCrcCrc16, 0},
      {"no meter", false, kTypeCrcCrc16, kTypeCrcCrc16, 1},
  };
  for (const Case& c : cases) AddMeter(c.present ? static_cast<uint8_t>(t.MeterCount + 1) : 99, {kUa}, c.simCrc);
  for (int32_t m = 1; m <= t.MeterCount; ++m) {
    t.SET4TM_Array[static_cast<size_t>(m)].AutoCRC = true;
    t.SET4TM_Array[static_cast<size_t>(m)].AutoOpenChan = false;
    t.SET4TM_Array[static_cast<size_t>(m)].Adress = static_cast<uint8_t>(m);
  }
  TOpros_device& th = StartLine();
  th.Cycle();
  for (int32_t m = 1; m <= 3; ++m) {
    const Case& c = cases[m - 1];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(th.Meter(m).TypeCRC, c.expCrc);
    EXPECT_EQ(Value(m, 0), c.expAlarm);
    EXPECT_EQ(Quality(m, kUa), c.expAlarm ? kQualityNoAnswer : kQualityGood);
  }
}

TEST_F(SimPoll, Retries) {
  struct Case {
    int povtor, silences;
    size_t requests;
    int32_t quality;
  } cases[] = {{0, 1, 1, kQualityNoAnswer}, {2, 2, 3, kQualityGood}, {2, 3, 3, kQualityNoAnswer}, {-1, 0, 0, kQualityNoAnswer /* unchanged */}};
  AddMeter(1, {kUa}).AutoOpenChan = false;
  TOpros_device& th = StartLine();
  th.Cycle();  // the variant is read here
  for (const Case& c : cases) {
    SCOPED_TRACE(c.povtor);
    t.settings.Povtor_Zapros = c.povtor;
    sim.ClearReceived();
    sim.ClearFaults();
    sim.InjectFault({sim::FaultKind::Silence}, c.silences);
    th.Cycle();
    EXPECT_EQ(Requests(Body(kUa)).size(), c.requests);
    EXPECT_EQ(Quality(1, kUa), c.quality);
    EXPECT_EQ(Value(1, cat->Date_Last_opros), clock.NowLocal()) << "the poll still ends";
  }
}

TEST_F(SimPoll, LinkAlarmRaisedAndCleared) {
  AddMeter(1, {kUa});                              // opens its channel
  AddMeter(2, {kUa}).AutoOpenChan = false;         // does not
  TOpros_device& th = StartLine();
  th.Cycle();
  EXPECT_EQ(Value(1, 0), 0.0);
  EXPECT_EQ(Value(2, 0), 0.0);

  sim.InjectFault({sim::FaultKind::Silence}, 1000);
  sim.ClearReceived();
  th.Cycle();
  EXPECT_EQ(Value(1, 0), 1.0);
  EXPECT_EQ(Value(2, 0), 1.0) << "a silent meter without a channel step is shown unlinked too";
  EXPECT_EQ(Quality(1, kUa), kQualityNoAnswer);
  EXPECT_EQ(Requests(Body(kUa)), std::vector<int>{2}) << "nothing is asked of a meter that failed its channel";
  EXPECT_EQ(th.Tek_Cicle_opros[1], 0);

  sim.ClearFaults();
  th.Meter(1).Takt_Oprosa[1] = 50;
  sim.ClearReceived();
  th.Cycle();
  EXPECT_EQ(Value(1, 0), 0.0);
  EXPECT_EQ(Value(2, 0), 0.0);
  EXPECT_EQ(Quality(1, kUa), kQualityGood);
  EXPECT_EQ(Requests(Body(kUa)), (std::vector<int>{1, 2})) << "meter 1 is polled in full after its failure";
}

// The meter compares its password's windows-1251 bytes, which the meter list file holds: six
// Russian letters (twelve bytes of UTF-8 inside the program) open the channel. A meter with a
// password of another length gets no open-channel request, and the exchange log says why.
TEST_F(SimPoll, ChannelOpensWithThePasswordsWindows1251Bytes) {
  t.settings.Save_Obmen_v_File = true;
  const std::string sent = "\xEF\xE0\xF0\xEE\xEB\xFC";  // "пароль"
  AddMeter(1, {kUa}).Password = "пароль";
  AddMeter(2, {kUa}).Password = "пар";
  for (uint8_t a : {1, 2})
    sim.WithMeter(a, [&](sim::SimMeter& sm) {
      sm.password = sent;
      sm.requireOpenChannel = true;
    });
  TOpros_device& th = StartLine();
  th.Cycle();

  Bytes open{0x01};
  open.insert(open.end(), sent.begin(), sent.end());
  EXPECT_EQ(Requests(open), std::vector<int>{1});
  for (const Bytes& f : sim.Received()) EXPECT_FALSE(f[0] == 2 && f[1] == kReqOpenChannel) << HexDump(f);
  EXPECT_EQ(Value(1, 0), 0.0);
  EXPECT_EQ(Quality(1, kUa), kQualityGood);
  EXPECT_EQ(Value(1, kUa), 230.0);
  EXPECT_NE(Quality(2, kUa), kQualityGood) << "its channel stays shut";

  const std::string log = Cp1251ToUtf8(platform::ReadWholeFile(logDir / ExchangeLog::ThreadLogName(1)).value_or(""));
  EXPECT_NE(log.find(" Канал связи не открывается, запрос открытия канала не послан: в пароле 3 знака, а пароль "
                     "счетчика — ровно 6 знаков (счетчик M2)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("(счетчик M1)"), std::string::npos) << log;
}

// A converter that is away at the start, or goes away later, and comes back on the same port:
// every meter of the line shows its link alarm, the line waits as its reads say instead of
// running free, and after 25 s of silence it connects again by itself.
class ConverterAway : public SimPoll, public ::testing::WithParamInterface<bool> {};

TEST_P(ConverterAway, AndBackTheLineIsPolledAgainWithoutRestart) {
  const bool awayAtStart = GetParam();
  t.settings.Save_Obmen_v_File = true;
  host.timings = LineTimings{};  // the program's own waits, on the manual clock
  AddMeter(1, {kUa});                       // opens its channel
  AddMeter(2, {kUa}).AutoOpenChan = false;  // does not
  server = std::make_unique<sim::TcpMeterServer>(sim);
  if (awayAtStart) server->Stop();
  TOpros_device& th = StartLine();
  if (!awayAtStart) {
    th.Cycle();
    ASSERT_EQ(Quality(1, kUa), kQualityGood);
    server->Stop();
  }
  th.Cycle();
  EXPECT_EQ(Value(1, 0), 1.0);
  EXPECT_EQ(Value(2, 0), 1.0);
  EXPECT_EQ(Quality(1, kUa), kQualityNoAnswer);
  EXPECT_EQ(Quality(2, kUa), kQualityNoAnswer);
  // Dead: each of the cycle's two exchanges waits 10 ms after the send and 8 + T + 800 ms in the read.
  int64_t before = clock.MonotonicMs();
  th.Cycle();
  EXPECT_GE(clock.MonotonicMs() - before, 2 * (10 + 8 + 800));

  server->Restart();
  for (int i = 0; i < 40 && !(Value(1, 0) == 0.0 && Value(2, 0) == 0.0 && Quality(2, kUa) == kQualityGood); ++i)
    th.Cycle();
  EXPECT_EQ(Value(1, 0), 0.0);
  EXPECT_EQ(Value(2, 0), 0.0);
  EXPECT_EQ(Quality(1, kUa), kQualityGood);
  EXPECT_EQ(Quality(2, kUa), kQualityGood);
  const std::string log = Cp1251ToUtf8(platform::ReadWholeFile(logDir / ExchangeLog::ThreadLogName(1)).value_or(""));
  EXPECT_NE(log.find(" нет соединения c 127.0.0.1"), std::string::npos);
  EXPECT_NE(log.find(" пробую убрать соединение  127.0.0.1"), std::string::npos);
  EXPECT_NE(log.find(" пробую соединиться с  127.0.0.1"), std::string::npos);
}
INSTANTIATE_TEST_SUITE_P(AtStartOrLater, ConverterAway, ::testing::Bool());

// The first meter of a serial line has a speed the port refuses: it alone gets its link alarm
// and one log line; the others are polled at their own speeds, in the poll and the latch cycle.
class RefusedSpeed : public SimPoll, public ::testing::WithParamInterface<int32_t> {};

TEST_P(RefusedSpeed, StopsOnlyItsOwnMeter) {
  std::vector<std::string> problems;
  std::mutex problemsMu;
  host.logProblem = [&](const std::string& line) {
    std::lock_guard lock(problemsMu);
    problems.push_back(line);
  };
  const int32_t speeds[] = {GetParam(), 9600, 19200};
  for (uint8_t a = 1; a <= 3; ++a) AddMeter(a, {kUa, kPavgPlus}).skorost = speeds[a - 1];
  TOpros_device& th = StartSerialLine();
  const int64_t before = clock.MonotonicMs();
  for (int cycle = 0; cycle < 2; ++cycle) th.Cycle();
  EXPECT_GE(clock.MonotonicMs() - before, 2 * 100) << "the refused meter waits its turn";
  EXPECT_EQ(Value(1, 0), 1.0);
  EXPECT_EQ(Quality(1, kUa), kQualityNoValueYet);
  for (int32_t m : {2, 3}) {
    EXPECT_EQ(Value(m, 0), 0.0) << m;
    EXPECT_EQ(Value(m, kUa), 230.0) << m;
    EXPECT_EQ(Quality(m, kUa), kQualityGood) << m;
  }
  EXPECT_EQ(Requests(Body(kUa)), (std::vector<int>{2, 3, 2, 3}));
  ASSERT_EQ(problems.size(), 1u) << "logged once, not every cycle";
  EXPECT_NE(problems[0].find("\"M1\" (скорость " + std::to_string(GetParam()) + ","), std::string::npos) << problems[0];
  EXPECT_NE(problems[0].find(pty->SlavePath()), std::string::npos) << problems[0];

  // Latch cycle: broadcast at the first accepted settings, meter 1 reported as not answering.
  sim.ClearReceived();
  th.Zach_PQ = true;
  th.RunLatchCycle();
  EXPECT_FALSE(th.Zach_PQ.load());
  EXPECT_EQ(Requests({0x03, 0x08, 0x55, 0xAA, 0x33, 0xCC}), (std::vector<int>{0xFE, 0xFE}));
  EXPECT_EQ(Requests(Body(683, kParamLatched)), (std::vector<int>{2, 3}));
  EXPECT_EQ(Quality(1, kPavgPlus), kQualityNoAnswer);
  EXPECT_EQ(Value(1, 0), 1.0);
  EXPECT_EQ(problems.size(), 1u);
}
INSTANTIATE_TEST_SUITE_P(Speeds, RefusedSpeed, ::testing::Values(14400, 0));

TEST_F(SimPoll, LatchCycleReadsAveragedPowersAndTheCycleResumes) {
  for (uint8_t a = 1; a <= 3; ++a) AddMeter(a, {kUa, kPavgPlus});
  TOpros_device& th = StartLine();
  th.Cycle();
  sim.ClearReceived();
  // The averaging mark comes while meter 1 is polled.
  dispatch.after = [&] {
    if (th.Tekush_Nomer == 1 && th.GlobalNomerOfParam == cat->Date_Last_opros) th.Zach_PQ = true;
  };
  th.Cycle();
  dispatch.after = nullptr;
  EXPECT_FALSE(th.Zach_PQ.load());
  EXPECT_EQ(Requests(Body(kUa)), std::vector<int>{1});
  EXPECT_EQ(Requests({0x03, 0x08, 0x55, 0xAA, 0x33, 0xCC}), (std::vector<int>{0xFE, 0xFE}));
  EXPECT_EQ(Requests(Body(683, kParamLatched)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Quality(2, kPavgPlus), kQualityNoAnswer) << "one reading gives no average yet";

  sim.ClearReceived();
  th.Cycle();
  EXPECT_EQ(Requests(Body(kUa)), (std::vector<int>{2, 3})) << "the tail of the line is polled";
  th.Zach_PQ = true;
  th.RunLatchCycle();
  EXPECT_EQ(Quality(2, kPavgPlus), kQualityGood);
}

TEST_F(SimPoll, TimeSettingLatchOnRequestAndLatchedReads) {
  AddMeter(1, {kUa});
  AddMeter(2, {kUa});
  TOpros_device& th = StartLine();
  th.Meter(2).Must_sync_Time = true;
  th.RequestLatch();  // the latch command: every meter of the line
  th.Meter(2).ReadZachPar = 1;
  th.Cycle();
  sim.WithMeter(2, [](sim::SimMeter& m) {
    ASSERT_TRUE(m.lastTimeSet);
    EXPECT_EQ(*m.lastTimeSet, (std::array<int, 3>{0, 0, 12}));
  });
  sim.WithMeter(1, [](sim::SimMeter& m) { EXPECT_FALSE(m.lastTimeSet); });
  EXPECT_EQ(Requests({0x03, 0x08, 0x55, 0xAA, 0x33, 0xCC}).size(), 1u);
  EXPECT_FALSE(th.Meter(2).MustZachPar);
  EXPECT_FALSE(th.Meter(2).Must_sync_Time);
  EXPECT_EQ(Requests(Body(kUa, kParamLatched)), std::vector<int>{2});

  engine->ZapretFixPar = true;
  sim.ClearReceived();
  th.Cycle();
  EXPECT_TRUE(Requests(Body(kUa, kParamLatched)).empty());
  EXPECT_EQ(Requests(Body(kUa)), (std::vector<int>{1, 2}));
}

TEST_F(SimPoll, DailyRegistersAreReadWhenDue) {
  t.settings.Eday_opros_one_raz = true;
  AddMeter(1, {kEday});
  TOpros_device& th = StartLine();
  std::vector<size_t> asked;
  for (CivilDateTime at : {CivilDateTime{2026, 3, 1, 23, 0, 0}, CivilDateTime{2026, 3, 2, 0, 1, 0},
                           CivilDateTime{2026, 3, 2, 0, 5, 10}, CivilDateTime{2026, 3, 2, 0, 6, 0}}) {
    clock.SetLocal(EncodeDateTime(at));
    engine->ProcessMainTick();
    sim.ClearReceived();
    th.Cycle();
    asked.push_back(Requests(Body(kEday)).size());
  }
  EXPECT_EQ(asked, (std::vector<size_t>{1, 0, 1, 0}));
  EXPECT_NEAR(t.SET4TM_Array[1].Eday_before[kEday].CaptureTime, EncodeDateTime({2026, 3, 2, 0, 5, 10}), 1e-7);
}

}  // namespace

namespace {

// Real polling threads on both transports: a loopback TCP converter and a pseudo-terminal.
TEST(PollingThreads, ValuesArriveOnBothTransportsAndStopLeavesNoThread) {
  auto cat = BuildParamCatalogue({});
  sim::MeterSimulator tcpSim, ptySim;
  for (auto* s : {&tcpSim, &ptySim}) {
    sim::SimMeter sm;
    sm.address = 7;
    sm.FillFromCatalogue(*cat);
    sm.values[{0x08, 0x11, static_cast<uint8_t>((*cat)[kUa].Parametry[0])}] = {0x00, 0x59, 0xD8};
    s->AddMeter(sm);
  }
  sim::TcpMeterServer tcp(tcpSim);
  sim::PtyMeterServer pty(ptySim);

  Tables t;
  t.settings.Timeout_Merc230 = 20;
  t.SizeMeterTables(2);
  SetMeter(t, 1, "tcp", {kUa});
  SetMeter(t, 2, "pty", {kUa});
  for (int32_t m : {1, 2}) {
    TSET4TM& r = t.SET4TM_Array[static_cast<size_t>(m)];
    r.Adress = 7;
    r.TypeCRC = kTypeCrcCrc16;
    r.skorost = 9600;
    r.parity = "N";
    r.Ki = r.Ku = r.Kc = r.Ci = 1;
  }
  t.SET4TM_Array[1].Port = "127.0.0.1";
  t.SET4TM_Array[1].RTU_TCP = 1;
  t.SET4TM_Array[1].PortTCP = tcp.Port();
  t.SET4TM_Array[2].Port = pty.SlavePath();

  LockDispatcher dispatch;
  PollingHost host;
  host.dispatcher = &dispatch;
  host.timings = FastTimings();
  PollingEngine engine(t, host);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      ValueStore::Writer w(t.store);
      for (int32_t m : {1, 2})
        if (w.Contains(ItemNumbers::Meter(m, kUa))) w.SetValue(ItemNumbers::Meter(m, kUa), 0);
    }
    ASSERT_EQ(engine.StartPolling(), "");
    EXPECT_EQ(engine.PollThreadCount(), 2);
    bool both = false;
    // Returns as soon as both values are in; the limit is only a fail-safe against a hung run.
    const auto failSafe = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!both && std::chrono::steady_clock::now() < failSafe) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ValueStore::Reader r(t.store);
      both = r.Value(ItemNumbers::Meter(1, kUa)) == 230.0 && r.Value(ItemNumbers::Meter(2, kUa)) == 230.0;
    }
    EXPECT_TRUE(both);
    engine.StopPolling();
    // The engine's own threads have ended, whatever other threads the process runs.
    EXPECT_EQ(engine.LiveThreadCount(), 0);
  }
}

}  // namespace

// Every parameter of every meter has a value of its own, so an answer taken for another request
// shows as a value that belongs elsewhere. A converter that sends an answer held past the read
// time-out together with the next one, and a meter whose answers carry another meter's address
// (the read goes on after it to its time-out): no value ever lands on the wrong parameter or meter.
TEST_F(SimPoll, NoValueLandsOnAnotherParameterOrMeter) {
  constexpr int32_t kUb = 14, kUc = 15;
  const int32_t params[] = {kUa, kUb, kUc};
  auto own = [](int32_t m, int32_t p) { return 200.0 + 10 * m + (p - kUa); };  // 211 V, 212 V ...
  for (uint8_t a = 1; a <= 2; ++a) {
    AddMeter(a, {kUa, kUb, kUc});
    sim.WithMeter(a, [&](sim::SimMeter& sm) {
      for (int32_t p : params) {
        const auto centi = static_cast<uint32_t>(own(a, p) * 100);
        sm.values[Body(p)] = {0x00, static_cast<uint8_t>(centi >> 8), static_cast<uint8_t>(centi)};
      }
    });
  }
  t.settings.Save_Obmen_v_File = true;
  TOpros_device& th = StartLine();
  std::vector<std::string> misplaced;
  dispatch.after = [&] {
    for (int32_t m = 1; m <= 2; ++m)
      for (int32_t p : params) {
        const double v = Value(m, p);
        if (v != own(m, p) && (v != 0 || Quality(m, p) == kQualityGood))
          misplaced.push_back("meter " + std::to_string(m) + " entry " + std::to_string(p) + ": " + std::to_string(v));
      }
  };
  th.Cycle();
  for (int32_t m = 1; m <= 2; ++m)
    for (int32_t p : params) EXPECT_EQ(Quality(m, p), kQualityGood) << m << " " << p;

  // Meter 1's Ua answer comes only with the Ub answer, in one piece.
  sim.InjectFault({}, 1);  // the open-channel answer
  sim.InjectFault({sim::FaultKind::HeldToNext});
  th.Cycle();
  EXPECT_EQ(Quality(1, kUa), kQualityNoAnswer);
  EXPECT_EQ(Quality(1, kUb), kQualityNoAnswer) << "the answer came after the one held back: refused";
  EXPECT_EQ(Quality(1, kUc), kQualityGood) << "the line is in step again";
  EXPECT_EQ(Value(1, kUc), own(1, kUc));

  // Meter 2's answers carry meter 1's address.
  sim.WithMeter(2, [](sim::SimMeter& sm) { sm.answerAddress = 1; });
  th.Cycle();
  for (int32_t p : params) EXPECT_EQ(Quality(2, p), kQualityNoAnswer) << p;
  EXPECT_EQ(Value(2, 0), 1.0) << "its link alarm";
  for (int32_t p : params) EXPECT_EQ(Quality(1, p), kQualityGood) << p;
  dispatch.after = nullptr;
  EXPECT_TRUE(misplaced.empty()) << misplaced.front();

  const std::string log = Cp1251ToUtf8(platform::ReadWholeFile(logDir / "Thread1.txt").value_or(""));
  EXPECT_NE(log.find(" ответ отвергнут, за ним пришёл ещё пакет 01 "), std::string::npos);
  EXPECT_NE(log.find(" принят ответ другого счётчика 01 "), std::string::npos);
}

// The waits of a line, as the injected clock sees them.
class RecordingClock final : public Clock {
 public:
  explicit RecordingClock(ManualClock& inner) : inner_(inner) {}
  time_point Now() const override { return inner_.Now(); }
  int64_t MonotonicMs() const override { return inner_.MonotonicMs(); }
  bool SleepFor(duration d, const std::atomic<bool>* wake = nullptr) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    return inner_.SleepFor(d, wake);
  }
  std::vector<int64_t> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sleeps_, {});
  }

 private:
  ManualClock& inner_;
  std::mutex mu_;
  std::vector<int64_t> sleeps_;
};

// Nobody answers a broadcast: its frames wait only the line's pause after a write, never a read
// (which on a converter line would run into the read time-out every averaging mark).
TEST_F(SimPoll, BroadcastFramesWaitOnlyThePauseAfterTheWrite) {
  AddMeter(1, {kUa}).AutoOpenChan = false;
  t.settings.Timeout_Merc230 = 10;
  t.settings.Save_Obmen_v_File = true;
  host.timings.TcpAfterWriteMs = 10;
  host.timings.TcpPreReadMs = 8;
  RecordingClock recording(clock);
  host.clock = &recording;
  TOpros_device& th = StartLine();
  th.Cycle();

  recording.Take();
  th.Zach_PQ = true;
  th.RunLatchCycle();
  const std::vector<int64_t> sleeps = recording.Take();
  ASSERT_GE(sleeps.size(), 5u);
  // The pause after the first frame, 190 ms, the pause after the second, 50 ms; then the
  // meter's read, whose one wait holds the pause after its write, 8 ms and T.
  EXPECT_EQ(std::vector<int64_t>(sleeps.begin(), sleeps.begin() + 5), (std::vector<int64_t>{10, 190, 10, 50, 28}));
  EXPECT_EQ(Requests({0x03, 0x08, 0x55, 0xAA, 0x33, 0xCC}), (std::vector<int>{0xFE, 0xFE}));
  EXPECT_EQ(Requests(Body(683, kParamLatched)), std::vector<int>{1});

  // The latch on request: the broadcast after a parameter is not read either.
  th.RequestLatch();
  th.Cycle();
  const std::string log = Cp1251ToUtf8(platform::ReadWholeFile(logDir / "Thread1.txt").value_or(""));
  size_t broadcasts = 0;
  for (size_t at = log.find(" -> FE 03 08 55 AA 33 CC "); at != std::string::npos;
       at = log.find(" -> FE 03 08 55 AA 33 CC ", at + 1)) {
    ++broadcasts;
    const size_t next = log.find('\n', at);
    ASSERT_NE(next, std::string::npos);
    EXPECT_EQ(log.find(" <- ", next), log.find(" <- ", log.find(" -> ", next))) << "no read after the broadcast";
  }
  EXPECT_EQ(broadcasts, 3u);
  engine.reset();  // before the clock goes
}
