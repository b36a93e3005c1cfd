// Lines beyond a plain port, polled by real threads against real peers: a line behind the
// scripted GSM modem (gateway packets), a converter that connects to us (TCP client mode), and a
// transparent channel that a configuration tool uses while polling goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/channels/tcp_client_mode.h"
#include "core/channels/tests/loopback_client.h"
#include "core/channels/transparent_channels.h"
#include "core/polling/poll_thread.h"
#include "core/polling/polling.h"
#include "core/polling/tests/test_support.h"
#include "core/tests/wait_until.h"
#include "tools/gsm_modem_sim/gsm_modem_sim.h"
#include "tools/meter_sim/servers.h"

using namespace orv;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kUa = 13;

class LineKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("orv_linekinds_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    cat = t.catalogue.Get();
    t.settings.Interval_oprosa_ch = 0;
    host.dispatcher = &dispatch;
    host.dataDir = dir;
    host.logDir = dir;
    host.timings.TcpReadTimeoutMs = 500;
  }
  void TearDown() override {
    engine.reset();
    fs::remove_all(dir);
  }
  Bytes UaBody() const {
    const TSET4TMParams& e = (*cat)[kUa];
    Bytes b{e.KodZaprosa1, e.KodParametra2};
    b.insert(b.end(), e.Parametry.begin(), e.Parametry.end());
    return b;
  }
  // A simulated meter at `address` answering Ua with `centivolts` / 100.
  void AddSimMeter(uint8_t address, uint16_t centivolts) {
    sim::SimMeter sm;
    sm.address = address;
    sm.FillFromCatalogue(*cat);
    sm.values[UaBody()] = {0x00, static_cast<uint8_t>(centivolts >> 8), static_cast<uint8_t>(centivolts)};
    sim.AddMeter(sm);
  }
  void SetUa(uint8_t address, uint16_t centivolts) {
    sim.WithMeter(address, [&](sim::SimMeter& m) {
      m.values[UaBody()] = {0x00, static_cast<uint8_t>(centivolts >> 8), static_cast<uint8_t>(centivolts)};
    });
  }
  TSET4TM& AddMeter(uint8_t address) { return orv::test::AddMeter(t, address, {kUa}); }
  void Start() {
    engine = std::make_unique<PollingEngine>(t, host);
    ASSERT_EQ(engine->StartPolling(), "");
  }
  double Value(int32_t item) { return ValueStore::Reader(t.store).Value(item); }
  int32_t Quality(int32_t item) { return ValueStore::Reader(t.store).Indent(item).Quality.load(); }
  bool Until(const std::function<bool()>& done, const std::function<void()>& pass = [] {}) {
    return orv::testing::WaitUntil(done, pass);
  }

  fs::path dir;
  Tables t;
  std::shared_ptr<const Catalogue> cat;
  sim::MeterSimulator sim;
  LockDispatcher dispatch;
  PollingHost host;
  std::unique_ptr<PollingEngine> engine;
};

// Polling ends before the main-side listeners of a test body go away.
struct StopsBeforeReturn {
  std::unique_ptr<PollingEngine>& engine;
  ~StopsBeforeReturn() { engine.reset(); }
};

struct GsmLineFixture : LineKinds {
  void StartModem(sim::ModemScript script, bool perGroup, bool reach = true) {
    AddSimMeter(5, 23000);
    modem = std::make_unique<sim::ScriptedGsmModem>(sim, std::move(script));
    TSET4TM& m = AddMeter(5);
    m.Port = modem->SlavePath();
    m.AutoOpenChan = true;
    m.Password = "000000";
    t.Telephones[1].NomerTelefona = "+79001112233";
    TGSMmodem gsm;
    gsm.Name = "gw";
    gsm.ComPort = modem->SlavePath();
    gsm.TypeGSMmodem = kGsmTypeMercury228;
    gsm.NomerTelefona = "+79001112233";
    gsm.Disconnect_after_opros = true;
    gsm.Zvonit_na_neskolko_GSMmodemov = perGroup;
    t.GsmModems.Add(gsm);
    host.clock = &clock;
    host.reachModems = reach;
    Start();
  }
  GsmModemStatus Status() { return t.GsmModems[1].run.Snapshot(); }
  orv::testing::SkippingClock clock;
  std::unique_ptr<sim::ScriptedGsmModem> modem;
};

}  // namespace

TEST_F(GsmLineFixture, DialledPolledThroughGatewayPacketsAndHungUp) {
  StartModem({}, false);
  // Judged together, at one moment: the line goes on dialling meanwhile, and on a loaded machine a
  // later call may miss a modem answer.
  ASSERT_TRUE(Until([&] {
    return Value(1400 + kUa) == 230.0 && modem->HangUps() >= 1 && Quality(1400 + kUa) == kQualityGood &&
           Value(1400) == 0.0;  // no link alarm
  }));
  EXPECT_GE(modem->SettingsPackets(), 1);
  EXPECT_GE(modem->DataPackets(), 2) << "open channel and Ua, each in a gateway packet";
  engine->StopPolling();
  EXPECT_EQ(t.GsmModems[1].Nomer_Thread, 1);
}

TEST_F(GsmLineFixture, BusyRaisesThePhoneGroupAlarmAndTheLinkAlarm) {
  sim::ModemScript s;
  s.dials = {sim::DialAnswer::Busy};
  StartModem(s, true);
  ASSERT_EQ(t.PhoneGroupCount, 1);
  const int32_t alarm = ItemNumbers::PhoneGroup(1, 0, 1);
  // The dial's answer stays until the next dial; judged with the rest, as the line dials on.
  ASSERT_TRUE(Until([&] {
    return modem->Dials() >= 2 && Value(alarm) == 1.0 && Value(1400) == 1.0 &&
           Status().Otvet.find("BUSY") != std::string::npos;
  }));
  EXPECT_EQ(sim.ReceivedCount(), 0u) << "no meter frame while the call is not up";
}

TEST_F(GsmLineFixture, ASilentModemGivesItsTextAndTheLinkAlarm) {
  sim::ModemScript s;
  s.answersCommands = false;
  StartModem(s, false);
  ASSERT_TRUE(Until([&] { return Value(1400) == 1.0 && modem->Dials() >= 1; }));
  ASSERT_TRUE(Until([&] { return Status().Status == "GSM-модем не ответил на команду набора номера "; }));
  EXPECT_NE(Quality(1400 + kUa), kQualityGood);
}

TEST_F(GsmLineFixture, TheServiceNeverCallsALineBehindAModem) {
  StartModem({}, false, false);
  // Cycles go by: the meter never answers and the modem never hears a dial.
  ASSERT_TRUE(Until([&] { return Value(1400) == 1.0; }));
  ASSERT_TRUE(Until([&] { return Status().Status == "GSM-модем не ответил на команду набора номера "; }));
  EXPECT_EQ(modem->Dials(), 0);
  for (const std::string& c : modem->Commands()) EXPECT_NE(c.rfind("AT", 0), 0u) << c;
}

TEST_F(LineKinds, ConverterConnectingOutIsPolledAndPickedUpAgain) {
  AddSimMeter(5, 23000);
  TSET4TM& m = AddMeter(5);
  m.RTU_TCP = 1;
  m.tcp_client_mode_c = true;
  m.PortTCP = 0;  // any free port; the converter learns it from the listener
  NetLoop loop;
  TcpClientModeListeners listeners(loop, SystemClock::Instance(), "127.0.0.1");
  host.clientMode = &listeners;
  StopsBeforeReturn stop{engine};
  Start();
  ASSERT_EQ(listeners.Count(), 1);
  const uint16_t port = listeners.Port(0);
  ASSERT_NE(port, 0);
  sim::TcpConnectingMeterServer converter(sim, "127.0.0.1", port, std::chrono::milliseconds(20));
  auto tick = [&] { listeners.Tick(10); };
  ASSERT_TRUE(Until([&] { return Value(1400 + kUa) == 230.0; }, tick));

  // The converter restarts: it connects again and the line picks up the new connection.
  SetUa(5, 23100);
  converter.DropConnection();
  ASSERT_TRUE(Until([&] { return converter.Connections() >= 2 && Value(1400 + kUa) == 231.0; }, tick));
  EXPECT_EQ(Quality(1400 + kUa), kQualityGood);
}

TEST_F(LineKinds, TransparentChannelServesAToolWhilePollingGoesOn) {
  AddSimMeter(5, 23000);
  AddSimMeter(6, 22000);
  sim::TcpMeterServer server(sim);
  for (uint8_t a : {5, 6}) {
    TSET4TM& m = AddMeter(a);
    m.Port = "127.0.0.1";
    m.RTU_TCP = 1;
    m.PortTCP = server.Port();
  }
  TList_Of_Sootv ch;
  ch.Name = "127.0.0.1:" + std::to_string(server.Port());
  ch.TCPPort_OUT = 0;
  ch.Timeout = 50;
  t.TransparentChannels.push_back(ch);
  NetLoop loop;
  TransparentChannels channels(loop, "127.0.0.1");
  host.transparent = &channels;
  StopsBeforeReturn stop{engine};
  Start();
  ASSERT_EQ(channels.OpenCount(), 1);
  auto tick = [&] { channels.Tick(); };
  ASSERT_TRUE(Until([&] { return Value(1400 + kUa) == 230.0 && Value(2800 + kUa) == 220.0; }, tick));

  orv::testing::LoopbackClient tool(channels.Port(0));
  const Bytes request = LineTestFrame(6, kTypeCrcCrc16);
  const Bytes answer = BuildFrame(6, Bytes{0x00}, kTypeCrcCrc16);
  for (int i = 0; i < 3; ++i) {
    tool.Send(request);
    EXPECT_EQ(tool.Read(answer.size(), tick), answer) << "request " << i;
  }

  // The line's own polling went on: new values of both meters arrive, with no link alarm.
  SetUa(5, 23300);
  SetUa(6, 22300);
  ASSERT_TRUE(Until([&] { return Value(1400 + kUa) == 233.0 && Value(2800 + kUa) == 223.0; }, tick));
  EXPECT_EQ(Value(1400), 0.0);
  EXPECT_EQ(Value(2800), 0.0);
  EXPECT_EQ(Quality(1400 + kUa), kQualityGood);
  EXPECT_EQ(Quality(2800 + kUa), kQualityGood);
}
