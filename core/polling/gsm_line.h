#pragma once
// The GSM side of a polling thread whose line is bound to a modem: the dialogue around the
// poll passes, the gateway packets around every frame, and the phone groups of a line that
// dials several numbers.
#include <memory>
#include <string>
#include <vector>

#include "core/gsm/gateway.h"
#include "core/gsm/modem_dialogue.h"
#include "core/gsm_modems.h"
#include "core/protocol/line_exchange.h"

namespace orv {

class TOpros_device;

class GsmLine {
 public:
  static constexpr int kMaxPhoneGroupsPerLine = 100;

  // `reachModem` false: the dialogue reaches no modem (the service).
  GsmLine(TOpros_device& thread, int32_t modemIndex, bool reachModem);
  int32_t ModemIndex() const { return index_; }
  TGSMmodem& Modem() { return modem_; }
  // Gateway wrapping and unwrapping of the line's frames.
  void AddHooks(LineHooks& hooks);
  // GroupByPhone over the line's meters.
  void Regroup();
  bool DialsPerGroup() const { return modem_.Zvonit_na_neskolko_GSMmodemov; }
  const std::vector<TGroupTelefons>& Groups() const { return groups_; }

  void CheckRegistration() { dialogue_->CheckRegistration(); }
  // Path of a line that dials one number: registration check and dial.
  bool DialLine();
  // One phone group's turn: dial, alarm item, its meters, the pause, hang-up.
  void RunGroup(size_t s);
  // End of a pass (hang-up when due, the wait between data collections).
  bool EndSession();

 private:
  bool SkipOnRequest() const;
  void SetTimeouts(int mode);

  TOpros_device& th_;
  int32_t index_;
  TGSMmodem& modem_;
  std::unique_ptr<ExchangeLog> dialogueLog_, errLog_;
  std::unique_ptr<ModemPort> port_;
  std::unique_ptr<GatewayChannel> gateway_;
  std::unique_ptr<GsmDialogue> dialogue_;
  std::vector<TGroupTelefons> groups_;  // from index 1
};

}  // namespace orv
