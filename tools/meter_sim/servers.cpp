#include "tools/meter_sim/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace orv::sim {

namespace {

constexpr int kSettleMs = 5;  // a gap this long ends one incoming frame

// Sleeps in small steps so that Stop() is never held up.
void Pause(int ms, const std::atomic<bool>& stop) {
  for (int left = ms; left > 0 && !stop; left -= 10) ::usleep(static_cast<useconds_t>(std::min(left, 10) * 1000));
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Delivers a reply as its fault says. False when the connection is to be dropped.
bool Deliver(int fd, const Reply& r, const std::atomic<bool>& stop, std::atomic<int>& replies) {
  if (r.fault.kind == FaultKind::Drop) return false;
  if (r.bytes.empty()) return true;
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{replies};
  ReplyGate* gate = r.fault.gate.get();
  // A held part: waits for the gate, or for `delayMs` without one. False when stopped meanwhile.
  auto hold = [&] {
    if (gate) return gate->Pass(stop);
    Pause(r.fault.delayMs, stop);
    return true;
  };
  auto write = [&](const uint8_t* p, size_t n, bool held) {
    if (!WriteAll(fd, p, n)) return false;
    if (held && gate) gate->Written();
    return true;
  };
  if (r.fault.kind == FaultKind::Late && !hold()) return true;
  if (r.fault.kind == FaultKind::Pieces && r.fault.pieces > 1) {
    size_t n = r.bytes.size(), parts = std::min<size_t>(static_cast<size_t>(r.fault.pieces), n), at = 0;
    for (size_t i = 0; i < parts; ++i) {
      size_t len = (n - at) / (parts - i);
      if (i > 0 && !hold()) return true;
      if (!write(r.bytes.data() + at, len, i > 0)) return false;
      at += len;
    }
    return true;
  }
  return write(r.bytes.data(), r.bytes.size(), r.fault.kind == FaultKind::Late);
}

// Replies that leave later while the line goes on listening and answering: the meter's own answer
// delay, an overdue reply, the second copy of a doubled one. Each connection has its own.
class Outbox {
 public:
  using steady = std::chrono::steady_clock;
  // Takes a reply: what is not queued goes out now as before (a held part of a Late or Pieces
  // reply still holds the line up). False when the connection is to be dropped.
  bool Take(int fd, Reply r, const std::atomic<bool>& stop, std::atomic<int>& replies) {
    const auto now = steady::now();
    const auto own = now + std::chrono::milliseconds(r.delayMs);
    if (!r.echo.empty() && !WriteAll(fd, r.echo.data(), r.echo.size())) return false;
    if (!r.parts.empty()) Insert(Next(now, now, std::move(r.parts)));
    if (r.dropAfter) return false;
    switch (r.fault.kind) {
      case FaultKind::Overdue:
      case FaultKind::OverdueStatus:
        Queue(now + std::chrono::milliseconds(r.fault.delayMs), std::move(r.bytes), r.fault.gate);
        return true;
      case FaultKind::Twice:  // with a gate, each copy waits for a release of its own
        Queue(own, r.bytes, r.fault.gate);
        Queue(own + std::chrono::milliseconds(r.fault.delayMs), std::move(r.bytes), r.fault.gate);
        return true;
      case FaultKind::Stray:  // with a gate, the reply waits for the release after the stray frame's
        Queue(now + std::chrono::milliseconds(std::max(0, r.fault.delayMs)), std::move(r.stray), r.fault.gate);
        if (r.delayMs > 0 || r.fault.gate) {
          Queue(own, std::move(r.bytes), r.fault.gate);
          return true;
        }
        r.fault = {};
        break;
      case FaultKind::None:
      case FaultKind::StatusOnly:
      case FaultKind::BadChecksum:
      case FaultKind::Echo:
      case FaultKind::Noise:
      case FaultKind::WrongLength:
        if (r.delayMs > 0 && !r.bytes.empty()) {
          Queue(own, std::move(r.bytes), nullptr);
          return true;
        }
        break;
      default:
        break;
    }
    return Deliver(fd, r, stop, replies);
  }
  // Writes what is due (a gated reply once its gate lets it); false on a write error.
  bool Flush(int fd, std::atomic<int>& replies) {
    const auto now = steady::now();
    std::vector<Item> following;  // the parts after those written now
    for (auto it = items_.begin(); it != items_.end();) {
      const bool due = it->gate ? it->gate->TryPass() : it->due <= now;
      if (!due) {
        ++it;
        continue;
      }
      if (!WriteAll(fd, it->bytes.data(), it->bytes.size())) return false;
      if (it->gate) it->gate->Written();
      ++replies;
      if (!it->rest.empty()) following.push_back(Next(it->origin, now, std::move(it->rest)));
      it = items_.erase(it);
    }
    for (auto& i : following) Insert(std::move(i));
    return true;
  }
  // How long the line may wait for input before something queued is due.
  int WaitMs(int idleMs) const {
    auto wait = std::chrono::milliseconds(idleMs);
    const auto now = steady::now();
    for (const auto& i : items_) {
      if (i.gate) wait = std::min(wait, std::chrono::milliseconds(2));
      else wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(std::max(i.due - now, steady::duration{})));
    }
    return static_cast<int>(wait.count());
  }

 private:
  struct Item {
    steady::time_point due;
    Bytes bytes;
    std::shared_ptr<ReplyGate> gate;
    steady::time_point origin{};    // the request, from which the parts after this one are timed
    std::vector<ReplyPart> rest{};  // the parts that go only after this one
  };
  // The first of `parts` as an item, due at its time from `origin` but not before `now`.
  static Item Next(steady::time_point origin, steady::time_point now, std::vector<ReplyPart> parts) {
    ReplyPart first = std::move(parts.front());
    parts.erase(parts.begin());
    const auto due = std::max(now, origin + std::chrono::milliseconds(first.atMs));
    return Item{due, std::move(first.bytes), std::move(first.gate), origin, std::move(parts)};
  }
  void Queue(steady::time_point due, Bytes bytes, std::shared_ptr<ReplyGate> gate) {
    Insert(Item{due, std::move(bytes), std::move(gate)});
  }
  void Insert(Item item) {
    if (item.bytes.empty() && item.rest.empty()) return;
    // In the order they are due, so a short delay after a long one overtakes it (a crossing answer).
    auto at = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return !i.gate && item.due < i.due; });
    items_.insert(at, std::move(item));
  }
  std::vector<Item> items_;
};

}  // namespace

bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

bool ReadFrame(int fd, Bytes& frame) {
  uint8_t buf[2048];
  do {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    frame.insert(frame.end(), buf, buf + n);
  } while (Readable(fd, kSettleMs));
  return true;
}

RawPty RawPty::Open(std::string linkPath) {
  RawPty p;
  p.linkPath = std::move(linkPath);
  char name[256] = {};
  if (::openpty(&p.masterFd, &p.slaveFd, name, nullptr, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "openpty");
  termios t{};
  ::tcgetattr(p.slaveFd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(p.slaveFd, TCSANOW, &t);
  ::fcntl(p.masterFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(p.slaveFd, F_SETFD, FD_CLOEXEC);
  p.slavePath = name;
  if (!p.linkPath.empty()) {
    std::error_code ec;
    std::filesystem::remove(p.linkPath, ec);
    std::filesystem::create_symlink(p.slavePath, p.linkPath, ec);
    if (ec) {
      p.Close();
      throw std::system_error(ec, "symlink " + p.slavePath);
    }
  }
  return p;
}

void RawPty::Close() {
  if (masterFd >= 0) ::close(masterFd);
  if (slaveFd >= 0) ::close(slaveFd);
  masterFd = slaveFd = -1;
  if (!linkPath.empty()) {
    std::error_code ec;
    std::filesystem::remove(linkPath, ec);
  }
}

// Waits until a counter of the serving thread reaches `count`; false after `limit`.
static bool WaitForCount(const std::atomic<int>& counter, int count, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (counter.load() < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::usleep(2000);
  }
  return true;
}

bool TcpMeterServer::WaitForConnections(int count, std::chrono::milliseconds failSafe) const {
  return WaitForCount(connections_, count, failSafe);
}

bool LineServer::WaitForReplies(int count, std::chrono::milliseconds timeout) const {
  return WaitForCount(replies_, count, timeout);
}

TcpMeterServer::TcpMeterServer(MeterSimulator& sim, uint16_t port, std::string bindAddress)
    : sim_(sim), bindAddress_(std::move(bindAddress)) {
  Listen(port);
}

void TcpMeterServer::Listen(uint16_t port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, bindAddress_.c_str(), &a.sin_addr) != 1) {
    ::close(listenFd_);
    listenFd_ = -1;
    throw std::invalid_argument("bad bind address " + bindAddress_);
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 4) != 0) {
    int e = errno;
    ::close(listenFd_);
    listenFd_ = -1;
    throw std::system_error(e, std::generic_category(), "bind/listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

TcpMeterServer::~TcpMeterServer() { Stop(); }

void TcpMeterServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void TcpMeterServer::Restart() {
  if (listenFd_ < 0) Listen(port_);
}

void TcpMeterServer::Run() {
  int client = -1;
  Outbox out;
  while (!stop_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {client, POLLIN, 0}};
    const int ready = ::poll(fds, client >= 0 ? 2 : 1, out.WaitMs(20));
    if (client >= 0 && !out.Flush(client, replies_)) {
      ::close(client);
      client = -1;
      out = Outbox();
      continue;
    }
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        if (client >= 0) ::close(client);  // a converter serves one master at a time
        client = c;
        out = Outbox();
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++connections_;
      }
      continue;
    }
    if (client >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      Bytes frame;
      bool alive = ReadFrame(client, frame);
      if (!frame.empty()) alive = out.Take(client, sim_.Handle(frame), stop_, replies_) && alive;
      if (!alive) {
        ::close(client);
        client = -1;
        out = Outbox();
      }
    }
  }
  if (client >= 0) ::close(client);
}

PtyMeterServer::PtyMeterServer(MeterSimulator& sim, std::string linkPath) : sim_(sim), pty_(RawPty::Open(std::move(linkPath))) {
  thread_ = std::thread([this] { Run(); });
}

PtyMeterServer::~PtyMeterServer() { Stop(); }

void PtyMeterServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  pty_.Close();
}

void PtyMeterServer::Run() {
  Outbox out;
  while (!stop_) {
    const bool input = Readable(pty_.masterFd, out.WaitMs(20));
    out.Flush(pty_.masterFd, replies_);
    if (!input) continue;
    Bytes frame;
    ReadFrame(pty_.masterFd, frame);
    if (!frame.empty()) out.Take(pty_.masterFd, sim_.Handle(frame), stop_, replies_);
  }
}

TcpConnectingMeterServer::TcpConnectingMeterServer(MeterSimulator& sim, std::string host, uint16_t port,
                                                   std::chrono::milliseconds retry)
    : sim_(sim), host_(std::move(host)), port_(port), retry_(retry) {
  thread_ = std::thread([this] { Run(); });
}

TcpConnectingMeterServer::~TcpConnectingMeterServer() { Stop(); }

void TcpConnectingMeterServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void TcpConnectingMeterServer::Run() {
  while (!stop_) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    if (fd < 0 || ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      Pause(static_cast<int>(retry_.count()), stop_);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    drop_ = false;
    Outbox out;
    while (!stop_ && !drop_) {
      const bool input = Readable(fd, out.WaitMs(20));
      if (!out.Flush(fd, replies_)) break;
      if (!input) continue;
      Bytes frame;
      bool alive = ReadFrame(fd, frame);
      if (!frame.empty()) alive = out.Take(fd, sim_.Handle(frame), stop_, replies_) && alive;
      if (!alive) break;
    }
    ::close(fd);
    if (!stop_) Pause(static_cast<int>(retry_.count()), stop_);
  }
}

}  // namespace orv::sim
