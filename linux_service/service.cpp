/*
 * Takes the service from a directory name to a running program and back down. StartService fills
 * the shared tables from the files, builds the polling side on them and, when there are meters,
 * starts polling and possibly the web server. The main loop then ticks until a reconfiguration is
 * requested, and Finish stops what was started. StartService has to come first, since the loop
 * uses the polling object without testing it. New settings take effect through the end of the
 * process: the standby finds itself alone and starts the program again.
 */
#include "linux_service/service.h"

#include "core/archives/polling_archives.h"
#include "core/datetime.h"
#include "core/meter_list_file.h"
#include "core/protocol/text_lines.h"
#include "core/settings.h"

namespace orv::svc {
namespace fs = std::filesystem;

ServicePaths ServicePaths::Resolve(const char* home) {
  ServicePaths p;
  if (home && *home) {
    std::error_code ec;
    // The path is made absolute now because the process changes its working directory when it
    // detaches: "data" given in /srv becomes "/srv/data/", and stays that.
    fs::path dir = fs::absolute(fs::path(home), ec);
    p.WorkDir = (ec ? fs::path(home) : dir).lexically_normal().string();
    // Other code appends bare names to WorkDir, as the program path below does, so the closing
    // slash must be there exactly once.
    if (p.WorkDir.empty() || p.WorkDir.back() != '/') p.WorkDir += '/';
  } else {
    p.WorkDir = kServiceDir;
  }
  p.ProgramPath = p.WorkDir + kProgramName;
  return p;
}

std::vector<std::string> MissingFiles(const ServicePaths& paths) {
  const fs::path dir(paths.WorkDir);
  std::vector<std::string> lines;
  // With an error code, exists() does not throw; a file that cannot be looked up counts as
  // missing.
  std::error_code ec;
  if (!fs::exists(dir / "cnf.ini", ec))
    lines.push_back((dir / "cnf.ini").string() + " is missing: the default settings are used, without the web server");
  if (!fs::exists(dir / "SET4TM.cfg", ec))
    lines.push_back((dir / "SET4TM.cfg").string() + " is missing: no meter is polled and no web server runs");
  return lines;
}

Service::Service(ServicePaths paths, Clock& clock, HttpServerOptions webOptions)
    : paths_(std::move(paths)), clock_(clock), webOptions_(webOptions) {}

// Covers a run that ends without Finish. The server works on handler_, which is declared before it
// and so is destroyed after it.
Service::~Service() {
  if (WebServer) WebServer->Stop();
}

void Service::LogSet4(const std::string& text) const { AppendLineToFile(text, fs::path(paths_.WorkDir) / "log_set4.txt"); }
void Service::LogService(const std::string& text) const {
  AppendLineToFile(text, fs::path(paths_.WorkDir) / "log_service.txt");
}

uint16_t Service::WebPort() const { return WebServer ? WebServer->Port() : 0; }

bool Service::StartService() {
  const fs::path dir(paths_.WorkDir);
  // Before anything is read: a write cut short by a kill must not leave its copy for ever.
  RemoveStaleTemporaryFiles(ArchivePlacesFor(Host::LinuxService, dir));
  for (const std::string& line : MissingFiles(paths_)) LogSet4(FormatDefaultDateTime(clock_.NowLocal()) + " " + line);
  TextProblem cnfProblem;
  tables_.settings = Settings::Load(dir / "cnf.ini", Host::LinuxService, &cnfProblem);
  if (cnfProblem)
    LogSet4(FormatDefaultDateTime(clock_.NowLocal()) + " cnf.ini is no windows-1251 text (" +
            (cnfProblem.fault == TextFault::Utf16 ? std::string("UTF-16") : "a NUL byte in line " + std::to_string(cnfProblem.line)) +
            "): the defaults are used");
  state_.WebPassword = tables_.settings.pwd;
  try {
    LoadMeterListFile(dir / "SET4TM.cfg", tables_);
  } catch (const std::exception& e) {
    // The service runs on without meters rather than with half a list.
    LogSet4(FormatDefaultDateTime(clock_.NowLocal()) + " " + e.what());
  }
  // The modems are loaded so that their lines are known as modem lines; the service's dialogue
  // reaches no modem, so such a line is never called.
  LoadGsmModemFile(dir / "SET4TM.gsm", tables_.GsmModems);
  // The polling object keeps a reference to tables_, and loading the value files reads a setting,
  // so the settings must be in place by now.
  polling_ = MakeServicePolling(tables_, paths_, clock_);
  polling_->LoadValueFiles();
  tables_.catalogue.Rebuild({tables_.settings.Group_Read_P_I_U, tables_.settings.P_S_Q_kVt});
  // RunMainLoop would return at once without this. It is set even with no meters: the loop then
  // ticks with neither polling nor a web server.
  state_.Running = true;
  if (tables_.MeterCount >= 1) {
    polling_->StartPolling();
    if (tables_.settings.UseWebServer) StartWebServer();
  }
  return true;
}

void Service::StartWebServer() {
  const int32_t port = tables_.settings.Port_WebServ;
  // The range is checked before the cast to 16 bits, where 70000 would turn into port 4464.
  if (port < 1 || port > 65535) return;  // no server, as with the Windows program: silently
  handler_ = std::make_unique<TSubjdev_ext>(tables_, state_, fs::path(paths_.WorkDir));
  HttpServerOptions options = webOptions_;
  // A hook supplied by the caller is kept; the options are copied so that webOptions_ stays as
  // given.
  if (!options.onIdleAfterLoad) options.onIdleAfterLoad = ReturnFreedMemory;
  WebServer = std::make_unique<HttpServer>(*handler_, options);
  if (auto ec = WebServer->Start("0.0.0.0", static_cast<uint16_t>(port))) {
    LogSet4("Web Serv Error " + ec.message());
    // With the pointer empty, WebPort() reports 0 and neither Finish nor the destructor tries to
    // stop a server that never ran.
    WebServer.reset();
    return;
  }
  state_.WebPort = WebServer->Port();
}

void Service::RunMainLoop() {
  while (state_.Running.load()) {
    polling_->ProcessMainTick();
    polling_->Timer_PQ_avgTimer();
    clock_.SleepFor(std::chrono::milliseconds(998), &state_.ReconfigureRequested);
    // Tested after the sleep, so no further tick runs once a request has been seen.
    if (state_.ReconfigureRequested.load()) state_.Running = false;
  }
}

void Service::Finish() {
  if (state_.ReconfigureRequested.load()) LogService(FormatDefaultDateTime(clock_.NowLocal()) + " Reconfigure Service ");
  state_.Running = false;
  // Polling stops first: its threads are joined and, if polling had started, the value files are
  // saved before the web server closes. The pointer is null when StartService never got that far.
  if (polling_) polling_->StopPolling();
  if (WebServer) WebServer->Stop();
  LogService(FormatDefaultDateTime(clock_.NowLocal()) + " End stop ");
}

}  // namespace orv::svc
