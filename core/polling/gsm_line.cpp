/*
 * Runs a polling line behind a modem: dial, let the polling thread read its meters over the call,
 * then hang up. The constructor builds the logs, modem port, gateway channel and dialogue around
 * the thread's transport, and AddHooks places the gateway between the line exchange and that
 * transport. At the start of a cycle the thread regroups its meters by phone number; it then calls
 * RunGroup per number, or DialLine, its own polling pass and EndSession. Dial results travel back
 * in the thread's connect_GSM.
 */
#include "core/polling/gsm_line.h"

#include "core/polling/poll_thread.h"
#include "core/polling/polling.h"

namespace orv {

GsmLine::GsmLine(TOpros_device& thread, int32_t modemIndex, bool reachModem)
    : th_(thread), index_(modemIndex), modem_(thread.Engine().tables().GsmModems[modemIndex]) {
  PollingEngine& engine = th_.Engine();
  const PollingHost& host = engine.host();
  const SharedFlag& logging = engine.tables().settings.Save_Obmen_v_File;
  dialogueLog_ = std::make_unique<ExchangeLog>(host.logDir / ("ThreadGSM" + std::to_string(th_.Number_of_Thread) + ".txt"),
                                               engine.clock());
  dialogueLog_->Follow(logging);
  errLog_ = std::make_unique<ExchangeLog>(host.logDir / ("Err_crc" + std::to_string(index_) + ".txt"), engine.clock());
  errLog_->Follow(logging);
  // The thread must have its transport before this object is built, since the choice of port is
  // not made again.
  if (reachModem && th_.Transport()) {
    port_ = std::make_unique<TransportModemPort>(*th_.Transport());
  } else {
    port_ = std::make_unique<SilentModemPort>();
  }
  gateway_ = std::make_unique<GatewayChannel>(&modem_, engine.clock(), errLog_.get());
  auto active = [this] { return th_.Engine().PollingActive() && !th_.Terminated(); };
  dialogue_ = std::make_unique<GsmDialogue>(modem_, *port_, engine.clock(), active, dialogueLog_.get(), gateway_.get());
  dialogue_->SetWake(&th_.StopFlag());
  if (th_.Transport())
    th_.Transport()->SetModem(orv::ModemTimeouts{modem_.Timeout_Wait_otvet_from_GSMmodem, modem_.Timeout_propuska_packeta_merc228});
  modem_.Param_Ustanovl = false;
  modem_.First_Zapusk = true;
  Regroup();
  if (DialsPerGroup() && th_.Kol_Devices_In_Thread >= 1) th_.Tek_Nomer_telefona = th_.NomerTelefona_Thread[1].NomerTelefona;
}

void GsmLine::AddHooks(LineHooks& hooks) {
  // Every answer passes the unwrap, which also notes the time of the modem's last answer.
  hooks.unwrap = [this](ByteView r) { return gateway_->Unwrap(r); };
  // Asked once, while the hooks are collected: if the gateway is inactive now, the line's frames
  // go out unwrapped.
  if (gateway_->Active()) {
    hooks.wrap = [this](ByteView f) { return gateway_->Wrap(f); };
    hooks.wrappedFrameOffset = kGatewayHeaderBytes;
  }
}

void GsmLine::Regroup() { groups_ = GroupMetersByPhone(th_.NomerTelefona_Thread, th_.Kol_Devices_In_Thread, kMaxPhoneGroupsPerLine); }

// True on a line polled on request while no request is pending.
bool GsmLine::SkipOnRequest() const { return th_.All_DEVs_opros_po_zaprosu && !th_.Must_opros_thread.load(); }

void GsmLine::SetTimeouts(int mode) {
  if (th_.Transport() && th_.Kol_Devices_In_Thread >= 1) th_.Transport()->SetModemTimeouts(mode, th_.Current(), th_.Timeout_Profil);
}

bool GsmLine::DialLine() {
  dialogue_->CheckRegistration();
  return dialogue_->Dial(th_.Tek_Nomer_telefona, th_.Tek_Stroka_inicializ, SkipOnRequest());
}

bool GsmLine::EndSession() {
  // The second argument is a callable, so a request raised after this call starts can still be
  // seen.
  return dialogue_->EndSession(SkipOnRequest(), [this] { return th_.All_DEVs_opros_po_zaprosu && th_.Must_opros_thread.load(); });
}

void GsmLine::RunGroup(size_t s) {
  if (s >= groups_.size()) return;
  TGroupTelefons& g = groups_[s];
  PollingEngine& engine = th_.Engine();
  // Worked out before polling and kept in the group, because PollMeter clears Must_Opros_Data
  // while the hang-up decision below still needs to know that a meter was due.
  g.Must_connect = false;
  th_.Tek_Nomer_telefona = g.NomerTelefona;
  th_.Tek_Stroka_inicializ = g.Strokainicializacii;
  auto inGroup = [&](int32_t i) { return th_.NomerTelefona_Thread[static_cast<size_t>(i)].NomerTelefona == g.NomerTelefona; };
  for (int32_t i = 1; i <= th_.Kol_Devices_In_Thread; ++i)
    if (inGroup(i) && th_.Meter(i).Must_Opros_Data) g.Must_connect = true;

  if (th_.Opros_avtomat || g.Must_connect) {
    SetTimeouts(1);
    th_.Must_End_Opros = false;
    th_.connect_GSM = dialogue_->Dial(g.NomerTelefona, g.Strokainicializacii, SkipOnRequest());
    SetTimeouts(0);
    // The alarm item of this number among the program's phone groups (a line's own group
    // index would name another line's group when several lines dial).
    const Tables& t = engine.tables();
    // 0 means not found, as entries count from 1: a number first met at index 3 gives k = 3 and
    // ends the loop, and an unknown number reports no alarm item.
    int32_t k = 0;
    for (size_t j = 1; j < t.PhoneGroups.size() && k == 0; ++j)
      if (t.PhoneGroups[j].NomerTelefona == g.NomerTelefona) k = static_cast<int32_t>(j);
    if (k > 0)
      th_.HandOver(ItemNumbers::PhoneGroup(th_.Kol_SET4TM_temp, th_.kol_Group_oprosa_temp, k), 0, th_.connect_GSM ? 0.0 : 1.0);
  }
  for (int32_t i = 1; i <= th_.Kol_Devices_In_Thread && !th_.Terminated(); ++i) {
    if (!inGroup(i)) continue;
    th_.Sleep(1);
    th_.Tekush_Nomer = i;
    th_.Now_reading_ComPort = true;
    // After a failed dial PollMeter sends no channel-open frame; the empty answer then raises the
    // alarm, and that meter's parameter requests are not sent.
    th_.thread_GSM_Alarm = !th_.connect_GSM;
    try {
      th_.PollMeter();
    } catch (...) {
      // one meter's fault ends only its turn
    }
    th_.Now_reading_ComPort = false;
  }
  th_.PauseBetweenCycles();
  auto hangUp = [&] {
    g.Must_connect = false;
    SetTimeouts(1);
    th_.Dis_connect_GSM = EndSession();
    SetTimeouts(0);
    th_.Must_End_Opros = false;
  };
  if ((th_.All_DEVs_opros_po_zaprosu && g.Must_connect) || th_.Opros_avtomat || th_.Must_End_Opros) {
    hangUp();
  } else {
    th_.Must_End_Opros = false;
  }
  if (th_.Must_End_Opros) hangUp();  // set by the main thread meanwhile
}

}  // namespace orv
