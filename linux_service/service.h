#pragma once
// Start-up and main loop of the service: settings and data files from the service directory,
// polling, the web server, and the loop that runs the main tick until an uploaded cnf.ini asks
// for a reconfiguration.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/tables.h"
#include "core/web/http_server.h"
#include "linux_service/web_access.h"

namespace orv::svc {

inline constexpr const char* kServiceDir = "/etc/orvhome/";
inline constexpr const char* kProgramName = "orvantad";
// Replaces kServiceDir when set: the program, the OPC UA library and every file live there.
inline constexpr const char* kHomeVariable = "ORVANTAD_HOME";

struct ServicePaths {
  std::string ProgramPath;  // WorkDir + "orvantad"
  std::string WorkDir;      // with its closing "/"
  // The service directory, or `home` (made absolute) when it is given and not empty.
  static ServicePaths Resolve(const char* home);
};

// A line for each of cnf.ini and SET4TM.cfg that the service directory lacks, naming the file and
// what the service does without it.
std::vector<std::string> MissingFiles(const ServicePaths& paths);

// What the service drives on the polling side. The polling engine supplies it
// (MakeServicePolling); the loop does not know more of polling than this.
class ServicePolling {
 public:
  virtual ~ServicePolling() = default;
  // SET4TM.val and, with Eday_opros_one_raz, E.val, before the catalogue is built.
  virtual void LoadValueFiles() = 0;
  // Starts polling (and the OPC UA server), then writes the history server's configuration.
  virtual void StartPolling() = 0;
  // Ends and joins the polling threads (bounded), stops OPC UA and saves the value files.
  virtual void StopPolling() = 0;
  virtual void ProcessMainTick() = 0;
  virtual void Timer_PQ_avgTimer() = 0;
};

std::unique_ptr<ServicePolling> MakeServicePolling(Tables& tables, const ServicePaths& paths, Clock& clock);

// One run of the service, from StartService to the end of stopping.
class Service {
 public:
  Service(ServicePaths paths, Clock& clock = SystemClock::Instance(), HttpServerOptions webOptions = {});
  ~Service();

  // Settings, meter list, value files, catalogue; polling and the web server when meters exist.
  // Problems are logged to log_set4.txt; start-up goes on. Sets Running.
  bool StartService();
  // Main tick and averaging trigger once a pass, 998 ms apart, until a reconfiguration is asked for.
  void RunMainLoop();
  // After the loop: the log_service.txt lines, polling stopped, the web server closed.
  void Finish();

  Tables& tables() { return tables_; }
  ServiceState& state() { return state_; }
  const ServicePaths& paths() const { return paths_; }
  // The web server's port, 0 when none runs.
  uint16_t WebPort() const;

 private:
  void LogSet4(const std::string& text) const;
  void LogService(const std::string& text) const;
  void StartWebServer();

  ServicePaths paths_;
  Clock& clock_;
  HttpServerOptions webOptions_;
  Tables tables_;
  ServiceState state_;
  std::unique_ptr<ServicePolling> polling_;
  std::unique_ptr<TSubjdev_ext> handler_;
  std::unique_ptr<HttpServer> WebServer;
};

}  // namespace orv::svc
