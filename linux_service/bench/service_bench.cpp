// The service as it runs: orvantad polls simulated meters over loopback TCP with the program's
// own waits (T = Timeout_Merc230 = 10 ms: 10 ms after each write, 8 + T ms before each read).
// Beside it, at the same time, the floor: per line the least a poller can do per exchange with
// the same waits (write, one sleep of 10 + 8 + T ms, one blocking read into a fixed buffer) on
// simulated lines of its own. Both are measured in
// the same windows, so a busy machine slows both alike; each window reports the service's CPU per
// exchange, the floor's, their ratio and both exchange rates. Then the service's memory. With
// OPC UA on, a client in another process subscribes to every tag the service has and keeps two
// publish requests waiting, as a SCADA client does. The service runs with the settings' defaults,
// power averaging included (every third minute): run longer than three minutes to see a mark.
// The simulated meters and the OPC UA client run in child processes: no figure includes them.
//
//   service_bench [lines] [meters per line] [parameters per meter] [seconds] [window seconds]
//                 [--answer-ms MIN-MAX] [--refuse] [--fault KIND] [--opcua off|on|both] [--service BUILD_DIR]
//
// --answer-ms: every meter answers MIN to MAX ms after each request, as real meters do (the
// program's own waits then overlap the meter's); --refuse: meter 1 of every line answers its
// second parameter with a one-byte status, as a meter whose variant lacks it; --fault: a fault
// of real lines on every line of the service (not the floor's), one of
//   short       meter 1 answers its second parameter one data byte short, the checksum good
//   noise       1-3 bytes of 00/FF before 10 % of the answers
//   split       every answer in two writes 5-40 ms apart (a converter's packing time)
//   slow-start  meter 1 answers its first 4 requests in 250 ms, then as the others
//   steps       every meter answers its first 8 requests as usual, the next 8 in 250 ms, then as
//               usual again
//   lost        2.5 % of the answers not sent
// (the measure starts once the delays are back where they were); --service: runs
// orvantad (and the OPC UA library) of another build directory, so that builds compare side by
// side against the same meters and the same floor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <time.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/meter_list_file.h"
#include "core/polling/bench/bench_support.h"
#include "core/settings.h"
#include "core/protocol/frames.h"
#include "tools/meter_sim/meter_sim.h"
#include "tools/meter_sim/servers.h"
#include "opcua/tests/test_client.h"
#include "opcua/ua_ids.h"

extern char** environ;

using namespace orv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kT = 10;  // Timeout_Merc230 as the settings have it by default

std::string ProcText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every pipe of the benchmark is closed on exec, so that the service, which is spawned, holds none.
void Pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

enum class LineFault { None, Short, Noise, Split, SlowStart, Steps, Lost };
const std::pair<const char*, LineFault> kLineFaults[] = {
    {"short", LineFault::Short}, {"noise", LineFault::Noise},         {"split", LineFault::Split},
    {"slow-start", LineFault::SlowStart}, {"steps", LineFault::Steps}, {"lost", LineFault::Lost}};

// Puts `fault` on a line of the service: on its meter `m` (before it joins the line) or on the line.
void PutFault(LineFault fault, sim::SimMeter& m, std::pair<int, int> answerMs, const Bytes& secondBody) {
  if (fault == LineFault::Short && m.address == 1) m.faultFor[secondBody] = sim::Fault{sim::FaultKind::WrongLength};
  if (fault == LineFault::SlowStart && m.address == 1) m.delaySteps = {{0, 250, 250}, {4, answerMs.first, answerMs.second}};
  if (fault == LineFault::Steps) m.delaySteps = {{8, 250, 250}, {16, answerMs.first, answerMs.second}};
}
void PutFault(LineFault fault, sim::MeterSimulator& line, uint32_t seed) {
  sim::MeterSimulator::FaultMix mix;
  if (fault == LineFault::Noise) mix.noisePerMille = 100;
  else if (fault == LineFault::Split) mix.splitPerMille = 1000;
  else if (fault == LineFault::Lost) mix.lostPerMille = 25;
  else return;
  line.SetFaultMix(mix, seed);
}
// Requests each meter hears before its delays are back where they were.
int FaultRequests(LineFault fault) { return fault == LineFault::Steps ? 16 : fault == LineFault::SlowStart ? 4 : 0; }

// The meters of every line, each line on a port of its own, in a child process: first the
// service's lines, then the floor's. The parent asks for the number of requests the meters have
// heard so far (answered or not) by writing one byte.
struct Simulators {
  pid_t pid = -1;
  int ask = -1, answer = -1;
  std::vector<uint16_t> ports;  // service lines, then floor lines

  Simulators(const Catalogue& cat, int lines, int floorLines, int perLine, std::pair<int, int> answerMs,
             const Bytes& secondBody, bool refuse, LineFault fault) {
    int portPipe[2], askPipe[2], answerPipe[2];
    Pipe(portPipe);
    Pipe(askPipe);
    Pipe(answerPipe);
    pid = fork();
    if (pid == 0) {
      // Only the child's own ends stay open: the read loop below ends when the parent lets go.
      close(portPipe[0]);
      close(askPipe[1]);
      close(answerPipe[0]);
      std::vector<std::unique_ptr<sim::MeterSimulator>> sims;
      std::vector<std::unique_ptr<sim::TcpMeterServer>> servers;
      for (int l = 0; l < lines + floorLines; ++l) {
        sims.push_back(std::make_unique<sim::MeterSimulator>());
        for (int a = 1; a <= perLine; ++a) {
          sim::SimMeter m;
          m.address = static_cast<uint8_t>(a);
          m.FillFromCatalogue(cat);
          if (a == 1 && l < lines && refuse)
            m.hook = [secondBody, next = m.hook](sim::SimMeter& self, ByteView body) -> std::optional<Bytes> {
              if (std::equal(body.begin(), body.end(), secondBody.begin(), secondBody.end()))
                return Bytes{sim::kStatusAccessDenied};
              return next ? next(self, body) : std::nullopt;
            };
          if (l < lines) PutFault(fault, m, answerMs, secondBody);
          sims.back()->AddMeter(std::move(m));
        }
        sims.back()->SetAnswerDelay(answerMs.first, answerMs.second);
        if (l < lines) PutFault(fault, *sims.back(), static_cast<uint32_t>(l + 1));
        servers.push_back(std::make_unique<sim::TcpMeterServer>(*sims.back()));
        const uint16_t port = servers.back()->Port();
        if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
      }
      close(portPipe[1]);
      char c;
      while (read(askPipe[0], &c, 1) == 1) {
        long long n[2] = {0, 0};
        for (size_t i = 0; i < sims.size(); ++i) n[i < static_cast<size_t>(lines) ? 0 : 1] += sims[i]->Counts().replies;
        if (write(answerPipe[1], n, sizeof n) != sizeof n) break;
      }
      _exit(0);
    }
    close(portPipe[1]);
    close(askPipe[0]);
    close(answerPipe[1]);
    ask = askPipe[1];
    answer = answerPipe[0];
    ports.resize(static_cast<size_t>(lines + floorLines));
    for (auto& p : ports)
      if (read(portPipe[0], &p, sizeof p) != sizeof p) throw std::runtime_error("simulators did not start");
    close(portPipe[0]);
  }
  ~Simulators() {
    close(ask);
    close(answer);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  // Requests the meters of the service's lines have heard so far.
  long long Replies() const {
    long long n[2] = {-1, -1};
    if (write(ask, "?", 1) != 1 || read(answer, n, sizeof n) != sizeof n) return -1;
    return n[0];
  }
};

// A client in a child process, forked before any thread starts: told the service's OPC UA port,
// it connects (the service may still be starting), subscribes to `tags` tags from 5 upward
// (publishing every second, each value sampled as it changes), says it is ready, and keeps two
// publish requests waiting, acknowledging what it gets, until it is killed.
struct OpcUaClient {
  pid_t pid = -1;
  int go = -1, ready = -1;

  explicit OpcUaClient(int tags) {
    int goPipe[2], readyPipe[2];
    Pipe(goPipe);
    Pipe(readyPipe);
    pid = fork();
    if (pid == 0) {
      close(goPipe[1]);
      close(readyPipe[0]);
      uint16_t port = 0;
      while (read(goPipe[0], &port, sizeof port) == sizeof port) {
        const int32_t subscribed = Run(port, tags);
        if (write(readyPipe[1], &subscribed, sizeof subscribed) != sizeof subscribed) _exit(1);
        for (;;) pause();  // Run returned: the connection failed; wait to be killed
      }
      _exit(0);
    }
    close(goPipe[0]);
    close(readyPipe[1]);
    go = goPipe[1];
    ready = readyPipe[0];
  }
  ~OpcUaClient() {
    close(go);
    close(ready);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // The items the client subscribed to, once it has; -1 when it could not.
  int32_t Start(uint16_t port) {
    int32_t subscribed = -1;
    if (write(go, &port, sizeof port) != sizeof port || read(ready, &subscribed, sizeof subscribed) != sizeof subscribed)
      return -1;
    return subscribed;
  }

 private:
  static int32_t Run(uint16_t port, int tags) {
    using namespace ua;
    std::unique_ptr<test::TestClient> client;
    for (int i = 0; i < 300 && !client; ++i) {
      try {
        client = std::make_unique<test::TestClient>(port);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(100ms);
      }
    }
    if (!client) return -1;
    int32_t subscribed = 0;
    try {
      client->CreateSession();
      client->ActivateAnonymous();
      Encoder cs;
      cs.F64(1000); cs.U32(1000); cs.U32(10); cs.U32(0); cs.Bool(true); cs.U8(0);
      const uint32_t subId = Decoder(client->Call(id::CreateSubscriptionRequest, cs.Buffer()).rest).U32();
      // The server takes at most 10 000 items a call.
      for (int first = 5; first < 5 + tags; first += 10000) {
        const int count = std::min(10000, 5 + tags - first);
        Encoder mi;
        mi.U32(subId); mi.U32(2); mi.I32(count);
        for (int t = first; t < first + count; ++t) {
          mi.Node(NodeId::Num(1, static_cast<uint32_t>(t))); mi.U32(kAttrValue); mi.Str(""); mi.QName({});
          mi.U32(2); mi.U32(static_cast<uint32_t>(t)); mi.F64(0); mi.EmptyExt(); mi.U32(1); mi.Bool(true);
        }
        client->SendChunked(id::CreateMonitoredItemsRequest, mi.Buffer(), 60000);
        const test::TestClient::Response response = client->Receive();
        Decoder d(response.rest);
        const int32_t results = response.serviceResult == 0 ? d.I32() : 0;
        uint32_t refused = 0;
        for (int32_t r = 0; r < results; ++r) {
          const uint32_t status = d.U32();  // then id, interval, queue size, filter result
          if (status == 0) ++subscribed;
          else if (!refused) refused = status;
          d.U32(); d.F64(); d.U32(); d.Ext();
        }
        if (results != count || refused)
          std::fprintf(stderr, "items from %d: %d results of %d, service result 0x%08x, first refusal 0x%08x\n", first,
                       results, count, response.serviceResult, refused);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "OPC UA client: %s\n", e.what());
      return -1;
    }
    // Two publish requests always wait at the server, as clients keep them; the thread lives
    // until the process is killed.
    // Like any client it acknowledges each notification message in its next publish request,
    // so the server keeps no message for a republish that will never be asked for.
    std::thread([c = std::shared_ptr<test::TestClient>(std::move(client))] {
      Encoder none;
      none.I32(0);
      try {
        c->SendRequest(id::PublishRequest, none.Buffer());
        c->SendRequest(id::PublishRequest, none.Buffer());
        for (;;) {
          const test::TestClient::Response r = c->Receive();
          if (r.serviceResult != 0) {
            c->SendRequest(id::PublishRequest, none.Buffer());
            continue;
          }
          Decoder d(r.rest);
          const uint32_t sub = d.U32();
          const std::vector<uint32_t> available = d.U32Array();
          d.Bool();
          const uint32_t seq = d.U32();
          Encoder ack;
          const bool kept = std::find(available.begin(), available.end(), seq) != available.end();
          ack.I32(kept ? 1 : 0);
          if (kept) {
            ack.U32(sub);
            ack.U32(seq);
          }
          c->SendRequest(id::PublishRequest, ack.Buffer());
        }
      } catch (const std::exception&) {
      }
    }).detach();
    return subscribed;
  }
};

// utime + stime of another process.
double CpuSecondsOf(pid_t pid) {
  const std::string stat = ProcText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long StatusKb(pid_t pid, const std::string& key) {
  std::istringstream in(ProcText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return 0;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The floor: per line one thread that does what a polling thread must do per exchange and no
// more: write the request, sleep 10 + 8 + T ms at once, read the answer with a blocking read into
// one buffer (no poll, no allocation). It runs for the whole
// benchmark; each thread adds its exchanges and its own CPU time to the totals as it goes.
class Floor {
 public:
  Floor(const std::vector<uint16_t>& ports, const Bytes& request) {
    for (uint16_t port : ports) threads_.emplace_back([this, port, request] { Line(port, request); });
  }
  ~Floor() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long long Exchanges() const { return exchanges_.load(); }
  double CpuSeconds() const { return static_cast<double>(cpuNs_.load()) * 1e-9; }

 private:
  void Line(uint16_t port, const Bytes& request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t buf[2048];
    double counted = ThreadCpuSeconds();
    while (!stop_.load(std::memory_order_relaxed)) {
      if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + 8 + kT));
      // A blocking read into the one buffer; a second read only when the answer came split.
      size_t got = 0;
      while (got < sizeof buf) {
        const ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (CheckAnswerChecksum(ByteView(buf, got), kTypeCrcCrc16)) break;
      }
      if (got == 0) break;
      const double now = ThreadCpuSeconds();
      cpuNs_.fetch_add(static_cast<long long>((now - counted) * 1e9), std::memory_order_relaxed);
      counted = now;
      exchanges_.fetch_add(1, std::memory_order_relaxed);
    }
    close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<long long> exchanges_{0}, cpuNs_{0};
  std::vector<std::thread> threads_;
};

struct ServiceRun {
  double micros = 0, floorMicros = 0, medianRatio = 0;
  long rssKb = 0, hwmKb = 0;
};

// The processes that run this copy of the program: the service and its standby ("-w").
std::vector<std::pair<pid_t, bool>> Copies(ino_t ino, dev_t dev) {
  std::vector<std::pair<pid_t, bool>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st{};
    if (stat((e.path() / "exe").c_str(), &st) != 0 || st.st_ino != ino || st.st_dev != dev) continue;
    const std::string cmd = ProcText(e.path() / "cmdline");
    out.push_back({static_cast<pid_t>(std::stoi(name)), cmd.find(std::string("\0-w", 3)) != std::string::npos});
  }
  return out;
}

struct ServiceBuild {
  std::string binary = ORVANTAD_BINARY, library = OPCUA_LIBRARY;
};

ServiceRun RunService(const ServiceBuild& build, const Simulators& sims, int lines, int perLine, const std::vector<int32_t>& picked, bool opcUa,
                      OpcUaClient& client, const Floor& floor, int seconds, int window, long long warmRequests) {
  const fs::path home = fs::temp_directory_path() / ("orv_service_bench_" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "web");
  fs::copy_file(build.binary, home / "orvantad");
  fs::copy_file(build.library, home / "libopcua3.so");

  Tables t;
  t.SizeMeterTables(lines * perLine);
  int32_t m = 0;
  for (int l = 0; l < lines; ++l) {
    for (int a = 1; a <= perLine; ++a) {
      bench::SetBenchMeter(t.SET4TM_Array[static_cast<size_t>(++m)], "L" + std::to_string(l + 1) + "M" + std::to_string(a),
                           sims.ports[static_cast<size_t>(l)], static_cast<uint8_t>(a), picked);
    }
  }
  t.opcUa.Enabled = opcUa;
  t.opcUa.Port = 0;
  if (opcUa) {
    // A free port for the OPC UA server, below the range the kernel hands out to outgoing
    // connections: the service's own lines connect while it starts and could take a port from
    // that range before its server listens on it.
    std::mt19937 pick(static_cast<uint32_t>(getpid()));
    for (int attempt = 0; attempt < 1000 && !t.opcUa.Port; ++attempt) {
      const auto port = static_cast<uint16_t>(20000 + pick() % 12000);
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) t.opcUa.Port = port;
      close(fd);
    }
  }
  SaveMeterListFile(home / "SET4TM.cfg", t);
  IniFile ini;
  ini.WriteBool("UseWebServer", "UseWebServer", false);
  ini.WriteInteger("Timeout_Merc230", "Timeout_Merc230", kT);
  ini.Save(home / "cnf.ini");

  struct stat st{};
  stat((home / "orvantad").c_str(), &st);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ORVANTAD_HOME=", 0) != 0) env.push_back(*e);
  env.push_back("ORVANTAD_HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string exe = (home / "orvantad").string();
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t launcher;
  ServiceRun run;
  if (posix_spawn(&launcher, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return run;
  waitpid(launcher, nullptr, 0);

  pid_t service = 0;
  for (int i = 0; i < 100 && !service; ++i) {
    std::this_thread::sleep_for(100ms);
    for (auto [pid, standby] : Copies(st.st_ino, st.st_dev))
      if (!standby) service = pid;
  }
  if (service) {
    // Start-up, then every line polling (and a fault that changes the delays over).
    const long long start = sims.Replies();
    const long long warm = std::max(20LL * lines, warmRequests);
    for (int i = 0; i < 600 && sims.Replies() - start < warm; ++i) std::this_thread::sleep_for(100ms);
    if (opcUa) {
      const int32_t subscribed = client.Start(t.opcUa.Port);
      std::printf("OPC UA client: %d items subscribed\n", subscribed);
    }
    std::this_thread::sleep_for(3s);
    // Service and floor in the same windows.
    std::vector<double> ratios;
    long long serviceX = 0, floorX = 0;
    double serviceCpu = 0, floorCpu = 0;
    const int windows = std::max(1, seconds / window);
    for (int w = 0; w < windows; ++w) {
      const long long sx0 = sims.Replies(), fx0 = floor.Exchanges();
      const double sc0 = CpuSecondsOf(service), fc0 = floor.CpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(window));
      const double sc1 = CpuSecondsOf(service), fc1 = floor.CpuSeconds();
      const long long sx1 = sims.Replies(), fx1 = floor.Exchanges();
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double sUs = (sc1 - sc0) * 1e6 / static_cast<double>(std::max(1LL, sx1 - sx0));
      const double fUs = (fc1 - fc0) * 1e6 / static_cast<double>(std::max(1LL, fx1 - fx0));
      std::printf("  window %2d: service %7.0f exch/s %6.1f µs/exch | floor %7.0f exch/s %6.1f µs/exch | %.2f x\n", w + 1,
                  static_cast<double>(sx1 - sx0) / wall, sUs, static_cast<double>(fx1 - fx0) / wall, fUs, sUs / fUs);
      ratios.push_back(sUs / fUs);
      serviceX += sx1 - sx0;
      floorX += fx1 - fx0;
      serviceCpu += sc1 - sc0;
      floorCpu += fc1 - fc0;
    }
    std::sort(ratios.begin(), ratios.end());
    run.micros = serviceCpu * 1e6 / static_cast<double>(std::max(1LL, serviceX));
    run.floorMicros = floorCpu * 1e6 / static_cast<double>(std::max(1LL, floorX));
    run.medianRatio = ratios[ratios.size() / 2];
    run.rssKb = StatusKb(service, "VmRSS:");
    run.hwmKb = StatusKb(service, "VmHWM:");
    std::printf("service (OPC UA %s): %.1f exchanges/s, %.1f µs CPU per exchange; floor at the same time %.0f exchanges/s, "
                "%.1f µs; %.2f x the floor (median of %d windows %.2f x); RSS %.1f MB (peak %.1f MB)\n",
                opcUa ? "on" : "off", static_cast<double>(serviceX) / (windows * window), run.micros,
                static_cast<double>(floorX) / (windows * window), run.floorMicros, run.micros / run.floorMicros, windows,
                run.medianRatio, static_cast<double>(run.rssKb) / 1024.0, static_cast<double>(run.hwmKb) / 1024.0);
  } else {
    std::fprintf(stderr, "the service did not start\n");
  }
  // The standby first, so that it does not take over.
  for (bool standbys : {true, false})
    for (auto [pid, standby] : Copies(st.st_ino, st.st_dev))
      if (standby == standbys) kill(pid, SIGKILL);
  for (int i = 0; i < 100 && !Copies(st.st_ino, st.st_dev).empty(); ++i) std::this_thread::sleep_for(20ms);
  fs::remove_all(home);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::pair<int, int> answerMs{0, 0};
  bool refuse = false;
  LineFault fault = LineFault::None;
  std::string faultName;
  std::vector<bool> opcUaRuns{false, true};
  ServiceBuild build;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--answer-ms" && hasValue) {
      const std::string span = argv[++i];
      const size_t dash = span.find('-');
      answerMs.first = std::stoi(span.substr(0, dash));
      answerMs.second = dash == std::string::npos ? answerMs.first : std::stoi(span.substr(dash + 1));
    } else if (a == "--refuse") {
      refuse = true;
    } else if (a == "--fault" && hasValue) {
      faultName = argv[++i];
      const auto f = std::find_if(std::begin(kLineFaults), std::end(kLineFaults), [&](const auto& k) { return faultName == k.first; });
      if (f == std::end(kLineFaults)) {
        std::fprintf(stderr, "service_bench: unknown fault \"%s\"\n", faultName.c_str());
        return 2;
      }
      fault = f->second;
    } else if (a == "--opcua" && hasValue) {
      const std::string v = argv[++i];
      opcUaRuns = v == "off" ? std::vector<bool>{false} : v == "on" ? std::vector<bool>{true} : std::vector<bool>{false, true};
    } else if (a == "--service" && hasValue) {
      const fs::path dir = argv[++i];
      build = {(dir / "linux_service" / "orvantad").string(), (dir / "opcua" / "libopcua3.so").string()};
    } else {
      positional.push_back(a);
    }
  }
  auto arg = [&](size_t i, int fallback) { return positional.size() > i ? std::stoi(positional[i]) : fallback; };
  const int lines = arg(0, 50);
  const int perLine = arg(1, 20);
  const int params = arg(2, 100);
  const int seconds = arg(3, 60);
  const int window = arg(4, 10);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  auto cat = BuildParamCatalogue({});
  const std::vector<int32_t> picked = bench::PickParameters(*cat, params);
  Bytes secondBody;  // the second parameter's request: refused or answered short by meter 1
  if (picked.size() > 1) {
    const TSET4TMParams& r = (*cat)[picked[1]];
    secondBody = ParamBody(r.KodZaprosa1, r.KodParametra2, r.Parametry);
  }
  // Children first, before any thread of this process.
  OpcUaClient client(lines * perLine * static_cast<int>(picked.size()));
  Simulators sims(*cat, lines, lines, perLine, answerMs, secondBody, refuse, fault);
  std::printf("%s: %d lines x %d meters x %zu parameters, answers %d-%d ms%s%s%s, T = %d ms, %d s per setting in windows of %d s\n",
              build.binary.c_str(), lines, perLine, picked.size(), answerMs.first, answerMs.second,
              refuse ? ", meter 1 refusing one parameter" : "", faultName.empty() ? "" : ", fault ", faultName.c_str(), kT,
              seconds, window);

  const TSET4TMParams& e = (*cat)[picked.front()];
  const std::vector<uint16_t> floorPorts(sims.ports.begin() + lines, sims.ports.end());
  Floor floor(floorPorts, ParamFrame(1, e.KodZaprosa1, e.KodParametra2, e.Parametry, kTypeCrcCrc16));
  const long long warm = static_cast<long long>(FaultRequests(fault)) * lines * perLine;
  for (bool opcUa : opcUaRuns) RunService(build, sims, lines, perLine, picked, opcUa, client, floor, seconds, window, warm);
  return 0;
}
