#pragma once
// Polling: one thread per line takes the meters' due parameters, and every value reaches the
// value store through the host's dispatcher. The host (service or Windows program) starts and
// stops polling, runs the main tick and plugs in its outlets.
//
//   LockDispatcher dispatch;                          // service: values stored under one lock
//   PollingEngine engine(tables, {.dispatcher = &dispatch, .dataDir = "/etc/orvhome"});
//   engine.StartPolling();
//   while (running) { engine.ProcessMainTick(); engine.Timer_PQ_avgTimer(); sleep(998 ms); }
//   engine.StopPolling();
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/outputs.h"
#include "core/polling/archive_hooks.h"
#include "core/polling/dispatcher.h"
#include "core/polling/grid_feed.h"
#include "core/polling/reserve_link.h"
#include "core/protocol/transport.h"
#include "core/settings.h"
#include "core/tables.h"

namespace orv {

class TOpros_device;
struct ThreadState;
class TransparentChannels;
class TcpClientModeListeners;

// What the host plugs into polling. Only `dispatcher` is required.
struct PollingHost {
  Host host = Host::LinuxService;
  ValueDispatcher* dispatcher = nullptr;
  Clock* clock = &SystemClock::Instance();
  UaPublisher* ua = nullptr;           // none: nothing is pushed
  ReserveLink* reserve = nullptr;      // none: main/reserve operation is off
  ArchiveHooks* archives = nullptr;    // none: no downloads
  MeterGridFeed* grid = nullptr;       // the main window's grid (Windows program); none: no grid
  std::filesystem::path dataDir;       // where SET4TM.val and E.val lie
  std::filesystem::path logDir;        // exchange logs and Timesync.txt; empty: the current directory
  LineTimings timings;                 // Timeout_Merc230 is taken from the settings
  // Makes a line's transport; empty: TCP lines get the TCP client, others the serial port.
  std::function<std::unique_ptr<LineTransport>(const ThreadState&, TransportContext)> makeTransport;
  // Problems an engineer must find in the program's log: a meter whose port settings the serial
  // layer refuses (called from the polling threads), meters whose files had to be named apart
  // (called by StartPolling). None: not logged.
  std::function<void(const std::string&)> logProblem;
  // The Windows program's main-side listeners of transparent channels and TCP client mode;
  // none (the service): channels are not opened and client-mode lines get no transport.
  TransparentChannels* transparent = nullptr;
  TcpClientModeListeners* clientMode = nullptr;
  // The GSM dialogue talks to the modem over the line (the Windows program); false: it reaches
  // no modem, so a line behind a modem is never called (the service).
  bool reachModems = false;
  // Starting polling starts the OPC UA server, stopping stops it.
  std::function<void(Tables&)> startOpcUaServer;
  std::function<void(Tables&)> stopOpcUaServer;
  // False: the threads are made but not started, and the caller drives them step by step
  // (TOpros_device::ThreadStart, Cycle). For tests.
  bool startThreads = true;
};

// One line of the distribution: its identity and its meters in table order.
struct LinePlan {
  std::string Port;
  int32_t PortTCP = 0;
  int32_t RTU_TCP = 0;
  bool tcpClientMode = false;
  std::vector<int32_t> meters;
};

// Which meters share a line: meters 1..N in table order; a meter joins the last line that
// matches it (same TCP-client-mode port, or same port and, for TCP meters, the same TCP port).
std::vector<LinePlan> DistributeMeters(const Tables& tables);

class PollingEngine {
 public:
  PollingEngine(Tables& tables, PollingHost host);
  ~PollingEngine();  // stops polling
  PollingEngine(const PollingEngine&) = delete;
  PollingEngine& operator=(const PollingEngine&) = delete;

  // Sizes the store, sets the initial qualities, makes one thread per line and starts them.
  // Empty on success; otherwise the reason nothing was started (a meter table beyond the limits).
  std::string StartPolling();
  // Asks every polling thread to end and waits for the exchange each is in, so no thread
  // outlives the call.
  void StopPolling();

  // Housekeeping, every 500 ms (Windows program) or once a pass of the service's loop:
  // value files at second 0 of every even minute, daily registers due during 00:05, poll groups.
  void ProcessMainTick();
  // The averaging mark: every thread reads the latched averaged powers.
  void PQ_Begin();
  // Calls PQ_Begin at second 0 of every minute divisible by Time_Integr_PQ_avg.
  void Timer_PQ_avgTimer();

  void StartGroupPoll(int32_t g, int32_t item);
  void StopGroupPoll(int32_t g, int32_t item);
  void SetTelecontrolCommand(int32_t thread, int32_t channel, int32_t value, uint8_t flag);
  // An OPC client switches polling of meter m off (true) or on.
  void SetPollingForbidden(int32_t m, bool forbidden);

  bool PollingActive() const { return pollingActive_.load(); }
  int32_t PollThreadCount() const { return threadCount_.load(); }
  // Polling threads started whose work has not returned yet; 0 once StopPolling is done.
  int32_t LiveThreadCount() const { return liveThreads_.load(); }
  // Thread n (1-based) while polling runs; nullptr otherwise. Valid until StopPolling.
  TOpros_device* Thread(int32_t n);
  // The latched-data ban (item `ZapretFixPar`).
  SharedFlag ZapretFixPar{false};

  // For the threads.
  Tables& tables() { return tables_; }
  const PollingHost& host() const { return host_; }
  Clock& clock() { return *host_.clock; }
  UaPublisher& ua() { return *host_.ua; }
  ReserveLink& reserve() { return *host_.reserve; }
  const std::atomic<bool>& pollingActiveFlag() const { return pollingActive_; }
  bool ThreadsReady() const { return threadsReady_.load(); }
  void ThreadStarts() { ++liveThreads_; }
  void ThreadEnds() { --liveThreads_; }
  int64_t ProgramStartMs() const { return programStartMs_; }

 private:
  void SetInitialQualities();
  void ConnectMainSide(TOpros_device& th, const LinePlan& line);
  void SaveValueFiles();
  void RunGroups(TDateTime now);
  void WalkGroup(int32_t g, int32_t item, bool start);

  Tables& tables_;
  PollingHost host_;
  NoUaPublisher noUa_;
  ReserveLink noReserve_;
  // The thread table changes only in StartPolling/StopPolling; OPC writes reach it meanwhile.
  std::recursive_mutex threadsMu_;
  std::vector<std::unique_ptr<TOpros_device>> threads_;
  std::atomic<bool> pollingActive_{false};
  std::atomic<bool> threadsReady_{false};
  std::atomic<int32_t> threadCount_{0};
  std::atomic<int32_t> liveThreads_{0};
  int64_t programStartMs_ = 0;
};

}  // namespace orv
