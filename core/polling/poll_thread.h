#pragma once
// The polling thread of one line (TOpros_device): cycles over the line's meters, polls each
// one's due parameters, runs the latch cycle when asked, and hands every value to the store.
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "core/channels/tcp_client_mode.h"
#include "core/channels/transparent_channels.h"
#include "core/polling/gsm_line.h"
#include "core/polling/thread_state.h"
#include "core/protocol/decoder.h"
#include "core/protocol/exchange_log.h"
#include "core/protocol/line_exchange.h"
#include "core/protocol/transport.h"

namespace orv {

class PollingEngine;

class TOpros_device : public ThreadState {
 public:
  TOpros_device(PollingEngine& engine, int32_t number);
  ~TOpros_device();

  // Runs Execute on a thread of its own.
  void Start();
  // Asks the thread to end after the step it is in; sleeps and waits wake at once.
  void RequestStop();
  void Join();
  bool Terminated() const { return stop_.load(); }
  const std::atomic<bool>& StopFlag() const { return stop_; }

  void Execute();
  // The thread's start-up and one poll cycle, the two halves of Execute.
  void ThreadStart();
  void Cycle();
  // One poll of meter Tekush_Nomer.
  void PollMeter();
  // Latches the line twice and reads every meter's latched averaged powers.
  void RunLatchCycle();
  void BroadcastLatchIfRequested();
  void SyncMeterTime();

  // Hands a value over to the store: parameter p (catalogue index or absolute item), its place
  // in the poll list. Skipped once the thread is asked to end.
  void HandOver(int32_t p, int32_t place, double value);
  // One request and its answer, with the current meter's checksum kind. An answer from another
  // address or not of `shape` counts as none.
  Bytes Exchange(const Bytes& frame, const AnswerShape& shape = AnswerShape::Any());
  // Waits once more for the answer to the last request.
  Bytes ReceiveAgain();
  // Decodes an answer for the current meter; leaves Alarm, FlagError and the group buffers here.
  double Decode(const Bytes& answer, int32_t p, int mode);
  // Opens the port and sets it up for the current meter.
  bool OpenAndSetup();
  // Sets the open port up for the current meter. A refusal is logged once until the meter's
  // settings are taken again.
  bool SetupForCurrent();
  // Sleeps `ms`, waking early when the thread is asked to end; false then.
  bool Sleep(int ms);

  TSET4TM& Current() { return Meter(Tekush_Nomer); }
  LineTransport* Transport() { return transport_.get(); }
  PollingEngine& Engine() { return engine_; }

  // The pause between cycles: Interval_oprosa_ch seconds, ended early by an on-request poll.
  void PauseBetweenCycles();

  bool Now_reading_ComPort = false;
  bool thread_GSM_Alarm = false;
  int32_t Timeout_Profil = 0;
  bool ComPortIsOpen = false;

  // GSM lines: the number and "AT+CBST=" parameters being dialled, the last dial and hang-up.
  std::string Tek_Nomer_telefona, Tek_Stroka_inicializ;
  bool connect_GSM = false, Dis_connect_GSM = false;
  // What the line shares with the main thread's listeners (set by the polling start).
  std::shared_ptr<TransparentSlot> transparentSlot;
  std::shared_ptr<TcpClientModeBuffers> clientModeBuffers;

 private:
  void PollMeters();
  void RaiseLinkAlarmForLine();
  void ReserveWait();
  void Log(std::string_view text);
  int Povtor() const;
  // The meter's open-channel request; none without "open the channel" or with a password that
  // cannot be sent (the exchange log then says why).
  std::optional<Bytes> OpenChannelFor(const TSET4TM& m);

  PollingEngine& engine_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::unique_ptr<ExchangeLog> log_;
  std::unique_ptr<TimesyncLog> timesync_;
  std::unique_ptr<LineTransport> transport_;
  std::unique_ptr<LineExchange> exchange_;
  std::unique_ptr<GsmLine> gsm_;  // lines bound to a GSM modem
  DecoderState decoder_;
  int32_t nextMeter_ = 1;  // where the next cycle starts after a latch request cut one short
  std::vector<uint8_t> setupRefused_;  // per meter of the line: its refusal has been logged
};

}  // namespace orv
