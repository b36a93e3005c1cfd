#include "core/reserve/main_reserve_link.h"

#include <gtest/gtest.h>

#include <utility>  // boost::asio::awaitable uses std::exchange without including it

#include <boost/asio.hpp>
#include <chrono>
#include <functional>

#include "core/archives/tests/temp_dir.h"
#include "core/polling/value_update.h"
#include "core/reserve/tests/reserve_test_support.h"
#include "core/tests/wait_until.h"
#include "core/text.h"

using namespace orv;

namespace {

constexpr int32_t kItemUa = 4 * 1400 + 13;

void FillMeters(Tables& t) {
  t.SizeMeterTables(4);
  for (int32_t m = 1; m <= 4; ++m) {
    t.SET4TM_Array[static_cast<size_t>(m)].Name = "M" + std::to_string(m);
    t.SET4TM_Array[static_cast<size_t>(m)].Kol_Params = 1;
    t.SET4TM_Array[static_cast<size_t>(m)].Numbers_Of_Params_Which_IN_Opros[1] = 13;
  }
  t.SizeStoreForPolling();
  for (int32_t m = 1; m <= 4; ++m) t.DescribeMeterItems(m);
}

// One instance of the program: tables, the main thread's dispatcher and the link.
struct Instance {
  Instance(const std::filesystem::path& dir, ReserveSettings s, int readTimeoutMs = 100, Clock& clock = SystemClock::Instance(),
           const ReserveTimings* timings = nullptr) {
    FillMeters(tables);
    tables.settings.Save_Obmen_v_File = true;
    ReserveLinkOptions o = orv::testing::ReserveTestOptions(dir);
    if (timings) o.timings = *timings;
    o.timings.ReadTimeoutMs = readTimeoutMs;
    SaveReserveSettings(o.reservIni, s);
    link = std::make_unique<MainReserveLink>(tables, dispatch, clock, o);
  }
  // One pass of the main thread: hand-overs, socket events and the main tick's send.
  void MainPass() {
    dispatch.RunPending();
    link->SendPending();
  }
  double Value(int32_t item) { return ValueStore::Reader(tables.store).Value(item); }
  Tables tables;
  MainThreadDispatcher dispatch;
  std::unique_ptr<MainReserveLink> link;
};

// Runs main passes of both instances until `done`.
bool PumpUntil(Instance& a, Instance& b, const std::function<bool()>& done) {
  return orv::testing::WaitUntil(done, [&] {
    a.MainPass();
    b.MainPass();
  });
}

// A main server played by the test: a plain listening socket on loopback.
struct FakeMain {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  boost::asio::ip::tcp::socket peer{io};
  uint16_t Port() const { return acceptor.local_endpoint().port(); }
  void Accept() { acceptor.accept(peer); }
  void Send(const std::string& text) { boost::asio::write(peer, boost::asio::buffer(text)); }
  // Takes every connection waiting for it and sends `text` on each connection it has taken so
  // far; never waits (a full buffer or a closed peer only skips this one).
  void SendOnEveryConnection(const std::string& text) {
    acceptor.non_blocking(true);
    for (;;) {
      auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*s, ec);
      if (ec) break;
      s->non_blocking(true);
      more.push_back(std::move(s));
    }
    for (auto& s : more) {
      boost::system::error_code ec;
      s->write_some(boost::asio::buffer(text), ec);
    }
  }
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> more;
};

// A reserve whose clock only its own pauses move, with the program's dump period of 50 s, and a
// main played by the test.
struct ReserveOnItsOwnClock {
  ReserveOnItsOwnClock() {
    clock.Advance(std::chrono::hours(24));
    timings.ReconnectPauseMs = 10000;  // fewer reconnect cycles to reach the silence limit
    reserve = std::make_unique<Instance>(dir.path(), orv::testing::ReserveRoleSettings(main.Port(), 30), 200, clock, &timings);
    start = clock.MonotonicMs();
  }
  int64_t Elapsed() const { return clock.MonotonicMs() - start; }
  bool LogHas(const std::string& utf8) const {
    return orv::testing::ReadFile(dir.path() / "reserv.txt").find(Utf8ToCp1251(utf8)) != std::string::npos;
  }
  FakeMain main;
  orv::testing::TempDir dir;
  ManualClock clock;
  ReserveTimings timings;
  std::unique_ptr<Instance> reserve;
  int64_t start = 0;
};

}  // namespace

TEST(ReserveLink, ReserveMirrorsTheMainAndTakesOverWhenItStops) {
  orv::testing::TempDir mainDir, reserveDir;
  ReserveSettings ms;
  ms.Use_Reserv = true;
  ms.Role_reserv = 0;
  ms.IP_Port_Osn_komp = 0;  // any free port; written back below so a restart finds the same one
  Instance main(mainDir.path(), ms);
  main.link->Start();
  const uint16_t port = main.link->ListenPort();
  ASSERT_NE(port, 0);
  ms.IP_Port_Osn_komp = port;
  SaveReserveSettings(mainDir.path() / "reserv.ini", ms);
  {
    ValueStore::Writer w(main.tables.store);
    w.SetValue(kItemUa, 230.5);
    w.SetQuality(kItemUa, 0);
  }

  Instance reserve(reserveDir.path(), orv::testing::ReserveRoleSettings(port));
  {
    ValueStore::Writer w(main.tables.store);
    w.SetValue(1413, 7.0);
  }
  reserve.link->Start();
  EXPECT_TRUE(reserve.link->IsReserveRole());
  {
    // A descriptor of another name is never overwritten.
    ValueStore::ShapeEditor ed(reserve.tables.store);
    ed.Indent(1413).Name = "Other";
  }

  // The dump fills the reserve's store.
  ASSERT_TRUE(PumpUntil(main, reserve, [&] { return reserve.Value(kItemUa) == 230.5; }));
  EXPECT_EQ(ValueStore::Reader(reserve.tables.store).Indent(kItemUa).Quality.load(), 0);
  EXPECT_EQ(reserve.Value(1413), 0.0);
  ASSERT_TRUE(PumpUntil(main, reserve, [&] { return reserve.link->MainServerWorking(); }));

  // A change line between dumps.
  {
    ValueStore::Writer w(main.tables.store);
    w.SetValue(kItemUa, 231.25);
    w.SetQuality(kItemUa, 1);
  }
  main.link->QueueChangeLine(ReserveChangeLine(kItemUa, 231.25, 1, 0, "Ua"));
  ASSERT_TRUE(PumpUntil(main, reserve, [&] { return reserve.Value(kItemUa) == 231.25; }));

  // The main server stops: after the time-out the reserve counts it as down.
  main.link->Stop();
  ASSERT_TRUE(PumpUntil(main, reserve, [&] { return !reserve.link->MainServerWorking(); }));

  // It comes back on the same port: the reserve connects again and mirrors it.
  main.link->Start();
  ASSERT_EQ(main.link->ListenPort(), port);
  {
    ValueStore::Writer w(main.tables.store);
    w.SetValue(kItemUa, 229.0);
  }
  ASSERT_TRUE(PumpUntil(main, reserve, [&] { return reserve.link->MainServerWorking() && reserve.Value(kItemUa) == 229.0; }));
  reserve.link->Stop();
  const std::string log = orv::testing::ReadFile(reserveDir.path() / "reserv.txt");
  EXPECT_NE(log.find(Utf8ToCp1251(" Разъединяюсь с основным ")), std::string::npos);
  EXPECT_NE(log.find(Utf8ToCp1251(" Поток завершается ")), std::string::npos);
}

// A main server played by the test: it splits a value line across two reads and sends a line
// that never ends.
TEST(ReserveLink, LinesSplitAcrossReadsArriveWholeAndEndlessLinesAreDropped) {
  FakeMain main;
  orv::testing::TempDir dir;
  Instance reserve(dir.path(), orv::testing::ReserveRoleSettings(main.Port(), 30));
  reserve.link->Start();
  main.Accept();
  auto pass = [&] { reserve.MainPass(); };
  auto logHas = [&](const std::string& text) {
    return orv::testing::ReadFile(dir.path() / "reserv.txt").find(text) != std::string::npos;
  };

  // A good line first, so the reserve stays on this connection.
  main.Send("c->\r\n5613,230.5,0,17.12.2026 10:00:00,U");
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return logHas("10:00:00,U"); }, pass));
  main.Send("a\r\n");
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return reserve.Value(kItemUa) == 230.5; }, pass));

  main.Send(std::string(100 * 1024, '7'));
  main.Send("\r\n5613,231,0,17.12.2026 10:00:01,Ua\r\n");
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return reserve.Value(kItemUa) == 231.0; }, pass));

  // A last-poll time that names no moment is no date: it is stored as 0, like a text that is no number.
  const int32_t lastPoll = 4 * 1400 + reserve.tables.catalogue.Get()->Date_Last_opros;
  {
    ValueStore::Writer w(reserve.tables.store);
    w.SetValue(lastPoll, 46000.5);
  }
  main.Send(std::to_string(lastPoll) + ",1E300,0,17.12.2026 10:00:01,Date_Last_opros\r\n5613,232,0,17.12.2026 10:00:02,Ua\r\n");
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return reserve.Value(kItemUa) == 232.0; }, pass));
  EXPECT_EQ(reserve.Value(lastPoll), 0.0);
  reserve.link->Stop();
}

TEST(ReserveLink, ReserveAsksForADumpThenChecksTheMainIsThere) {
  namespace asio = boost::asio;
  FakeMain main;
  orv::testing::TempDir dir;
  // Its reads wait long enough for the test's answer.
  Instance reserve(dir.path(), orv::testing::ReserveRoleSettings(main.Port(), 30), 2000);
  reserve.link->Start();
  main.Accept();
  asio::ip::tcp::socket& peer = main.peer;
  // The reserve hands its state to the main thread and waits: the test keeps that thread going.
  std::string got;
  peer.non_blocking(true);
  auto readLine = [&] {
    orv::testing::WaitUntil(
        [&] {
          char b[256];
          boost::system::error_code ec;
          size_t n = peer.read_some(asio::buffer(b), ec);
          if (!ec) got.append(b, n);
          return got.find("\r\n") != std::string::npos;
        },
        [&] { reserve.MainPass(); });
    const size_t end = got.find("\r\n");
    if (end == std::string::npos) return std::string("(nothing)");
    std::string line = got.substr(0, end + 1);
    got.erase(0, end + 2);
    return line;
  };
  EXPECT_EQ(readLine(), "r\r") << "a dump is asked for until the first good line";
  peer.non_blocking(false);
  asio::write(peer, asio::buffer(std::string("c->\r\n")));
  peer.non_blocking(true);
  // Good data came: no more dumps are asked for, and after a while without data the reserve asks
  // whether the main is there. Each read cycle that ended before the answer came asked once more
  // (one on an idle machine, more under load); a reserve that never stops asking runs out of them.
  std::string next = readLine();
  for (int cycles = 0; next == "r\r" && cycles < 15; ++cycles) next = readLine();
  EXPECT_EQ(next, "c\r");
  reserve.link->Stop();
}

TEST(ReserveLink, MainAnswersAskingClientsAllAtOnce) {
  namespace asio = boost::asio;
  orv::testing::TempDir dir;
  ReserveSettings ms;
  ms.Use_Reserv = true;
  ms.IP_Port_Osn_komp = 0;
  Tables tables;
  FillMeters(tables);
  MainThreadDispatcher dispatch;
  ReserveLinkOptions o = orv::testing::ReserveTestOptions(dir.path());
  o.timings.DumpEveryMs = 3600 * 1000;  // no dump is due during the test
  SaveReserveSettings(o.reservIni, ms);
  MainReserveLink main(tables, dispatch, SystemClock::Instance(), o);
  main.Start();
  asio::io_context io;
  asio::ip::tcp::socket a(io), b(io);
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), main.ListenPort());
  a.connect(at);
  b.connect(at);
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return main.ClientCount() == 2; }, [&] { main.Poll(); }));
  asio::write(a, asio::buffer(std::string("c\r\n")));
  for (auto* s : {&a, &b}) {
    std::string got;
    ASSERT_TRUE(orv::testing::WaitUntil(
        [&] {
          boost::system::error_code ec;
          char buf[64];
          s->non_blocking(true);
          size_t n = s->read_some(asio::buffer(buf), ec);
          if (!ec) got.append(buf, n);
          return got == "c->\r\n";
        },
        [&] { main.Poll(); }))
        << got;
  }
  EXPECT_GT(main.LastClientText(), 0.0);
}

// A main whose process hangs: its listening socket still completes connections at the kernel, but
// nothing is ever read or sent. The reserve takes over after two dump periods without a line (on
// its own clock, which only its pauses move here) and gives back as soon as lines come again.
TEST(ReserveLink, AHungMainIsTakenOverAfterTwoDumpPeriodsAndGetsItsRoleBack) {
  ReserveOnItsOwnClock r;
  Instance& reserve = *r.reserve;
  reserve.link->Start();
  r.main.Accept();  // accepted, then the main's process stops: nothing more is read or sent

  auto pass = [&] { reserve.MainPass(); };
  // The connection succeeds, so at first the main counts as working.
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return reserve.link->MainServerWorking(); }, pass, std::chrono::seconds(120)));
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return !reserve.link->MainServerWorking(); }, pass, std::chrono::seconds(120)))
      << "a main that accepts and never answers is never taken over";
  EXPECT_GE(r.Elapsed(), 2 * r.timings.DumpEveryMs);
  EXPECT_TRUE(r.LogHas(" Основной сервер молчит"));

  // The main wakes up: it takes the connections waiting for it and answers on each of them. The
  // reserve hears a line and counts the main as working again.
  ASSERT_TRUE(orv::testing::WaitUntil(
      [&] { return reserve.link->MainServerWorking(); },
      [&] {
        r.main.SendOnEveryConnection("c->\r\n");
        pass();
      },
      std::chrono::seconds(120)));
  reserve.link->Stop();
}

// A main that sends only lines the reserve cannot use (no value line, a bad item number or
// quality, an item this side does not have or names differently) gives the reserve nothing to
// show: it is taken over as a silent one is, after two dump periods, and nothing is stored.
TEST(ReserveLink, AMainSendingOnlyJunkIsTakenOverAfterTwoDumpPeriods) {
  ReserveOnItsOwnClock r;
  Instance& reserve = *r.reserve;
  const double before = reserve.Value(kItemUa);
  reserve.link->Start();
  const std::string junk =
      "junk\r\n"
      "c->x\r\n"
      "0,230.5,0,17.12.2026 10:00:00,Ua\r\n"
      "5613,230.5,good,17.12.2026 10:00:00,Ua\r\n"
      "5613,230.5,0,17.12.2026 10:00:00,Ub\r\n"
      "99999999,230.5,0,17.12.2026 10:00:00,Ua\r\n";
  // Every connection the reserve opens is taken and fed junk on every pass.
  auto pass = [&] {
    r.main.SendOnEveryConnection(junk);
    reserve.MainPass();
  };
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return reserve.link->MainServerWorking(); }, pass, std::chrono::seconds(120)));
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return !reserve.link->MainServerWorking(); }, pass, std::chrono::seconds(120)))
      << "a main that sends only junk is never taken over";
  EXPECT_GE(r.Elapsed(), 2 * r.timings.DumpEveryMs);
  // Taken over in the first cycle past the limit; a cycle moves this clock by its pauses only.
  EXPECT_LE(r.Elapsed(), 2 * r.timings.DumpEveryMs + r.timings.ReconnectPauseMs + r.timings.IdleSleepMs);
  EXPECT_EQ(reserve.Value(kItemUa), before);
  EXPECT_TRUE(r.LogHas("junk")) << "the junk was read";
  EXPECT_TRUE(r.LogHas(" Основной сервер молчит"));
  reserve.link->Stop();
}
