// The web access of both hosts over loopback HTTP: any bytes a browser or the configurator may
// send, through the HTTP parser, the Basic authentication and the router, to the service's
// handler and to the Windows program's public one.
//
// Each handler is watched from inside: every file it hands out must lie in the web folder, or be
// one of the two configuration files asked for with the right password (the service only); no
// answer may carry a configuration file's text without the password (from the Windows program,
// never); the folder changes only by an authorised upload of one of those files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "fuzz/fuzz_input.h"
#include "linux_service/web_access.h"
#include "platform/files.h"

using namespace orv;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "s3cret:pass";
constexpr const char* kCfgText = "1\r\nCFG-MARKER-4471\r\n";
constexpr const char* kIniText = "[pwd]\r\npwd=INI-MARKER-9932\r\n";
constexpr const char* kOutsideText = "<html>OUTSIDE-MARKER-5310</html>";

bool Contains(std::string_view text, std::string_view marker) { return text.find(marker) != std::string_view::npos; }

bool Within(const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  const fs::path f = fs::weakly_canonical(file, ec);
  const fs::path d = fs::weakly_canonical(dir, ec);
  auto [a, b] = std::mismatch(d.begin(), d.end(), f.begin(), f.end());
  return a == d.end();
}

// The service's handler with the checks around it.
class Watch final : public HttpHandler {
 public:
  // `configOffered`: the host serves and stores the configuration files to the password.
  Watch(HttpHandler& inner, fs::path home, bool configOffered)
      : inner_(inner), home_(std::move(home)), configOffered_(configOffered) {}

  std::optional<HttpResponse> Screen(const HttpRequest& head) override {
    if (Authorised(head)) {
      std::lock_guard lock(mu_);
      authorisedSeen_ = true;
    }
    auto r = inner_.Screen(head);
    if (r) Check(head, *r);
    return r;
  }
  HttpResponse Serve(const HttpRequest& request) override {
    FUZZ_CHECK(Authorised(request), "a body was read without the password");
    HttpResponse r = inner_.Serve(request);
    Check(request, r);
    return r;
  }
  // Whether a request with the right password came since the last call.
  bool TakeAuthorisedSeen() {
    std::lock_guard lock(mu_);
    return std::exchange(authorisedSeen_, false);
  }

 private:
  bool Authorised(const HttpRequest& request) const {
    return configOffered_ && request.password == std::string(kPassword);
  }
  void Check(const HttpRequest& request, const HttpResponse& r) {
    const bool authorised = Authorised(request);
    if (!r.file.empty()) {
      const bool config = r.file == home_ / "SET4TM.cfg" || r.file == home_ / "cnf.ini";
      FUZZ_CHECK(Within(r.file, home_ / "web") || (config && authorised), "a file outside the web folder is served");
    }
    if (!authorised) {
      FUZZ_CHECK(!Contains(r.body, "CFG-MARKER") && !Contains(r.body, "INI-MARKER"),
                 "a configuration file is shown without the password");
    }
    // A refused upload quotes the line it could not read: the client's own bytes.
    if (r.status != 422) FUZZ_CHECK(!Contains(r.body, "OUTSIDE-MARKER"), "a page from outside the web folder is shown");
  }

  HttpHandler& inner_;
  fs::path home_;
  bool configOffered_;
  std::mutex mu_;
  bool authorisedSeen_ = false;
};

struct Site {
  fs::path home;
  Tables tables;
  svc::ServiceState state;
  std::unique_ptr<svc::TSubjdev_ext> handler;
  std::unique_ptr<Watch> watch;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<PublicWebHandler> publicHandler;
  std::unique_ptr<Watch> publicWatch;
  std::unique_ptr<HttpServer> publicServer;

  Site() {
    home = orv::fuzz::TemporaryFolder("http");
    fs::create_directories(home / "web" / "css");
    fs::create_directories(home / "webx");
    Write("web/index-7.html", "<html>index</html>");
    Write("web/css/style.css", "body{}");
    Write("web/logo.png", "\x89PNG");
    Write("webx/page.html", kOutsideText);
    Write("outside.html", kOutsideText);
    Restore();
    tables.SizeMeterTables(1);
    tables.SET4TM_Array[1].Name = "Ввод 1";
    tables.SizeStoreForPolling();
    tables.DescribeMeterItems(1);
    state.Running = true;
    state.WebPassword = kPassword;
    handler = std::make_unique<svc::TSubjdev_ext>(tables, state, home);
    watch = std::make_unique<Watch>(*handler, home, true);
    server = std::make_unique<HttpServer>(*watch, HttpServerOptions{1 << 20, 2, 1, 0});
    FUZZ_CHECK(!server->Start("127.0.0.1", 0), "the web server does not start");
    publicHandler = std::make_unique<PublicWebHandler>(tables, home / "web");
    publicWatch = std::make_unique<Watch>(*publicHandler, home, false);
    publicServer = std::make_unique<HttpServer>(*publicWatch, HttpServerOptions{1 << 20, 2, 1, 0});
    FUZZ_CHECK(!publicServer->Start("127.0.0.1", 0), "the public web server does not start");
  }
  void Write(const char* name, std::string_view text) { std::ofstream(home / name, std::ios::binary) << text; }
  void Restore() {
    Write("SET4TM.cfg", kCfgText);
    Write("cnf.ini", kIniText);
  }
  std::map<std::string, std::string> Listing() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      if (e.is_symlink() || !e.is_regular_file()) {
        out[e.path().string()] = "";
        continue;
      }
      out[e.path().string()] = platform::ReadWholeFile(e.path()).value_or("?");
    }
    return out;
  }
};

Site& TheSite() {
  static Site site;
  return site;
}

// Sends the bytes, ends the sending side and reads the answer until the server closes.
std::string Exchange(uint16_t port, std::string_view request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0, "no socket");
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "the web server does not accept");
  for (size_t at = 0; at < request.size();) {
    const ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server answered early and closed
    at += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[8192];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      FUZZ_CHECK(errno != EAGAIN && errno != EWOULDBLOCK, "the web server neither answers nor closes");
      break;  // reset
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheSite();
  orv::fuzz::KeepTimerSignalOffThisThread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Site& site = TheSite();
  const auto before = site.Listing();
  const std::string_view request(reinterpret_cast<const char*>(data), size);

  // The Windows program's pages: never a configuration file, never a change.
  const std::string publicAnswer = Exchange(site.publicServer->Port(), request);
  FUZZ_CHECK(!Contains(publicAnswer, "CFG-MARKER") && !Contains(publicAnswer, "INI-MARKER"),
             "the public pages gave out a configuration file");
  FUZZ_CHECK(!Contains(publicAnswer, "OUTSIDE-MARKER"), "the public pages gave out a file outside the web folder");
  FUZZ_CHECK(site.Listing() == before, "the public pages changed the folder");

  const std::string answer = Exchange(site.server->Port(), request);
  if (!site.watch->TakeAuthorisedSeen()) {
    FUZZ_CHECK(!Contains(answer, "CFG-MARKER") && !Contains(answer, "INI-MARKER"),
               "a configuration file went out without the password");
    FUZZ_CHECK(site.Listing() == before, "the folder changed without the password");
  } else {
    // With the password only the two configuration files may change.
    auto after = site.Listing();
    for (const char* name : {"SET4TM.cfg", "cnf.ini"}) {
      const std::string key = (site.home / name).string();
      FUZZ_CHECK(after.count(key), "a configuration file is gone");
      after[key] = before.at(key);
    }
    FUZZ_CHECK(after == before, "an upload changed another file");
    site.Restore();
    site.state.ReconfigureRequested = false;
  }
  if (!answer.starts_with("HTTP/1.1 422") && !answer.starts_with("HTTP/1.0 422"))
    FUZZ_CHECK(!Contains(answer, "OUTSIDE-MARKER"), "a file outside the web folder went out");
  return 0;
}
