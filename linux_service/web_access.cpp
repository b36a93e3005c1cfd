#include "linux_service/web_access.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/meter_list_file.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/socket_io.h"

namespace orv::svc {

namespace {
HttpResponse Status(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

// The OPC UA server a meter list starts, which comes up before the web server and keeps its
// port: on the web server's port it would cut off the way back as surely as a wrong port in
// cnf.ini. 0 when the list starts none.
int32_t OpcUaPortOf(const Tables& list) { return list.opcUa.Enabled ? list.opcUa.Port : 0; }

// An upload is read by the readers the service starts with, into tables of its own, before it is
// stored: a file they cannot read, or one that would start the service without meters, without
// its web server or without a password, would cut off the remote access it came by. The port the
// server listens on now is its own: the old service lets it go before the new one binds it.
// Empty when the file can be taken.
std::string WhyNotTaken(const std::string& name, std::string_view body, uint16_t ownPort, const std::filesystem::path& workDir) {
  if (name == "cnf.ini") {
    Tables stored;
    try {
      LoadMeterListFile(workDir / "SET4TM.cfg", stored);
    } catch (const MeterListError&) {
      // A list the service cannot read starts no OPC UA server.
    }
    const int32_t uaPort = OpcUaPortOf(stored);
    SettingsProblem problem;
    Settings::CheckUpload(body, problem, [&](uint16_t port) -> std::string {
      if (port == uaPort) return "the OPC UA server of SET4TM.cfg listens on it";
      return port == ownPort ? "" : WhyPortCannotListen(port);
    });
    return problem.text;
  }
  Tables scratch;
  MeterListOptions strict;
  strict.strict = true;
  try {
    ParseMeterList(body, scratch, strict);
  } catch (const MeterListError& e) {
    return e.what();
  }
  if (scratch.MeterCount < 1) return "SET4TM.cfg, line 1: the list holds no meter";
  if (ownPort != 0 && OpcUaPortOf(scratch) == ownPort)
    return "SET4TM.cfg, OpcUa.Port=" + std::to_string(ownPort) +
           ": the web server's port; the OPC UA server would take it at the next start and the web server would not start";
  return "";
}
}  // namespace

std::string WhyPortCannotListen(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::system_category().message(errno);
  // Bound as the web server binds, so a port it could take is never called busy.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  std::string why;
  if (!platform::PrepareListeningSocket(fd) || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(fd, 1) != 0)
    why = std::system_category().message(errno);
  ::close(fd);
  return why;
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

TSubjdev_ext::TSubjdev_ext(const Tables& tables, ServiceState& state, std::filesystem::path workDir)
    : tables_(tables), state_(state), workDir_(std::move(workDir)) {}

bool TSubjdev_ext::Authorised(const HttpRequest& head) const {
  // An empty password opens nothing; the user name is not looked at.
  return !state_.WebPassword.empty() && head.password && ConstantTimeEquals(*head.password, state_.WebPassword);
}

HttpResponse TSubjdev_ext::Challenge() const {
  HttpResponse r = Status(401);
  r.authRealm = kAuthRealm;
  return r;
}

std::optional<HttpResponse> TSubjdev_ext::Screen(const HttpRequest& head) {
  // Between a reconfiguration request and the end of the process nothing is served.
  if (!state_.Running.load()) return Status(503);
  const bool isProtected = IsProtectedDocument(head.document);
  if (head.method == "GET") {
    const WebRoute route = OpenWebRoute(WebSite{tables_, workDir_ / "web", workDir_}, head.method, head.document, head.query);
    if (!isProtected) return RespondToRoute(route);
    if (!Authorised(head)) return Challenge();
    if (head.document == "/test.cfg") return Status(200);
    return RespondToRoute(route);  // the file itself; a missing one gives 404
  }
  if (head.method == "POST") {
    if (!isProtected) return Status(405);  // nothing else can be stored
    if (!Authorised(head)) return Challenge();
    if (head.document == "/test.cfg") return Status(200);
    return std::nullopt;  // read the body, then Serve stores it
  }
  return Status(405);
}

HttpResponse TSubjdev_ext::Serve(const HttpRequest& request) {
  // Screen lets only authorised uploads of the two files through; check again all the same.
  if (request.method != "POST" || !IsProtectedDocument(request.document) || request.document == "/test.cfg" ||
      !Authorised(request))
    return Status(403);
  // The check of cnf.ini reads the stored meter list: no other upload may replace it between the
  // check and the store.
  std::lock_guard lock(uploadMu_);
  if (std::string why = WhyNotTaken(request.document.substr(1), request.body, state_.WebPort.load(), workDir_); !why.empty()) {
    HttpResponse refused = Status(422);  // the stored file and the running service stay as they are
    refused.contentType = "text/plain; charset=utf-8";
    refused.body = std::move(why) + "\n";
    return refused;
  }
  SaveUploadedFile(request);
  return Status(200);
}

void TSubjdev_ext::SaveUploadedFile(const HttpRequest& request) {
  const std::string name = request.document.substr(1);
  if (auto ec = platform::WriteFileAtomically(workDir_ / name, request.body, platform::FileAccess::OwnerOnly))
    throw std::system_error(ec, "storing " + name);
  if (name == "cnf.ini") state_.ReconfigureRequested = true;
}

}  // namespace orv::svc
