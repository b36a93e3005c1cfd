#pragma once
// The service's HTTP handler: the public pages of the web interface for everyone, and the two
// configuration files behind Basic authentication for the remote configurator. An uploaded
// cnf.ini asks the service to end; its standby then starts it again with the new files.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/tables.h"
#include "core/web/http_server.h"

namespace orv::svc {

inline constexpr const char* kAuthRealm = "Marelio. Enter your password ";

// What the handler shares with the main loop.
struct ServiceState {
  std::atomic<bool> Running{false};               // requests are served only while it is set
  std::atomic<bool> ReconfigureRequested{false};  // set by an upload of cnf.ini
  std::string WebPassword;                        // set once at start, before the server starts
  std::atomic<uint16_t> WebPort{0};               // the port the web server listens on, once it does
};

// Why no listener can be opened on `port` of every address now (the system's word for it), or
// "" when one can.
std::string WhyPortCannotListen(uint16_t port);

// Gives memory freed after a load of long pages back to the system: glibc keeps it in its arenas
// otherwise, and a small board has little to spare.
void ReturnFreedMemory();

class TSubjdev_ext final : public HttpHandler {
 public:
  TSubjdev_ext(const Tables& tables, ServiceState& state, std::filesystem::path workDir);

  // Everything but an authorised upload is answered from the head: a wrong password never gets
  // its body read.
  std::optional<HttpResponse> Screen(const HttpRequest& head) override;
  // An authorised upload of SET4TM.cfg or cnf.ini: stored when the service's own readers take it
  // and the service started anew with it is reachable again (meters, the web server on a port it
  // can listen on, a password), else refused with 422 and a line saying why.
  HttpResponse Serve(const HttpRequest& request) override;


 private:
  // Replaces workDir/<document> with the body (temporary file and rename, owner-only: both files
  // hold passwords); an upload of cnf.ini then asks for reconfiguration. Called with uploadMu_
  // held, so uploads are checked and stored one at a time. Throws std::system_error when the
  // file cannot be written (nothing is then requested).
  void SaveUploadedFile(const HttpRequest& request);
  bool Authorised(const HttpRequest& head) const;
  HttpResponse Challenge() const;

  const Tables& tables_;
  ServiceState& state_;
  std::filesystem::path workDir_;
  std::mutex uploadMu_;
};

}  // namespace orv::svc
