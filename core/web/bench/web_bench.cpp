// Memory of the web interface under clients that ask for the all-meters page (1000 meters × 100
// parameters): first clients that never read their answer, then clients that read it in full.
// Prints the resident memory before, at its peak and after each load, and the slowest answer to
// a small page asked for meanwhile. Run by hand, not a test:
//   web_bench [stalled clients = 100] [reading clients = 50] [seconds the stalled ones stay = 40]
// WEB_BENCH_NO_TRIM=1 leaves out the malloc_trim the service makes after a load.
// Boost 1.74 leans on <utility> without including it under C++20.
#include <utility>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "core/tables.h"
#include "core/web/http_server.h"

using namespace orv;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void FillTables(Tables& t, int meters, int params) {
  t.SizeMeterTables(meters);
  for (int i = 1; i <= meters; ++i) {
    TSET4TM& m = t.SET4TM_Array[static_cast<size_t>(i)];
    m.Name = "Meter_" + std::to_string(i);
    m.Rus_Name = "Счетчик " + std::to_string(i);
    m.Kol_Params = params;
    for (int p = 1; p <= params; ++p) m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(p)] = p;
  }
  t.SizeStoreForPolling();
  ValueStore::Writer w(t.store);
  for (int i = 1; i <= meters; ++i)
    for (int p = 1; p <= params; ++p) {
      w.SetValue(ItemNumbers::Meter(i, p), 230.5 + p);
      w.SetQuality(ItemNumbers::Meter(i, p), kQualityGood);
    }
}

std::string Request(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"; }

// Fetches `target` to the end; returns the bytes received (0 when the connection failed).
size_t Fetch(uint16_t port, const std::string& target) {
  net::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return 0;
  net::write(s, net::buffer(Request(target)), ec);
  size_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    size_t n = s.read_some(net::buffer(buf), ec);
    total += n;
    if (ec) break;
  }
  return total;
}

// Samples the resident memory and asks for a small page twice a second while a load runs.
class Watch {
 public:
  explicit Watch(uint16_t port) : port_(port) {
    sampler_ = std::thread([this] {
      while (!stop_) {
        const double rss = ResidentMiB();
        double old = peak_.load();
        while (rss > old && !peak_.compare_exchange_weak(old, rss)) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    prober_ = std::thread([this] {
      while (!stop_) {
        const auto start = Steady::now();
        const size_t got = Fetch(port_, "/titek.php?p_ti=Meter_7");
        const double s = std::chrono::duration<double>(Steady::now() - start).count();
        if (got == 0) ++failed_;
        if (std::getenv("WEB_BENCH_VERBOSE")) std::printf("probe %.3f s\n", std::chrono::duration<double>(Steady::now() - start).count());
        slowest_ = std::max(slowest_.load(), s);
        ++probes_;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  void Stop() {
    stop_ = true;
    sampler_.join();
    prober_.join();
  }
  double Peak() const { return peak_; }
  double Slowest() const { return slowest_; }
  int Probes() const { return probes_; }
  int Failed() const { return failed_; }

 private:
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0}, slowest_{0};
  std::atomic<int> probes_{0}, failed_{0};
  std::thread sampler_, prober_;
};

void Report(const char* what, double idle, const Watch& w, double after) {
  std::printf("%-28s idle %7.1f MB  peak %7.1f MB  after %7.1f MB (+%.1f)  small page: slowest %.2f s, %d asked, %d unanswered\n",
              what, idle, w.Peak(), after, after - idle, w.Slowest(), w.Probes(), w.Failed());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int stalled = argc > 1 ? std::atoi(argv[1]) : 100;
  const int reading = argc > 2 ? std::atoi(argv[2]) : 50;
  const int staySeconds = argc > 3 ? std::atoi(argv[3]) : 40;

  Tables tables;
  FillTables(tables, 1000, 100);
  PublicWebHandler handler(tables, {});
  // As the service does: freed memory goes back to the system once a load has passed.
  HttpServerOptions options;
  if (!std::getenv("WEB_BENCH_NO_TRIM")) options.onIdleAfterLoad = [] { malloc_trim(0); };
  HttpServer server(handler, options);
  if (server.Start("127.0.0.1", 0)) {
    std::fprintf(stderr, "cannot start the server\n");
    return 1;
  }
  const uint16_t port = server.Port();
  const auto fetchStart = Steady::now();
  const size_t pageBytes = Fetch(port, "/titek.php?p_ti=all");
  std::printf("all-meters page: %zu bytes in %.2f s\n", pageBytes, std::chrono::duration<double>(Steady::now() - fetchStart).count());
  std::this_thread::sleep_for(std::chrono::seconds(2));

  {
    const double idle = ResidentMiB();
    Watch watch(port);
    net::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> clients;
    for (int i = 0; i < stalled; ++i) {
      auto s = std::make_unique<tcp::socket>(ioc);
      boost::system::error_code ec;
      s->connect({net::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) net::write(*s, net::buffer(Request("/titek.php?p_ti=all")), ec);
      clients.push_back(std::move(s));
    }
    std::this_thread::sleep_for(std::chrono::seconds(staySeconds));
    clients.clear();
    watch.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Report("stalled clients", idle, watch, ResidentMiB());
  }
  {
    const double idle = ResidentMiB();
    Watch watch(port);
    std::atomic<size_t> bytes{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < reading; ++i)
      readers.emplace_back([&] {
        for (int k = 0; k < 3; ++k) bytes += Fetch(port, "/titek.php?p_ti=all");
      });
    for (auto& r : readers) r.join();
    watch.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Report("reading clients", idle, watch, ResidentMiB());
    std::printf("read %.1f MB in all\n", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  server.Stop();
  return 0;
}
