#pragma once
// The remote configurator: reads and writes a Linux service's SET4TM.cfg and cnf.ini over HTTP
// with Basic authentication, and remembers the service's address in conf_dev.ini.
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/tables.h"

namespace orv::app {

// conf_dev.ini, section "Ed". The password is never stored.
struct RemoteEndpoint {
  std::string address;
  int32_t port = 810;
  std::string login;  // carried through, never sent
};
RemoteEndpoint LoadRemoteEndpoint(const std::filesystem::path& confDevIni);
bool SaveRemoteEndpoint(const std::filesystem::path& confDevIni, const RemoteEndpoint& endpoint);

// An exchange that failed: no connection, a time-out or an error status. what() is the Russian
// text the user sees after "Ошибка " ("связи с ...: ...", "доступа: неверный пароль ...").
class RemoteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One HTTP/1.1 exchange per call, Basic authentication with an empty user name.
class RemoteFileClient {
 public:
  RemoteFileClient(std::string address, int32_t port, std::string password,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The file's body; empty when the service has no such file (404 or an empty answer).
  std::string Get(const std::string& fileName) const;
  // Sends the bytes as the file's new content.
  void Post(const std::string& fileName, const std::string& bytes) const;

 private:
  std::string address_;
  int32_t port_;
  std::string authorization_;
  std::chrono::milliseconds timeout_;
};

// One answer of the service as the configurator takes it, from the bytes that came: the body of a
// good answer ("" for a GET answered 404); RemoteError for an error status or for bytes that are
// no whole HTTP answer. The exchanges read the socket with the same parser and the same rules.
// `address`, `port` and `fileName` only name the exchange in the error's text.
std::string TakeRemoteAnswer(std::string_view bytes, bool isGet, const std::string& address = "service",
                             int32_t port = 0, const std::string& fileName = "file");

struct RemoteOutcome {
  std::string message;     // shown to the user
  bool error = false;      // the message reports a failure (shown with the error icon)
  bool meterListDamaged = false;  // the received SET4TM.cfg could not be read; the tables are unchanged
  bool meterListChanged = false;
  bool settingsChanged = false;  // a new cnf.ini was received: the caller re-reads its settings
};

inline constexpr const char* kRemoteReadCaption = "Считать конфигурацию";
inline constexpr const char* kRemoteWriteCaption = "Записать конфигурацию";

// Fetches SET4TM.cfg and cnf.ini into `programDir`; a received meter list is loaded into the
// tables with every field as the service keeps it. conf_dev.ini is updated after a good exchange.
RemoteOutcome ReadRemoteConfig(const RemoteEndpoint& endpoint, const std::string& password,
                               const std::filesystem::path& programDir, Tables& tables);
// Sends the local SET4TM.cfg and cnf.ini as they are on disk.
RemoteOutcome WriteRemoteConfig(const RemoteEndpoint& endpoint, const std::string& password,
                                const std::filesystem::path& programDir);

}  // namespace orv::app
