// Polling throughput: N lines of simulated meters on loopback TCP (no wire delay), polled by the
// real engine. Reports exchanges per second, the engine's CPU per exchange and the memory it holds.
// The simulated meters run in a child process, so the CPU measured here is the engine's own.
//
//   polling_bench [lines] [meters per line] [parameters per meter] [seconds] [tcp|memory]
//
// "memory" hands each frame straight to the simulated meters in this process instead of a
// socket: what is left is the engine's own work per exchange (frames, decoding, the store).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/polling/bench/bench_support.h"
#include "core/polling/polling.h"
#include "core/polling/thread_state.h"
#include "tools/meter_sim/meter_sim.h"
#include "tools/meter_sim/servers.h"

using namespace orv;

namespace {

std::atomic<long> g_exchanges{0};

// Counts the exchanges of a line and forwards everything else.
class CountingTransport final : public LineTransport {
 public:
  CountingTransport(std::unique_ptr<LineTransport> inner, TransportContext ctx)
      : LineTransport(std::move(ctx)), inner_(std::move(inner)) {}
  bool Open() override { return inner_->Open(); }
  bool Setup(TSET4TM& meter, int timeoutProfil) override { return inner_->Setup(meter, timeoutProfil); }
  void Close() override { inner_->Close(); }
  bool IsOpen() const override { return inner_->IsOpen(); }
  bool Send(ByteView frame) override {
    g_exchanges.fetch_add(1, std::memory_order_relaxed);
    return inner_->Send(frame);
  }
  Bytes Receive(uint8_t typeCrc) override { return inner_->Receive(typeCrc); }
  void PassAnswer() override { inner_->PassAnswer(); }
  void DiscardInput() override { inner_->DiscardInput(); }
  Bytes TakeArrived() override { return inner_->TakeArrived(); }
  int AnswerWaitMs() const override { return inner_->AnswerWaitMs(); }
  std::string Describe() const override { return inner_->Describe(); }

 private:
  std::unique_ptr<LineTransport> inner_;
};

// A line whose meters answer at once, inside this process.
class InMemoryTransport final : public LineTransport {
 public:
  InMemoryTransport(sim::MeterSimulator& sim, TransportContext ctx) : LineTransport(std::move(ctx)), sim_(sim) {}
  bool Open() override { return true; }
  bool Setup(TSET4TM&, int) override { return true; }
  void Close() override {}
  bool IsOpen() const override { return true; }
  bool Send(ByteView frame) override {
    g_exchanges.fetch_add(1, std::memory_order_relaxed);
    reply_ = sim_.Handle(frame).bytes;
    return true;
  }
  Bytes Receive(uint8_t) override { return std::move(reply_); }
  void DiscardInput() override { reply_.clear(); }
  Bytes TakeArrived() override { return {}; }  // nothing comes unasked
  std::string Describe() const override { return "memory"; }

 private:
  sim::MeterSimulator& sim_;
  Bytes reply_;
};

std::unique_ptr<sim::MeterSimulator> MakeLine(const Catalogue& cat, int perLine) {
  auto s = std::make_unique<sim::MeterSimulator>();
  for (int a = 1; a <= perLine; ++a) {
    sim::SimMeter m;
    m.address = static_cast<uint8_t>(a);
    m.FillFromCatalogue(cat);
    s->AddMeter(std::move(m));
  }
  return s;
}

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::stoi(argv[1]) : 20;
  const int perLine = argc > 2 ? std::stoi(argv[2]) : 50;
  const int params = argc > 3 ? std::stoi(argv[3]) : 100;
  const int seconds = argc > 4 ? std::stoi(argv[4]) : 10;
  const bool inMemory = argc > 5 && std::string(argv[5]) == "memory";
  auto cat = BuildParamCatalogue({});
  std::vector<std::unique_ptr<sim::MeterSimulator>> memoryLines;
  std::vector<uint16_t> ports(static_cast<size_t>(lines));
  pid_t child = -1;
  if (inMemory) {
    for (int l = 0; l < lines; ++l) {
      memoryLines.push_back(MakeLine(*cat, perLine));
      ports[static_cast<size_t>(l)] = static_cast<uint16_t>(l + 1);  // the line's index, not a port
    }
  } else {

  // The meters live in a child process: one TCP port per line.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  child = fork();
  if (child == 0) {
    close(fds[0]);
    std::vector<std::unique_ptr<sim::MeterSimulator>> sims;
    std::vector<std::unique_ptr<sim::TcpMeterServer>> servers;
    for (int l = 0; l < lines; ++l) {
      auto s = MakeLine(*cat, perLine);
      servers.push_back(std::make_unique<sim::TcpMeterServer>(*s));
      uint16_t port = servers.back()->Port();
      if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
      sims.push_back(std::move(s));
    }
    close(fds[1]);
    pause();
    _exit(0);
  }
  close(fds[1]);
  for (auto& p : ports)
    if (read(fds[0], &p, sizeof p) != sizeof p) return 1;
  }

  const std::vector<int32_t> picked = bench::PickParameters(*cat, params);
  Tables tables;
  tables.settings.Timeout_Merc230 = 0;
  tables.SizeMeterTables(lines * perLine);
  int32_t m = 0;
  for (int l = 0; l < lines; ++l) {
    for (int a = 1; a <= perLine; ++a) {
      bench::SetBenchMeter(tables.SET4TM_Array[static_cast<size_t>(++m)], "L" + std::to_string(l) + "M" + std::to_string(a),
                           ports[static_cast<size_t>(l)], static_cast<uint8_t>(a), picked);
    }
  }

  LockDispatcher dispatch;
  PollingHost host;
  host.dispatcher = &dispatch;
  host.timings.TcpPreReadMs = 0;
  host.timings.TcpAfterWriteMs = 0;
  host.makeTransport = [&](const ThreadState& th, TransportContext ctx) -> std::unique_ptr<LineTransport> {
    if (inMemory) return std::make_unique<InMemoryTransport>(*memoryLines[static_cast<size_t>(th.Port_Thread - 1)], ctx);
    return std::make_unique<CountingTransport>(
        MakeTcpTransport(th.Host_Thread, static_cast<uint16_t>(th.Port_Thread), ctx), ctx);
  };
  PollingEngine engine(tables, host);
  if (std::string e = engine.StartPolling(); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // threads start and connect
  const long x0 = g_exchanges.load();
  const double c0 = bench::ProcessCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long x1 = g_exchanges.load();
  const double c1 = bench::ProcessCpuSeconds();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rssKb = StatusKb("VmRSS:");
  const long hwmKb = StatusKb("VmHWM:");
  engine.StopPolling();
  if (child > 0) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
  }

  const double exchanges = static_cast<double>(x1 - x0);
  std::printf("%s lines %d, meters %d, parameters per meter %zu, %.1f s\n", inMemory ? "in-memory" : "TCP", lines,
              lines * perLine, picked.size(), wall);
  std::printf("exchanges per second: %.0f\n", exchanges / wall);
  std::printf("engine CPU per exchange: %.1f us\n", exchanges > 0 ? (c1 - c0) / exchanges * 1e6 : 0.0);
  std::printf("RSS: %.1f MB (peak %.1f MB)\n", rssKb / 1024.0, hwmKb / 1024.0);
  return 0;
}
