#pragma once
// The Windows program apart from its windows: the tables, polling with its outlets (OPC UA,
// web interface, archives), what the main window's list and grid show, the timers' work and the
// files saved at start and close. The window owns one Program and forwards to it; every method
// runs on the main thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/archives/hda_csv.h"
#include "core/archives/polling_archives.h"
#include "core/channels/tcp_client_mode.h"
#include "core/channels/transparent_channels.h"
#include "core/clock.h"
#include "core/opcua_binding/opcua_binding.h"
#include "core/polling/dispatcher.h"
#include "core/polling/polling.h"
#include "core/reserve/main_reserve_link.h"
#include "core/tables.h"
#include "core/web/http_server.h"
#include "windows_app/model/config_file_messages.h"
#include "windows_app/model/main_window_model.h"
#include "windows_app/model/remote_config.h"
#include "windows_app/model/timers.h"

namespace orv::app {

// The marker file next to the program that switches it into configurator mode.
inline constexpr const char* kConfiguratorMarker = "configurator.mode";
bool IsConfiguratorMode(const std::filesystem::path& programDir);

// What the timers that follow polling should do now (0 = stopped).
struct PollingTimers {
  int latchMs = 0;
  bool averaging = false;
  int sqlExportMs = 0;
};

class Program {
 public:
  // `listenAddress`: where the transparent channels, the TCP-client-mode lines and the reserve
  // link listen.
  Program(std::filesystem::path programDir, bool configuratorMode, Clock& clock = SystemClock::Instance(),
          const std::string& listenAddress = "0.0.0.0");
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Start-up: reads the meter list, poll groups and settings, then the value files and the
  // catalogue, and only then starts polling (when meters exist and not in configurator mode),
  // so the threads run on a built catalogue and fresh values are never overwritten by the file.
  void Create();
  // What went wrong with SET4TM.cfg, SET4TM.gr or cnf.ini at start, in Russian, for one error message box
  // (empty when nothing did). Until it has been taken, a SET4TM.cfg that could not be read is
  // never written over.
  std::string TakeStartupMessage();
  // Close: SET4TM.gr, SET4TM.val and (when kept) E.val, and the lists whose last save failed.
  // Returns what the user is told when a list with changes still cannot be written (empty when
  // all were); a list not written is noted in error_set4.log as well.
  std::string SaveOnClose();
  // Appends one line to error_set4.log; any error while logging is swallowed.
  void LogException(const std::string& message, const std::string& className);

  // The list and the grid.
  std::vector<std::string> ListLines() const;
  void SelectListIndex(int32_t index);  // what a click on the list shows
  ListEntry EntryAt(int32_t index) const { return ClassifyListIndex(index, tables_.MeterCount, ModemCount()); }
  int32_t ModemCount() const { return tables_.ModemCount(); }
  int32_t SelectedMeter() const { return selectedMeter_; }
  int32_t SelectedModem() const { return selectedModem_; }
  const std::vector<GridRow>& GridRows() const { return rows_; }
  // Rows below the header: a meter's rows, or the modem status grid's 11.
  size_t GridRowCount() const;
  std::string GridHeaderText(int column) const;
  std::string GridText(size_t row, int column) const;

  // Polling.
  bool PollingActive() const { return engine_->PollingActive(); }
  int32_t PollThreadCount() const { return engine_->PollThreadCount(); }
  // Starts or stops polling; returns a reason when it could not start.
  std::string BeginPolling(bool active);
  const PollingTimers& Timers() const { return timers_; }

  // Timers.
  void MainTick();
  void LatchTick();      // TimerZach, and the hidden "Zach" button
  void AveragingTick();  // once a second
  void ProfileTick();    // once a second: clock setting and profile downloads
  void SqlExportTick();
  // Profile k of every meter (menu and timer); profile 1 also rewrites the history configuration.
  void ProfileOfAllMeters(int k);
  PollRequests Requests() { return PollRequests(*engine_); }
  // The listeners' timer work: transparent channels (every 100 ms), TCP client mode (every
  // 200 ms: frames still pending, restarts) and the reserve link (any timer). The channels' and
  // client mode's sockets themselves are served by their loop's own thread as bytes arrive.
  void TransparentTick() { channels_.Tick(); }
  void ClientModeTick() { clientMode_.Tick(tables_.settings.tcp_client_mode_perezpusk_interval); }
  void ReservePoll() { reserve_.Poll(); }
  // "Показать соединения клиентов": the converters connected in TCP client mode.
  std::string ClientConnectionsText() const { return clientMode_.ConnectionsText(); }
  const MainReserveLink& reserve() const { return reserve_; }
  const TransparentChannels& transparentChannels() const { return channels_; }
  const TcpClientModeListeners& clientModeListeners() const { return clientMode_; }

  // Files of the program's folder.
  // SET4TM.cfg. One that could not be read is kept beside it ("SET4TM.cfg.bad") before it is
  // first replaced, and not replaced at all before the user was told. False: nothing written.
  bool SaveMeterList();
  // "Сохранить список счетчиков" under a chosen name (the program's own SET4TM.cfg as above).
  bool SaveMeterListAs(const std::filesystem::path& file);
  // "Открыть список счетчиков": empty when the list was read, else what the user is told (the
  // tables and polling are then unchanged). The grid shows the new list's first meter; polling
  // that ran stops and starts again with the new list (not with an empty one).
  std::string OpenMeterList(const std::filesystem::path& file);
  // The configurator's read: the received SET4TM.cfg replaces the local one as SaveMeterList does.
  RemoteOutcome ReadRemoteConfiguration(const RemoteEndpoint& endpoint, const std::string& password);
  // Each save of a list first tries again the lists whose last save failed.
  bool SaveModemList();  // SET4TM.gsm; false: nothing written
  // "Сохранить список GSM-модемов" under a chosen name (the program's own SET4TM.gsm as above).
  bool SaveModemListAs(const std::filesystem::path& file);
  // After the transparent-channel table changed: while polling runs its listeners follow it.
  void TransparentTableChanged();
  // Writes SET4TM.gr; after this the file holds what the table holds again. False: nothing
  // written, the table keeps the groups. A SET4TM.gr that could not be read at start is written
  // over only once the groups differ from what was read of it, and is kept beside it first.
  // `told`: what the user is told (a failure, or the name of the kept copy); empty: nothing.
  bool SaveGroups(std::string* told = nullptr);
  void ReloadSettings();  // cnf.ini read again (after the configurator received one)
  void RebuildCatalogue();

  Tables& tables() { return tables_; }
  const Tables& tables() const { return tables_; }
  Settings& settings() { return tables_.settings; }
  std::string& profileSeparator() { return separator_; }
  const std::filesystem::path& dir() const { return dir_; }
  bool configuratorMode() const { return configuratorMode_; }
  MainThreadDispatcher& dispatcher() { return dispatch_; }
  PollingEngine& engine() { return *engine_; }
  uint16_t WebPort() const;  // 0 while the web server is off

 private:
  void StartWebServer();
  // The writes of the lists, and the record of which could not be written.
  bool WriteMeterList();
  bool WriteModemList();
  bool WriteGroups(std::string* told);
  bool Saved(ListFile list, bool written);

  std::filesystem::path dir_;
  bool configuratorMode_;
  Clock& clock_;
  Tables tables_;
  MainThreadDispatcher dispatch_;
  // Declared before the engine: polling (which holds them) stops and goes first. The loop runs
  // on a thread of its own (started by the constructor).
  NetLoop loop_;
  TransparentChannels channels_;
  TcpClientModeListeners clientMode_;
  MainReserveLink reserve_;
  ArchivePlaces places_;
  MeterGridFeed grid_;  // what the polling threads leave for the grid; outlives the engine
  std::unique_ptr<OpcUaBinding> ua_;
  std::unique_ptr<ArchiveDownloads> archives_;
  std::unique_ptr<PollingEngine> engine_;
  std::unique_ptr<PublicWebHandler> webHandler_;
  std::unique_ptr<HttpServer> web_;
  uint16_t webPort_ = 0;
  ProfileTimer profileTimer_;
  PollingTimers timers_;
  int32_t selectedMeter_ = 0;
  int32_t selectedModem_ = 0;
  std::vector<GridRow> rows_;
  std::string separator_ = ";";
  // The groups SET4TM.gr holds as far as the program knows (as read at start, as last written).
  std::string groupsOnDisk_;
  // SET4TM.gr could not be read and still lies on disk: until the table differs from the groups
  // read of it, the file is left alone.
  bool groupsFileDamaged_ = false;
  std::array<bool, 3> unsaved_{};  // by ListFile: the last save failed
  // SET4TM.cfg on disk could not be read and has not been kept aside yet.
  bool meterListDamaged_ = false;
  bool startupToldPending_ = false;  // the start-up message has not been taken yet
  std::string startupMessage_;
};

}  // namespace orv::app
