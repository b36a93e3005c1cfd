// The one translation unit that sees Boost.Beast and Boost.Asio.
#include "core/web/http_server.h"

// Boost 1.74 leans on <utility> without including it under C++20.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/files.h"
#include "platform/socket_io.h"

namespace orv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 16 * 1024;
// A generated page goes out in parts of about this size; one that fits into the first few parts
// goes out whole, with its length, as any other answer.
constexpr size_t kPieceBytes = 64 * 1024;
constexpr size_t kWholePageBytes = 256 * 1024;
constexpr size_t kSendBufferBytes = 128 * 1024;
// Where the system does not tell how much of an answer the client has taken: the size of each
// write and of the send buffer, so that a client at a few hundred bytes a second completes a
// write well within the time limit.
constexpr size_t kSmallWriteBytes = 4 * 1024;
// The slowest reader served. The client's system takes an answer into its own buffer long before
// a slow program has read it, so the wait for the next request on a kept-alive connection is
// lengthened by the time such a reader needs for the answer just sent.
constexpr uint64_t kSlowestReaderBytesPerSecond = 300;

std::optional<std::string> BasicPassword(std::string_view header) {
  header = TrimBlanks(header);
  constexpr std::string_view kScheme = "basic ";
  if (header.size() < kScheme.size() || AsciiLower(header.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  std::string_view encoded = TrimBlanks(header.substr(kScheme.size()));
  std::string decoded(encoded.size() / 4 * 3 + 3, '\0');
  auto [written, read] = beast::detail::base64::decode(decoded.data(), encoded.data(), encoded.size());
  // Anything but padding after the decoded part makes the header malformed.
  if (encoded.substr(read).find_first_not_of('=') != std::string_view::npos) return std::nullopt;
  decoded.resize(written);
  // "user:password", split at the first colon: the password may hold colons itself.
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded.substr(colon + 1);
}

HttpRequest RequestHead(const http::request<http::string_body>& r) {
  HttpRequest req;
  req.method = std::string(r.method_string());
  std::string_view target(r.target().data(), r.target().size());
  size_t q = target.find('?');
  req.document = PercentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  auto auth = r.find(http::field::authorization);
  if (auth != r.end()) req.password = BasicPassword(std::string_view(auth->value().data(), auth->value().size()));
  return req;
}

constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

class Session;

// What the sessions share with the server; it outlives every session.
struct SessionShared {
  SessionShared(HttpHandler& h, const HttpServerOptions& o)
      : handler(h),
        maxBody(o.maxBodyBytes),
        ioTimeoutMs(std::max(1, o.ioTimeoutMs)),
        clock(o.clock ? *o.clock : SystemClock::Instance()),
        onIdleAfterLoad(o.onIdleAfterLoad) {}
  HttpHandler& handler;
  size_t maxBody;
  int64_t ioTimeoutMs;
  const Clock& clock;
  std::function<void()> onIdleAfterLoad;
  std::atomic<int> connections{0};
  std::atomic<bool> loaded{false};  // a page went out in parts since the server was last idle
  std::atomic<uint64_t> bytesIn{0};
  // The sessions the silence check looks at; entries of ended sessions are pruned as it goes.
  std::mutex sessionsMu;
  std::vector<std::weak_ptr<Session>> sessions;
};

// When a connection is dropped, and whether it may make room for a newcomer. A connection is in
// one of four phases:
// - waiting for a request head with everything it was sent taken: the limit is fixed when the
//   wait starts, so a client that trickles its head byte by byte is still dropped in time; such a
//   connection is idle and the first to make room;
// - reading a body or writing an answer: every byte that moves renews the limit, and so does the
//   client taking bytes out of the system's send buffer, so only a client that neither sends nor
//   takes anything for the limit is dropped, however long a slow upload or download lasts;
// - an answer handed to the system that the client has not taken whole (before the next head on a
//   kept-alive connection, or before the end of a closing one): renewed as the client takes it,
//   and the wait for a head starts from the moment the last byte has gone, lengthened by the time
//   the slowest reader needs for that answer (its system may hold all of it unread);
// - the handler at work: no limit.
// The strand of the connection moves it between phases; the silence check looks at it from
// another thread, so both go through the lock, which also keeps the socket from being closed
// while the check asks the system about it.
class Deadline {
 public:
  explicit Deadline(const SessionShared& s) : shared_(s) {}
  int64_t Now() const { return shared_.clock.MonotonicMs(); }
  void Watch(intptr_t handle) {
    std::lock_guard lock(mu_);
    handle_ = handle;
    told_ = platform::UnsentBytes(handle).has_value();
  }
  // Whether the system tells how much of an answer the client has taken.
  bool Told() const {
    std::lock_guard lock(mu_);
    return told_;
  }
  void Head() {
    std::lock_guard lock(mu_);
    HeadLocked(Now());
  }
  void Transfer() {
    std::lock_guard lock(mu_);
    phase_ = Phase::kTransfer;
    at_ = Now() + shared_.ioTimeoutMs;
  }
  void Busy() {
    std::lock_guard lock(mu_);
    phase_ = Phase::kBusy;
    at_ = kNoDeadline;
  }
  // The answer of `answerBytes` is in the system's hands; where the system cannot tell when it has
  // gone, it counts as gone (writes are kept small there, see MovementWatch).
  void Flush(uint64_t answerBytes = 0) {
    std::lock_guard lock(mu_);
    const int64_t now = Now();
    answer_ = answerBytes;
    const auto unsent = open_ ? platform::UnsentBytes(handle_) : std::nullopt;
    if (!unsent || *unsent == 0) return HeadLocked(now);
    phase_ = Phase::kFlush;
    unsent_ = *unsent;
    at_ = now + shared_.ioTimeoutMs;
  }
  // A read or write of the stream moved bytes.
  void Moved() {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::kTransfer) at_ = Now() + shared_.ioTimeoutMs;
  }
  // From the silence check: how far the client has taken what it was sent.
  void Look(int64_t now) {
    std::lock_guard lock(mu_);
    if (!open_ || (phase_ != Phase::kTransfer && phase_ != Phase::kFlush)) return;
    const auto unsent = platform::UnsentBytes(handle_);
    if (!unsent) return;
    if (*unsent < unsent_) at_ = now + shared_.ioTimeoutMs;
    unsent_ = *unsent;
    if (phase_ == Phase::kFlush && unsent_ == 0) HeadLocked(now);
  }
  bool Passed(int64_t now) const {
    std::lock_guard lock(mu_);
    return now >= at_;
  }
  // Since when the connection has waited for a request head with nothing left to send; nullopt
  // while it is busy with a request or an answer.
  std::optional<int64_t> IdleSince() const {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kHead) return std::nullopt;
    return since_;
  }
  // Before the socket is closed: the check asks the system about it no more.
  void Closed() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  enum class Phase { kBusy, kHead, kTransfer, kFlush };
  void HeadLocked(int64_t now) {
    phase_ = Phase::kHead;
    since_ = now;
    unsent_ = 0;
    at_ = now + shared_.ioTimeoutMs + static_cast<int64_t>(answer_ * 1000 / kSlowestReaderBytesPerSecond);
    answer_ = 0;
  }

  const SessionShared& shared_;
  mutable std::mutex mu_;
  Phase phase_ = Phase::kBusy;
  int64_t at_ = kNoDeadline;
  int64_t since_ = 0;
  uint64_t unsent_ = 0;
  uint64_t answer_ = 0;  // the answer last handed over, until the wait for the next head starts
  intptr_t handle_ = 0;
  bool open_ = true;
  bool told_ = false;
};

// Beast's hook into every single read and write of a stream: it renews the connection's deadline
// whenever bytes move. No rate is limited; where the system does not tell how much of an answer
// the client has taken, each write is kept small, so that its completing shows the client taking.
class MovementWatch {
 public:
  MovementWatch(Deadline& d, std::atomic<uint64_t>& bytesIn) : deadline_(&d), bytesIn_(&bytesIn) {}
  void LimitWrites(size_t bytes) { writeCap_ = bytes; }

 private:
  friend class beast::rate_policy_access;
  static constexpr size_t kAll = std::numeric_limits<size_t>::max();
  size_t available_read_bytes() const noexcept { return kAll; }
  size_t available_write_bytes() const noexcept { return writeCap_; }
  void transfer_read_bytes(size_t n) noexcept {
    if (n == 0) return;
    // The deadline first: whoever sees the count sees the renewal too.
    deadline_->Moved();
    *bytesIn_ += n;
  }
  void transfer_write_bytes(size_t n) noexcept {
    if (n > 0) deadline_->Moved();
  }
  void on_timer() noexcept {}

  Deadline* deadline_;
  std::atomic<uint64_t>* bytesIn_;
  size_t writeCap_ = kAll;
};

using WatchedStream = beast::basic_stream<tcp, net::any_io_executor, MovementWatch>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<SessionShared> shared)
      : deadline_(*shared),
        stream_(MovementWatch(deadline_, shared->bytesIn), std::move(socket)),
        shared_(std::move(shared)),
        handler_(shared_->handler),
        maxBody_(shared_->maxBody) {
    deadline_.Watch(static_cast<intptr_t>(stream_.socket().native_handle()));
    if (!deadline_.Told()) {
      // Small writes behind a small send buffer complete about as fast as the client takes them.
      beast::error_code ignored;
      stream_.socket().set_option(net::socket_base::send_buffer_size(static_cast<int>(kSmallWriteBytes)), ignored);
      stream_.rate_policy().LimitWrites(kSmallWriteBytes);
    }
  }
  ~Session() {
    if (--shared_->connections == 0 && shared_->loaded.exchange(false) && shared_->onIdleAfterLoad) shared_->onIdleAfterLoad();
  }

  void Start() {
    {
      std::lock_guard lock(shared_->sessionsMu);
      shared_->sessions.push_back(weak_from_this());
    }
    deadline_.Head();
    ReadHead();
    // Counted once its first limit runs: whoever sees the connection sees its limit set.
    ++shared_->connections;
  }

  // Seen from the silence check's thread.
  bool Silent(int64_t now) {
    deadline_.Look(now);
    return deadline_.Passed(now);
  }
  std::optional<int64_t> IdleSince() const { return deadline_.IdleSince(); }
  // On the session's strand: the check's verdict is taken again, for the connection may have
  // moved bytes since. The pending read or write then ends with an error and its handler closes
  // the session as for any failed transfer. A connection that stopped in the middle of an answer
  // is reset, which frees what it held in the system's buffers at once.
  void DropIfSilent() {
    if (!deadline_.Passed(deadline_.Now())) return;
    if (deadline_.IdleSince()) return Finish();
    Abort();
  }
  // On the session's strand: closed to make room for a newcomer, unless it has taken up a request
  // since it was chosen.
  void Evict(int64_t idleSince) {
    if (deadline_.IdleSince() == idleSince) Finish();
  }
  net::any_io_executor Executor() { return stream_.get_executor(); }

 private:
  // The phase of the limit is set by the caller: the first head is waited for from the start, a
  // later one once the answer before it has gone out.
  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(maxBody_);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    deadline_.Busy();
    // An announced length beyond the cap is refused as soon as the head is known.
    if (ec == http::error::body_limit) return Send(HttpResponse{413, "", "", "", {}, ""}, 11, true);
    // A head beyond the limit is not read on: the client is told which part was too long. The
    // parser sets the target once it has the whole request line.
    if (ec == http::error::header_limit)
      return Send(HttpResponse{parser_->get().target().empty() ? 414 : 431, "", "", "", {}, ""}, 11, true);
    if (ec) return Close();
    const auto& msg = parser_->get();
    request_ = RequestHead(msg);
    std::optional<HttpResponse> early;
    try {
      early = handler_.Screen(request_);
    } catch (const std::exception&) {
      early = HttpResponse{500, "", "", "", {}, ""};
    }
    if (early) return Send(std::move(*early), msg.version(), !parser_->is_done() || !msg.keep_alive());
    if (parser_->is_done()) return OnBody({});
    if (auto expect = msg.find(http::field::expect);
        expect != msg.end() && AsciiLower(std::string_view(expect->value().data(), expect->value().size())) == "100-continue") {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, msg.version());
      deadline_.Transfer();
      return http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code e, size_t) {
        if (e) return self->Close();
        self->ReadBody();
      });
    }
    ReadBody();
  }

  void ReadBody() {
    deadline_.Transfer();
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    deadline_.Busy();
    const unsigned version = parser_->get().version();
    if (ec == http::error::body_limit) return Send(HttpResponse{413, "", "", "", {}, ""}, version, true);
    if (ec) return Close();
    request_.body = std::move(parser_->get().body());
    HttpResponse response;
    try {
      response = handler_.Serve(request_);
    } catch (const std::exception&) {
      response = HttpResponse{500, "", "", "", {}, ""};
    }
    Send(std::move(response), version, !parser_->get().keep_alive());
  }

  void Send(HttpResponse r, unsigned version, bool close) {
    if (r.page) {
      std::string first;
      bool more = true;
      try {
        while (more && first.size() < kWholePageBytes) more = r.page->Next(first, kPieceBytes);
      } catch (const std::exception&) {
        return Send(HttpResponse{500, "", "", "", {}, ""}, version, true);
      }
      if (more) return SendPieces(std::move(r), std::move(first), version);
      r.body = std::move(first);
      r.page.reset();
    }
    if (!r.file.empty()) {
      auto bytes = platform::ReadWholeFile(r.file);
      if (bytes) {
        r.body = std::move(*bytes);
      } else {
        r = HttpResponse{};
        r.status = 404;
      }
    }
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
    if (!r.contentType.empty()) res->set(http::field::content_type, r.contentType);
    if (!r.cacheControl.empty()) res->set(http::field::cache_control, r.cacheControl);
    if (!r.authRealm.empty()) res->set(http::field::www_authenticate, "Basic realm=\"" + r.authRealm + "\"");
    res->body() = std::move(r.body);
    res->keep_alive(!close);
    res->prepare_payload();
    deadline_.Transfer();
    http::async_write(stream_, *res, [self = shared_from_this(), res, close](beast::error_code ec, size_t sent) {
      if (ec) return self->Drop();
      if (close) return self->Close();
      self->deadline_.Flush(sent);
      self->ReadHead();
    });
  }

  // A long page: the head without a length, then the parts as the client takes them, then the
  // end of the connection marks the end of the page. Only one part is held at a time.
  void SendPieces(HttpResponse r, std::string first, unsigned version) {
    http::response<http::empty_body> head(static_cast<http::status>(r.status), version);
    if (!r.contentType.empty()) head.set(http::field::content_type, r.contentType);
    if (!r.cacheControl.empty()) head.set(http::field::cache_control, r.cacheControl);
    head.keep_alive(false);
    std::ostringstream text;
    text << head.base();
    piece_ = text.str() + first;
    first = {};
    page_ = std::move(r.page);
    shared_->loaded = true;
    // The system would let the send buffer grow to megabytes for a client that never reads, and
    // each megabyte would be rendered first; a fixed buffer of a few parts bounds that.
    if (deadline_.Told()) {
      beast::error_code ignored;
      stream_.socket().set_option(net::socket_base::send_buffer_size(static_cast<int>(kSendBufferBytes)), ignored);
    }
    WritePiece();
  }

  void WritePiece() {
    deadline_.Transfer();
    net::async_write(stream_, net::buffer(piece_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Drop();
      // The first part (head and up to a whole page's worth) leaves a large buffer behind.
      if (self->piece_.capacity() > 2 * kPieceBytes)
        std::string().swap(self->piece_);
      else
        self->piece_.clear();
      bool more = false;
      try {
        more = self->page_ && self->page_->Next(self->piece_, kPieceBytes);
      } catch (const std::exception&) {
        return self->Drop();  // the head has gone out: a cut page is all that can be said
      }
      if (!more) self->page_.reset();
      if (self->piece_.empty()) return self->Close();
      self->WritePiece();
    });
  }

  // Ends a connection gracefully: the client gets the end of the data after the last byte it was
  // sent, and whatever it still sends is read and thrown away until it closes too. Closing with
  // unread input would make the system reset the connection and throw away what the client has
  // not yet taken. The limit runs on as the client takes the rest.
  void Close() {
    ReleaseAnswer();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Abort();
    deadline_.Flush();
    Drain();
  }

  void Drain() {
    stream_.socket().async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) return self->Drain();
      self->deadline_.Closed();
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    });
  }

  // Ends a connection that failed or timed out at once: whatever it had not taken is discarded
  // instead of lingering in the system's buffers for a client that does not read.
  void Drop() {
    Abort();
    ReleaseAnswer();
  }

  // Ends a connection waiting for a request: the client has taken everything it was sent into
  // its system's buffer, but may not have read it yet. The end of the data after it keeps it
  // readable; a reset could throw it away on the client's side.
  void Finish() {
    deadline_.Closed();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  void Abort() {
    deadline_.Closed();
    beast::error_code ignored;
    stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
    stream_.socket().close(ignored);
  }

  void ReleaseAnswer() {
    page_.reset();
    std::string().swap(piece_);
  }

  Deadline deadline_;
  WatchedStream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<SessionShared> shared_;
  HttpHandler& handler_;
  size_t maxBody_;
  HttpRequest request_;
  std::shared_ptr<PageSource> page_;
  std::string piece_;
  std::array<char, 512> drain_{};
};

}  // namespace

HttpResponse RespondToRoute(const WebRoute& route) {
  HttpResponse r;
  r.status = route.content.empty() && !route.page ? 404 : 200;
  if (r.status == 404) return r;
  r.page = route.page;
  r.contentType = route.contentType == kTypeHtml ? std::string(kTypeHtml) + "; charset=windows-1251" : route.contentType;
  r.cacheControl = route.cacheControl;
  if (route.IsFile())
    r.file = route.content;
  else
    r.body = route.content;
  return r;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

struct HttpServer::Impl {
  Impl(HttpHandler& h, HttpServerOptions o)
      : handler(h),
        options(o),
        shared(std::make_shared<SessionShared>(h, o)),
        acceptor(ioc),
        retry(ioc),
        check(ioc) {}

  // Looks at every connection: those whose limit has passed are dropped, and with `makeRoom` the
  // one that has waited longest for a request head is closed too, unless a dropped one makes room
  // already. Returns how many were dropped and whether one was closed to make room.
  std::pair<size_t, bool> Survey(bool makeRoom) {
    const int64_t now = shared->clock.MonotonicMs();
    std::vector<std::shared_ptr<Session>> silent;
    std::shared_ptr<Session> oldest;
    int64_t oldestSince = 0;
    {
      std::lock_guard lock(shared->sessionsMu);
      auto& all = shared->sessions;
      for (size_t i = 0; i < all.size();) {
        auto s = all[i].lock();
        if (!s) {
          all[i] = std::move(all.back());
          all.pop_back();
          continue;
        }
        ++i;
        if (s->Silent(now)) {
          silent.push_back(std::move(s));
          continue;
        }
        const auto since = s->IdleSince();
        if (since && (!oldest || *since < oldestSince)) {
          oldest = std::move(s);
          oldestSince = *since;
        }
      }
    }
    for (auto& s : silent) {
      auto ex = s->Executor();
      net::post(ex, [s = std::move(s)] { s->DropIfSilent(); });
    }
    const bool evict = makeRoom && silent.empty() && oldest;
    if (evict) {
      auto ex = oldest->Executor();
      net::post(ex, [s = std::move(oldest), oldestSince] { s->Evict(oldestSince); });
    }
    return {silent.size(), evict};
  }

  size_t DropSilent() { return Survey(false).first; }

  void CheckSilence() {
    check.expires_after(std::chrono::milliseconds(std::max(1, options.silenceCheckMs)));
    check.async_wait([this](beast::error_code ec) {
      if (ec) return;
      DropSilent();
      CheckSilence();
    });
  }

  // One accept is outstanding at a time, so the back-off below is never shared by two handlers.
  void Accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
      if (!ec) {
        backoff = {};
        // At the cap a connection waiting for a request makes room; only when every one is busy
        // with a request or an answer is the newcomer turned away.
        if (shared->connections.load() >= std::max(1, options.maxConnections) && Survey(true) == std::pair<size_t, bool>{0, false}) {
          ++refused;
          beast::error_code ignored;
          socket.set_option(net::socket_base::linger(true, 0), ignored);
          socket.close(ignored);
        } else {
          std::make_shared<Session>(std::move(socket), shared)->Start();
        }
        Accept();
        return;
      }
      ++acceptFailures;
      const std::chrono::milliseconds first(std::max(1, options.acceptRetryMs));
      backoff = backoff.count() == 0 ? first
                                     : std::min(backoff * 2, std::max(first, std::chrono::milliseconds(options.acceptRetryMaxMs)));
      retry.expires_after(backoff);
      retry.async_wait([this](beast::error_code waited) {
        if (!waited) Accept();
      });
    });
  }

  HttpHandler& handler;
  HttpServerOptions options;
  std::shared_ptr<SessionShared> shared;
  std::atomic<uint64_t> refused{0};
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  net::steady_timer check;
  std::chrono::milliseconds backoff{0};
  std::atomic<uint64_t> acceptFailures{0};
  std::vector<std::thread> threads;
  std::atomic<uint16_t> port{0};
};

HttpServer::HttpServer(HttpHandler& handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(handler, options)) {}

HttpServer::~HttpServer() { Stop(); }

std::error_code HttpServer::Start(const std::string& address, uint16_t port) {
  beast::error_code ec;
  auto addr = net::ip::make_address(address, ec);
  if (ec) return ec;
  const tcp::endpoint endpoint(addr, port);
  for (int attempt = 0; attempt < std::max(1, impl_->options.bindAttempts); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(impl_->options.bindRetryMs));
    beast::error_code ignored;
    if (impl_->acceptor.is_open()) impl_->acceptor.close(ignored);
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    if (!platform::PrepareListeningSocket(static_cast<intptr_t>(impl_->acceptor.native_handle()))) {
      ec = net::error::invalid_argument;
      continue;
    }
    impl_->acceptor.bind(endpoint, ec);
    if (ec) continue;
    impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) break;
  }
  if (ec) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    return ec;
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  impl_->CheckSilence();
  for (int i = 0; i < std::max(1, impl_->options.threads); ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
  return {};
}

uint16_t HttpServer::Port() const { return impl_->port.load(); }

uint64_t HttpServer::AcceptFailures() const { return impl_->acceptFailures.load(); }

int HttpServer::Connections() const { return impl_->shared->connections.load(); }

uint64_t HttpServer::RefusedConnections() const { return impl_->refused.load(); }

size_t HttpServer::IdleConnections() const {
  std::lock_guard lock(impl_->shared->sessionsMu);
  size_t idle = 0;
  for (const auto& weak : impl_->shared->sessions)
    if (const auto s = weak.lock(); s && s->IdleSince()) ++idle;
  return idle;
}

uint64_t HttpServer::BytesReceived() const { return impl_->shared->bytesIn.load(); }

size_t HttpServer::DropSilent() { return impl_->DropSilent(); }

void HttpServer::Stop() {
  if (!impl_) return;
  // The acceptor is closed only once no thread of the server runs any more: its handlers use it
  // on whichever thread they land.
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace orv
