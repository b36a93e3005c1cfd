#include "linux_service/web_access.h"

#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/files.h"

namespace orv::svc {

namespace {
HttpResponse Status(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}
}  // namespace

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
  SaveUploadedFile(request);
  return Status(200);
}

void TSubjdev_ext::SaveUploadedFile(const HttpRequest& request) {
  std::lock_guard lock(uploadMu_);
  const std::string name = request.document.substr(1);
  if (auto ec = platform::WriteFileAtomically(workDir_ / name, request.body, platform::FileAccess::OwnerOnly))
    throw std::system_error(ec, "storing " + name);
  if (name == "cnf.ini") state_.ReconfigureRequested = true;
}

}  // namespace orv::svc
