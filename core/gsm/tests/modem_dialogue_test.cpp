#include "core/gsm/modem_dialogue.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "core/archives/tests/temp_dir.h"

using namespace orv;

namespace {

// A modem that answers each command from a script; every read costs `readCostMs` on the clock.
class ScriptedPort final : public ModemPort {
 public:
  explicit ScriptedPort(ManualClock& clock) : clock_(clock) {}
  void Write(std::string_view bytes) override {
    written.emplace_back(bytes);
    auto it = answers.find(std::string(bytes));
    if (it != answers.end()) pending.push_back(it->second);
  }
  std::string Read() override {
    ++reads;
    clock_.Advance(std::chrono::milliseconds(readCostMs));
    if (pending.empty()) return {};
    std::string a = pending.front();
    pending.pop_front();
    return a;
  }
  int Count(const std::string& command) const {
    int n = 0;
    for (const auto& w : written) n += w == command;
    return n;
  }
  std::map<std::string, std::string> answers;
  std::deque<std::string> pending;
  std::vector<std::string> written;
  int reads = 0;
  int readCostMs = 100;

 private:
  ManualClock& clock_;
};

struct DialogueFixture : ::testing::Test {
  DialogueFixture() {
    modem.Name = "gw";
    modem.NomerTelefona = "+79001112233";
    modem.TypeGSMmodem = kGsmTypeOther;
    for (const char* c : {"AT\r", "ATE1\r", "AT&W\r", "ATZ\r", "AT+CBST=71,0,1\r", "AT+CBST=7,0,1\r", "AT&D2\r", "ATS7=60\r", "ATH\r",
                          "+++"})
      port.answers[c] = "\r\nOK\r\n";
  }
  std::string Status() const { return modem.run.Snapshot().Status; }
  std::string Errors() const { return modem.run.Snapshot().Errors; }

  TGSMmodem modem;
  ManualClock clock;
  ScriptedPort port{clock};
  bool active = true;
  GatewayChannel gateway{&modem, clock, nullptr};
  GsmDialogue dialogue{modem, port, clock, [this] { return active; }, nullptr, &gateway};
};

}  // namespace

TEST_F(DialogueFixture, RegistrationStates) {
  modem.First_Zapusk = true;
  port.answers["AT+CREG?\r"] = "\r\n+CREG: 0,5\r\nOK\r\n";
  dialogue.CheckRegistration();
  EXPECT_EQ(Status(), "GSM-модем зарегистрирован, роуминг");
  EXPECT_EQ(Errors(), "GSM-модем зарегистрирован, роуминг");
  EXPECT_EQ(modem.run.Snapshot().Last_Uspesh_Zapros, "AT+CREG?\r");

  port.answers["AT+CREG?\r"] = "\r\n+CREG: 0,0\r\n";
  dialogue.CheckRegistration();
  EXPECT_EQ(Status(), "GSM-модем не зарегистрирован и не пытается искать сигнал базовой станции");
  EXPECT_EQ(Errors(), "GSM-модем не ответил на комнду AT+CREG?");

  port.answers.erase("AT+CREG?\r");
  dialogue.CheckRegistration();
  EXPECT_EQ(Status(), "GSM-модем не отвечает");

  // Outside the first 15 s of every third minute nothing is sent.
  modem.First_Zapusk = false;
  clock.SetLocal(EncodeDateTime({2026, 12, 17, 10, 4, 20}));
  const size_t before = port.written.size();
  dialogue.CheckRegistration();
  EXPECT_EQ(port.written.size(), before);
}

TEST_F(DialogueFixture, GatewayConnectSendsSettingsAndInitialisesOnce) {
  modem.TypeGSMmodem = kGsmTypeMercury228;
  port.answers["ATD+79001112233\r"] = "\r\nCONNECT 9600\r\n";
  ASSERT_TRUE(dialogue.Dial("", ""));
  EXPECT_TRUE(modem.run.Connected());
  EXPECT_EQ(Status(), "Идёт обмен данными");
  EXPECT_EQ(Errors(), "Соединение прошло удачно! \r\nCONNECT 9600\r\n");
  EXPECT_EQ(port.Count("AT+CBST=71,0,1\r"), 1);
  ASSERT_FALSE(port.written.empty());
  const std::string settings = port.written.back();
  ASSERT_EQ(settings.size(), 13u);
  EXPECT_EQ(static_cast<uint8_t>(settings[7]), 0) << "the settings packet goes to port 0";

  ASSERT_TRUE(dialogue.HangUp());
  EXPECT_FALSE(modem.run.Connected());
  EXPECT_EQ(Errors(), "Успешное завершение сеанса связи");

  // Unchanged parameters: none of the six commands again; changed ones: all six.
  port.written.clear();
  ASSERT_TRUE(dialogue.Dial("", ""));
  for (const char* c : {"ATE1\r", "AT&W\r", "ATZ\r", "AT+CBST=71,0,1\r", "AT&D2\r", "ATS7=60\r"}) EXPECT_EQ(port.Count(c), 0) << c;
  dialogue.HangUp();
  modem.Stroka_inicializacii.clear();
  port.written.clear();
  ASSERT_TRUE(dialogue.Dial("", ""));
  for (const char* c : {"ATE1\r", "AT&W\r", "ATZ\r", "AT+CBST=7,0,1\r", "AT&D2\r", "ATS7=60\r"}) EXPECT_EQ(port.Count(c), 1) << c;
}

TEST_F(DialogueFixture, BusyAndNoCarrierUseEveryAttempt) {
  modem.count_povtor_nabor = 2;
  modem.Interval_megdu_popitkami = 5;
  port.answers["ATD+79001112233\r"] = "\r\nBUSY\r\n";
  EXPECT_FALSE(dialogue.Dial("", ""));
  EXPECT_EQ(port.Count("ATD+79001112233\r"), 3);
  EXPECT_EQ(Errors(), "BUSY занятость GSM-шлюза (то есть, на него уже кто-то звонит)");
  EXPECT_FALSE(modem.run.Connected());

  port.answers["ATD555\r"] = "\r\nNO CARRIER\r\n";
  modem.Zvonit_na_neskolko_GSMmodemov = true;
  modem.count_povtor_nabor = 0;
  EXPECT_FALSE(dialogue.Dial("555", "71,0,1"));
  EXPECT_EQ(Errors(), "NO CARRIER неудачная попытка соединения. попробую дозвониться ещё раз");
  EXPECT_EQ(Status(), "Идет набор номера 555");
}

TEST_F(DialogueFixture, SilenceEndsTheDialOnTheWholeElapsedTime) {
  // The dial command gets no answer: reads stop once more than 40 s passed in all, not when the
  // seconds part of the elapsed time (which wraps every minute) is above 40.
  port.readCostMs = 15000;
  EXPECT_FALSE(dialogue.Dial("", ""));
  int dialReads = 0;
  // AT + six commands are read once each; the rest were the dial's reads.
  dialReads = port.reads - 7;
  EXPECT_EQ(dialReads, 3);
  EXPECT_EQ(Status(), "GSM-модем не ответил на команду набора номера ");
  EXPECT_EQ(Errors(), "GSM-модем не ответил на команду набора номера");
}

TEST(GsmDialogue, TheServiceReachesNoModem) {
  TGSMmodem modem;
  modem.NomerTelefona = "1";
  ManualClock clock;
  SilentModemPort port;
  GsmDialogue d(modem, port, clock, [] { return true; }, nullptr);
  EXPECT_FALSE(d.Dial("", ""));
  EXPECT_EQ(modem.run.Snapshot().Status, "GSM-модем не ответил на команду набора номера ");
  EXPECT_EQ(modem.run.Snapshot().Errors, "GSM-модем не ответил на команду набора номера");
}

TEST_F(DialogueFixture, HangUpAndEndOfSession) {
  port.answers["ATD+79001112233\r"] = "CONNECT 9600";
  ASSERT_TRUE(dialogue.Dial("", ""));
  // A modem that hangs: no answer at all costs two minutes.
  port.answers.clear();
  const int64_t before = clock.MonotonicMs();
  EXPECT_FALSE(dialogue.HangUp());
  EXPECT_GE(clock.MonotonicMs() - before, 120000);
  EXPECT_EQ(Status(), "Не удалось завершить сеанс связи. GSM-модем не отвечает или завис. Жду 2 минуты.");
  EXPECT_FALSE(modem.run.Connected());

  // An hour without a gateway answer hangs up (the minutes part of the silence would be 0).
  port.answers["AT\r"] = "OK";
  port.answers["ATH\r"] = "OK";
  port.answers["ATD+79001112233\r"] = "CONNECT 9600";
  ASSERT_TRUE(dialogue.Dial("", ""));
  modem.Last_Time_otvet_OK_ms = clock.MonotonicMs() - 3600 * 1000;
  EXPECT_TRUE(dialogue.EndSession(false));
  // A fresh answer and no hang-up setting: the call stays up; the wait between collections
  // ends early on a request.
  ASSERT_TRUE(dialogue.Dial("", ""));
  modem.Last_Time_otvet_OK_ms = clock.MonotonicMs();
  modem.Interval_megdu_sborom_dannih = 5;
  int asked = 0;
  const int64_t start = clock.MonotonicMs();
  EXPECT_FALSE(dialogue.EndSession(false, [&] { return ++asked > 3; }));
  EXPECT_TRUE(modem.run.Connected());
  EXPECT_LT(clock.MonotonicMs() - start, 10000);

  // Polling stopped: every step gives up.
  active = false;
  EXPECT_FALSE(dialogue.Dial("", ""));
  EXPECT_FALSE(dialogue.HangUp());
}

// The dialogue log holds the bytes the modem answered, also those of 80h and above (a modem's
// national texts, line noise), and the bytes written.
TEST_F(DialogueFixture, TheDialogueLogHoldsTheBytesAsTheyCame) {
  orv::testing::TempDir dir;
  const auto file = dir.path() / "ThreadGSM1.txt";
  ExchangeLog log(file, clock);
  log.SetEnabled(true);
  GsmDialogue logged{modem, port, clock, [this] { return active; }, &log, &gateway};
  const std::string answer = std::string("\r\n\xC2\xE2\xEE\xE4 \x80\xFF\x98 OK\x01\r\n");
  port.pending.push_back(answer);
  logged.Write(std::string("AT\xB9\r", 4));
  EXPECT_EQ(logged.Read(), answer);
  const std::string text = orv::testing::ReadFile(file);
  EXPECT_NE(text.find(" -> AT\xB9\r"), std::string::npos);
  EXPECT_NE(text.find(" <- " + answer), std::string::npos) << text;
}
