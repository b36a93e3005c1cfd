// The modem dialogue and gateway packets against the scripted modem on a pseudo-terminal,
// through the service's serial transport.
#include <gtest/gtest.h>

#include "core/gsm/modem_dialogue.h"
#include "core/protocol/line_exchange.h"
#include "core/tests/wait_until.h"
#include "platform/serial/serial_port.h"
#include "tools/gsm_modem_sim/gsm_modem_sim.h"

using namespace orv;
using namespace orv::sim;

namespace {

// The members are declared in order of dependence, so destruction runs backwards: the dialogue and
// the port go first, then the modem with its thread, and the simulator that thread uses goes last.
struct ModemLine : ::testing::Test {
  void Start(ModemScript script, GsmDialogueTimings timings = {}) {
    SimMeter m;
    // The test frames are addressed to 5 as well; the simulated meter has to carry the same
    // address to answer them.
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
  orv::testing::SkippingClock clock;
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
  // Dialling through the gateway sends one settings packet on port 0, which the simulator counts
  // apart from meter traffic.
  EXPECT_EQ(modem->SettingsPackets(), 1);
  EXPECT_TRUE(gsm.run.Connected());

  LineHooks hooks;
  // The hooks pack frames on the way out and unpack them on the way in, so LineExchange itself
  // handles plain meter frames.
  hooks.wrap = [&](ByteView f) { return gateway->Wrap(f); };
  hooks.unwrap = [&](ByteView r) { return gateway->Unwrap(r); };
  LineExchange line(*port, hooks);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(line.SendFrame(LineTestFrame(5, kTypeCrcCrc16)));
    const Bytes answer = line.ReceiveFrame(kTypeCrcCrc16);
    EXPECT_EQ(answer, BuildFrame(5, Bytes{kStatusOk}, kTypeCrcCrc16)) << "exchange " << i;
  }
  // Three exchanges make three data packets; the settings packet of the dial is not among them.
  EXPECT_EQ(modem->DataPackets(), 3);

  ASSERT_TRUE(dialogue->HangUp());
  EXPECT_EQ(modem->HangUps(), 1);
  EXPECT_FALSE(modem->Connected());
  EXPECT_FALSE(gsm.run.Connected());
  const auto commands = modem->Commands();
  // Each command has to appear somewhere in the list; order and repeats are not checked.
  for (const char* c : {"AT", "AT+CREG?", "ATE1", "AT+CBST=71,0,1", "ATS7=60", "ATD+79001112233", "+++", "ATH"})
    EXPECT_NE(std::find(commands.begin(), commands.end(), c), commands.end()) << c;
}

TEST_F(ModemLine, BusyThenConnectOnTheSecondAttempt) {
  ModemScript s;
  s.dials = {DialAnswer::Busy, DialAnswer::Connect};
  Start(s);
  // One repeat is allowed, so a single Dial call uses both scripted answers: Busy, then Connect.
  gsm.count_povtor_nabor = 1;
  ASSERT_TRUE(dialogue->Dial("", ""));
  EXPECT_EQ(modem->Dials(), 2);

}

TEST_F(ModemLine, BusyAndSilenceLeaveTheirTexts) {
  ModemScript s;
  // No repeat is set here, so each Dial call uses one answer: the first meets Busy, the second
  // Silence, two dials in all.
  s.dials = {DialAnswer::Busy, DialAnswer::Silence};
  Start(s, GsmDialogueTimings{1500});
  EXPECT_FALSE(dialogue->Dial("", ""));
  // The busy text is expected in Errors, while the unanswered dial below leaves its text in
  // Status.
  EXPECT_EQ(gsm.run.Snapshot().Errors, "BUSY занятость GSM-шлюза (то есть, на него уже кто-то звонит)");
  EXPECT_FALSE(dialogue->Dial("", ""));
  EXPECT_EQ(gsm.run.Snapshot().Status, "GSM-модем не ответил на команду набора номера ");
  EXPECT_EQ(modem->Dials(), 2);
}

// The modem's thread may read the dial command after Dial has returned, so the count is waited for
// instead of being compared at once.
TEST_F(ModemLine, DeadModemIsNotWaitedFor) {
  ModemScript s;
  s.answersCommands = false;
  Start(s);
  EXPECT_FALSE(dialogue->Dial("", ""));
  EXPECT_EQ(gsm.run.Snapshot().Status, "GSM-модем не ответил на команду набора номера ");
  // The dial command is still sent, only not waited for.
  EXPECT_TRUE(orv::testing::WaitUntil([&] { return modem->Dials() == 1; }));
}
