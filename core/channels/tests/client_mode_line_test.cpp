// A line whose converter connects to us, polled by the real engine while the converter answers
// late, with a configuration tool on the line's transparent channel. The listeners run on a loop
// of their own, as in the Windows program; no test code drives any timer. Every value the store
// ever takes is checked as it is stored, so a single answer given to the wrong request fails.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>

#include "core/channels/tcp_client_mode.h"
#include "core/channels/tests/loopback_client.h"
#include "core/channels/transparent_channels.h"
#include "core/polling/polling.h"
#include "core/polling/tests/test_support.h"
#include "core/tests/wait_until.h"
#include "tools/meter_sim/servers.h"

using namespace orv;
namespace fs = std::filesystem;

namespace {

// Runs each value-store update under one lock, then checks the store right after it.
class CheckingDispatcher final : public ValueDispatcher {
 public:
  bool Run(const std::function<void()>& work, const std::atomic<bool>* stop) override {
    return inner_.Run(
        [&] {
          work();
          if (check) check();
        },
        stop);
  }
  std::function<void()> check;

 private:
  LockDispatcher inner_;
};

struct Expected {
  int32_t item;
  double value;
};

class ClientModeLine : public ::testing::Test {
 protected:
  static constexpr uint8_t kMeterA = 5, kMeterB = 6;

  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("orv_clientline_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    cat = t.catalogue.Get();
    for (const char* name : {"Ua", "Ub", "Uc"}) params.push_back(Param(name));
    t.settings.Interval_oprosa_ch = 0;
    host.dispatcher = &dispatch;
    host.dataDir = dir;
    host.logDir = dir;
    // Only a fail-safe: every answer comes, at most 150 ms late.
    host.timings.TcpReadTimeoutMs = 30000;
    host.clientMode = &listeners;
    host.transparent = &channels;
    loop.StartThread();
    dispatch.check = [this] { Check(); };
    // Each meter's voltages differ from each other and from the other meter's.
    AddMeter(kMeterA, {23001, 23102, 23203});
    AddMeter(kMeterB, {22004, 22105, 22206});
  }
  void TearDown() override {
    engine.reset();
    fs::remove_all(dir);
  }

  int32_t Param(const std::string& name) const {
    for (int32_t i = 1; i < kParamsPerMeter; ++i)
      if ((*cat)[i].Name == name) return i;
    ADD_FAILURE() << name;
    return 0;
  }
  Bytes Body(int32_t param) const {
    const TSET4TMParams& e = (*cat)[param];
    return ParamBody(e.KodZaprosa1, e.KodParametra2, e.Parametry);
  }
  static Bytes VoltageData(uint16_t centivolts) {
    return {0x00, static_cast<uint8_t>(centivolts >> 8), static_cast<uint8_t>(centivolts)};
  }
  void AddMeter(uint8_t address, const std::array<uint16_t, 3>& centivolts) {
    sim::SimMeter sm;
    sm.address = address;
    sm.FillFromCatalogue(*cat);
    for (size_t i = 0; i < params.size(); ++i) sm.values[Body(params[i])] = VoltageData(centivolts[i]);
    sim.AddMeter(sm);

    TSET4TM& r = orv::test::AddMeter(t, address, {params[0], params[1], params[2]});
    const int32_t m = t.MeterCount;
    r.RTU_TCP = 1;
    r.tcp_client_mode_c = true;
    r.PortTCP = 0;  // any free port; the converter learns it from the listener
    for (size_t i = 0; i < params.size(); ++i) expected.push_back({ItemNumbers::Meter(m, params[i]), centivolts[i] / 100.0});
    linkAlarms.push_back(ItemNumbers::Meter(m, 0));
  }

  // After every update: each polled item holds nothing yet or its own value, no link alarm.
  void Check() {
    ValueStore::Reader r(t.store);
    std::lock_guard g(mu_);
    for (const Expected& e : expected) {
      const double v = r.Value(e.item);
      if (v != 0.0 && v != e.value) wrong.push_back("item " + std::to_string(e.item) + " showed " + std::to_string(v));
    }
    for (int32_t a : linkAlarms)
      if (r.Value(a) != 0.0) wrong.push_back("link alarm on item " + std::to_string(a));
  }
  // The converter has answered `replies` requests and every polled item shows its value.
  bool Answered(int replies) {
    if (converter->RepliesSent() < replies) return false;
    ValueStore::Reader r(t.store);
    for (const Expected& e : expected)
      if (r.Value(e.item) != e.value) return false;
    return true;
  }
  std::vector<std::string> Wrong() {
    std::lock_guard g(mu_);
    return wrong;
  }

  void Start() {
    engine = std::make_unique<PollingEngine>(t, host);
    ASSERT_EQ(engine->StartPolling(), "");
    ASSERT_EQ(listeners.Count(), 1);
    ASSERT_NE(listeners.Port(0), 0);
    converter = std::make_unique<sim::TcpConnectingMeterServer>(sim, "127.0.0.1", listeners.Port(0),
                                                                std::chrono::milliseconds(20));
  }

  fs::path dir;
  Tables t;
  std::shared_ptr<const Catalogue> cat;
  std::vector<int32_t> params;
  std::vector<Expected> expected;
  std::vector<int32_t> linkAlarms;
  sim::MeterSimulator sim;
  CheckingDispatcher dispatch;
  PollingHost host;
  NetLoop loop;
  TcpClientModeListeners listeners{loop, SystemClock::Instance(), "127.0.0.1"};
  TransparentChannels channels{loop, "127.0.0.1"};
  std::unique_ptr<sim::TcpConnectingMeterServer> converter;
  std::unique_ptr<PollingEngine> engine;
  std::mutex mu_;
  std::vector<std::string> wrong;
};

}  // namespace

TEST_F(ClientModeLine, LateAnswersEachReachTheirOwnRequest) {
  sim.SetLateReplies(50, 150);
  Start();
  // Ten rounds of both meters' three voltages, each answer 50-150 ms late.
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return Answered(60) || !Wrong().empty(); }, [] {},
                                      std::chrono::seconds(120)));
  const std::vector<std::string> bad = Wrong();
  EXPECT_TRUE(bad.empty()) << bad.size() << " wrong, first: " << bad.front();
}

TEST_F(ClientModeLine, TransparentToolGetsEveryAnswerOfItsOwnWhilePollingStaysRight) {
  TList_Of_Sootv ch;
  ch.Name = "tcpclient:0";
  ch.TCPPort_OUT = 0;  // any free port
  ch.Timeout = 50;
  t.TransparentChannels.push_back(ch);
  // Later than the line's old fixed wait (which a transparent channel stretches to 170 ms).
  sim.SetLateReplies(100, 250);
  Start();
  ASSERT_EQ(channels.OpenCount(), 1);
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return Answered(6) || !Wrong().empty(); }, [] {},
                                      std::chrono::seconds(60)));

  // The tool reads meter B's voltages in turn; every answer is the one to its own request.
  orv::testing::LoopbackClient tool(channels.Port(0));
  const std::array<uint16_t, 3> toolSees = {22004, 22105, 22206};
  for (int i = 0; i < 9; ++i) {
    const size_t k = static_cast<size_t>(i) % 3;
    const TSET4TMParams& e = (*cat)[params[k]];
    tool.Send(ParamFrame(kMeterB, e.KodZaprosa1, e.KodParametra2, e.Parametry, kTypeCrcCrc16));
    const Bytes answer = BuildFrame(kMeterB, VoltageData(toolSees[k]), kTypeCrcCrc16);
    EXPECT_EQ(tool.Read(answer.size(), [] {}), answer) << "request " << i;
  }

  // Polling went on around the tool and no answer of the tool's ended on a polled item.
  const int before = converter->RepliesSent();
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return Answered(before + 12) || !Wrong().empty(); }, [] {},
                                      std::chrono::seconds(60)));
  const std::vector<std::string> bad = Wrong();
  EXPECT_TRUE(bad.empty()) << bad.size() << " wrong, first: " << bad.front();
}
