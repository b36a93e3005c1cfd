#include "core/web/http_server.h"

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio.hpp>

#include "core/web/tests/http_test_client.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace orv;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

using orv::testing::HttpExchange;
int Status(const std::string& answer) { return orv::testing::HttpStatus(answer); }
std::string Exchange(uint16_t port, const std::string& request) { return HttpExchange(port, request); }

// Records what it saw; refuses POSTs at the head unless the password is "pa:ss".
class Recorder : public HttpHandler {
 public:
  std::optional<HttpResponse> Screen(const HttpRequest& head) override {
    std::lock_guard lock(mu);
    heads.push_back(head);
    if (head.method == "POST" && head.password != "pa:ss") return HttpResponse{401, "", "", "", {}, "Realm text "};
    return std::nullopt;
  }
  HttpResponse Serve(const HttpRequest& req) override {
    std::lock_guard lock(mu);
    served.push_back(req);
    HttpResponse r;
    r.body = "got " + std::to_string(req.body.size());
    if (req.document == "/file") r.file = "/nonexistent/for/sure";
    return r;
  }
  std::mutex mu;
  std::vector<HttpRequest> heads, served;
};

class Http : public ::testing::Test {
 protected:
  void Start(HttpServerOptions o = {}) {
    server = std::make_unique<HttpServer>(handler, o);
    ASSERT_FALSE(server->Start("127.0.0.1", 0));
    port = server->Port();
    ASSERT_NE(port, 0);
  }
  // For tests that drive the server's time; it outlives the server.
  ManualClock clock;
  Recorder handler;
  std::unique_ptr<HttpServer> server;
  uint16_t port = 0;
};

TEST_F(Http, RequestPartsAndBasicPassword) {
  Start();
  struct Case {
    std::string authorization;
    std::optional<std::string> password;
  } cases[] = {
      {"", std::nullopt},
      {"Authorization: Basic OnB3\r\n", "pw"},            // ":pw", empty user name
      {"Authorization: basic dXNlcjpwYTpzcw==\r\n", "pa:ss"},  // split at the first colon only
      {"Authorization: Basic bm9jb2xvbg==\r\n", std::nullopt},  // "nocolon"
      {"Authorization: Basic !!!!\r\n", std::nullopt},
      {"Authorization: Bearer OnB3\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    std::string answer = Exchange(port, "GET /a%20b/%2e%2e/c.css?p_ti=%D0+x HTTP/1.1\r\nHost: x\r\n" + c.authorization +
                                            "Connection: close\r\n\r\n");
    EXPECT_EQ(Status(answer), 200);
    std::lock_guard lock(handler.mu);
    ASSERT_FALSE(handler.served.empty());
    const HttpRequest& r = handler.served.back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.document, "/a b/../c.css");  // decoded: the router refuses the climb
    EXPECT_EQ(r.query, "p_ti=%D0+x");        // raw: the page decodes it
    EXPECT_EQ(r.password, c.password);
  }
}

TEST_F(Http, RefusalComesBeforeTheBodyIsRead) {
  Start();
  // Announces a large body and sends none of it: the answer must come from the head alone.
  std::string answer = Exchange(port, "POST /cnf.ini HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
  EXPECT_EQ(Status(answer), 401);
  EXPECT_NE(answer.find("WWW-Authenticate: Basic realm=\"Realm text \""), std::string::npos);
  std::lock_guard lock(handler.mu);
  EXPECT_TRUE(handler.served.empty());
}

TEST_F(Http, BodyCapKeepAliveAndFiles) {
  HttpServerOptions o;
  o.maxBodyBytes = 100;
  Start(o);
  const std::string auth = "Authorization: Basic OnBhOnNz\r\n";  // ":pa:ss"
  EXPECT_EQ(Status(Exchange(port, "POST /x HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 101\r\nConnection: close\r\n\r\n" +
                                      std::string(101, 'a'))),
            413);
  std::string ok = Exchange(port, "POST /x HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 100\r\nConnection: close\r\n\r\n" +
                                      std::string(100, 'a'));
  EXPECT_EQ(Status(ok), 200);
  EXPECT_NE(ok.find("got 100"), std::string::npos);
  // Two requests on one connection; the second names a file that does not exist.
  std::string two = Exchange(port, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(two.find("HTTP/1.1 200"), 0u);
  EXPECT_NE(two.find("HTTP/1.1 404"), std::string::npos);
}

// A head too long to take is answered, naming the part too long, and the connection ends; the
// server serves on. The client's whole head is sent before the answer is read, as clients do.
TEST_F(Http, AHeadTooLongIsAnsweredNotJustCut) {
  Start();
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"a 1 MB header line", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"a 64 KB path", "GET /" + std::string(64 << 10, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"many header lines", "GET / HTTP/1.1\r\n" + [] {
         std::string lines;
         for (int i = 0; i < 2000; ++i) lines += "X-" + std::to_string(i) + ": y\r\n";
         return lines;
       }() + "\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = Exchange(port, c.request);  // read until the server closes
    EXPECT_EQ(Status(answer), c.status) << answer.substr(0, 200);
    EXPECT_EQ(Status(Exchange(port, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
  }
  std::lock_guard lock(handler.mu);
  EXPECT_EQ(handler.heads.size(), std::size(cases));  // only the short requests reached the handler
}

TEST_F(Http, ExpectContinueGetsItsInterimAnswer) {
  Start();
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  net::write(s, net::buffer(std::string("POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: Basic OnBhOnNz\r\n"
                                        "Expect: 100-continue\r\nContent-Length: 3\r\nConnection: close\r\n\r\n")));
  std::string interim;
  net::read_until(s, net::dynamic_buffer(interim), "\r\n\r\n");
  EXPECT_EQ(interim.substr(0, 12), "HTTP/1.1 100");
  net::write(s, net::buffer(std::string("abc")));
  boost::system::error_code ec;
  std::string rest;
  net::read(s, net::dynamic_buffer(rest), ec);
  EXPECT_NE((interim + rest).find("got 3"), std::string::npos);
}

// Waits (bounded, a fail-safe only) until `done`.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// Everything the server sends until it ends the connection; "(still open)" when it does not.
std::string ReadUntilClosed(tcp::socket& s) {
  std::string got;
  s.non_blocking(true);
  const bool closed = WaitFor([&] {
    char buf[4096];
    boost::system::error_code ec;
    const size_t n = s.read_some(net::buffer(buf), ec);
    got.append(buf, n);
    return ec && ec != net::error::would_block;
  });
  return closed ? got : "(still open)";
}

// The limit runs on the server's clock, which only the test moves here, and the test runs the
// server's check itself. A connection is dropped after 30 s in which it sent nothing, and one
// whose head is not whole after 30 s however many bytes of it trickled in.
TEST_F(Http, ASilentClientOrAHeadNotWholeInTimeIsDropped) {
  HttpServerOptions o;
  o.clock = &clock;
  o.silenceCheckMs = 3'600'000;
  Start(o);
  const std::string body = "POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: Basic OnBhOnNz\r\nContent-Length: 100\r\n\r\n" +
                           std::string(50, 'b');
  struct Case {
    const char* what;
    std::string first, everySecond;
  } cases[] = {
      {"sends nothing", "", ""},
      {"stops inside its body", body, ""},
      {"trickles a head that never ends", "GET / HTTP/1.1\r\nX-Slow: ", "a"},
  };
  net::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), port});
    ASSERT_TRUE(WaitFor([&] { return server->Connections() == 1; }));
    uint64_t sent = server->BytesReceived();
    auto send = [&](const std::string& bytes) {
      net::write(s, net::buffer(bytes));
      sent += bytes.size();
      ASSERT_TRUE(WaitFor([&] { return server->BytesReceived() == sent; }));
    };
    send(c.first);
    for (int second = 1; second <= 29; ++second) {
      if (!c.everySecond.empty()) send(c.everySecond);
      clock.Advance(std::chrono::seconds(1));
      ASSERT_EQ(server->DropSilent(), 0u) << "at " << second << " s";
    }
    if (!c.everySecond.empty()) send(c.everySecond);
    clock.Advance(std::chrono::seconds(2));
    EXPECT_EQ(server->DropSilent(), 1u);
    EXPECT_EQ(ReadUntilClosed(s), "") << "no answer at all";
    EXPECT_TRUE(WaitFor([&] { return server->Connections() == 0; }));
  }
  std::lock_guard lock(handler.mu);
  EXPECT_TRUE(handler.served.empty());
}

// At the cap a newcomer takes the place of the connection that has waited longest for a request
// head: not the one connected first, which has just been answered and waits for its next request,
// but the second. The others stay and serve on.
TEST_F(Http, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  HttpServerOptions o;
  o.clock = &clock;
  o.silenceCheckMs = 3'600'000;
  o.maxConnections = 4;
  Start(o);
  net::io_context ioc;
  std::vector<tcp::socket> held;
  for (int i = 0; i < 4; ++i) {
    held.emplace_back(ioc);
    held.back().connect({net::ip::make_address("127.0.0.1"), port});
    ASSERT_TRUE(WaitFor([&] { return server->Connections() == i + 1; }));
    clock.Advance(std::chrono::seconds(1));
  }
  auto ask = [](tcp::socket& s) {
    net::write(s, net::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string answer;
    boost::system::error_code ec;
    net::read_until(s, net::dynamic_buffer(answer), "got 0", ec);
    return Status(answer);
  };
  ASSERT_EQ(ask(held[0]), 200);
  clock.Advance(std::chrono::seconds(1));

  EXPECT_EQ(Status(Exchange(port, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
  EXPECT_EQ(ReadUntilClosed(held[1]), "");
  EXPECT_TRUE(WaitFor([&] { return server->Connections() == 3; }));
  EXPECT_EQ(server->RefusedConnections(), 0u);
  for (int i : {0, 2, 3}) EXPECT_EQ(ask(held[i]), 200) << i;
}

TEST_F(Http, TakeOverOfThePortRightAfterTheOldServer) {
  Start();
  // A finished connection leaves the old server's side in TIME_WAIT.
  EXPECT_EQ(Status(Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
  server->Stop();
  server.reset();
  HttpServerOptions once;
  once.bindAttempts = 1;
  HttpServer next(handler, once);
  EXPECT_FALSE(next.Start("127.0.0.1", port));
  // A port that stays taken fails after the attempts, with the error.
  HttpServerOptions twice;
  twice.bindAttempts = 2;
  twice.bindRetryMs = 10;
  HttpServer clash(handler, twice);
  EXPECT_TRUE(clash.Start("127.0.0.1", port));
}

// Numbered lines, produced a few at a time; `lines` decides whether the page is long.
class CountingPage : public PageSource {
 public:
  explicit CountingPage(int lines) : lines_(lines) {}
  static std::string Text(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i) + "\r\n";
    return text;
  }
  bool Next(std::string& out, size_t budget) override {
    for (size_t start = out.size(); next_ < lines_ && out.size() - start < budget; ++next_)
      out += "line " + std::to_string(next_) + "\r\n";
    return next_ < lines_;
  }

 private:
  int lines_, next_ = 0;
};

// A file of about the configuration's size, answered whole with its length, and a long page
// sent in parts; both kept by the handler for comparison.
class SlowLinkHandler : public HttpHandler {
 public:
  std::optional<HttpResponse> Screen(const HttpRequest& head) override {
    HttpResponse r;
    if (head.document == "/page")
      r.page = std::make_shared<CountingPage>(kPageLines);
    else
      r.body = file;
    return r;
  }
  HttpResponse Serve(const HttpRequest&) override { return HttpResponse{404, "", "", "", {}, ""}; }
  static constexpr int kPageLines = 130'000;  // about 1.7 MB
  const std::string file = CountingPage::Text(8'000);  // about 100 KB
};

// A client on a slow link: its receive buffer is small, so the server's send buffer empties only
// as fast as it reads.
class SlowLink : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerOptions o;
    o.clock = &clock;
    o.silenceCheckMs = 3'600'000;
    server = std::make_unique<HttpServer>(handler, o);
    ASSERT_FALSE(server->Start("127.0.0.1", 0));
    Connect();
  }
  void Connect() {
    if (socket.is_open()) socket.close();
    socket.open(tcp::v4());
    socket.set_option(net::socket_base::receive_buffer_size(1024));
    socket.connect({net::ip::make_address("127.0.0.1"), server->Port()});
  }
  // Reads at most `perSecond` bytes for every second of the server's clock, checking the limits
  // after each second, until `whole` says the answer is complete or the server drops the
  // connection. The reads block: new bytes arrive only after the server has seen the client
  // take earlier ones, so the check always sees what the client has taken.
  std::string ReadAt(size_t perSecond, const std::function<bool(const std::string&)>& whole) {
    std::string got;
    std::vector<char> buf(perSecond);
    while (!whole(got)) {
      boost::system::error_code ec;
      const size_t n = socket.read_some(net::buffer(buf), ec);
      if (ec) break;
      got.append(buf.data(), n);
      clock.Advance(std::chrono::seconds(1));
      dropped += server->DropSilent();
    }
    return got;
  }
  static bool WholeWithLength(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    const size_t length = answer.find("Content-Length: ");
    return end != std::string::npos && length < end && answer.size() >= end + 4 + std::stoul(answer.substr(length + 16));
  }
  ManualClock clock;
  SlowLinkHandler handler;
  std::unique_ptr<HttpServer> server;
  net::io_context ioc;
  tcp::socket socket{ioc};
  size_t dropped = 0;
};

// 300 bytes a second: the file takes six minutes, the page an hour and a half, while the limit
// is 30 s of silence. The file comes on a kept-alive connection, which then serves the next
// request; the page ends with the connection, and every byte of it arrives before the end.
TEST_F(SlowLink, AClientThatKeepsReadingGetsEveryAnswerWhole) {
#ifdef _WIN32
  // There the server learns of the client's taking only as its small writes complete, a moment
  // after the client has read: a clock moved at every read outruns that.
  GTEST_SKIP() << "the system does not tell what the client has taken";
#endif
  net::write(socket, net::buffer(std::string("GET /cfg HTTP/1.1\r\nHost: x\r\n\r\n")));
  const std::string file = ReadAt(300, WholeWithLength);
  EXPECT_EQ(dropped, 0u);
  ASSERT_TRUE(WholeWithLength(file)) << file.size() << " bytes";
  EXPECT_TRUE(orv::testing::HttpBody(file) == handler.file);

  net::write(socket, net::buffer(std::string("GET /page HTTP/1.1\r\nHost: x\r\n\r\n")));
  const std::string page = ReadAt(300, [](const std::string&) { return false; });
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(Status(page), 200);
  EXPECT_TRUE(orv::testing::HttpBody(page) == CountingPage::Text(SlowLinkHandler::kPageLines)) << page.size() << " bytes";
}

// A client that takes the first bytes of its answer and then nothing more is dropped 30 s after
// the last byte it took, with the rest of the answer; likewise one that stops between requests.
TEST_F(SlowLink, AClientThatStopsTakingIsStillDropped) {
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"stops inside a whole answer", "GET /cfg HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"stops inside a long page", "GET /page HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connect();
    net::write(socket, net::buffer(c.request));
    char first[100];
    net::read(socket, net::buffer(first));  // the answer has started: its limit runs
    for (int second = 1; second <= 29; ++second) {
      clock.Advance(std::chrono::seconds(1));
      ASSERT_EQ(server->DropSilent(), 0u) << "at " << second << " s";
    }
    // The last bytes the system moves for it may still renew the limit, a moment later.
    ASSERT_TRUE(WaitFor([&] {
      clock.Advance(std::chrono::seconds(1));
      server->DropSilent();
      return server->Connections() == 0;
    }));
    boost::system::error_code ec;
    std::string rest;
    net::read(socket, net::dynamic_buffer(rest), ec);
    EXPECT_TRUE(ec) << "ended by the server";
    EXPECT_LT(rest.size(), handler.file.size());
  }
}

// A client whose system takes a whole answer at once while its program reads it at 300 bytes a
// second: its next request, once the program has read the answer, still finds the connection;
// a connection left idle after that is dropped all the same.
TEST_F(SlowLink, TheNextRequestMayComeOnceASlowProgramHasReadTheAnswer) {
#ifdef _WIN32
  GTEST_SKIP() << "the system does not tell what the client has taken";
#endif
  socket.close();
  socket.open(tcp::v4());
  socket.set_option(net::socket_base::receive_buffer_size(1 << 20));
  socket.connect({net::ip::make_address("127.0.0.1"), server->Port()});
  const std::string request = "GET /cfg HTTP/1.1\r\nHost: x\r\n\r\n";
  net::write(socket, net::buffer(request));
  std::string answer;
  while (!WholeWithLength(answer)) {
    char buf[65536];
    answer.append(buf, socket.read_some(net::buffer(buf)));
  }
  // Once the server has seen every byte taken, the program reads for as long as 300 B/s takes.
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_EQ(server->DropSilent(), 0u);
    return server->IdleConnections() == 1u;
  }));
  const int readingSeconds = static_cast<int>(answer.size() / 300);
  for (int second = 1; second <= readingSeconds + 29; ++second) {
    clock.Advance(std::chrono::seconds(1));
    ASSERT_EQ(server->DropSilent(), 0u) << "at " << second << " s";
  }
  net::write(socket, net::buffer(request));
  answer.clear();
  while (!WholeWithLength(answer)) {
    char buf[65536];
    answer.append(buf, socket.read_some(net::buffer(buf)));
  }
  EXPECT_TRUE(orv::testing::HttpBody(answer) == handler.file);
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_EQ(server->DropSilent(), 0u);
    return server->IdleConnections() == 1u;
  }));
  clock.Advance(std::chrono::seconds(readingSeconds + 31));
  EXPECT_EQ(server->DropSilent(), 1u) << "idle past the reading time and the limit";
}

TEST(HttpPages, LongPagesGoOutInPartsShortOnesWithTheirLength) {
  struct Handler : HttpHandler {
    std::optional<HttpResponse> Screen(const HttpRequest& head) override {
      HttpResponse r;
      r.contentType = "text/html";
      r.cacheControl = "no-cache";
      r.page = std::make_shared<CountingPage>(std::stoi(head.query));
      return r;
    }
    HttpResponse Serve(const HttpRequest&) override { return HttpResponse{404, "", "", "", {}, ""}; }
  } handler;
  HttpServer server(handler);
  ASSERT_FALSE(server.Start("127.0.0.1", 0));
  for (int lines : {0, 10, 200'000}) {  // the last about 2.5 MB
    SCOPED_TRACE(lines);
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
      const std::string answer = HttpExchange(server.Port(), "GET /p?" + std::to_string(lines) + " " + version +
                                                                  "\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(Status(answer), 200);
      const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
      EXPECT_NE(head.find("Content-Type: text/html"), std::string::npos);
      EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
      EXPECT_EQ(head.find("Content-Length") != std::string::npos, lines < 200'000) << head;
      EXPECT_TRUE(orv::testing::HttpBody(answer) == CountingPage::Text(lines));
    }
  }
  // A short page keeps the connection for the next request.
  const std::string two = HttpExchange(server.Port(), "GET /p?3 HTTP/1.1\r\nHost: x\r\n\r\nGET /p?2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find("line 2\r\nHTTP/1.1 200"), std::string::npos);
  server.Stop();
}

#ifdef __linux__
// Every file descriptor of the process in use until the end of the scope: the soft limit is
// lowered to just above the descriptors open now and the gaps below it are filled.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &old_);
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base >= 0) held_.push_back(base);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; base >= 0 && (fd = ::dup(base)) >= 0;) held_.push_back(fd);
  }
  ~NoFreeDescriptors() {
    for (int fd : held_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> held_;
};

TEST_F(Http, AFailingAcceptWaitsBeforeTryingAgain) {
  // One server that would wait an hour after a failure, one that tries again soon.
  HttpServerOptions patient;
  patient.acceptRetryMs = patient.acceptRetryMaxMs = 3'600'000;
  HttpServerOptions quick;
  quick.acceptRetryMs = quick.acceptRetryMaxMs = 10;
  HttpServer slow(handler, patient), fast(handler, quick);
  ASSERT_FALSE(slow.Start("127.0.0.1", 0));
  ASSERT_FALSE(fast.Start("127.0.0.1", 0));
  net::io_context ioc;
  tcp::socket toSlow(ioc), toFast(ioc);
  toSlow.open(tcp::v4());
  toFast.open(tcp::v4());
  const auto bounded = [](auto done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  {
    NoFreeDescriptors exhausted;
    // The connections complete in the listen queue; taking them needs a descriptor there is none of.
    toSlow.connect({net::ip::make_address("127.0.0.1"), slow.Port()});
    toFast.connect({net::ip::make_address("127.0.0.1"), fast.Port()});
    ASSERT_TRUE(bounded([&] { return slow.AcceptFailures() >= 1 && fast.AcceptFailures() >= 1; }));
    // Spinning would fail thousands of times meanwhile; the patient server has not tried again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(slow.AcceptFailures(), 1u);
  }
  // With descriptors free again the queued connection is served.
  net::write(toFast, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  toFast.non_blocking(true);
  std::string answer;
  char buf[4096];
  ASSERT_TRUE(bounded([&] {
    boost::system::error_code ec;
    const size_t n = toFast.read_some(net::buffer(buf), ec);
    answer.append(buf, n);
    return ec && ec != net::error::would_block;  // read until the server closes
  }));
  EXPECT_EQ(Status(answer), 200) << answer;
  slow.Stop();
  fast.Stop();
}

// The load tests below count on the system's socket buffers and many connections; a sanitizer's
// slowness and memory figures would only blur them.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ORV_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ORV_UNDER_SANITIZER 1
#endif
#endif

// A page of a gigabyte made of lines of 'x', produced only as it is asked for.
class HugePage : public PageSource {
 public:
  struct Tally {
    std::atomic<size_t> produced{0};
    std::atomic<int> alive{0};
  };
  explicit HugePage(std::shared_ptr<Tally> tally) : tally_(std::move(tally)) { ++tally_->alive; }
  ~HugePage() override { --tally_->alive; }
  bool Next(std::string& out, size_t budget) override {
    const size_t n = std::min<size_t>({budget, left_, size_t{1} << 20});
    out.append(n, 'x');
    left_ -= n;
    tally_->produced += n;
    return left_ > 0;
  }

 private:
  std::shared_ptr<Tally> tally_;
  size_t left_ = size_t{1} << 30;
};

class PagesHandler : public HttpHandler {
 public:
  std::optional<HttpResponse> Screen(const HttpRequest& head) override {
    HttpResponse r;
    if (head.document == "/big") {
      r.contentType = "text/html";
      r.page = std::make_shared<HugePage>(tally);
    } else {
      r.body = "small page";
    }
    return r;
  }
  HttpResponse Serve(const HttpRequest&) override { return HttpResponse{404, "", "", "", {}, ""}; }
  std::shared_ptr<HugePage::Tally> tally = std::make_shared<HugePage::Tally>();
};

class StalledClients : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ORV_UNDER_SANITIZER
    GTEST_SKIP() << "load test, not run under a sanitizer";
#endif
  }
  // Connects and asks for the huge page, then never reads.
  std::unique_ptr<tcp::socket> Stall(uint16_t port) {
    auto s = std::make_unique<tcp::socket>(ioc);
    s->open(tcp::v4());
    s->set_option(net::socket_base::receive_buffer_size(4096));
    s->connect({net::ip::make_address("127.0.0.1"), port});
    net::write(*s, net::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
    return s;
  }
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  }
  net::io_context ioc;
  PagesHandler handler;
};

TEST_F(StalledClients, SmallPagesAreAnsweredAndTheCapHolds) {
  HttpServerOptions o;
  o.maxConnections = 4;
  o.ioTimeoutMs = 3'600'000;  // nobody is dropped for slowness here
  HttpServer server(handler, o);
  ASSERT_FALSE(server.Start("127.0.0.1", 0));
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (int i = 0; i < 3; ++i) stalled.push_back(Stall(server.Port()));
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == 3 && handler.tally->alive == 3; }));

  const std::string answer = HttpExchange(server.Port(), "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(answer), 200);
  EXPECT_EQ(orv::testing::HttpBody(answer), "small page");

  // The fourth place taken by a connection that sends nothing: a newcomer takes it, for the
  // stalled ones are busy with their answers.
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == 3; }));
  tcp::socket idle(ioc);
  idle.connect({net::ip::make_address("127.0.0.1"), server.Port()});
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == 4; }));
  EXPECT_EQ(Status(HttpExchange(server.Port(), "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
  EXPECT_EQ(ReadUntilClosed(idle), "");
  // With every place busy with an answer a newcomer is closed at once. (The closed connections
  // must be gone first, or the fourth stalled one would be the newcomer.)
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == 3; }));
  stalled.push_back(Stall(server.Port()));
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == 4 && handler.tally->alive == 4; }));
  EXPECT_EQ(HttpExchange(server.Port(), "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), "");
  EXPECT_TRUE(WaitFor([&] { return server.RefusedConnections() == 1; }));
  EXPECT_EQ(server.Connections(), 4);

  // Each stalled page has been produced only as far as the socket buffers took it.
  EXPECT_LT(handler.tally->produced.load(), size_t{4} * (64u << 20));
  EXPECT_EQ(handler.tally->alive, 4);
  server.Stop();
}

TEST_F(StalledClients, AreDroppedWithTheirPagesAfterTheTimeLimit) {
  HttpServerOptions o;
  o.ioTimeoutMs = 300;
  HttpServer server(handler, o);
  ASSERT_FALSE(server.Start("127.0.0.1", 0));
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (int i = 0; i < 3; ++i) stalled.push_back(Stall(server.Port()));
  // Each page is started; then the connections go and their pages with them.
  ASSERT_TRUE(WaitFor([&] { return handler.tally->produced > 0; }));
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == 0 && handler.tally->alive == 0; }))
      << server.Connections() << " connections, " << handler.tally->alive << " pages";
  EXPECT_LT(handler.tally->produced.load(), size_t{3} * (64u << 20));
  // The client side sees its connection ended before the page was complete.
  stalled[0]->non_blocking(false);
  boost::system::error_code ec;
  std::vector<char> sink(1 << 16);
  size_t got = 0;
  while (!ec) got += stalled[0]->read_some(net::buffer(sink), ec);
  EXPECT_LT(got, size_t{1} << 30);
  EXPECT_EQ(Status(HttpExchange(server.Port(), "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
  server.Stop();
}
#endif

}  // namespace
