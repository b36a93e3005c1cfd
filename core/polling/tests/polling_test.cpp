/*
 * Drives the polling engine with lines that get no answer, so what is checked is its own
 * bookkeeping: grouping meters into threads, starting and stopping, minute-based jobs, group polls
 * and the exchange log. Two rigs do this. One lets real threads run against devices that do not
 * exist and leaves them blocked in their first hand-over, so the test thread can read and change
 * the tables while it moves a manual clock and calls the main tick. The other hands each thread a
 * counting transport and, in most tests, runs the thread's body on the test's own thread, which
 * makes the frame numbers exact. In both, the engine has to end before its directory is deleted.
 */
#include "core/polling/polling.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/polling/poll_thread.h"
#include "core/polling/tests/test_support.h"
#include "platform/tests/temp_dir.h"

using namespace orv;
using namespace orv::test;
namespace fs = std::filesystem;

namespace {

// Appends one meter that polls parameter 13. Meters are numbered from 1, so the new number is
// MeterCount + 1, and the tables must be sized for it before SetMeter fills the row. The reference
// points into the resized table, so use it before adding another meter.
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
  // The two hosts differ on purpose: for client-mode meters only the TCP port, 5000, decides the
  // line.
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
  // M1 and M2 share a port and M3 has its own, so thread 1 holds meters 1 and 2 and thread 2 holds
  // meter 3. The tests below count on this layout.
  void SetUp() override {
    dir = orv::testing::UniqueTestDir("orv_engine_");
    AddMeter(t, "M1", "/nonexistent/ttyM1", 0, 0);
    AddMeter(t, "M2", "/nonexistent/ttyM1", 0, 0);
    AddMeter(t, "M3", "/nonexistent/ttyM3", 0, 0);
    // Groups are numbered from 1, so one group needs a table of two and element 0 stays unused.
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
    // The engine goes first, so that its threads have ended before the directory they are given is
    // removed.
    engine.reset();
    fs::remove_all(dir);
  }
  // Starts polling and returns once each thread has a hand-over pending. As nobody calls
  // RunPending, the threads stay blocked there, and a test may write meter and group fields
  // without racing them. The wait gives up after 6000 × 10 ms, about a minute, and the count check
  // then reports it.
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
  // Sets the local time and runs a single main tick by hand. Only these calls move the clock, so a
  // test may also step backwards in time.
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

// The second round starts on tables the first has already used, so a start must not depend on
// fresh ones.
TEST_F(Engine, StartSetsInitialQualitiesAndStopLeavesNoThread) {
  for (int round = 0; round < 2; ++round) {
    PollingEngine& e = Start();
    EXPECT_EQ(e.PollThreadCount(), 2);
    EXPECT_EQ(e.LiveThreadCount(), 2);
    EXPECT_EQ(t.store.Size(), ItemNumbers::StoreSizeForPolling(3, 1));
    // Item 0, the link alarm, is good from the start because "no alarm" is already a valid state;
    // a measured parameter such as 13 has no value until the meter answers.
    EXPECT_EQ(Quality(ItemNumbers::Meter(2, 0)), kQualityGood);
    EXPECT_EQ(Quality(ItemNumbers::Meter(2, 13)), kQualityNoValueYet);
    EXPECT_EQ(Quality(ItemNumbers::Group(3, 1)), kQualityGood);
    EXPECT_EQ(t.SET4TM_Array[2].Nomer_Thread_, 1);
    // M2 is the second meter of thread 1, whereas M3 in the next check belongs to thread 2.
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
    // Values reach the store only when this thread runs the pending hand-overs, so the loop has to
    // pump the dispatcher for the alarms to appear.
    dispatch.RunPending();
    dispatch.WaitForWork(10);
    all = Value(ItemNumbers::Meter(1, 0)) == 1.0 && Value(ItemNumbers::Meter(2, 0)) == 1.0 &&
          Value(ItemNumbers::Meter(3, 0)) == 1.0;
  }
  EXPECT_TRUE(all);
  // An alarm of 1.0 is itself a sound reading, so its quality stays good although the meter cannot
  // be reached.
  EXPECT_EQ(Quality(ItemNumbers::Meter(1, 0)), kQualityGood);
}

TEST_F(Engine, MainTickSavesValueFilesOnEvenMinutes) {
  t.settings.Eday_opros_one_raz = true;
  Start();
  // Saving needs both an even minute and second 0: 12:35:00 fails on the minute, 12:34:01 on the
  // second, and 12:34:00 meets both.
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
  // Cleared by hand so that a later true can only come from the tick. The write is free of races
  // because thread 1 is blocked in its hand-over.
  e.Thread(1)->Meter(2).Eday_before[215].Due = false;
  TickAt({2026, 3, 1, 0, 4, 59});
  EXPECT_FALSE(due());
  // The tick does not have to hit 00:05:00 exactly; 30 seconds into the minute still makes the
  // register due.
  TickAt({2026, 3, 1, 0, 5, 30});
  EXPECT_TRUE(due());
}

TEST_F(Engine, ScheduledGroupStartsAndFinishes) {
  PollingEngine& e = Start();
  const int32_t groupItem = ItemNumbers::Group(3, 1);
  const int32_t opros = ItemNumbers::Meter(2, t.catalogue.Get()->Opros_DEV);
  TickAt({2026, 3, 1, 7, 29, 5});
  EXPECT_FALSE(t.Group_Array[1].Must_opros);
  // The group's time is 07:30, and a tick at second 5 of that minute is enough to start it. The
  // start raises the group's item and the meter's Opros_DEV item, and flags only the meters named
  // in DEVs: M1 stays unflagged though it shares the thread with M2.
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
  // A group ends on the first tick that finds none of its meters still flagged. This tick is still
  // within 07:30, and it must not start the group again.
  TickAt({2026, 3, 1, 7, 30, 13});
  EXPECT_FALSE(t.Group_Array[1].Must_opros);
  EXPECT_EQ(Value(groupItem), 0.0);
  EXPECT_EQ(Quality(groupItem), kQualityGood);

  // Started and stopped by an OPC client through the group's item.
  e.StartGroupPoll(1, groupItem);
  // Stopping takes back the meter's flag and its item at once, and also sets Must_End_Opros so
  // that a thread already in the middle of the group breaks off.
  e.StopGroupPoll(1, groupItem);
  EXPECT_FALSE(th->Meter(2).Must_Opros_Data);
  EXPECT_TRUE(th->Must_End_Opros.load());
  EXPECT_EQ(Value(opros), 0.0);
  TickAt({2026, 3, 1, 7, 31, 0});
  EXPECT_FALSE(t.Group_Array[1].Must_opros);
}

// Lines whose meters (and modems) never answer, each a CountingLine; logs on.
struct SilentLines {
  // With startThreads off, StartPolling builds the thread objects but does not run them; a test
  // calls Execute or Cycle itself. Each transport reports into the counter at its thread number,
  // and since threads count from 1 and the array has four elements, a test can have at most three
  // lines.
  SilentLines() {
    dir = orv::testing::UniqueTestDir("orv_silent_");
    host.dispatcher = &dispatch;
    host.clock = &clock;
    host.dataDir = host.logDir = dir;
    host.startThreads = false;
    host.reachModems = true;
    host.makeTransport = [this](const ThreadState& th, TransportContext ctx) {
      return std::make_unique<CountingLine>(std::move(ctx), counts[static_cast<size_t>(th.Number_of_Thread)]);
    };
    t.settings.Save_Obmen_v_File = true;
  }
  ~SilentLines() {
    engine.reset();
    fs::remove_all(dir);
  }
  // The meter's address equals its number in the table, starting at 1.
  TSET4TM& Meter(const std::string& port, std::initializer_list<int32_t> params = {13}) {
    TSET4TM& m = orv::test::AddMeter(t, static_cast<uint8_t>(t.MeterCount + 1), params);
    m.Port = port;
    return m;
  }
  // The modem serves the line whose port matches `port`. The 99 redials keep the dialling loop
  // long enough for a stop to land inside it.
  void AddModem(const std::string& port, bool perGroup) {
    TGSMmodem gsm;
    gsm.Name = "gw";
    gsm.ComPort = port;
    gsm.NomerTelefona = "+79001112233";
    gsm.count_povtor_nabor = 99;
    gsm.Zvonit_na_neskolko_GSMmodemov = perGroup;
    t.GsmModems.Add(gsm);
  }
  TOpros_device& StartLine() {
    engine = std::make_unique<PollingEngine>(t, host);
    EXPECT_EQ(engine->StartPolling(), "");
    return *engine->Thread(1);
  }
  // Lines of the thread's exchange log holding `mark`.
  int LogLines(const std::string& mark) {
    // If the log does not exist the stream yields no lines and the result is 0, the same as for a
    // log without the mark.
    std::ifstream in(dir / "Thread1.txt");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(mark) != std::string::npos) ++n;
    return n;
  }

  // The tests unpack these fields with structured bindings, which go by position, so a change of
  // order here must be repeated there. The engine stays last because it works on the tables above
  // it and must be destroyed before them.
  fs::path dir;
  Tables t;
  ManualClock clock;
  LockDispatcher dispatch;
  PollingHost host;
  std::array<LineCount, 4> counts;  // by thread number
  std::unique_ptr<PollingEngine> engine;
};

// However deep the thread is in its work when the stop comes — the tries of one request, a poll
// group's meters, the modem's dialling, the phone groups — the exchange in progress is the last:
// no frame goes out, no answer is waited for after it, and the thread ends.
TEST(SilentLines, AStopEndsEveryLoopOfTheThreadWithinOneExchange) {
  // A prefix match, as a dial command carries the phone number after "ATD". The size is compared
  // first so that std::equal never reads past a short frame.
  const auto isText = [](ByteView f, std::string_view text) {
    return f.size() >= text.size() && std::equal(text.begin(), text.end(), f.begin());
  };
  // `arrange` fills the rig before the line starts; `stopDuring` picks the frame in which the stop
  // arrives, by its content or by its number counted from 1.
  struct Case {
    const char* what;
    std::function<void(SilentLines&)> arrange;
    std::function<bool(ByteView frame, int number)> stopDuring;
  } cases[] = {
      {"the tries of a parameter",
       [](SilentLines& f) { f.Meter("COM7", {13, 14}); },
       [](ByteView, int n) { return n == 5; }},
      {"the tries of the channel",
       [](SilentLines& f) {
         TSET4TM& m = f.Meter("COM7");
         m.AutoOpenChan = true;
         m.Password = "000000";
       },
       [](ByteView, int n) { return n == 3; }},
      {"a poll group's meters",
       [](SilentLines& f) {
         // With Povtor_Zapros at 0 a request gets a single try, so the stop has to break the walk
         // over parameters and meters here, not a retry loop.
         for (int i = 0; i < 3; ++i) f.Meter("COM7", {13, 14}).Zapret_Avto_Opros = true;
         f.t.Group_Array.resize(2);
         f.t.Group_Array[1].DEVs = {"M1", "M2", "M3"};
         f.t.settings.Povtor_Zapros = 0;
       },
       [](ByteView, int n) { return n == 2; }},
      {"dialling the modem again",
       [](SilentLines& f) {
         f.Meter("COM7");
         f.t.Telephones[1].NomerTelefona = "+79001112233";
         f.AddModem("COM7", false);
       },
       [&](ByteView frame, int) { return isText(frame, "+++"); }},
      {"the phone groups",
       [](SilentLines& f) {
         // Three meters with three different numbers give three phone groups. The redial count is
         // then set to 0, so that the stop at the first "ATD" has to break the walk over the
         // groups rather than the redialling.
         for (int i = 1; i <= 3; ++i) {
           f.Meter("COM7");
           f.t.Telephones[static_cast<size_t>(i)].NomerTelefona = "+7900111223" + std::to_string(i);
         }
         f.AddModem("COM7", true);
         f.t.GsmModems[1].count_povtor_nabor = 0;
       },
       [&](ByteView frame, int) { return isText(frame, "ATD"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SilentLines rig;
    auto& [dir, t, clock, dispatch, host, counts, engine] = rig;
    // Set before `arrange` so that a case can override it. With 99999 repeats a loop that ignored
    // the stop would send a great many more frames, which the counts below would show.
    t.settings.Povtor_Zapros = 99999;
    c.arrange(rig);
    TOpros_device& th = rig.StartLine();
    if (t.PollGroupCount() >= 1) engine->StartGroupPoll(1, 0);
    int stoppedAt = 0;
    // Called on this same thread while the frame is being sent, so the stop lands at an exact
    // point. Only the first match is recorded; if none comes, the limit of 300000 frames ends the
    // run with stoppedAt still 0, and the test fails instead of hanging.
    counts[1].onFrame = [&](ByteView frame, int n) {
      if (stoppedAt == 0 && c.stopDuring(frame, n)) {
        stoppedAt = n;
        th.RequestStop();
      } else if (n >= 300000) {
        th.RequestStop();  // fail-safe: the stop never came where the case expects it
      }
    };
    th.Execute();
    ASSERT_GT(stoppedAt, 0);
    // The frame that triggered the stop is counted too, so equality means it was the last one
    // sent.
    EXPECT_EQ(counts[1].frames.load(), stoppedAt);
    EXPECT_EQ(counts[1].framesAfterStop.load(), 0);
    EXPECT_LE(counts[1].readsAfterStop.load(), 1) << "the read of the exchange in progress at most";
    EXPECT_LE(rig.LogLines(" <- "), stoppedAt) << "no empty answers logged while the line stops";
  }
}

// The window's stop: every line asked at once, each ending within the exchange it is in, while
// its hand-overs wait for the main thread that asks.
TEST(SilentLines, StopPollingReturnsWhileEveryLineRunsItsTries) {
  SilentLines rig;
  auto& [dir, t, clock, dispatch, host, counts, engine] = rig;
  // Here the lines run on real threads, and their hand-overs need this thread to pump them. Both
  // settings must be in the host before the engine is built from it.
  host.startThreads = true;
  MainThreadDispatcher mainThread;
  host.dispatcher = &mainThread;
  t.settings.Povtor_Zapros = 99999;
  rig.Meter("COM7");
  rig.Meter("COM8");
  engine = std::make_unique<PollingEngine>(t, host);
  ASSERT_EQ(engine->StartPolling(), "");
  ASSERT_EQ(engine->PollThreadCount(), 2);
  // A fail-safe for a loaded machine, not a timing the test relies on.
  for (int i = 0; i < 6000 && (counts[1].frames < 3 || counts[2].frames < 3); ++i) {
    mainThread.RunPending();
    mainThread.WaitForWork(10);
  }
  ASSERT_GE(counts[1].frames.load(), 3);
  ASSERT_GE(counts[2].frames.load(), 3);
  // From here on nobody runs the pending hand-overs, so a thread waiting in one must be released
  // by the stop itself, or this call would never return.
  engine->StopPolling();
  EXPECT_EQ(engine->LiveThreadCount(), 0);
  for (int line : {1, 2}) {
    SCOPED_TRACE(line);
    // One frame is allowed, unlike in the test above, because the stop comes from another thread
    // and may fall just after a line has decided to send.
    EXPECT_LE(counts[static_cast<size_t>(line)].framesAfterStop.load(), 1);
    EXPECT_LE(counts[static_cast<size_t>(line)].readsAfterStop.load(), 1);
  }
}

// The log switch of the main window acts on a running line at its next exchange: the log
// appears, and stops growing once switched off again.
TEST(SilentLines, TheExchangeLogFollowsItsSwitchWhileTheLineRuns) {
  SilentLines rig;
  auto& [dir, t, clock, dispatch, host, counts, engine] = rig;
  t.settings.Save_Obmen_v_File = false;
  t.settings.Povtor_Zapros = 9;
  rig.Meter("COM7");
  TOpros_device& th = rig.StartLine();
  // Execute is not used, so the thread's start-up step is called by hand before single cycles are
  // run.
  th.ThreadStart();
  const fs::path log = dir / "Thread1.txt";
  // The switch goes on during frame 3 and off during frame 6, which leaves 6 - 3 = 3 logged
  // exchanges, each with a sent line and a line for the empty answer.
  counts[1].onFrame = [&](ByteView, int n) {
    if (n == 3) {
      EXPECT_FALSE(fs::exists(log)) << "off until switched on";
      t.settings.Save_Obmen_v_File = true;
    }
    if (n == 6) t.settings.Save_Obmen_v_File = false;
  };
  th.Cycle();
  // Povtor_Zapros of 9 means one try and nine repeats: 1 + 10 = 11 frames.
  ASSERT_EQ(counts[1].frames.load(), 11) << "the variant and ten tries of the parameter";
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(rig.LogLines(" -> "), 3);
  EXPECT_EQ(rig.LogLines(" <- "), 3);
  const auto size = fs::file_size(log);
  // A whole cycle with the switch off must not add a byte; the cycle after it, switched on again,
  // continues the same file.
  th.Cycle();
  EXPECT_EQ(fs::file_size(log), size);
  t.settings.Save_Obmen_v_File = true;
  th.Cycle();
  EXPECT_GT(fs::file_size(log), size);
}

TEST_F(Engine, MeterTablesBeyondTheLimitsAreRefused) {
  // Together with M1 and M2 this puts 302 meters on one port. The engine is a local one because
  // the fixture's Start expects polling to begin, while here the start must return an error naming
  // the port and leave no thread behind.
  for (int i = 0; i < 300; ++i) AddMeter(t, "X" + std::to_string(i), "/nonexistent/ttyM1", 0, 0);
  PollingEngine e(t, host);
  const std::string error = e.StartPolling();
  EXPECT_NE(error.find("/nonexistent/ttyM1"), std::string::npos) << error;
  EXPECT_EQ(e.PollThreadCount(), 0);
  EXPECT_FALSE(e.PollingActive());
}

}  // namespace
