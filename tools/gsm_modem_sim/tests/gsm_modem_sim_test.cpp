// The modem dialogue and gateway packets against the scripted modem on a pseudo-terminal,
// through the service's serial transport.
#include <gtest/gtest.h>

#include "core/gsm/modem_dialogue.h"
#include "core/protocol/line_exchange.h"
#include "platform/serial/serial_port.h"
#include "tools/gsm_modem_sim/gsm_modem_sim.h"

using namespace orv;
using namespace orv::sim;

namespace {

// Real time for reads, but sleeps are skipped: the dialogue's fixed pauses cost nothing while
// its time limits still see the time the reads took.
class SkippingClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now() + skipped(); }
  int64_t MonotonicMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch() + skipped())
        .count();
  }
  bool SleepFor(duration d, const std::atomic<bool>* wake) override {
    if (wake && wake->load()) return true;
    skipped_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return false;
  }

 private:
  std::chrono::milliseconds skipped() const { return std::chrono::milliseconds(skipped_.load()); }
  std::atomic<int64_t> skipped_{0};
};

struct ModemLine : ::testing::Test {
  void Start(ModemScript script, GsmDialogueTimings timings = {}) {
    SimMeter m;
    m.address = 5;
    m.FillFromCatalogue(*BuildParamCatalogue({}));
    sim.AddMeter(m);
    modem = std::make_unique<ScriptedGsmModem>(sim, std::move(script));
    TransportContext ctx;
    ctx.clock = &clock;
    port = platform::MakeSerialTransport(modem->SlavePath(), ctx);
    ASSERT_TRUE(port->Open());
    meter.skorost = 9600;
    meter.parity = "N";
    ASSERT_TRUE(port->Setup(meter, 0));
    gsm.Name = "gw";
    gsm.NomerTelefona = "+79001112233";
    gsm.TypeGSMmodem = kGsmTypeMercury228;
    modemPort = std::make_unique<TransportModemPort>(*port);
    gateway = std::make_unique<GatewayChannel>(&gsm, clock, nullptr);
    dialogue = std::make_unique<GsmDialogue>(gsm, *modemPort, clock, [] { return true; }, nullptr, gateway.get(), timings);
  }
  MeterSimulator sim;
  SkippingClock clock;
  TSET4TM meter;
  TGSMmodem gsm;
  std::unique_ptr<ScriptedGsmModem> modem;
  std::unique_ptr<LineTransport> port;
  std::unique_ptr<TransportModemPort> modemPort;
  std::unique_ptr<GatewayChannel> gateway;
  std::unique_ptr<GsmDialogue> dialogue;
};

}  // namespace

TEST_F(ModemLine, DialPollThroughGatewayPacketsAndHangUp) {
  Start({});
  gsm.First_Zapusk = true;
  dialogue->CheckRegistration();
  EXPECT_EQ(gsm.run.Snapshot().Status, "GSM-модем зарегистрирован в домашней сети");

  ASSERT_TRUE(dialogue->Dial("", ""));
  EXPECT_EQ(modem->SettingsPackets(), 1);
  EXPECT_TRUE(gsm.run.Connected());

  LineHooks hooks;
  hooks.wrap = [&](ByteView f) { return gateway->Wrap(f); };
  hooks.unwrap = [&](ByteView r) { return gateway->Unwrap(r); };
  LineExchange line(*port, hooks);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(line.SendFrame(LineTestFrame(5, kTypeCrcCrc16)));
    const Bytes answer = line.ReceiveFrame(kTypeCrcCrc16);
    EXPECT_EQ(answer, BuildFrame(5, Bytes{kStatusOk}, kTypeCrcCrc16)) << "exchange " << i;
  }
  EXPECT_EQ(modem->DataPackets(), 3);

  ASSERT_TRUE(dialogue->HangUp());
  EXPECT_EQ(modem->HangUps(), 1);
  EXPECT_FALSE(modem->Connected());
  EXPECT_FALSE(gsm.run.Connected());
  const auto commands = modem->Commands();
  for (const char* c : {"AT", "AT+CREG?", "ATE1", "AT+CBST=71,0,1", "ATS7=60", "ATD+79001112233", "+++", "ATH"})
    EXPECT_NE(std::find(commands.begin(), commands.end(), c), commands.end()) << c;
}

TEST_F(ModemLine, BusyThenConnectOnTheSecondAttempt) {
  ModemScript s;
  s.dials = {DialAnswer::Busy, DialAnswer::Connect};
  Start(s);
  gsm.count_povtor_nabor = 1;
  ASSERT_TRUE(dialogue->Dial("", ""));
  EXPECT_EQ(modem->Dials(), 2);

}

TEST_F(ModemLine, BusyAndSilenceLeaveTheirTexts) {
  ModemScript s;
  s.dials = {DialAnswer::Busy, DialAnswer::Silence};
  Start(s, GsmDialogueTimings{1500});
  EXPECT_FALSE(dialogue->Dial("", ""));
  EXPECT_EQ(gsm.run.Snapshot().Errors, "BUSY занятость GSM-шлюза (то есть, на него уже кто-то звонит)");
  EXPECT_FALSE(dialogue->Dial("", ""));
  EXPECT_EQ(gsm.run.Snapshot().Status, "GSM-модем не ответил на команду набора номера ");
  EXPECT_EQ(modem->Dials(), 2);
}

TEST_F(ModemLine, DeadModemIsNotWaitedFor) {
  ModemScript s;
  s.answersCommands = false;
  Start(s);
  EXPECT_FALSE(dialogue->Dial("", ""));
  EXPECT_EQ(gsm.run.Snapshot().Status, "GSM-модем не ответил на команду набора номера ");
  // The dial command is still sent, only not waited for.
  for (int i = 0; i < 1000 && modem->Dials() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(modem->Dials(), 1);
}
