/*
 * Talks to a GSM modem in AT commands: asks for its registration, dials with repeats, hangs up and
 * waits out the pause between collections. What one step learns is kept in the TGSMmodem for the
 * next: Dial sets the connected flag that HangUp requires and clears, and remembers the
 * initialisation already sent. CheckRegistration belongs before Dial, which clears First_Zapusk.
 * Sleep, Write and Read do nothing once polling has stopped, so each sequence runs out quickly.
 */
#include "core/gsm/modem_dialogue.h"

#include <chrono>

#include "core/text.h"

namespace orv {

namespace {

bool Has(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

constexpr size_t kMaxModemWrite = 400;

// Registration states of "+CREG: n,s" and their texts.
const char* RegistrationText(char state) {
  switch (state) {
    case '0': return "GSM-модем не зарегистрирован и не пытается искать сигнал базовой станции";
    case '1': return "GSM-модем зарегистрирован в домашней сети";
    case '2': return "GSM-модем не зарегистрирован, но пытается найти сигнал базовой станции";
    case '3': return "В регистрации GSM-модему отказано";
    case '4': return "GSM-модем. Ситуация не определена";
    case '5': return "GSM-модем зарегистрирован, роуминг";
    // An unknown state has no text, and CheckRegistration then leaves the status as it was.
    default: return nullptr;
  }
}

constexpr const char* kNoCregAnswer = "GSM-модем не ответил на комнду AT+CREG?";

}  // namespace

void TransportModemPort::Write(std::string_view bytes) {
  t_.Send(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string TransportModemPort::Read() {
  Bytes b = t_.Receive(kTypeCrcUnknown);
  return std::string(b.begin(), b.end());
}

// The modem, port, clock, log and gateway are only referred to, so they must outlive the dialogue.
GsmDialogue::GsmDialogue(TGSMmodem& modem, ModemPort& port, Clock& clock, std::function<bool()> active,
                         ExchangeLog* log, GatewayChannel* gateway, GsmDialogueTimings timings)
    : modem_(modem), port_(port), clock_(clock), active_(std::move(active)), log_(log), gateway_(gateway), t_(timings) {}

// False means that polling has ended, before or during the wait. A wake-up while polling still
// runs returns true early.
bool GsmDialogue::Sleep(int ms) {
  if (!active_()) return false;
  clock_.SleepFor(std::chrono::milliseconds(ms), wake_);
  return active_();
}

void GsmDialogue::Write(std::string_view text) {
  if (!active_()) return;
  // Bytes beyond the limit are dropped, not sent later, and the log shows the shortened text.
  if (text.size() > kMaxModemWrite) text = text.substr(0, kMaxModemWrite);
  port_.Write(text);
  // The log file is windows-1251: each byte is logged as the character of that code, so the file
  // holds the very bytes that went out and came in.
  if (log_) log_->Line(" -> " + Cp1251ToUtf8(text));
}

// After a stop the result is empty, just as from a silent modem, so loops around Read must ask
// active_ themselves.
std::string GsmDialogue::Read() {
  if (!active_()) return {};
  std::string a = port_.Read();
  if (log_) log_->Line(" <- " + Cp1251ToUtf8(a));
  return a;
}

void GsmDialogue::CheckRegistration() {
  const CivilDateTime now = DecodeDateTime(clock_.NowLocal());
  // Outside the first run the check falls into seconds 0 to 15 of minutes divisible by 3: 12:06:10
  // asks, 12:06:16 and 12:07:05 do not.
  if (!modem_.First_Zapusk && !(now.minute % 3 == 0 && now.second <= 15)) return;
  if (!active_()) return;
  Write("AT\r");
  if (Has(Read(), "OK")) {
    modem_.run.SetLastOk("AT\r");
    modem_.Is_otvet = true;
  }
  Write("AT+CREG?\r");
  const std::string a = Read();
  const size_t creg = a.find("CREG");
  if (creg == std::string::npos) {
    SetErrors(kNoCregAnswer);
    SetStatus("GSM-модем не отвечает");
    return;
  }
  modem_.run.SetLastOk("AT+CREG?\r");
  modem_.run.SetOtvet(a);
  modem_.Is_otvet = true;
  // In "+CREG: 0,1" the state is the character after the comma. An echo of the command before the
  // answer does no harm, as it holds no comma.
  const size_t comma = a.find(',', creg);
  if (comma == std::string::npos || comma + 1 >= a.size()) return;
  const char state = a[comma + 1];
  const char* text = RegistrationText(state);
  if (!text) return;
  SetStatus(text);
  SetErrors(state == '0' ? kNoCregAnswer : text);
}

bool GsmDialogue::Dial(const std::string& number, const std::string& initString, bool skip) {
  if (skip) return false;
  modem_.First_Zapusk = false;
  modem_.run.SetConnected(false);
  if (!active_()) return false;

  // Is_otvet is gathered anew for this dial; it decides below whether the answer to ATD is awaited
  // at all.
  modem_.Is_otvet = false;
  Write("AT\r");
  if (Has(Read(), "OK")) {
    modem_.run.SetLastOk("AT\r");
    modem_.Is_otvet = true;
    SetStatus("Идёт дозвон");
  }

  // The modem is initialised on the first dial and again only when the "AT+CBST=" parameters
  // change: the six commands go out together or not at all.
  if (modem_.Stroka_inicializacii.empty()) modem_.Stroka_inicializacii = "7,0,1";
  const bool perGroup = modem_.Zvonit_na_neskolko_GSMmodemov && !initString.empty();
  modem_.tek_Stroka_inicializacii = "AT+CBST=" + (perGroup ? initString : modem_.Stroka_inicializacii) + "\r";
  if (!(modem_.Param_Ustanovl && modem_.tek_Stroka_inicializacii == modem_.Last_Stroka_inicializacii)) {
    for (const std::string& entry : ModemInitCommands()) {
      if (!active_()) return false;
      // The bare "AT+CBST=" in the list is a placeholder for the full command, which already ends
      // in a carriage return.
      const std::string command = entry == "AT+CBST=" ? modem_.tek_Stroka_inicializacii : entry + "\r";
      Write(command);
      const std::string a = Read();
      if (!Has(a, "OK")) {
        SetErrors("GSM-модем не ответил ОК на команду " + entry);
      } else {
        modem_.run.SetLastOk(command);
        modem_.run.SetOtvet(a);
        modem_.Is_otvet = true;
      }
    }
  }
  modem_.Last_Stroka_inicializacii = modem_.tek_Stroka_inicializacii;
  // One OK during this dial is enough. A modem silent since the start keeps the flag unset and
  // gets all the commands again at the next dial.
  if (modem_.Is_otvet) modem_.Param_Ustanovl = true;

  // The count is of repeats, not attempts: 2 allows three calls, 0 just one.
  for (int32_t j = 0; j <= modem_.count_povtor_nabor; ++j) {
    if (!active_()) return false;
    if (j > 0) {
      SetErrors("Сейчас разъединюсь и ещё попробую позвонить");
      SetStatus("Не получилось дозвониться, попробую ещё позвонить");
      // "+++" brings a modem from data back to command mode only with a quiet line around it,
      // hence the pauses before and after; ATH then drops the call.
      if (!Sleep(1000)) return false;
      Read();
      if (!Sleep(1000)) return false;
      Write("+++");
      Read();
      if (!Sleep(500)) return false;
      Write("ATH\r");
      // Any answer to ATH shows that the modem is alive; without one the next ATD is sent but not
      // waited for.
      modem_.Is_otvet = !Read().empty();
      if (!Sleep(200)) return false;
      SetErrors("Разъединился. Шаг набора =" + std::to_string(j));
    }
    SetErrors("Сейчас буду набирать номер");
    const std::string dialled = modem_.Zvonit_na_neskolko_GSMmodemov ? number : modem_.NomerTelefona;
    const std::string command = "ATD" + dialled + "\r";
    SetStatus("Идет набор номера " + dialled);
    Write(command);
    modem_.Time_Start_Nabor_ms = clock_.MonotonicMs();

    std::string answer;
    if (modem_.Is_otvet) {
      for (int reads = 0; reads < t_.DialMaxReads && active_(); ++reads) {
        // Pieces are joined, so a result word split between two reads is still found. The read
        // limit and the time limit both end the wait when no such word comes.
        answer += Read();
        if (Has(answer, "BUSY") || Has(answer, "NO CARRIER") || Has(answer, "CONNECT 9600")) break;
        if (clock_.MonotonicMs() - modem_.Time_Start_Nabor_ms > t_.DialLimitMs) break;
      }
    } else {
      SetErrors("Не буду набирать номер, т.к. модем не отвечает на команды");
      SetStatus("Mодем не отвечает на команды наборa номера ");
    }
    modem_.run.SetOtvet(answer);
    if (answer.empty()) {
      SetErrors("GSM-модем не ответил на команду набора номера");
      SetStatus("GSM-модем не ответил на команду набора номера ");
    } else {
      modem_.run.SetLastOk(command);
      if (Has(answer, "BUSY")) {
        SetErrors("BUSY занятость GSM-шлюза (то есть, на него уже кто-то звонит)");
      } else if (Has(answer, "NO CARRIER")) {
        SetErrors("NO CARRIER неудачная попытка соединения. попробую дозвониться ещё раз");
      } else if (Has(answer, "CONNECT 9600")) {
        SetErrors("Соединение прошло удачно! " + answer);
        SetStatus("Соединение прошло удачно!  ");
        SetStatus("Идёт обмен данными");
        modem_.run.SetConnected(true);
        // Three short sleeps instead of one of 1500 ms, so polling is asked about in between.
        for (int k = 0; k < 3; ++k)
          if (!Sleep(500)) return false;
        if (modem_.TypeGSMmodem == kGsmTypeMercury228 && gateway_) {
          for (int ms : {300, 300, 200, 200})
            if (!Sleep(ms)) return false;
          // The settings packet uses up a number, so it must go out before the first meter frame
          // is wrapped.
          const Bytes settings = gateway_->SettingsPacket();
          Write(std::string(settings.begin(), settings.end()));
          // The gateway's answer is awaited, not judged.
          for (int k = 0; k < 8 && active_() && Read().empty(); ++k) {
          }
        }
        return active_();
      }
    }
    // Also waited after the last attempt, before Dial reports failure.
    if (!Sleep(modem_.Interval_megdu_popitkami * 1000)) return false;
  }
  return false;
}

bool GsmDialogue::HangUp() {
  if (!active_() || !modem_.run.Connected()) return false;
  // These reads drain what is left of the data exchange, so that it is not taken for the modem's
  // answer to the commands below.
  Read();
  Read();
  Read();
  if (!Has(Read(), "OK")) SetErrors("");
  if (!Sleep(300)) return false;
  Write("+++");
  const std::string a1 = Read();
  if (!Sleep(300) || !Sleep(200)) return false;
  Write("ATH\r");
  if (!Sleep(300)) return false;
  const std::string a2 = Read();
  bool ok = false;
  if (Has(a2, "OK")) {
    ok = true;
    modem_.run.SetLastOk("ATH\r");
    SetErrors("Успешное завершение сеанса связи");
    SetStatus("Успешное завершение сеанса связи");
  } else {
    SetStatus("Не удалось завершить сеанс связи");
    // Silence to both commands means a stuck modem, which gets the long pause of HangUpStuckMs.
    if (a1.empty() && a2.empty()) {
      SetStatus("Не удалось завершить сеанс связи. GSM-модем не отвечает или завис. Жду 2 минуты.");
      Sleep(t_.HangUpStuckMs);
    }
    modem_.run.SetOtvet(a2);
  }
  // Cleared even without an OK, so a second HangUp does nothing until Dial connects again; only
  // the return value tells whether the modem confirmed.
  modem_.run.SetConnected(false);
  if (!a2.empty()) SetStatus("Обмен данными завершен");
  return ok;
}

bool GsmDialogue::EndSession(bool skip, const std::function<bool()>& requestArrived) {
  if (skip) return false;
  bool hungUp = false;
  // Last_Time_otvet_OK_ms is set by GatewayChannel::Unwrap at each answer that is not empty.
  const int64_t silentMs = clock_.MonotonicMs() - modem_.Last_Time_otvet_OK_ms;
  if (modem_.Disconnect_after_opros || silentMs >= t_.IdleHangUpMs) hungUp = HangUp();
  // Minutes to milliseconds, widened first so the product cannot overflow: 5 gives 300000. An
  // interval of 0 skips the wait.
  const int64_t waitMs = static_cast<int64_t>(modem_.Interval_megdu_sborom_dannih) * 60000;
  const int64_t start = clock_.MonotonicMs();
  while (waitMs >= 60000 && clock_.MonotonicMs() - start < waitMs) {
    if (!active_() || (requestArrived && requestArrived())) break;
    // Steps of one second let an arriving request end the wait soon, while the total is still
    // measured from start.
    if (!Sleep(1000)) break;
  }
  return hungUp;
}

}  // namespace orv
