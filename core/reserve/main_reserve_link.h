#pragma once
// The main/reserve link between two Windows program instances. The main server listens and sends
// a full dump every 50 s (or when asked) and the change lines of every main tick; the reserve
// server's thread reads them into its value store and counts the main server as down when good
// lines (values it can store, or the answer to its "c") stop for Timeout_razriv_svyazi seconds
// and the main cannot be reached again, or when it has had no good line for two dump periods (a
// hung main whose port still accepts, or one that sends only junk).
//
// Main thread: Start/Stop with polling, Poll() from its timers (socket events), SendPending() from
// the main tick (through the polling engine). Everything the reserve thread stores reaches the
// store through the value dispatcher, so it runs serialised with the value-store update.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/net/listener.h"
#include "core/polling/dispatcher.h"
#include "core/polling/reserve_link.h"
#include "core/reserve/reserve_lines.h"
#include "core/tables.h"

namespace orv {

struct ReserveTimings {
  int DumpEveryMs = 50000;       // the main's dumps; a reserve that hears nothing for two counts it as gone
  int ReadTimeoutMs = 2000;      // waiting for the first byte of a read
  int AskAfterMs = 5000;         // no good line for this long: send "c"
  int IdleSleepMs = 1000;        // not connected: pause of a cycle
  int ReconnectPauseMs = 2000;
};

struct ReserveLinkOptions {
  std::filesystem::path reservIni = "reserv.ini";
  std::filesystem::path logFile = "reserv.txt";
  std::string bindAddress = "0.0.0.0";  // where the main server listens
  ReserveTimings timings;
};

class MainReserveLink final : public ReserveLink {
 public:
  MainReserveLink(Tables& tables, ValueDispatcher& dispatcher, Clock& clock, ReserveLinkOptions options = {});
  ~MainReserveLink() override;

  // ReserveLink
  bool UseReserv() const override { return use_.load(); }
  bool IsReserveRole() const override { return reserveRole_.load(); }
  bool MainServerWorking() const override { return mainWorking_.load(); }
  TDateTime LastGoodFromMain() const override { return lastGood_.load(); }
  int TimeoutReaktivacii() const override { return settings_.Timeout_reaktivacii; }
  void QueueChangeLine(const std::string& line) override;
  void SendPending() override;
  // StartReserveLink / StopReserveLink.
  void Start() override;
  void Stop() override;

  // Main thread: runs the listener's socket events (reads of reserve clients, sends).
  void Poll();
  // SendToReserveClients: a dump when one is due, else `text`; sent to every client.
  void SendToReserveClients(const std::string& text);

  const ReserveSettings& Settings() const { return settings_; }
  // For the state window: the main side's listener and the last text of a reserve client.
  uint16_t ListenPort() const { return listener_ ? listener_->Port() : 0; }
  size_t ClientCount() const { return listener_ ? listener_->ConnectionCount() : 0; }
  std::vector<ConnectionInfo> Clients() const { return listener_ ? listener_->Connections() : std::vector<ConnectionInfo>{}; }
  TDateTime LastClientText() const { return lastClientText_; }
  int32_t ItemCount() const { return itemCount_; }

 private:
  class ReserveClient;
  void OnClientText(PortListener& l, ByteView bytes);
  void Log(const std::string& text);
  std::string BuildDump();
  // TOPCForm.Data_From_main_server / Is_word_main_server_t, on the main thread. False when the
  // line names no item of this side (or another item under that number): nothing is stored.
  bool StoreFromMain(const ReserveValueLine& v);

  Tables& tables_;
  ValueDispatcher& dispatcher_;
  Clock& clock_;
  ReserveLinkOptions options_;
  ReserveSettings settings_;
  std::atomic<bool> use_{false}, reserveRole_{false}, mainWorking_{false};
  std::atomic<double> lastGood_{0};

  // Main side.
  NetLoop loop_;
  std::unique_ptr<PortListener> listener_;
  std::mutex pendingMu_;
  std::string pending_;
  int64_t lastDumpMs_ = 0;
  bool dumpRequested_ = false;
  TDateTime lastClientText_ = 0;
  int32_t itemCount_ = 0;

  // Reserve side.
  std::unique_ptr<ReserveClient> client_;
};

}  // namespace orv
