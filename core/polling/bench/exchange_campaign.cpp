// Fault campaign (run by hand, not a test): the real polling engine polls simulated meters over
// loopback TCP lines and pseudo-terminals at 9600 Bd while the lines inject one kind of fault
// each, and every value the engine publishes is judged.
//
//   exchange_campaign [tcp lines per kind] [serial lines per kind] [seconds] [log directory]
//
// Every meter answers 20-60 ms after each request; every value of every meter differs from all
// others, so a value published for an item either is that item's own or names the item it
// belongs to. Faults start after a quiet first part. Kinds of line:
//   none        no fault
//   copy-now    an answer sent twice at once (3 %)
//   copy-later  an answer sent again 50-500 ms later (3 %)
//   late        an answer 0.1-12 s late on TCP, 0.1-3 s on serial lines, the line answering on (1.5 %)
//   held        an answer held 20 s or more and released just after a later request (0.5 %)
//   slow        meter 1 answers around the line's read time-out (5.4-6.6 s on TCP), the others quickly
//   stray       a frame from another address before the meter's own answer (3 %)
//   echo        every request heard back at once (a half-duplex converter), answers 130-170 ms; the
//               meters' channel is opened with a password, so the echo carries it
//   noise       1-3 bytes of 00/FF just before the answer (10 %)
//   split       the answer in two writes 5-40 ms apart (30 %)
//   copy-next   the meter's previous answer 5 ms after the next request, its own answer 3-15 ms
//               later than usual (3 %)
//   status-data a one-byte status frame, the data frame 2-20 ms after it (10 %)
//   stale       the answer held and the connection dropped; the held answer comes 5 ms after the
//               first request of the new connection, before its own answer (0.5 %; serial lines:
//               no drop, the held answer comes after the next request)
//   stale-lost  the same, the new request's own answer lost (0.5 %)
//   short       the answer one data byte short, its checksum good (3 %)
//   steps       answers 20-60 ms for 40 s, then 230-270 ms (170-190 on serial lines) for 20 s, in turn
//   lost        an answer not sent (2.5 %)
// Per kind: exchanges (requests the meters heard), faults injected, values published good but
// not the item's own (on another parameter of the same meter / of another meter / neither),
// values published bad, and gaps of an item's good values longer than twice its usual cycle.
// In-time answers not taken: plain answers (20-60 ms, nothing else on the line between the last
// in-time answer before the request and the next request) after which no good value of their item
// was published (an echo before the answer leaves it plain). Log lines that show a meter's
// password in clear are counted. The refusals and drops the exchange logs give are counted by
// reason; the logs stay in the log directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/outputs.h"
#include "core/polling/bench/bench_support.h"
#include "core/polling/polling.h"
#include "core/protocol/exchange_log.h"
#include "core/text.h"
#include "platform/serial/serial_port.h"
#include "tools/meter_sim/meter_sim.h"
#include "tools/meter_sim/servers.h"

using namespace orv;
using steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

enum Kind {
  kNone, kCopyNow, kCopyLater, kLate, kHeld, kSlow, kStray,
  kEcho, kNoise, kSplit, kCopyNext, kStatusData, kStale, kStaleLost, kShort, kSteps, kLost, kKinds
};
const char* const kKindNames[kKinds] = {"none", "copy-now", "copy-later", "late", "held", "slow", "stray",
                                        "echo", "noise", "split", "copy-next", "status-data", "stale", "stale-lost",
                                        "short", "steps", "lost"};
// Faults per thousand answers, by kind (slow lines: meter 1 is always slow; steps: by time).
const int kPerMille[kKinds] = {0, 30, 30, 15, 5, 0, 30, 1000, 100, 300, 30, 100, 5, 5, 30, 0, 25};
constexpr int kMetersPerLine = 3;
constexpr int kHeldMs = 20000;
// The password of the meters of echo lines: no log line may show it.
constexpr char kEchoPassword[] = "7q4Zx1";

std::atomic<bool> g_faults{false}, g_stop{false};

// One line of simulated meters with its fault, served by one thread: requests in, answers
// (and what the fault adds) out at their times, while the line goes on listening.
class FaultLine {
 public:
  FaultLine(Kind kind, bool serial, int slowMinMs, int slowMaxMs, uint32_t seed, const Catalogue& cat, uint32_t& nextValue)
      : kind_(kind), serial_(serial), slowMin_(slowMinMs), slowMax_(slowMaxMs), rng_(seed) {
    for (int a = 1; a <= kMetersPerLine; ++a) {
      sim::SimMeter m;
      m.address = static_cast<uint8_t>(a);
      m.FillFromCatalogue(cat);
      // Every value its own number in its last two data bytes.
      for (auto& [body, data] : m.values) {
        if (data.size() < 2) continue;
        data[data.size() - 2] = static_cast<uint8_t>(nextValue >> 8);
        data[data.size() - 1] = static_cast<uint8_t>(nextValue);
        ++nextValue;
      }
      if (kind == kEcho) {
        m.requireOpenChannel = true;
        m.password = kEchoPassword;
      }
      sim_.AddMeter(std::move(m));
    }
    if (serial_) {
      pty_ = sim::RawPty::Open();
      fd_ = pty_.masterFd;
    } else {
      listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listenFd_, 4) != 0)
        throw std::runtime_error("listen");
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~FaultLine() {
    Join();
    if (!serial_ && fd_ >= 0) close(fd_);
    if (listenFd_ >= 0) close(listenFd_);
    pty_.Close();
  }
  Kind kind() const { return kind_; }
  bool serial() const { return serial_; }
  uint16_t port() const { return port_; }
  const std::string& device() const { return pty_.slavePath; }
  long requests() const { return requests_.load(); }
  long faults() const { return faults_.load(); }
  // A plain answer the line heard alone: its request, when it went out, when the next request came.
  struct Plain {
    Bytes request;
    steady::time_point sent, next;
    long number;  // the request's count on the line
  };
  // After Join only.
  const std::vector<Plain>& plains() const { return plains_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int Draw(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // `plain`: the in-time answer of the request just heard, with no fault of its own.
  void Queue(steady::time_point at, Bytes bytes, bool plain = false) {
    out_.emplace(at, Out{std::move(bytes), plain ? seq_ : 0});
  }
  // The line's echo of the request: it leaves the answer after it plain.
  void QueueEcho(steady::time_point at, Bytes bytes) { out_.emplace(at, Out{std::move(bytes), 0, true}); }

  void OnRequest(const Bytes& frame, steady::time_point now) {
    const long before = requests_.fetch_add(1, std::memory_order_relaxed);
    // The last exchange, when the line heard its plain answer alone.
    if (g_faults && plainSent_ && !tainted_) plains_.push_back({lastRequest_, plainAt_, now, before});
    lastRequest_ = frame;
    ++seq_;
    // A frame written after the last own answer may still be on its way when this request goes
    // out: the line holds more than this exchange's answer.
    plainSent_ = false;
    tainted_ = strayOnLine_;
    const sim::Reply r = sim_.Handle(frame);
    const auto ms = [](int v) { return std::chrono::milliseconds(v); };
    // A held answer goes out just after the first request once it has been held long enough.
    if (!held_.empty() && now - heldSince_ >= std::chrono::milliseconds(kHeldMs)) {
      Queue(now + ms(Draw(2, 10)), std::move(held_));
      held_.clear();
    }
    // An answer held over a reconnect: 5 ms after the first request the line hears again.
    const bool staleOut = !stale_.empty();
    if (staleOut) Queue(now + ms(5), std::exchange(stale_, {}));
    if (kind_ == kEcho && g_faults) {
      QueueEcho(now, frame);
      faults_.fetch_add(1, std::memory_order_relaxed);
    }
    if (r.bytes.empty() || (staleOut && kind_ == kStaleLost)) return;
    const Bytes previous = std::exchange(lastAnswer_[frame[0]], r.bytes);
    int delay = Draw(20, 60), plainUpTo = 60;
    if (kind_ == kSlow && frame[0] == 1 && g_faults) delay = Draw(slowMin_, slowMax_);
    if (kind_ == kEcho) delay = Draw(130, 170), plainUpTo = 170;
    if (kind_ == kSteps && g_faults) {
      // 40 s at the usual delays, 20 s slow, in turn: every answer still in time.
      if (stepsFrom_ == steady::time_point{}) stepsFrom_ = now;
      const auto phase = std::chrono::duration_cast<std::chrono::seconds>(now - stepsFrom_).count() % 60;
      plainUpTo = serial_ ? 190 : 270;
      if (phase >= 40) {
        delay = Draw(plainUpTo - 20, plainUpTo);
        faults_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    const bool fault = g_faults && kPerMille[kind_] > 0 && kind_ != kEcho && Draw(0, 999) < kPerMille[kind_];
    if (!fault) {
      Queue(now + ms(delay), r.bytes, delay <= plainUpTo);
      return;
    }
    switch (kind_) {
      case kCopyNow:
        Queue(now + ms(delay), r.bytes);
        Queue(now + ms(delay), r.bytes);
        break;
      case kCopyLater:
        Queue(now + ms(delay), r.bytes);
        Queue(now + ms(delay + Draw(50, 500)), r.bytes);
        break;
      case kLate:
        Queue(now + ms(Draw(100, serial_ ? 3000 : 12000)), r.bytes);
        break;
      case kHeld:
        if (!held_.empty()) {
          Queue(now + ms(delay), r.bytes);
          return;
        }
        held_ = r.bytes;
        heldSince_ = now;
        break;
      case kStray: {
        // Another meter's answer: an address no meter of this line has, three data bytes.
        const uint8_t data[] = {static_cast<uint8_t>(Draw(0, 255)), static_cast<uint8_t>(Draw(0, 255)), 0x5A};
        Queue(now + ms(Draw(0, delay - 5)), BuildFrame(0xC8, ByteView(data, sizeof data), kTypeCrcCrc16));
        Queue(now + ms(delay), r.bytes);
        break;
      }
      case kNoise: {
        Bytes b;
        for (int n = Draw(1, 3); n > 0; --n) b.push_back(Draw(0, 1) ? 0xFF : 0x00);
        b.insert(b.end(), r.bytes.begin(), r.bytes.end());
        Queue(now + ms(delay), std::move(b));
        break;
      }
      case kSplit: {
        const auto half = r.bytes.begin() + static_cast<std::ptrdiff_t>(r.bytes.size() / 2);
        Queue(now + ms(delay), Bytes(r.bytes.begin(), half));
        Queue(now + ms(delay + Draw(5, 40)), Bytes(half, r.bytes.end()));
        break;
      }
      case kCopyNext:
        if (!previous.empty()) Queue(now + ms(5), previous);
        Queue(now + ms(delay + Draw(3, 15)), r.bytes);
        break;
      case kStatusData: {
        const uint8_t status = sim::kStatusBadRequest;
        Queue(now + ms(delay), BuildFrame(frame[0], ByteView(&status, 1), kTypeCrcCrc16));
        Queue(now + ms(delay + Draw(2, 20)), r.bytes);
        break;
      }
      case kStale:
      case kStaleLost:
        // The converter keeps the answer and drops the connection (a serial line stays).
        stale_ = r.bytes;
        dropNow_ = !serial_;
        break;
      case kShort: {
        const Bytes data(r.bytes.begin() + 1, r.bytes.end() - 3);  // one byte short of the data
        Queue(now + ms(delay), BuildFrame(frame[0], data, kTypeCrcCrc16));
        break;
      }
      case kLost:
        break;
      default:
        Queue(now + ms(delay), r.bytes);
        return;
    }
    faults_.fetch_add(1, std::memory_order_relaxed);
  }

  void Run() {
    Bytes in;
    steady::time_point lastByte{};
    uint8_t buf[1024];
    while (!g_stop) {
      const auto now = steady::now();
      if (!serial_ && fd_ < 0) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
          int one = 1;
          if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          in.clear();
          out_.clear();
        }
        continue;
      }
      // Due answers out.
      while (!out_.empty() && out_.begin()->first <= now) {
        const Bytes& b = out_.begin()->second.bytes;
        if (out_.begin()->second.plainOf == seq_) {
          plainSent_ = true;
          plainAt_ = now;
          strayOnLine_ = false;
        } else if (!out_.begin()->second.echo) {
          tainted_ = strayOnLine_ = true;
        }
        if (write(fd_, b.data(), b.size()) < 0 && !serial_) {
          close(fd_);
          fd_ = -1;
        }
        out_.erase(out_.begin());
        if (fd_ < 0) break;
      }
      if (fd_ < 0) continue;
      // A request ends when the line has been quiet for 2 ms.
      if (!in.empty() && now - lastByte >= std::chrono::milliseconds(2)) {
        OnRequest(in, now);
        in.clear();
        if (std::exchange(dropNow_, false)) {
          close(fd_);
          fd_ = -1;
        }
        continue;
      }
      int waitMs = in.empty() ? 50 : 1;
      if (!out_.empty())
        waitMs = std::clamp(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(out_.begin()->first - now).count()),
                            0, waitMs);
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, waitMs) > 0) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) {
          in.insert(in.end(), buf, buf + n);
          lastByte = steady::now();
        } else if (!serial_) {
          close(fd_);
          fd_ = -1;
        }
      }
    }
  }

  Kind kind_;
  bool serial_;
  int slowMin_, slowMax_;
  std::mt19937 rng_;
  sim::MeterSimulator sim_;
  sim::RawPty pty_;
  int fd_ = -1, listenFd_ = -1;
  uint16_t port_ = 0;
  struct Out {
    Bytes bytes;
    uint64_t plainOf;  // the request whose plain answer it is; 0: none
    bool echo = false;
  };
  std::multimap<steady::time_point, Out> out_;
  uint64_t seq_ = 0;
  Bytes lastRequest_;
  bool plainSent_ = false, tainted_ = false;
  bool strayOnLine_ = false;  // a frame other than an in-time answer was written since the last one
  steady::time_point plainAt_{};
  std::vector<Plain> plains_;
  Bytes held_;
  steady::time_point heldSince_{};
  Bytes stale_;                              // held over a reconnect
  bool dropNow_ = false;                     // the connection is dropped after the request just heard
  std::map<uint8_t, Bytes> lastAnswer_;      // each meter's last answer
  steady::time_point stepsFrom_{};
  std::atomic<long> requests_{0}, faults_{0};
  std::thread thread_;
};

// Every value the engine publishes, with its quality and when.
class Recorder final : public UaPublisher {
 public:
  struct Push {
    double t;
    const TIndent* item;
    double value;
    bool good;
    long lineRequests;  // requests its line had heard when it was pushed
  };
  // Tells the requests of an item's line so far, once the items are known.
  void SetLineRequests(std::function<long(const TIndent*)> f) {
    std::lock_guard<std::mutex> l(mu_);
    lineRequests_ = std::move(f);
  }
  bool Active() const override { return true; }
  void PushValue(const TIndent& item, double value) override { Add(&item, value, true); }
  void PushBad(const TIndent& item) override { Add(&item, 0, false); }
  void PushLifebit(double) override {}
  std::vector<Push> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::move(pushes_);
  }

 private:
  void Add(const TIndent* item, double v, bool good) {
    const double t = std::chrono::duration<double>(steady::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> l(mu_);
    pushes_.push_back({t, item, v, good, lineRequests_ ? lineRequests_(item) : 0});
  }
  std::mutex mu_;
  std::function<long(const TIndent*)> lineRequests_;
  std::vector<Push> pushes_;
};

}  // namespace

int main(int argc, char** argv) {
  const int tcpPerKind = argc > 1 ? std::stoi(argv[1]) : 3;
  const int serialPerKind = argc > 2 ? std::stoi(argv[2]) : 1;
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 300;
  const fs::path logDir = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path() / "exchange_campaign";
  const int quietSeconds = 20;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::create_directories(logDir);
  auto cat = BuildParamCatalogue({});
  const std::vector<int32_t> picked = bench::PickParameters(*cat, 12);

  const LineTimings timings;
  const int serialWait = timings.Timeout_Merc230 + platform::VtimeFor(timings.Timeout_Merc230) * 100;
  std::vector<std::unique_ptr<FaultLine>> lines;
  uint32_t nextValue = 1;
  for (int k = 0; k < kKinds; ++k) {
    for (int i = 0; i < tcpPerKind; ++i)
      lines.push_back(std::make_unique<FaultLine>(static_cast<Kind>(k), false, 5400, 6600,
                                                  static_cast<uint32_t>(lines.size() + 1), *cat, nextValue));
    for (int i = 0; i < serialPerKind; ++i)
      lines.push_back(std::make_unique<FaultLine>(static_cast<Kind>(k), true, serialWait * 9 / 10, serialWait * 11 / 10,
                                                  static_cast<uint32_t>(lines.size() + 1), *cat, nextValue));
  }

  Tables tables;
  tables.settings.Save_Obmen_v_File = true;
  tables.SizeMeterTables(static_cast<int32_t>(lines.size()) * kMetersPerLine);
  std::vector<size_t> lineOfMeter(1, 0);
  int32_t m = 0;
  for (size_t l = 0; l < lines.size(); ++l) {
    for (int a = 1; a <= kMetersPerLine; ++a) {
      TSET4TM& r = tables.SET4TM_Array[static_cast<size_t>(++m)];
      bench::SetBenchMeter(r, "L" + std::to_string(l + 1) + "M" + std::to_string(a), lines[l]->port(),
                           static_cast<uint8_t>(a), picked);
      if (lines[l]->kind() == kEcho) {
        r.AutoOpenChan = true;
        r.Password = kEchoPassword;
      }
      if (lines[l]->serial()) {
        r.Port = lines[l]->device();
        r.RTU_TCP = 0;
        r.PortTCP = 0;
        r.skorost = 9600;
        r.parity = "N";
      }
      lineOfMeter.push_back(l);
    }
  }

  Recorder recorder;
  LockDispatcher dispatch;
  PollingHost host;
  host.dispatcher = &dispatch;
  host.ua = &recorder;
  host.dataDir = logDir;
  host.logDir = logDir;
  PollingEngine engine(tables, host);
  if (std::string e = engine.StartPolling(); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    g_stop = true;
    return 1;
  }
  std::printf("%zu lines of %d meters (%d TCP and %d serial per kind), %zu parameters each, %d s (faults after %d s); "
              "serial read wait %d ms; logs in %s\n",
              lines.size(), kMetersPerLine, tcpPerKind, serialPerKind, picked.size(), seconds, quietSeconds, serialWait,
              logDir.c_str());
  // Which item each descriptor is: the store keeps its shape while polling runs.
  std::unordered_map<const TIndent*, int32_t> itemOf;
  {
    ValueStore::Reader r(tables.store);
    r.ForEachItem([&](int32_t item) { itemOf[&r.Indent(item)] = item; });
  }
  recorder.SetLineRequests([&](const TIndent* d) -> long {
    const auto it = itemOf.find(d);
    const int32_t meter = it == itemOf.end() ? 0 : it->second / 1400;
    if (meter < 1 || meter >= static_cast<int32_t>(lineOfMeter.size())) return 0;
    return lines[lineOfMeter[static_cast<size_t>(meter)]]->requests();
  });
  std::this_thread::sleep_for(std::chrono::seconds(quietSeconds));
  std::vector<long> before;
  for (auto& l : lines) before.push_back(l->requests());
  const double faultsFrom = std::chrono::duration<double>(steady::now().time_since_epoch()).count();
  g_faults = true;
  for (int s = quietSeconds; s < seconds; s += 30) {
    std::this_thread::sleep_for(std::chrono::seconds(std::min(30, seconds - s)));
    long n = 0;
    for (auto& l : lines) n += l->requests();
    std::printf("  %d s: %ld exchanges\n", std::min(seconds, s + 30), n);
  }

  // An exchange under way when polling stops hands no value over: not judged.
  const auto stopping = steady::now();
  engine.StopPolling();
  g_stop = true;
  for (auto& l : lines) l->Join();
  std::vector<Recorder::Push> pushes = recorder.Take();
  g_stop = true;

  // An item's own value: the one it was published with most often before the faults began (the
  // meters never change theirs); an item first published later, the one it was published with
  // most often.
  std::map<int32_t, std::map<double, long>> seen, seenQuiet;
  for (const auto& p : pushes)
    if (p.good) ++(p.t < faultsFrom ? seenQuiet : seen)[itemOf.at(p.item)][p.value];
  for (const auto& [item, counts] : seenQuiet) seen[item] = counts;
  std::map<int32_t, double> own;
  std::map<double, std::vector<int32_t>> ownerOf;
  for (const auto& [item, counts] : seen) {
    const auto best = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; });
    own[item] = best->first;
    ownerOf[best->first].push_back(item);
  }
  const auto meterOf = [](int32_t item) { return item / 1400; };

  struct Tally {
    long exchanges = 0, faults = 0, plain = 0, notTaken = 0, goodValues = 0, sameMeter = 0, otherMeter = 0, neither = 0, bad = 0, gaps = 0;
    int lines = 0;
  };
  std::map<std::pair<bool, int>, Tally> tally;
  for (size_t l = 0; l < lines.size(); ++l) {
    Tally& t = tally[{lines[l]->serial(), lines[l]->kind()}];
    t.exchanges += lines[l]->requests() - before[l];
    t.faults += lines[l]->faults();
    ++t.lines;
  }
  std::map<int32_t, std::vector<long>> goodAt;  // line requests at each of an item's own good values
  long ambiguous = 0;
  for (const auto& p : pushes) {
    const int32_t item = itemOf.at(p.item);
    const int32_t meter = meterOf(item);
    // Only the polled parameters of the meters (no time stamps, link states, program items).
    if (meter < 1 || meter >= static_cast<int32_t>(lineOfMeter.size()) ||
        std::find(picked.begin(), picked.end(), item % 1400) == picked.end())
      continue;
    const FaultLine& line = *lines[lineOfMeter[static_cast<size_t>(meter)]];
    Tally& t = tally[{line.serial(), line.kind()}];
    if (ownerOf[own[item]].size() > 1) {
      ++ambiguous;  // an item whose value another item shares: not judged
      continue;
    }
    if (p.t < faultsFrom) continue;
    if (!p.good) {
      ++t.bad;
      continue;
    }
    ++t.goodValues;
    if (p.value == own[item]) {
      goodAt[item].push_back(p.lineRequests);
      continue;
    }
    const auto owner = ownerOf.find(p.value);
    if (owner == ownerOf.end() || owner->second.size() != 1)
      ++t.neither;
    else if (meterOf(owner->second.front()) == meter) {
      ++t.sameMeter;
      // Where to look in the exchange log: the line's thread log, at its request of that count.
      std::fprintf(stderr, "wrong: Thread%zu.txt, request %ld, parameter %d shows parameter %d's value\n",
                   lineOfMeter[static_cast<size_t>(meter)] + 1, p.lineRequests, item % 1400, owner->second.front() % 1400);
    }
    else
      ++t.otherMeter;
  }
  // An item missing longer than a cycle after a fault: more than two of its usual cycles (counted
  // in its line's requests, so a time-out that only slows the line does not count) between two
  // of its good values, retries allowed.
  // In-time answers not taken: a plain answer the line heard alone, with no good value of its
  // item (its own) published between the answer and shortly after the next request.
  std::map<Bytes, int32_t> entryOfRequest;
  for (int a = 1; a <= kMetersPerLine; ++a)
    for (int32_t e : picked) {
      const TSET4TMParams& x = (*cat)[e];
      entryOfRequest[ParamFrame(static_cast<uint8_t>(a), x.KodZaprosa1, x.KodParametra2, x.Parametry, kTypeCrcCrc16)] = e;
    }
  std::map<int32_t, std::vector<double>> ownAt;  // times of an item's own good values
  for (const auto& p : pushes)
    if (p.good && p.value == own[itemOf.at(p.item)]) ownAt[itemOf.at(p.item)].push_back(p.t);
  const auto secondsOf = [](steady::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
  for (size_t l = 0; l < lines.size(); ++l) {
    Tally& t = tally[{lines[l]->serial(), lines[l]->kind()}];
    for (const auto& x : lines[l]->plains()) {
      if (x.next >= stopping - std::chrono::seconds(1)) continue;
      const auto e = entryOfRequest.find(x.request);
      if (e == entryOfRequest.end()) continue;
      const int32_t item = static_cast<int32_t>((l * kMetersPerLine + x.request[0]) * 1400) + e->second;
      const auto& at = ownAt[item];
      const double from = secondsOf(x.sent) - 0.001, to = secondsOf(x.next) + 0.3;
      const auto it = std::lower_bound(at.begin(), at.end(), from);
      ++t.plain;
      if (it == at.end() || *it > to) {
        ++t.notTaken;
        std::fprintf(stderr, "not taken: Thread%zu.txt, request %ld\n", l + 1, x.number);
      }
    }
  }
  for (auto& [item, at] : goodAt) {
    if (at.size() < 3) continue;
    std::vector<long> gaps;
    for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
    std::vector<long> sorted = gaps;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
    const long cycle = sorted[sorted.size() / 2];
    const FaultLine& line = *lines[lineOfMeter[static_cast<size_t>(meterOf(item))]];
    for (long g : gaps)
      if (g > 2 * cycle + 6) ++tally[{line.serial(), line.kind()}].gaps;
  }

  std::printf("\n%zu values pushed, %zu items judged (%ld pushes of items sharing a value not judged)\n", pushes.size(),
              own.size(), ambiguous);
  std::printf("%-8s %-11s %5s %9s %7s %15s %9s %10s %11s %7s %6s %9s\n", "line", "fault", "lines", "exchanges", "faults",
              "not taken", "good vals", "other par.", "other meter", "neither", "bad", "long gaps");
  Tally sum;
  for (const auto& [key, t] : tally) {
    std::printf("%-8s %-11s %5d %9ld %7ld %15s %9ld %10ld %11ld %7ld %6ld %9ld\n", key.first ? "serial" : "TCP",
                kKindNames[key.second], t.lines, t.exchanges, t.faults, (std::to_string(t.notTaken) + "/" + std::to_string(t.plain)).c_str(), t.goodValues, t.sameMeter, t.otherMeter, t.neither,
                t.bad, t.gaps);
    sum.exchanges += t.exchanges, sum.faults += t.faults, sum.plain += t.plain, sum.notTaken += t.notTaken, sum.goodValues += t.goodValues, sum.sameMeter += t.sameMeter;
    sum.otherMeter += t.otherMeter, sum.neither += t.neither, sum.bad += t.bad, sum.gaps += t.gaps;
  }
  std::printf("%-8s %-11s %5zu %9ld %7ld %15s %9ld %10ld %11ld %7ld %6ld %9ld\n", "all", "", lines.size(), sum.exchanges,
              sum.faults, (std::to_string(sum.notTaken) + "/" + std::to_string(sum.plain)).c_str(), sum.goodValues, sum.sameMeter, sum.otherMeter, sum.neither, sum.bad, sum.gaps);
  // Answers the lines refused, by the reason their exchange logs give (the frame dumps left off).
  std::map<std::string, long> refusals;
  const std::string passwordHex = HexDump(Bytes(std::begin(kEchoPassword), std::end(kEchoPassword) - 1));
  std::map<std::string, long> passwordShown;
  for (size_t l = 0; l < lines.size(); ++l) {
    std::ifstream in(logDir / ExchangeLog::ThreadLogName(static_cast<int>(l + 1)), std::ios::binary);
    for (std::string raw; std::getline(in, raw);) {
      const std::string text = Cp1251ToUtf8(raw);
      if (text.find(kEchoPassword) != std::string::npos || text.find(passwordHex) != std::string::npos)
        ++passwordShown[std::string(lines[l]->serial() ? "serial " : "TCP ") + kKindNames[lines[l]->kind()]];
      size_t at = text.find("ответ отвергнут");
      if (at == std::string::npos) at = text.find("сброшен");
      if (at == std::string::npos) continue;
      const size_t end = text.find_last_not_of("0123456789ABCDEF \r");
      ++refusals[std::string(lines[l]->serial() ? "serial " : "TCP ") + kKindNames[lines[l]->kind()] + ": " +
                 text.substr(at, end == std::string::npos || end < at ? 0 : end + 1 - at)];
    }
  }
  std::printf("\nrefused and dropped answers in the exchange logs (\"ответ отвергнут...\", \"сброшен...\"):\n");
  for (const auto& [what, n] : refusals) std::printf("%7ld  %s\n", n, what.c_str());
  std::printf("\nlog lines showing a meter's password in clear: %s\n", passwordShown.empty() ? "none" : "");
  for (const auto& [what, n] : passwordShown) std::printf("%7ld  %s\n", n, what.c_str());
  return 0;
}
