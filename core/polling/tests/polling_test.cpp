#include "core/polling/polling.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/polling/poll_thread.h"
#include "core/polling/tests/test_support.h"
#include "platform/tests/temp_dir.h"

using namespace orv;
using namespace orv::test;
namespace fs = std::filesystem;

namespace {

TSET4TM& AddMeter(Tables& t, const std::string& name, const std::string& port, int32_t rtuTcp, int32_t portTcp,
                  bool clientMode = false) {
  const int32_t m = t.MeterCount + 1;
  t.SizeMeterTables(m);
  SetMeter(t, m, name, {13});
  TSET4TM& meter = t.SET4TM_Array[static_cast<size_t>(m)];
  meter.Port = port;
  meter.RTU_TCP = rtuTcp;
  meter.PortTCP = portTcp;
  meter.tcp_client_mode_c = clientMode;
  return meter;
}

TEST(Distribution, OneThreadPerLineInTableOrder) {
  Tables t;
  AddMeter(t, "c1", "COM3", 0, 0);
  AddMeter(t, "a1", "hostA", 1, 4001);
  AddMeter(t, "c2", "COM3", 0, 0);
  AddMeter(t, "b1", "hostA", 1, 4002);
  AddMeter(t, "a2", "hostA", 1, 4001);
  AddMeter(t, "c3", "COM3", 0, 0);
  AddMeter(t, "k1", "10.0.0.1", 1, 5000, true);
  AddMeter(t, "k2", "10.0.0.2", 1, 5000, true);
  auto lines = DistributeMeters(t);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].meters, (std::vector<int32_t>{1, 3, 6}));
  EXPECT_EQ(lines[1].meters, (std::vector<int32_t>{2, 5}));
  EXPECT_EQ(lines[2].meters, (std::vector<int32_t>{4}));
  EXPECT_EQ(lines[3].meters, (std::vector<int32_t>{7, 8})) << "client-mode meters share their listening port";
  EXPECT_TRUE(lines[3].tcpClientMode);
}

// Polling whose lines never open (no such device); values wait for the test's main thread.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = orv::testing::UniqueTestDir("orv_engine_");
    AddMeter(t, "M1", "/nonexistent/ttyM1", 0, 0);
    AddMeter(t, "M2", "/nonexistent/ttyM1", 0, 0);
    AddMeter(t, "M3", "/nonexistent/ttyM3", 0, 0);
    t.Group_Array.resize(2);
    t.Group_Array[1].Name = "G";
    t.Group_Array[1].Times = {"07:30"};
    t.Group_Array[1].DEVs = {"M2"};
    host.dispatcher = &dispatch;
    host.clock = &clock;
    host.ua = &ua;
    host.dataDir = dir;
  }
  void TearDown() override {
    engine.reset();
    fs::remove_all(dir);
  }
  PollingEngine& Start() {
    engine = std::make_unique<PollingEngine>(t, host);
    EXPECT_EQ(engine->StartPolling(), "");
    // Every line is waiting with its first value now, so the test owns the tables. The limit
    // is a fail-safe for a loaded machine, not a timing the test relies on.
    for (int i = 0; i < 6000 && dispatch.PendingCount() < static_cast<size_t>(engine->PollThreadCount()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(dispatch.PendingCount(), static_cast<size_t>(engine->PollThreadCount()));
    return *engine;
  }
  void TickAt(CivilDateTime c) {
    clock.SetLocal(EncodeDateTime(c));
    engine->ProcessMainTick();
  }
  double Value(int32_t item) { return ValueStore::Reader(t.store).Value(item); }
  int32_t Quality(int32_t item) { return ValueStore::Reader(t.store).Indent(item).Quality.load(); }

  fs::path dir;
  Tables t;
  MainThreadDispatcher dispatch;
  ManualClock clock;
  RecordingUa ua;
  PollingHost host;
  std::unique_ptr<PollingEngine> engine;
};

TEST_F(Engine, StartSetsInitialQualitiesAndStopLeavesNoThread) {
  for (int round = 0; round < 2; ++round) {
    PollingEngine& e = Start();
    EXPECT_EQ(e.PollThreadCount(), 2);
    EXPECT_EQ(e.LiveThreadCount(), 2);
    EXPECT_EQ(t.store.Size(), ItemNumbers::StoreSizeForPolling(3, 1));
    EXPECT_EQ(Quality(ItemNumbers::Meter(2, 0)), kQualityGood);
    EXPECT_EQ(Quality(ItemNumbers::Meter(2, 13)), kQualityNoValueYet);
    EXPECT_EQ(Quality(ItemNumbers::Group(3, 1)), kQualityGood);
    EXPECT_EQ(t.SET4TM_Array[2].Nomer_Thread_, 1);
    EXPECT_EQ(t.SET4TM_Array[2].NomerPC_in_thread, 2);
    EXPECT_EQ(ValueStore::Reader(t.store).Indent(ItemNumbers::Meter(3, 13)).Nomer_Th, 2);
    e.StopPolling();
    EXPECT_EQ(e.PollThreadCount(), 0);
    EXPECT_FALSE(e.PollingActive());
    // The engine's own threads have ended, whatever other threads the process runs.
    EXPECT_EQ(e.LiveThreadCount(), 0) << "round " << round;
  }
}

TEST_F(Engine, ALineWhosePortNeverOpensShowsItsMetersUnlinked) {
  Start();
  bool all = false;
  for (int i = 0; i < 6000 && !all; ++i) {
    dispatch.RunPending();
    dispatch.WaitForWork(10);
    all = Value(ItemNumbers::Meter(1, 0)) == 1.0 && Value(ItemNumbers::Meter(2, 0)) == 1.0 &&
          Value(ItemNumbers::Meter(3, 0)) == 1.0;
  }
  EXPECT_TRUE(all);
  EXPECT_EQ(Quality(ItemNumbers::Meter(1, 0)), kQualityGood);
}

TEST_F(Engine, MainTickSavesValueFilesOnEvenMinutes) {
  t.settings.Eday_opros_one_raz = true;
  Start();
  TickAt({2026, 3, 1, 12, 35, 0});
  EXPECT_FALSE(fs::exists(dir / "SET4TM.val"));
  TickAt({2026, 3, 1, 12, 34, 1});
  EXPECT_FALSE(fs::exists(dir / "SET4TM.val"));
  TickAt({2026, 3, 1, 12, 34, 0});
  EXPECT_TRUE(fs::exists(dir / "SET4TM.val"));
  EXPECT_TRUE(fs::exists(dir / "E.val"));
  auto pushes = ua.Take();
  ASSERT_FALSE(pushes.empty());
  EXPECT_EQ(pushes.back().tag, 4);
  EXPECT_EQ(pushes.back().value, 0) << "lifebit carries the second";
}

TEST_F(Engine, DailyRegistersBecomeDueAtFivePastMidnight) {
  PollingEngine& e = Start();
  auto due = [&] { return e.Thread(1)->Meter(2).Eday_before[215].Due.load(); };
  e.Thread(1)->Meter(2).Eday_before[215].Due = false;
  TickAt({2026, 3, 1, 0, 4, 59});
  EXPECT_FALSE(due());
  TickAt({2026, 3, 1, 0, 5, 30});
  EXPECT_TRUE(due());
}

TEST_F(Engine, ScheduledGroupStartsAndFinishes) {
  PollingEngine& e = Start();
  const int32_t groupItem = ItemNumbers::Group(3, 1);
  const int32_t opros = ItemNumbers::Meter(2, t.catalogue.Get()->Opros_DEV);
  TickAt({2026, 3, 1, 7, 29, 5});
  EXPECT_FALSE(t.Group_Array[1].Must_opros);
  TickAt({2026, 3, 1, 7, 30, 5});
  EXPECT_TRUE(t.Group_Array[1].Must_opros);
  EXPECT_EQ(Value(groupItem), 1.0);
  EXPECT_EQ(Value(opros), 1.0);
  TOpros_device* th = e.Thread(1);
  EXPECT_TRUE(th->Meter(2).Must_Opros_Data);
  EXPECT_FALSE(th->Meter(1).Must_Opros_Data);
  TickAt({2026, 3, 1, 7, 30, 12});
  EXPECT_TRUE(t.Group_Array[1].Must_opros) << "its meter is not polled yet";
  th->Meter(2).Must_Opros_Data = false;  // what the meter's poll does
  TickAt({2026, 3, 1, 7, 30, 13});
  EXPECT_FALSE(t.Group_Array[1].Must_opros);
  EXPECT_EQ(Value(groupItem), 0.0);
  EXPECT_EQ(Quality(groupItem), kQualityGood);

  // Started and stopped by an OPC client through the group's item.
  e.StartGroupPoll(1, groupItem);
  e.StopGroupPoll(1, groupItem);
  EXPECT_FALSE(th->Meter(2).Must_Opros_Data);
  EXPECT_TRUE(th->Must_End_Opros.load());
  EXPECT_EQ(Value(opros), 0.0);
  TickAt({2026, 3, 1, 7, 31, 0});
  EXPECT_FALSE(t.Group_Array[1].Must_opros);
}

TEST_F(Engine, MeterTablesBeyondTheLimitsAreRefused) {
  for (int i = 0; i < 300; ++i) AddMeter(t, "X" + std::to_string(i), "/nonexistent/ttyM1", 0, 0);
  PollingEngine e(t, host);
  const std::string error = e.StartPolling();
  EXPECT_NE(error.find("/nonexistent/ttyM1"), std::string::npos) << error;
  EXPECT_EQ(e.PollThreadCount(), 0);
  EXPECT_FALSE(e.PollingActive());
}

}  // namespace
