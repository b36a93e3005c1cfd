// A reserve instance with its own polling against a simulated meter, and a main instance over
// loopback: the reserve mirrors the main while it works, polls the meter itself once the main
// stops, and stops polling again when the main returns.
#include <gtest/gtest.h>

#include <functional>

#include "core/archives/tests/temp_dir.h"
#include "core/polling/polling.h"
#include "core/polling/tests/test_support.h"
#include "core/reserve/main_reserve_link.h"
#include "core/reserve/tests/reserve_test_support.h"
#include "core/tests/wait_until.h"
#include "tools/meter_sim/meter_sim.h"
#include "tools/meter_sim/servers.h"

using namespace orv;

namespace {

constexpr int32_t kUa = 13;
constexpr int32_t kItem = 1400 + kUa;

void OneMeter(Tables& t, uint16_t port) {
  t.SizeMeterTables(1);
  orv::test::SetMeter(t, 1, "M1", {kUa});
  TSET4TM& r = t.SET4TM_Array[1];
  r.Adress = 5;
  r.Port = "127.0.0.1";
  r.RTU_TCP = 1;
  r.PortTCP = port;
  r.TypeCRC = kTypeCrcCrc16;
  r.Ki = r.Ku = r.Kc = r.Ci = 1;
}

ReserveLinkOptions Options(const std::filesystem::path& dir) { return orv::testing::ReserveTestOptions(dir); }

bool Until(const std::function<void()>& pass, const std::function<bool()>& done) {
  return orv::testing::WaitUntil(done, pass, std::chrono::seconds(40));
}

}  // namespace

TEST(ReservePolling, ReservePollsOnlyWhileTheMainIsDown) {
  orv::testing::TempDir mainDir, reserveDir;
  sim::MeterSimulator sim;
  sim::SimMeter sm;
  sm.address = 5;
  auto cat = BuildParamCatalogue({});
  sm.FillFromCatalogue(*cat);
  const TSET4TMParams& ua = (*cat)[kUa];
  Bytes body{ua.KodZaprosa1, ua.KodParametra2};
  body.insert(body.end(), ua.Parametry.begin(), ua.Parametry.end());
  sm.values[body] = {0x00, 0x59, 0xD8};  // 230.00 V
  sim.AddMeter(sm);
  sim::TcpMeterServer meter(sim);

  // The main instance: its store holds a value the meter never gives.
  Tables mainTables;
  OneMeter(mainTables, meter.Port());
  mainTables.SizeStoreForPolling();
  mainTables.DescribeMeterItems(1);
  MainThreadDispatcher mainDispatch;
  ReserveSettings ms;
  ms.Use_Reserv = true;
  ms.IP_Port_Osn_komp = 0;
  SaveReserveSettings(Options(mainDir.path()).reservIni, ms);
  MainReserveLink mainLink(mainTables, mainDispatch, SystemClock::Instance(), Options(mainDir.path()));
  mainLink.Start();
  const uint16_t port = mainLink.ListenPort();
  ms.IP_Port_Osn_komp = port;
  SaveReserveSettings(Options(mainDir.path()).reservIni, ms);
  {
    ValueStore::Writer w(mainTables.store);
    w.SetValue(kItem, 999.0);
    w.SetQuality(kItem, 0);
  }

  // The reserve instance polls the same meter.
  Tables t;
  OneMeter(t, meter.Port());
  t.settings.Interval_oprosa_ch = 0;
  SaveReserveSettings(Options(reserveDir.path()).reservIni, orv::testing::ReserveRoleSettings(port));
  MainThreadDispatcher dispatch;
  // The main's lines flow only while this thread passes them on: the reserve's wait for a silent
  // main (two dump periods) is kept far above what a busy machine can hold this thread up for.
  ReserveLinkOptions reserveOptions = Options(reserveDir.path());
  reserveOptions.timings.DumpEveryMs = 30000;
  MainReserveLink link(t, dispatch, SystemClock::Instance(), reserveOptions);
  PollingHost host;
  host.host = Host::WindowsProgram;
  host.dispatcher = &dispatch;
  host.reserve = &link;
  host.dataDir = reserveDir.path();
  host.logDir = reserveDir.path();
  host.timings.TcpReadTimeoutMs = 300;
  PollingEngine engine(t, host);
  ASSERT_EQ(engine.StartPolling(), "");

  auto pass = [&] {
    mainDispatch.RunPending();
    mainLink.SendPending();
    dispatch.RunPending();
    engine.ProcessMainTick();
    link.Poll();
  };
  auto value = [&] { return ValueStore::Reader(t.store).Value(kItem); };

  // Mirroring: the main's value, and nothing sent to the meter.
  ASSERT_TRUE(Until(pass, [&] { return link.MainServerWorking() && value() == 999.0; }));
  EXPECT_EQ(sim.ReceivedCount(), 0u);

  // The main stops: the reserve polls the meter itself.
  mainLink.Stop();
  ASSERT_TRUE(Until(pass, [&] { return value() == 230.0; }));
  EXPECT_FALSE(link.MainServerWorking());

  // The main returns: its values win again and the reserve's polling ends.
  mainLink.Start();
  ASSERT_TRUE(Until(pass, [&] { return link.MainServerWorking() && value() == 999.0; }));
  const size_t heard = sim.ReceivedCount();
  // Several more dumps go by; at most an exchange that was under way reaches the meter.
  for (int dumps = 0; dumps < 3;) {
    const double before = value();
    {
      ValueStore::Writer w(mainTables.store);
      w.SetValue(kItem, 1000.0 + dumps);
    }
    ASSERT_TRUE(Until(pass, [&] { return value() == 1000.0 + dumps; })) << before;
    ++dumps;
  }
  EXPECT_LE(sim.ReceivedCount(), heard + 3);
  engine.StopPolling();
}
