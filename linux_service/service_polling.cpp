// The polling side of the service: the polling engine with the service's one lock, OPC UA
// through the library in the service directory, the archive downloads, the value files and the
// history server's configuration.
#include "core/archives/hda_config_xml.h"
#include "core/archives/polling_archives.h"
#include "core/opcua_binding/opcua_binding.h"
#include "core/polling/dispatcher.h"
#include "core/polling/poll_thread.h"
#include "core/polling/polling.h"
#include "core/polling/value_files.h"
#include "core/protocol/text_lines.h"
#include "linux_service/service.h"

namespace orv::svc {
namespace fs = std::filesystem;

namespace {

class EnginePolling final : public ServicePolling {
 public:
  EnginePolling(Tables& tables, const ServicePaths& paths, Clock& clock)
      : tables_(tables),
        dir_(paths.WorkDir),
        ua_(tables, dir_,
            [this](int32_t th, int32_t place, const std::function<void(TSET4TM&)>& change) {
              TOpros_device* t = engine_.Thread(th);
              if (t && place >= 1 && place <= t->Kol_Devices_In_Thread) change(t->Meter(place));
            },
            [this, &clock](const std::string& text) { Log(FormatDefaultDateTime(clock.NowLocal()) + " " + text); }),
        archives_(ArchivePlacesFor(orv::Host::LinuxService, dir_)),
        engine_(tables, Host(clock)),
        clock_(clock) {
    // Without the library OPC UA is off for this run; polling and the web go on.
    if (!ua_.LoadOpcUaLibrary(dir_) && tables.opcUa.Enabled) Log("OPC UA: " + ua_.LastError());
  }

  void LoadValueFiles() override {
    LoadValuesFile(dir_ / "SET4TM.val", tables_);
    if (tables_.settings.Eday_opros_one_raz) LoadDailyEnergyFile(dir_ / "E.val", tables_);
  }

  void StartPolling() override {
    if (std::string refused = engine_.StartPolling(); !refused.empty()) {
      Log(refused);
      return;
    }
    started_ = true;
    std::vector<std::string> changes;
    if (auto ec = WriteHdaConfigXml(tables_, HdaConfigXmlPath(dir_), &changes))
      Log(std::string(kHdaConfigFileName) + ": " + ec.message());
    for (const std::string& line : changes) Log(FormatDefaultDateTime(clock_.NowLocal()) + " " + line);
  }

  void StopPolling() override {
    engine_.StopPolling();  // every polling thread has ended when this returns
    if (!started_) return;  // nothing polled: the files on disk stay as they are
    SaveValuesFile(dir_ / "SET4TM.val", tables_);
    if (tables_.settings.Eday_opros_one_raz) SaveDailyEnergyFile(dir_ / "E.val", tables_);
  }

  void ProcessMainTick() override { engine_.ProcessMainTick(); }
  void Timer_PQ_avgTimer() override { engine_.Timer_PQ_avgTimer(); }

 private:
  PollingHost Host(Clock& clock) {
    PollingHost h;
    h.host = orv::Host::LinuxService;
    h.dispatcher = &dispatch_;
    h.clock = &clock;
    h.dataDir = dir_;
    h.ua = &ua_;
    h.archives = &archives_;
    h.logProblem = [this, &clock](const std::string& text) { Log(FormatDefaultDateTime(clock.NowLocal()) + " " + text); };
    h.startOpcUaServer = [this](Tables&) { ua_.StartOpcUaServer(); };
    h.stopOpcUaServer = [this](Tables&) { ua_.StopOpcUaServer(); };
    return h;
  }
  void Log(const std::string& text) const { AppendLineToFile(text, dir_ / "log_set4.txt"); }

  Tables& tables_;
  fs::path dir_;
  LockDispatcher dispatch_;  // the service's one lock: every value is stored under it
  OpcUaBinding ua_;
  ArchiveDownloads archives_;
  PollingEngine engine_;
  Clock& clock_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<ServicePolling> MakeServicePolling(Tables& tables, const ServicePaths& paths, Clock& clock) {
  return std::make_unique<EnginePolling>(tables, paths, clock);
}

}  // namespace orv::svc
