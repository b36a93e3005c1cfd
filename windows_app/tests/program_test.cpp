// The program without its windows, polling the meter simulator on loopback: start-up order,
// the grid, polling on and off, and the files written at close.
#include "windows_app/model/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "core/archives/tests/temp_dir.h"
#include "core/meter_list_file.h"
#include "core/polling/poll_thread.h"
#include "core/polling/value_files.h"
#include "core/web/tests/http_test_client.h"
#include "tools/meter_sim/one_meter_line.h"
#include "windows_app/model/meter_editor.h"
#include "windows_app/model/poll_groups.h"
#include "windows_app/model/transparent_dialog.h"

namespace orv::app {
namespace {
namespace fs = std::filesystem;
using orv::testing::HttpExchange;
using orv::testing::HttpStatus;
using orv::testing::ReadFile;
using orv::testing::TempDir;

uint16_t FreePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Tables t;
    line.FillMeterList(t);
    ASSERT_TRUE(SaveMeterListFile(dir.path() / "SET4TM.cfg", t));
  }
  void TearDown() override { line.Stop(); }

  // Runs the main thread's hand-overs until `ok` or a generous limit.
  bool Pump(Program& p, const std::function<bool()>& ok) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      p.dispatcher().WaitForWork(50);
      p.dispatcher().RunPending();
      if (ok()) return true;
    }
    return ok();
  }

  TempDir dir;
  sim::OneMeterLine line;
};

TEST_F(ProgramTest, StartsPollingShowsValuesAndSavesAtClose) {
  Program p(dir.path(), false);
  p.Create();
  ASSERT_TRUE(p.PollingActive());
  EXPECT_EQ(p.ListLines(), std::vector<std::string>{"Ввод 1"});
  EXPECT_EQ(p.SelectedMeter(), 1);
  ASSERT_EQ(p.GridRows().size(), 2u);
  EXPECT_TRUE(fs::exists(dir.path() / "HDA" / "Histavon.config.xml"));
  ASSERT_TRUE(Pump(p, [&] { return p.GridText(1, 3) == "230.00"; })) << p.GridText(1, 3);
  EXPECT_EQ(p.GridText(1, 4), "Good");

  // The converter goes away: the value turns bad and polling goes on.
  line.Stop();
  ASSERT_TRUE(Pump(p, [&] { return p.GridText(1, 4) == "Bad"; })) << p.GridText(1, 4);
  EXPECT_TRUE(p.PollingActive());

  p.BeginPolling(false);
  EXPECT_FALSE(p.PollingActive());
  p.SaveOnClose();
  EXPECT_TRUE(fs::exists(dir.path() / "SET4TM.val"));
  EXPECT_EQ(ReadFile(dir.path() / "SET4TM.gr"), "0\r\n");
}

TEST_F(ProgramTest, GridShowsTheStatusByteAndTheAnswerOfEachRow) {
  // A second parameter, the phase B voltage, which the meter refuses with status 05.
  constexpr int32_t kUb = sim::OneMeterLine::kUa + 1;
  {
    Tables t;
    line.FillMeterList(t);
    TSET4TM& m = t.SET4TM_Array[1];
    m.Kol_Params = 2;
    m.Numbers_Of_Params_Which_IN_Opros[2] = kUb;
    m.Takt_Oprosa[2] = 1;
    ASSERT_TRUE(SaveMeterListFile(dir.path() / "SET4TM.cfg", t));
  }
  const auto catalogue = BuildParamCatalogue({});
  const TSET4TMParams& ub = (*catalogue)[kUb];
  Bytes refusedRequest{ub.KodZaprosa1, ub.KodParametra2};
  refusedRequest.insert(refusedRequest.end(), ub.Parametry.begin(), ub.Parametry.end());
  line.WithMeter([&](sim::SimMeter& m) {
    m.hook = [refusedRequest](sim::SimMeter&, ByteView body) -> std::optional<Bytes> {
      if (Bytes(body.begin(), body.end()) == refusedRequest) return Bytes{sim::kStatusAccessDenied};
      return std::nullopt;
    };
  });
  Program p(dir.path(), false);
  p.Create();
  ASSERT_EQ(p.GridRows().size(), 3u);
  for (int c = 5; c <= 7; ++c) EXPECT_EQ(p.GridText(2, c), "") << "no answer yet, column " << c;
  ASSERT_TRUE(Pump(p, [&] { return p.GridText(1, 3) == "230.00" && p.GridText(2, 6) == "05"; }))
      << p.GridText(1, 3) << " / " << p.GridText(2, 6);
  // The voltage's answer: address, data, CRC; the refused one: address, status 05, CRC.
  const Bytes good = BuildFrame(1, Bytes{0x00, 0x59, 0xD8}, kTypeCrcCrc16);
  const Bytes refused = BuildFrame(1, Bytes{sim::kStatusAccessDenied}, kTypeCrcCrc16);
  EXPECT_EQ(p.GridText(1, 6), "00");
  EXPECT_EQ(p.GridText(1, 7), HexDump(good));
  EXPECT_EQ(p.GridText(2, 7), HexDump(refused));
  EXPECT_EQ(p.GridText(2, 7).size(), 12u);  // "01 05 xx xx "
  EXPECT_EQ(p.GridText(2, 4), "Bad");
  EXPECT_EQ(p.GridHeaderText(6), "Флаг");
  // The marker walks down the list with the poll: one row at a time holds it.
  std::set<size_t> marked;
  ASSERT_TRUE(Pump(p, [&] {
    int now = 0;
    for (size_t r = 0; r < 3; ++r)
      if (p.GridText(r, 5) == "*") {
        ++now;
        marked.insert(r);
      }
    EXPECT_LE(now, 1);
    return marked.size() == 3;
  })) << marked.size();
  // Another meter line shown and back: the answers shown belong to the meter shown.
  p.SelectListIndex(0);
  EXPECT_EQ(p.GridText(2, 6), "");
  p.BeginPolling(false);
}

// "Открыть список счетчиков" while polling runs: the lines stop and start again with the list
// opened, and the list and grid show it; a list that cannot be read changes neither the tables
// nor the running lines. Opened while polling is off, it stays off.
TEST_F(ProgramTest, AListOpenedWhilePollingIsTheOnePolledAndShown) {
  constexpr int32_t kUb = sim::OneMeterLine::kUa + 1;
  {
    Tables t;
    line.FillMeterList(t);
    TSET4TM& m = t.SET4TM_Array[1];
    m.Name = "Котельная";
    m.Kol_Params = 2;
    m.Numbers_Of_Params_Which_IN_Opros[2] = kUb;
    m.Takt_Oprosa[2] = 1;
    ASSERT_TRUE(SaveMeterListFile(dir.path() / "other.cfg", t));
  }
  std::ofstream(dir.path() / "bad.cfg", std::ios::binary) << "1\r\nM\r\n127.0.0.1\r\nfast\r\n";
  Program p(dir.path(), false);
  p.Create();
  ASSERT_TRUE(Pump(p, [&] { return p.GridText(1, 3) == "230.00"; }));
  const TOpros_device* running = p.engine().Thread(1);
  ASSERT_NE(running, nullptr);
  for (const char* unreadable : {"bad.cfg", "missing.cfg"}) {
    EXPECT_NE(p.OpenMeterList(dir.path() / unreadable), "") << unreadable;
    EXPECT_TRUE(p.PollingActive()) << unreadable;
    EXPECT_EQ(p.engine().Thread(1), running) << unreadable << ": the running line was not touched";
    EXPECT_EQ(p.ListLines(), std::vector<std::string>{"Ввод 1"}) << unreadable;
  }

  EXPECT_EQ(p.OpenMeterList(dir.path() / "other.cfg"), "");
  ASSERT_TRUE(p.PollingActive());
  EXPECT_EQ(p.ListLines(), std::vector<std::string>{"Котельная"});
  EXPECT_EQ(p.SelectedMeter(), 1);
  ASSERT_EQ(p.GridRows().size(), 3u);
  EXPECT_EQ(p.GridRows()[2].catalogueIndex, kUb);
  ASSERT_NE(p.engine().Thread(1), nullptr);
  EXPECT_EQ(p.engine().Thread(1)->Meter(1).Name, "Котельная");
  // The parameter only the new list polls gets its value: its line runs.
  ASSERT_TRUE(Pump(p, [&] { return p.GridText(2, 4) == "Good"; })) << p.GridText(2, 4);

  p.BeginPolling(false);
  EXPECT_EQ(p.OpenMeterList(dir.path() / "SET4TM.cfg"), "");
  EXPECT_FALSE(p.PollingActive());
  EXPECT_EQ(p.ListLines(), std::vector<std::string>{"Ввод 1"});
  EXPECT_EQ(p.GridRows().size(), 2u);
}

TEST_F(ProgramTest, ValueFileAndCatalogueAreReadyBeforePollingStarts) {
  // A value file left by the last run, and the kW setting that changes the catalogue's units.
  {
    Program previous(dir.path(), true);
    previous.Create();
    previous.tables().SizeStoreForPolling();
    previous.SaveOnClose();
  }
  ASSERT_TRUE(WriteSettingsKey(dir.path() / "cnf.ini", "P_S_Q_kVt", "P_S_Q_kVt", "1"));
  Program p(dir.path(), false);
  p.Create();
  EXPECT_TRUE(p.tables().catalogue.Get()->options.P_S_Q_kVt);
  ASSERT_TRUE(Pump(p, [&] { return p.GridText(1, 3) == "230.00"; }));
}

TEST_F(ProgramTest, ConfiguratorModeNeverPollsAndMarkerIsNextToTheProgram) {
  EXPECT_FALSE(IsConfiguratorMode(dir.path()));
  std::ofstream(dir.path() / kConfiguratorMarker) << "";
  EXPECT_TRUE(IsConfiguratorMode(dir.path()));
  Program p(dir.path(), true);
  p.Create();
  EXPECT_FALSE(p.PollingActive());
  EXPECT_EQ(p.SelectedMeter(), 1);
  // The user may still start it.
  EXPECT_EQ(p.BeginPolling(true), "");
  EXPECT_TRUE(p.PollingActive());
}

// The web server serves on while polling is stopped, and the meter list is edited meanwhile on
// the main thread (opened, added to, copied, deleted from; the channel table replaced): a page
// never reads rows that an edit moved or freed. A values page of every meter goes out in parts,
// with edits between them. Built with a sanitizer, this showed freed memory being read.
TEST_F(ProgramTest, WebPagesServeWhileTheStoppedProgramsMeterListIsEdited) {
  // Lists of 30 and of 5 meters with 100 parameters each: they replace each other's arrays.
  auto writeList = [&](const fs::path& file, int32_t meters) {
    Tables t;
    line.FillMeterList(t);
    t.SizeMeterTables(meters);
    t.MeterCount = meters;
    for (int32_t m = 1; m <= meters; ++m) {
      TSET4TM& r = t.SET4TM_Array[static_cast<size_t>(m)];
      r = t.SET4TM_Array[1];
      r.Name = "Счетчик " + std::to_string(m);
      r.Kol_Params = 100;
      for (int32_t k = 1; k <= 100; ++k) r.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(k)] = k;
    }
    ASSERT_TRUE(SaveMeterListFile(file, t));
  };
  writeList(dir.path() / "SET4TM.cfg", 30);
  writeList(dir.path() / "small.cfg", 5);
  ASSERT_TRUE(WriteSettingsKeys(dir.path() / "cnf.ini", {{"UseWebServer", "UseWebServer", "1"},
                                                         {"Port_WebServ", "Port_WebServ", std::to_string(FreePort())}}));
  Program p(dir.path(), false);
  p.Create();
  ASSERT_NE(p.WebPort(), 0);
  p.BeginPolling(false);
  ASSERT_EQ(p.WebPort() != 0, true) << "the web server keeps serving when polling stops";

  std::atomic<bool> done{false};
  std::atomic<int> pages{0}, broken{0};
  std::thread reader([&] {
    for (int i = 0; !done.load(); ++i) {
      const char* doc = i % 2 ? "/config.php" : "/titek.php?p_ti=all";
      const std::string answer = HttpExchange(p.WebPort(), std::string("GET ") + doc + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      if (HttpStatus(answer) == 200 && answer.find("</html>") != std::string::npos) ++pages;
      else ++broken;
    }
  });
  // At least 40 rounds, and on until the reader has had pages while they ran.
  const auto failSafe = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  const int before = pages.load();
  for (int round = 0; round < 40 || (pages.load() < before + 4 && std::chrono::steady_clock::now() < failSafe); ++round) {
    Tables& t = p.tables();
    EXPECT_EQ(p.OpenMeterList(dir.path() / (round % 2 ? "small.cfg" : "SET4TM.cfg")), "");
    for (int i = 0; i < 5; ++i) CopyMeter(t, 1, [] { return 7; });
    MeterForm f;
    f.Name = "Новый";
    AddMeter(t, f, 0);
    DeleteMeter(t, 2);
    AddPolledParam(t, 1, 150);
    RemovePolledParam(t, 1, 0);
    ChannelRows rows(t.TransparentChannels);
    rows.SetCell(rows.AddRow(), 0, "COM" + std::to_string(round));
    rows.Store(t);
  }
  done = true;
  reader.join();
  EXPECT_GE(pages.load(), 4);
  EXPECT_EQ(broken.load(), 0);
}

TEST_F(ProgramTest, ExceptionLogGetsOneLinePerException) {
  Program p(dir.path(), true);
  p.LogException("first", "EConvertError");
  p.LogException("second", "EAccessViolation");
  const std::string log = ReadFile(dir.path() / "error_set4.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_NE(log.find(": first . Class Name = EConvertError"), std::string::npos);
}

}  // namespace
}  // namespace orv::app

namespace orv::app {
namespace {

TEST(ProgramTimersTest, ClockTimersWorkWithoutPollingThreads) {
  orv::testing::TempDir dir;
  ManualClock clock;
  Program p(dir.path(), true, clock);
  p.Create();
  p.settings().CanArch_Profil_by_Timer = true;
  p.settings().Time_Integr_PQ_avg = 15;
  const auto xml = dir.path() / "HDA" / "Histavon.config.xml";

  // The daily download at 00:00:01 is reached although the tick skipped that second; with no
  // polling thread it only rewrites the history configuration.
  clock.SetLocal(EncodeDateTime({2026, 5, 1, 23, 59, 59}));
  p.ProfileTick();
  EXPECT_FALSE(fs::exists(xml));
  clock.SetLocal(EncodeDateTime({2026, 5, 2, 0, 0, 2}));
  p.ProfileTick();
  EXPECT_TRUE(fs::exists(xml));

  // Averaging marks at minutes divisible by the period, second 0: TimeFixPar takes the time.
  auto timeFix = [&] { return ValueStore::Reader(p.tables().store).Value(ItemNumbers::kTimeFixPar); };
  clock.SetLocal(EncodeDateTime({2026, 5, 2, 10, 14, 0}));
  p.AveragingTick();
  EXPECT_EQ(timeFix(), 0.0);
  clock.SetLocal(EncodeDateTime({2026, 5, 2, 10, 15, 0}));
  p.AveragingTick();
  EXPECT_EQ(timeFix(), EncodeDateTime({2026, 5, 2, 10, 15, 0}));
  clock.SetLocal(EncodeDateTime({2026, 5, 2, 10, 16, 0}));
  p.LatchTick();  // a latch with polling stopped only marks the time
  EXPECT_EQ(timeFix(), EncodeDateTime({2026, 5, 2, 10, 16, 0}));
}

}  // namespace
}  // namespace orv::app
