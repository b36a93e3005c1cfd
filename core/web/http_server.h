#pragma once
// The HTTP server of the web interface, shared by both hosts. The network side lives in one
// translation unit; callers see plain request and response records.
//
// A handler looks at every request twice: first at its head alone (so a request can be refused,
// for instance for a wrong password, before its body is read), then at the whole request.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/clock.h"
#include "core/web/web_pages.h"

namespace orv {

struct HttpRequest {
  std::string method;     // "GET", "POST", ...
  std::string document;   // the path, percent-decoded
  std::string query;      // the raw text after '?'
  // The password of a Basic authentication header; nullopt when the request carries none.
  // The user name is not kept.
  std::optional<std::string> password;
  std::string body;       // empty while the head is screened
};

struct HttpResponse {
  int status = 200;
  std::string contentType;
  std::string cacheControl;
  std::string body;
  // When set, the body is this file's bytes; a file that cannot be read gives 404.
  std::filesystem::path file;
  // When set, a Basic challenge with this realm goes out (with status 401).
  std::string authRealm;
  // When set, the body is produced by it while it is sent (generated pages); `body` is unused.
  // A page too long for one piece goes out without a length and the connection closes after it.
  std::shared_ptr<PageSource> page = {};
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Called with the head only. A response returned here is sent at once and the body is never
  // read; nullopt lets the request through to Serve.
  virtual std::optional<HttpResponse> Screen(const HttpRequest& head) = 0;
  virtual HttpResponse Serve(const HttpRequest& request) = 0;
};

// The public pages for any method: a route (RouteWebRequest, or OpenWebRoute for a page produced
// while it is sent) and the answer every host gives to it
// (200 or 404, cache control, windows-1251 charset for HTML, pictures as files).
HttpResponse RespondToRoute(const WebRoute& route);

// The handler of a host that serves the public pages only (the Windows program): every request
// is answered from its head, and configuration files are never served.
class PublicWebHandler final : public HttpHandler {
 public:
  PublicWebHandler(const Tables& tables, std::filesystem::path webDir) : tables_(tables), webDir_(std::move(webDir)) {}
  std::optional<HttpResponse> Screen(const HttpRequest& head) override {
    return RespondToRoute(OpenWebRoute(WebSite{tables_, webDir_, {}}, head.method, head.document, head.query));
  }
  HttpResponse Serve(const HttpRequest&) override { return HttpResponse{404, "", "", "", {}, ""}; }

 private:
  const Tables& tables_;
  std::filesystem::path webDir_;
};

// Compares two secrets in time that depends on their lengths only, never on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

struct HttpServerOptions {
  // Bodies beyond this size are refused (413). Large enough for a meter list of thousands of
  // meters with full poll lists.
  size_t maxBodyBytes = 64u << 20;
  int threads = 4;
  // Binding is retried: after a take-over the old process may hold the port for a moment.
  int bindAttempts = 40;
  int bindRetryMs = 250;
  // A failed accept (out of file descriptors or memory) leaves the connection waiting in the
  // queue, so trying again at once would only spin: the next try waits this long, twice as long
  // after each further failure in a row, up to the maximum.
  int acceptRetryMs = 100;
  int acceptRetryMaxMs = 2000;
  // A connection that neither sends nor takes a single byte for this long while a request body
  // is read or an answer is written is dropped, and what it held with it; a slow upload or
  // download that keeps moving is never cut (a byte counts as taken once the client has
  // acknowledged it, not when it is handed to the system). The head of a request must arrive
  // whole within this time; on a kept-alive connection the time runs from the moment the client
  // has taken the whole answer before it.
  int ioTimeoutMs = 30'000;
  // At this many connections a newcomer takes the place of the connection that has waited
  // longest for a request head; it is closed as soon as it is accepted only when every
  // connection is busy with a request or an answer.
  int maxConnections = 256;
  // Called on a server thread when the last connection has ended after a page sent in parts:
  // the host may give the freed memory back to the system there.
  std::function<void()> onIdleAfterLoad;
  // The time of the limit above. The server looks for silent connections every silenceCheckMs
  // of real time, so a connection goes at most that long after its limit has passed.
  const Clock* clock = &SystemClock::Instance();
  int silenceCheckMs = 1000;
};

class HttpServer {
 public:
  HttpServer(HttpHandler& handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds (address reuse on, retried as the options say) and starts serving. Port 0 picks a
  // free port (see Port()). Returns the error of the last attempt when binding never succeeded.
  std::error_code Start(const std::string& address, uint16_t port);
  uint16_t Port() const;
  // How often accepting a connection has failed since Start.
  uint64_t AcceptFailures() const;
  // Connections open now, and those closed at once since Start because the cap was reached with
  // no connection waiting for a request.
  int Connections() const;
  uint64_t RefusedConnections() const;
  // Connections waiting for a request with everything they were sent taken, as the last look
  // (DropSilent) found them: the idle ones, first to make room for a newcomer.
  size_t IdleConnections() const;
  // Bytes of requests read since Start.
  uint64_t BytesReceived() const;
  // Looks how far each connection's client has taken its answer, then drops every connection
  // whose limit has passed on the options' clock; returns how many were found. The server does
  // this by itself every silenceCheckMs.
  size_t DropSilent();
  // Stops accepting and ends every connection; returns when the server's threads have ended.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv
