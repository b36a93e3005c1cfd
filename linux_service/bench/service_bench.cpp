// The service as it runs: orvantad polls simulated meters over loopback TCP with the program's
// own waits (T = Timeout_Merc230 = 10 ms: 10 ms after each write, 8 + T ms before each read).
// Reports the service's CPU per exchange beside a bare loopback exchange with the same waits
// (the floor: write, the same sleeps, read), and the service's memory with OPC UA off and on.
// The simulated meters run in a child process, so neither figure includes them.
//
//   service_bench [lines] [meters per line] [parameters per meter] [seconds]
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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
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

// The meters of every line, each line on a port of its own, in a child process. The parent asks
// for the number of replies so far by writing one byte.
struct Simulators {
  pid_t pid = -1;
  int ask = -1, answer = -1;
  std::vector<uint16_t> ports;

  Simulators(const Catalogue& cat, int lines, int perLine) {
    int portPipe[2], askPipe[2], answerPipe[2];
    if (pipe(portPipe) || pipe(askPipe) || pipe(answerPipe)) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      std::vector<std::unique_ptr<sim::MeterSimulator>> sims;
      std::vector<std::unique_ptr<sim::TcpMeterServer>> servers;
      for (int l = 0; l < lines; ++l) {
        sims.push_back(std::make_unique<sim::MeterSimulator>());
        for (int a = 1; a <= perLine; ++a) {
          sim::SimMeter m;
          m.address = static_cast<uint8_t>(a);
          m.FillFromCatalogue(cat);
          sims.back()->AddMeter(std::move(m));
        }
        servers.push_back(std::make_unique<sim::TcpMeterServer>(*sims.back()));
        const uint16_t port = servers.back()->Port();
        if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
      }
      char c;
      while (read(askPipe[0], &c, 1) == 1) {
        long long n = 0;
        for (auto& s : servers) n += s->RepliesSent();
        if (write(answerPipe[1], &n, sizeof n) != sizeof n) break;
      }
      _exit(0);
    }
    close(portPipe[1]);
    close(askPipe[0]);
    close(answerPipe[1]);
    ask = askPipe[1];
    answer = answerPipe[0];
    ports.resize(static_cast<size_t>(lines));
    for (auto& p : ports)
      if (read(portPipe[0], &p, sizeof p) != sizeof p) throw std::runtime_error("simulators did not start");
    close(portPipe[0]);
  }
  ~Simulators() {
    close(ask);
    close(answer);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  long long Replies() const {
    long long n = 0;
    if (write(ask, "?", 1) != 1 || read(answer, &n, sizeof n) != sizeof n) return -1;
    return n;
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

// The floor: per line one thread that does what a polling thread must do per exchange and no
// more: write the request, sleep 10 ms and 8 + T ms, read the answer.
double FloorMicrosPerExchange(const std::vector<uint16_t>& ports, const Bytes& request, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long long> exchanges{0};
  std::vector<std::thread> threads;
  for (uint16_t port : ports) {
    threads.emplace_back([&, port] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      uint8_t buf[2048];
      while (!stop.load(std::memory_order_relaxed)) {
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
        std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(8 + kT));
        Bytes answer;
        pollfd p{fd, POLLIN, 0};
        while (!CheckAnswerChecksum(answer, kTypeCrcCrc16) && poll(&p, 1, 6000) > 0) {
          ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0) break;
          answer.insert(answer.end(), buf, buf + n);
        }
        exchanges.fetch_add(1, std::memory_order_relaxed);
      }
      close(fd);
    });
  }
  std::this_thread::sleep_for(1s);
  const long long x0 = exchanges.load();
  const double c0 = bench::ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double c1 = bench::ProcessCpuSeconds();
  const long long x1 = exchanges.load();
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("floor:   %lld exchanges in %d s, %.1f µs CPU per exchange\n", x1 - x0, seconds,
              (c1 - c0) * 1e6 / static_cast<double>(x1 - x0));
  return (c1 - c0) * 1e6 / static_cast<double>(x1 - x0);
}

struct ServiceRun {
  double micros = 0;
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

ServiceRun RunService(const Simulators& sims, int perLine, const std::vector<int32_t>& picked, bool opcUa, int seconds) {
  const fs::path home = fs::temp_directory_path() / ("orv_service_bench_" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "web");
  fs::copy_file(ORVANTAD_BINARY, home / "orvantad");
  fs::copy_file(OPCUA_LIBRARY, home / "libopcua3.so");

  Tables t;
  const int lines = static_cast<int>(sims.ports.size());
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
    // A free port for the OPC UA server.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    t.opcUa.Port = ntohs(a.sin_port);
    close(fd);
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
    // Start-up, then every line polling.
    const long long start = sims.Replies();
    for (int i = 0; i < 300 && sims.Replies() - start < 20LL * lines; ++i) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(3s);
    const long long x0 = sims.Replies();
    const double c0 = CpuSecondsOf(service);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double c1 = CpuSecondsOf(service);
    const long long x1 = sims.Replies();
    run.micros = (c1 - c0) * 1e6 / static_cast<double>(x1 - x0);
    run.rssKb = StatusKb(service, "VmRSS:");
    run.hwmKb = StatusKb(service, "VmHWM:");
    std::printf("service (OPC UA %s): %lld exchanges in %d s, %.1f µs CPU per exchange, RSS %.1f MB (peak %.1f MB)\n",
                opcUa ? "on" : "off", x1 - x0, seconds, run.micros, static_cast<double>(run.rssKb) / 1024.0,
                static_cast<double>(run.hwmKb) / 1024.0);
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
  const int lines = argc > 1 ? std::stoi(argv[1]) : 50;
  const int perLine = argc > 2 ? std::stoi(argv[2]) : 20;
  const int params = argc > 3 ? std::stoi(argv[3]) : 100;
  const int seconds = argc > 4 ? std::stoi(argv[4]) : 30;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  auto cat = BuildParamCatalogue({});
  const std::vector<int32_t> picked = bench::PickParameters(*cat, params);
  Simulators sims(*cat, lines, perLine);
  std::printf("%d lines x %d meters x %zu parameters, T = %d ms, %d s per measurement\n", lines, perLine, picked.size(),
              kT, seconds);

  const TSET4TMParams& e = (*cat)[picked.front()];
  const double floor = FloorMicrosPerExchange(
      sims.ports, ParamFrame(1, e.KodZaprosa1, e.KodParametra2, e.Parametry, kTypeCrcCrc16), seconds);
  for (bool opcUa : {false, true}) {
    const ServiceRun r = RunService(sims, perLine, picked, opcUa, seconds);
    if (r.micros > 0) std::printf("  %.2f x the floor\n", r.micros / floor);
  }
  return 0;
}
