/*
 * Checks what sets polling work going: triggers that fire when a time of day is passed, the timer
 * that combines such moments with the switches in the settings, and the requests that set flags on
 * the polling threads' copies of the meters. Times are passed in as arguments, so no test waits
 * for a clock. The request tests use an engine told not to start its threads, so the flags can be
 * read as they were set.
 */
#include "windows_app/model/timers.h"

#include <gtest/gtest.h>

#include "core/polling/poll_thread.h"
#include "windows_app/tests/app_fixture.h"

namespace orv::app {
namespace {

TDateTime At(int h, int m, int s, int day = 10) { return EncodeDateTime({2026, 3, day, h, m, s}); }

// The trigger fires on the tick that reaches or passes the time since the previous tick; a first
// tick fires only within that very second. From 01:01:00 to 01:01:02 the time 01:01:01 is passed,
// so a skipped second still fires. Setting the clock back does not fire, but the next pass does.
TEST(DailyTriggerTest, FiresOnceWhenTheTimeIsReachedOrPassed) {
  struct Case {
    const char* what;
    std::vector<TDateTime> ticks;
    std::vector<bool> fired;
  } cases[] = {
      {"exact second", {At(1, 1, 0), At(1, 1, 1), At(1, 1, 2)}, {false, true, false}},
      {"skipped second", {At(1, 1, 0), At(1, 1, 2), At(1, 1, 3)}, {false, true, false}},
      {"first tick on the time", {At(1, 1, 1)}, {true}},
      {"first tick after the time", {At(1, 1, 5)}, {false}},
      {"across midnight", {At(23, 59, 59, 9), At(0, 0, 1), At(0, 0, 2)}, {false, false, false}},
      {"clock set back over it", {At(1, 2, 0), At(1, 0, 0), At(1, 1, 1)}, {false, false, true}},
      {"twice a second", {At(1, 1, 0), At(1, 1, 1) + 0.1 / 86400, At(1, 1, 1) + 0.6 / 86400}, {false, true, false}},
      {"next day", {At(1, 1, 1), At(1, 1, 0, 11), At(1, 1, 1, 11)}, {true, false, true}},
  };
  for (const Case& c : cases) {
    DailyTrigger trigger;
    for (size_t i = 0; i < c.ticks.size(); ++i)
      EXPECT_EQ(trigger.Tick(c.ticks[i], EncodeTime(1, 1, 1)), c.fired[i]) << c.what << " tick " << i;
  }
  DailyTrigger midnight;  // the default TimeArch 00:00:01, passed over midnight
  EXPECT_FALSE(midnight.Tick(At(23, 59, 59, 9), EncodeTime(0, 0, 1)));
  EXPECT_TRUE(midnight.Tick(At(0, 0, 2), EncodeTime(0, 0, 1)));
}

TEST(ProfileTimerTest, SwitchesAndPeriod) {
  Settings s;
  s.Can_Arhc_period = true;
  s.Arhc_Period_Timeout = 12;
  ProfileTimer timer;
  int periodic = 0;
  // Hour 6 is not a multiple of the 12-hour period and adds nothing; hours 0 and 12 each count
  // seconds 0 to 10, giving 2 * 11 = 22. Seconds 11 and 12 are ticked to show that the window has
  // closed.
  for (int h : {0, 6, 12}) {
    for (int sec = 0; sec <= 12; ++sec) periodic += timer.Tick(s, At(h, 0, sec)).profilesPeriodic;
  }
  EXPECT_EQ(periodic, 22);  // 00:00:00-00:00:10 and 12:00:00-12:00:10

  Settings daily;
  daily.CanArch_Profil_by_Timer = true;
  daily.Can_Sync_Time = false;
  ProfileTimer t2;
  t2.Tick(daily, At(0, 0, 0));
  auto a = t2.Tick(daily, At(0, 0, 1));
  EXPECT_TRUE(a.profilesByTime);
  EXPECT_FALSE(a.syncClocks);
  t2.Tick(daily, At(1, 1, 0));
  EXPECT_FALSE(t2.Tick(daily, At(1, 1, 1)).syncClocks);  // switched off
  daily.Can_Sync_Time = true;
  EXPECT_FALSE(t2.Tick(daily, At(1, 1, 3)).syncClocks);  // switching on does not fire for the past
}

class PollRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MakeMeters(t, 3);
    for (int m = 1; m <= 3; ++m) {
      t.SET4TM_Array[static_cast<size_t>(m)].Port = m == 3 ? "/nonexistent/b" : "/nonexistent/a";
    }
    // Needed for the refusal that RequestsReachTheThreadCopies expects for meter 2.
    t.SET4TM_Array[2].ReadProfil1_HDA = true;
    host.dispatcher = &dispatch;
    host.clock = &clock;
    host.startThreads = false;
    engine = std::make_unique<PollingEngine>(t, host);
  }
  // Finds the engine's own copy of meter m: the table row holds the thread number and the place
  // within that thread. The tests read the request flags from this copy, after StartPolling.
  TSET4TM& Copy(int m) {
    const TSET4TM& r = t.SET4TM_Array[static_cast<size_t>(m)];
    return engine->Thread(r.Nomer_Thread_)->Meter(r.NomerPC_in_thread);
  }
  Tables t;
  LockDispatcher dispatch;
  ManualClock clock;
  PollingHost host;
  // Declared last, so it is destroyed first, while the dispatcher and clock that host points to
  // still exist.
  std::unique_ptr<PollingEngine> engine;
};

// LatchAll and ProfileAll pass silently when polling is stopped, while the request for one meter
// answers with a text. Meter 0 means no selection and is reported ahead of the thread number.
TEST_F(PollRequestsTest, StoppedPollingRefusesAndAllMeterRequestsDoNothing) {
  PollRequests r(*engine);
  r.LatchAll();
  r.ProfileAll(1);
  EXPECT_EQ(r.ProfileOfMeter(0, 1), "Выделите счетчик!");
  EXPECT_EQ(r.ProfileOfMeter(1, 1), "Неправильный номер потока!");
  MarkTimeFixPar(t, At(1, 2, 3));
  EXPECT_EQ(ValueStore::Reader(t.store).Value(ItemNumbers::kTimeFixPar), At(1, 2, 3));
}

TEST_F(PollRequestsTest, RequestsReachTheThreadCopies) {
  ASSERT_EQ(engine->StartPolling(), "");
  PollRequests r(*engine);
  r.ProfileAll(2);
  r.LatchAll();
  r.SyncClocksAll();
  for (int m = 1; m <= 3; ++m) {
    EXPECT_TRUE(Copy(m).MustGetProfil2.load());
    EXPECT_FALSE(Copy(m).MustGetProfil1.load());
    EXPECT_TRUE(Copy(m).Must_Opros_Data.load());
    EXPECT_TRUE(Copy(m).MustZachPar.load());
    EXPECT_TRUE(Copy(m).Must_sync_Time.load());
  }
  EXPECT_TRUE(engine->Thread(1)->Must_opros_thread.load());
  EXPECT_EQ(r.ProfileOfMeter(3, 1), "Профиль счетчика M3 появится через 10-20 минут");
  EXPECT_TRUE(Copy(3).MustGetProfil1.load());

  int asked = 0;
  // Answers like a user who cancels, and counts its calls: the two refusals further down must come
  // before any question, so asked stays at 1.
  auto ask = [&](const std::string& proposed) -> std::optional<std::string> {
    ++asked;
    EXPECT_EQ(proposed, "M1");
    return std::nullopt;
  };
  EXPECT_EQ(r.UserHdaProfileOfMeter(1, 1, ask), "");  // cancelled: nothing requested
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(Copy(1).ReadProfil1_HDA_from_user.load());
  EXPECT_EQ(r.UserHdaProfileOfMeter(1, 1, [](const std::string&) { return std::optional<std::string>("p1.csv"); }),
            "Профиль счетчика p1.csv будет появляться постепенно в течение длительного времени");
  EXPECT_TRUE(Copy(1).ReadProfil1_HDA_from_user.load());
  EXPECT_EQ(r.UserHdaProfileOfMeter(1, 1, ask), "Профиль уже скачивается в файл p1.csv");
  EXPECT_EQ(r.UserHdaProfileOfMeter(2, 1, ask),
            "Профиль уже скачивается в папку HDA! Снимите галочку Считывать профиль мощности №1 (OPC HDA)");
  EXPECT_EQ(asked, 1);
  engine->StopPolling();
}

}  // namespace
}  // namespace orv::app
