#pragma once
// The AT dialogue of a polling thread with its GSM modem: the registration check, dialling with
// its attempts, hang-up, and the end of a session with the wait between data collections.
//
// Every wait goes through the injected clock and first asks whether polling still runs; every
// elapsed-time rule compares the whole time since its start.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/gsm/gateway.h"
#include "core/gsm_modems.h"
#include "core/protocol/exchange_log.h"
#include "core/protocol/transport.h"

namespace orv {

// The modem's side of the line: text out, one read of what the modem answered.
class ModemPort {
 public:
  virtual ~ModemPort() = default;
  virtual void Write(std::string_view bytes) = 0;
  // One read, bounded by the port's modem time-out; empty when nothing came.
  virtual std::string Read() = 0;
};

// The modem port over the line's transport (the Windows program's COM port, a test's pty).
class TransportModemPort final : public ModemPort {
 public:
  explicit TransportModemPort(LineTransport& t) : t_(t) {}
  void Write(std::string_view bytes) override;
  std::string Read() override;

 private:
  LineTransport& t_;
};

// The service's modem port: its dialogue reaches no modem. Writes go nowhere, reads bring nothing.
class SilentModemPort final : public ModemPort {
 public:
  void Write(std::string_view) override {}
  std::string Read() override { return {}; }
};

struct GsmDialogueTimings {
  int DialLimitMs = 40000;        // waiting for the answer to the dial command
  int DialMaxReads = 870;
  int HangUpStuckMs = 120000;     // a modem that answers nothing at hang-up
  int IdleHangUpMs = 120000;      // no gateway answer for this long: hang up after the pass
};

class GsmDialogue {
 public:
  // `log` is "ThreadGSM<n>.txt" (may be null); `active` says whether polling still runs.
  GsmDialogue(TGSMmodem& modem, ModemPort& port, Clock& clock, std::function<bool()> active, ExchangeLog* log,
              GatewayChannel* gateway = nullptr, GsmDialogueTimings timings = {});

  // CheckGsmRegistration: runs when the modem's First_Zapusk is set or in the first 15 seconds
  // of every third minute.
  void CheckRegistration();
  // DialGsm. `number` and `initString` are the phone group's when the modem dials per group
  // (Zvonit_na_neskolko_GSMmodemov), else ignored. `skip`: an on-request line without request.
  bool Dial(const std::string& number, const std::string& initString, bool skip = false);
  // HangUpGsm: true when the modem confirmed the hang-up.
  bool HangUp();
  // EndGsmSession: hang up when due, then wait the interval between data collections.
  // `requestArrived` ends the wait early (on-request lines).
  bool EndSession(bool skip, const std::function<bool()>& requestArrived = {});

  // A flag that cuts the dialogue's sleeps short (the polling thread's stop request).
  void SetWake(const std::atomic<bool>* wake) { wake_ = wake; }

  // GsmWrite / GsmRead: the port, with the dialogue log.
  void Write(std::string_view text);
  std::string Read();

 private:
  bool Sleep(int ms);
  void SetStatus(const std::string& s) { modem_.run.SetStatus(s); }
  void SetErrors(const std::string& s) { modem_.run.SetErrors(s); }

  TGSMmodem& modem_;
  ModemPort& port_;
  Clock& clock_;
  std::function<bool()> active_;
  ExchangeLog* log_;
  GatewayChannel* gateway_;
  GsmDialogueTimings t_;
  const std::atomic<bool>* wake_ = nullptr;
};

}  // namespace orv
