// The downloads as the meter poll runs them: real polling thread, simulated meter on loopback TCP.
#include "core/archives/polling_archives.h"

#include <gtest/gtest.h>

#include "core/archives/hda_config_xml.h"
#include "core/archives/tests/temp_dir.h"
#include "core/polling/poll_thread.h"
#include "core/polling/polling.h"
#include "core/polling/tests/test_support.h"
#include "core/protocol/transport.h"
#include "tools/meter_sim/archive_model.h"
#include "tools/meter_sim/servers.h"

#include <set>

using namespace orv;
using orv::testing::ReadFile;

namespace {

// A meter of the table on the simulator's TCP line, with profile 1 for the history server.
void PutOnSimLine(TSET4TM& m, uint8_t address, uint16_t port) {
  m.Adress = address;
  m.Port = "127.0.0.1";
  m.PortTCP = port;
  m.RTU_TCP = 1;
  m.TypeCRC = kTypeCrcCrc16;
  m.Ki = m.Ku = 1;
  m.A_PostSchetch = 1250;
  m.ReadProfil1_HDA = true;
}

// The table's only meter, "M1" at address 7, on the simulator's TCP line.
TSET4TM& OnlyMeterOnSimLine(Tables& t, uint16_t port) {
  t.SizeMeterTables(1);
  TSET4TM& m = t.SET4TM_Array[1];
  m.Name = "M1";
  m.NomerPC = 1;
  PutOnSimLine(m, 7, port);
  return m;
}

// Polling with archive downloads into `dir`; the test drives the thread itself. An answer is
// taken as soon as it comes, and the simulator tells the line of its silences, so the read
// time-out is only a fail-safe.
PollingHost SimPollingHost(const orv::testing::TempDir& dir, ManualClock& clock, ArchiveDownloads& downloads,
                           LockDispatcher& dispatch, sim::MeterSimulator& sim) {
  PollingHost host;
  host.dispatcher = &dispatch;
  host.clock = &clock;
  host.archives = &downloads;
  host.startThreads = false;
  host.logDir = dir.path();
  host.dataDir = dir.path();
  host.timings.TcpPreReadMs = host.timings.TcpAfterWriteMs = 0;
  host.timings.TcpReadTimeoutMs = 30000;
  host.makeTransport = [&sim](const ThreadState& th, TransportContext ctx) {
    ctx.peerSilent = [&sim] { return sim.TakeSilence(); };
    return MakeTcpTransport(th.Host_Thread, static_cast<uint16_t>(th.Port_Thread), std::move(ctx));
  };
  host.timings.IncompleteFirstWaitMs = host.timings.IncompleteSecondWaitMs = 5;
  return host;
}

ArchivePlaces TestPlaces(const orv::testing::TempDir& dir) {
  ArchivePlaces places = ArchivePlacesFor(Host::LinuxService, dir.path());
  places.hdaDir = dir.path() / "HDA";
  return places;
}

}  // namespace

TEST(PollingArchives, AMeterPollReadsEnergySliceAndProfileIntoFilesAndStore) {
  orv::testing::TempDir dir;
  Tables t;
  ManualClock clock;
  clock.SetLocal(EncodeDateTime({2024, 3, 15, 12, 0, 0, 0}));
  sim::MeterSimulator sim;
  auto model = std::make_shared<sim::ArchiveModel>();
  for (int day = 1; day <= 31; ++day) model->dayEnergy[{day, 0}] = {2500u * static_cast<uint32_t>(day), 0, 0, 0};
  sim::SimMeter sm;
  sm.address = 7;
  sm.typeCrc = kTypeCrcCrc16;
  sim::ArchiveModel::AppendProfileHour(sm, 1, {2024, 3, 15, 10}, 30, {{1250, 0, 0, 0}, {2500, 0, 0, 0}});
  sim::ArchiveModel::AppendProfileHour(sm, 1, {2024, 3, 15, 11}, 30, {{3750, 0, 0, 0}});
  sim::ArchiveModel::AppendProfileHour(sm, 1, {2024, 3, 15, 12}, 30, {{5000, 0, 0, 0}});
  sim.AddMeter(sm);
  sim.WithMeter(7, [&](sim::SimMeter& m) { model->Attach(m); });
  sim::TcpMeterServer server(sim);

  TSET4TM& m = OnlyMeterOnSimLine(t, server.Port());
  for (int32_t p : {688, 1309, 13}) {
    ++m.Kol_Params;
    m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(m.Kol_Params)] = p;
    m.Takt_Oprosa[static_cast<size_t>(m.Kol_Params)] = 1000;
  }
  t.settings.Timeout_Merc230 = 0;

  const ArchivePlaces places = TestPlaces(dir);
  ArchiveDownloads downloads(places);
  LockDispatcher dispatch;
  PollingHost host = SimPollingHost(dir, clock, downloads, dispatch, sim);
  {
    PollingEngine engine(t, host);
    ASSERT_EQ(engine.StartPolling(), "");
    TOpros_device& th = *engine.Thread(1);
    th.ThreadStart();
    sim.InjectFault({sim::FaultKind::Silence}, 2);  // the variant and entry 13 go unanswered
    th.Cycle();  // the first cycle: counter 1, so archives and the last slice both run
    engine.StopPolling();
  }
  server.Stop();

  const std::string energy = ReadFile(places.hdaDir / "M1_Eday_tek_before30_A_plus_Tarif_Summ.csv");
  EXPECT_TRUE(energy.starts_with("VAL, 2024-02-16T00:00:00Z,16,0x000400C0\n"));
  EXPECT_TRUE(energy.ends_with("VAL, 2024-03-14T00:00:00Z,14,0x000400C0\n"));
  // The newest data record (12:00) is passed by on the first read; 11:00 is the last slice.
  EXPECT_DOUBLE_EQ(ValueStore::Reader(t.store).Value(ItemNumbers::Meter(1, 1309)), 3.0);
  EXPECT_EQ(ValueStore::Reader(t.store).Indent(ItemNumbers::Meter(1, 13)).Quality.load(), kQualityNoAnswer);
  // Good, although the parameter polled before it was left unanswered.
  EXPECT_EQ(ValueStore::Reader(t.store).Indent(ItemNumbers::Meter(1, 1309)).Quality.load(), kQualityGood);
  EXPECT_EQ(ReadFile(places.hdaDir / "M1_N_1_P_plus.csv"),
            "VAL, 2024-03-15T10:00:00Z,1.000000,0x000400C0\nVAL, 2024-03-15T10:30:00Z,2.000000,0x000400C0\n"
            "VAL, 2024-03-15T11:00:00Z,3.000000,0x000400C0\n");
}

// Three meters whose names differ only in characters no file name may hold, on one line. Each
// writes files of its own, named by its own name alone: the list reordered, then one meter
// deleted, then one renamed, no meter's rows ever land in another meter's files, and the history
// server's configuration names the same files. A renamed meter is told with its old and new files.
TEST(PollingArchives, EachMetersFilesStayItsOwnWhateverTheListDoes) {
  orv::testing::TempDir dir;
  ManualClock clock;
  clock.SetLocal(EncodeDateTime({2024, 3, 15, 12, 0, 0, 0}));
  sim::MeterSimulator sim;
  // The meter at address k reads k kWh a day and k kW in its profile, so every row tells its meter.
  std::vector<std::shared_ptr<sim::ArchiveModel>> models;
  for (uint8_t k = 1; k <= 3; ++k) {
    auto model = std::make_shared<sim::ArchiveModel>();
    for (int day = 1; day <= 31; ++day) model->dayEnergy[{day, 0}] = {2500u * k, 0, 0, 0};
    sim::SimMeter sm;
    sm.address = k;
    sm.typeCrc = kTypeCrcCrc16;
    sim::ArchiveModel::AppendProfileHour(sm, 1, {2024, 3, 15, 10}, 30, {{1250u * k, 0, 0, 0}});
    sim::ArchiveModel::AppendProfileHour(sm, 1, {2024, 3, 15, 11}, 30, {{1250u * k, 0, 0, 0}});
    sim.AddMeter(sm);
    sim.WithMeter(k, [&](sim::SimMeter& m) { model->Attach(m); });
    models.push_back(model);
  }
  sim::TcpMeterServer server(sim);
  const ArchivePlaces places = TestPlaces(dir);
  const auto xmlFile = HdaConfigXmlPath(dir.path());

  struct Meter {
    std::string name;
    uint8_t address;
  };
  // One run of the service: the list, the history server's configuration, a poll of every meter.
  auto run = [&](const std::vector<Meter>& list, std::vector<std::string>& log) {
    Tables t;
    t.MeterCount = static_cast<int32_t>(list.size());
    t.SizeMeterTables(t.MeterCount);
    for (size_t i = 0; i < list.size(); ++i) {
      TSET4TM& m = t.SET4TM_Array[i + 1];
      m.Name = list[i].name;
      PutOnSimLine(m, list[i].address, server.Port());
      m.Kol_Params = 1;
      m.Numbers_Of_Params_Which_IN_Opros[1] = 688;
      m.Takt_Oprosa[1] = 1000;
    }
    t.settings.Timeout_Merc230 = 0;
    ArchiveDownloads downloads(places);
    LockDispatcher dispatch;
    PollingHost host = SimPollingHost(dir, clock, downloads, dispatch, sim);
    host.logProblem = [&log](const std::string& text) { log.push_back(text); };
    PollingEngine engine(t, host);
    ASSERT_EQ(engine.StartPolling(), "");
    std::vector<std::string> changes;
    ASSERT_FALSE(WriteHdaConfigXml(t, xmlFile, &changes));
    log.insert(log.end(), changes.begin(), changes.end());
    ASSERT_EQ(engine.PollThreadCount(), 1);
    TOpros_device& th = *engine.Thread(1);
    th.ThreadStart();
    th.Cycle();
    engine.StopPolling();
  };
  // The files of meter k hold its own rows only.
  auto expectOwnFiles = [&](const std::string& stem, int k) {
    SCOPED_TRACE(stem);
    const std::string energy = ReadFile(places.hdaDir / PathFromUtf8(stem + "_Eday_tek_before30_A_plus_Tarif_Summ.csv"));
    EXPECT_TRUE(energy.starts_with("VAL, 2024-02-16T00:00:00Z," + std::to_string(k) + ",0x000400C0\n")) << energy;
    EXPECT_EQ(std::count(energy.begin(), energy.end(), '\n'), 28) << "only this meter's rows";
    const std::string profile = ReadFile(places.hdaDir / PathFromUtf8(stem + "_N_1_P_plus.csv"));
    EXPECT_TRUE(profile.starts_with("VAL, 2024-03-15T10:00:00Z," + std::to_string(k) + ".000000,0x000400C0\n")) << profile;
  };
  const std::string slash = "Подстанция 1/2", plain = "Подстанция 1_2", colon = "Подстанция 1:2";
  const std::string slashStem = "Подстанция 1%2F2", colonStem = "Подстанция 1%3A2";
  auto listed = [&](const std::string& stem) {
    return ReadFile(xmlFile).find(">" + stem + "_N_1_P_plus.csv<") != std::string::npos;
  };

  std::vector<std::string> log;
  run({{slash, 1}, {plain, 2}, {colon, 3}}, log);
  EXPECT_TRUE(log.empty()) << log.front();
  for (const auto& [stem, k] : {std::pair{slashStem, 1}, {plain, 2}, {colonStem, 3}}) {
    expectOwnFiles(stem, k);
    EXPECT_TRUE(listed(stem)) << stem;
  }
  run({{colon, 3}, {plain, 2}, {slash, 1}}, log);
  EXPECT_TRUE(log.empty()) << log.front();
  for (const auto& [stem, k] : {std::pair{slashStem, 1}, {plain, 2}, {colonStem, 3}}) {
    expectOwnFiles(stem, k);
    EXPECT_TRUE(listed(stem)) << stem;
  }
  // The deleted meter's files keep its own rows; no other meter takes them over.
  run({{colon, 3}, {plain, 2}}, log);
  EXPECT_TRUE(log.empty()) << log.front();
  for (const auto& [stem, k] : {std::pair{slashStem, 1}, {plain, 2}, {colonStem, 3}}) expectOwnFiles(stem, k);
  EXPECT_FALSE(listed(slashStem));
  // Renamed: files of the new name, and the log names the old and the new ones.
  run({{colon, 3}, {"Подстанция 1|2", 2}}, log);
  expectOwnFiles("Подстанция 1%7C2", 2);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "Счётчик № 2 «Подстанция 1|2» (прежде «Подстанция 1_2»): его файлы теперь «HDA/Подстанция 1%7C2_*.csv», "
                    "«profil_*_Подстанция 1%7C2.txt», прежние «HDA/Подстанция 1_2_*.csv», «profil_*_Подстанция 1_2.txt» "
                    "больше не пишутся");
  server.Stop();
}

// A stop in the middle of a whole-ring profile download: the page being read is the last
// exchange, the thread ends, and no profile file is written from the part that was read.
TEST(PollingArchives, AStopEndsAProfileDownloadWithinOneExchange) {
  orv::testing::TempDir dir;
  Tables t;
  ManualClock clock;
  clock.SetLocal(EncodeDateTime({2024, 3, 15, 12, 0, 0, 0}));
  sim::MeterSimulator sim;
  sim::SimMeter sm;
  sm.address = 7;
  sm.typeCrc = kTypeCrcCrc16;
  for (int hour = 6; hour <= 11; ++hour)
    sim::ArchiveModel::AppendProfileHour(sm, 1, {2024, 3, 15, hour}, 30, {{1250, 0, 0, 0}, {2500, 0, 0, 0}});
  sim.AddMeter(sm);
  sim::TcpMeterServer server(sim);

  TSET4TM& m = OnlyMeterOnSimLine(t, server.Port());
  m.ReadProfil1_HDA = false;
  t.settings.Timeout_Merc230 = 0;
  t.settings.Povtor_Zapros = 99999;

  const ArchivePlaces places = TestPlaces(dir);
  ArchiveDownloads downloads(places);
  LockDispatcher dispatch;
  PollingHost host = SimPollingHost(dir, clock, downloads, dispatch, sim);
  test::LineCount count;
  host.makeTransport = [&count, inner = host.makeTransport](const ThreadState& th, TransportContext ctx) {
    return std::make_unique<test::CountingLine>(ctx, count, inner(th, ctx));
  };
  int stoppedAt = 0;
  {
    PollingEngine engine(t, host);
    ASSERT_EQ(engine.StartPolling(), "");
    TOpros_device& th = *engine.Thread(1);
    th.Meter(1).MustGetProfil1 = true;
    int pages = 0;
    count.onFrame = [&](ByteView frame, int n) {
      if (frame.size() >= 2 && frame[1] == kReqReadMemory && ++pages == 3) {
        stoppedAt = n;
        th.RequestStop();
      }
    };
    th.Execute();
    engine.StopPolling();
  }
  server.Stop();

  ASSERT_GT(stoppedAt, 0) << "the download reached its third page";
  EXPECT_EQ(count.frames.load(), stoppedAt);
  EXPECT_LE(count.readsAfterStop.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(places.programDir / "profils"));
}
