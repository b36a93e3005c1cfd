// Figures of the OPC UA server: the server-side cost of a 1000-value Read, reads over TCP from
// several clients at once, pushes per second with a subscription delivering them, and the cost
// of sampling every tag of a large server as fast as the server samples.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "opcua/tcp_server.h"
#include "opcua/tests/test_client.h"

namespace {

using namespace ua;

constexpr int kTags = 1000;

void Fill(AddressSpace& space) {
  space.Reserve(kTags + 10, 2);
  space.AddGroup(80001, "Meter");
  for (int t = 5; t < 5 + kTags; ++t) {
    space.AddVariable(t, kCodeDouble, 80001, false, "P" + std::to_string(t));
    space.SetValue(t, t, t * 1.5, 0, NowTicks(), NowTicks());
  }
}

std::string ReadOfAll() {
  Encoder e;
  e.F64(0);
  e.U32(2);
  e.I32(kTags);
  for (int t = 5; t < 5 + kTags; ++t) {
    e.Node(NodeId::Num(1, static_cast<uint32_t>(t)));
    e.U32(kAttrValue);
    e.Str("");
    e.QName({});
  }
  return e.Buffer();
}

// The client process of a subscription benchmark: tells the parent it is subscribed, then keeps
// two publish requests waiting at the server, as clients do, until it is killed.
[[noreturn]] void SayReadyAndKeepPublishing(test::TestClient& client, int readyFd) {
  char c = 1;
  if (write(readyFd, &c, 1) != 1) _exit(1);
  Encoder p;
  p.I32(0);
  client.SendRequest(id::PublishRequest, p.Buffer());
  for (;;) {
    client.SendRequest(id::PublishRequest, p.Buffer());
    client.Receive();
  }
}

// A subscription publishing every `intervalMs` with every tag sampled as often.
void SubscribeAll(test::TestClient& client, double intervalMs) {
  Encoder cs;
  cs.F64(intervalMs); cs.U32(1000); cs.U32(10); cs.U32(0); cs.Bool(true); cs.U8(0);
  uint32_t subId = Decoder(client.Call(id::CreateSubscriptionRequest, cs.Buffer()).rest).U32();
  Encoder mi;
  mi.U32(subId); mi.U32(2); mi.I32(kTags);
  for (int t = 5; t < 5 + kTags; ++t) {
    mi.Node(NodeId::Num(1, static_cast<uint32_t>(t))); mi.U32(kAttrValue); mi.Str(""); mi.QName({});
    mi.U32(2); mi.U32(static_cast<uint32_t>(t)); mi.F64(intervalMs); mi.EmptyExt(); mi.U32(1); mi.Bool(true);
  }
  client.SendChunked(id::CreateMonitoredItemsRequest, mi.Buffer(), 60000);
  client.Receive();
}

// The fields of an anonymous ActivateSession.
std::string ActivateFields() {
  Encoder as;
  as.Str(""); as.Bytes(""); as.EmptyArray(); as.EmptyArray(); as.EmptyExt(); as.Str(""); as.Bytes("");
  return as.Buffer();
}

// A request as the service layer takes it: header, then the fields.
std::string CoreRequest(uint32_t type, const NodeId& token, const std::string& fields) {
  Encoder e;
  e.Node(NodeId::Num(0, type));
  e.Node(token);
  e.I64(0);
  e.U32(1);
  e.U32(0);
  e.Str("");
  e.U32(0);
  e.EmptyExt();
  e.Buffer() += fields;
  return e.Buffer();
}

// Keeps the last response sent to it.
struct Capture : ChannelLink {
  std::string last;
  void Send(uint32_t, const std::string& body) override { last = body; }
  std::string EndpointUrl() const override { return {}; }
};

// The fields of a response after its header.
Decoder ResponseFields(const std::string& body) {
  Decoder d(body);
  d.Node(); d.I64(); d.U32(); d.U32(); d.SkipDiagnostic(); d.StrArray(); d.Ext();
  return d;
}

// Creates and activates a session through the service layer; returns its token.
NodeId OpenCoreSession(ServerCore& core, Capture& capture) {
  Encoder cs;
  for (int k = 0; k < 2; ++k) cs.Str("");
  cs.Text("");
  cs.I32(1);
  cs.Str("");
  cs.Str("");
  cs.EmptyArray();
  cs.Str("");
  cs.Str("");
  cs.Str("");
  cs.Bytes("");
  cs.Bytes("");
  cs.F64(60000);
  cs.U32(0);
  core.OnRequest(capture, 1, CoreRequest(id::CreateSessionRequest, {}, cs.Buffer()), NowTicks());
  Decoder d = ResponseFields(capture.last);
  d.Node();
  NodeId token = d.Node();
  core.OnRequest(capture, 2, CoreRequest(id::ActivateSessionRequest, token, ActivateFields()), NowTicks());
  return token;
}

// The service layer alone: decode the request, read 1000 slots, encode the response.
void BM_Read1000ServerSide(benchmark::State& state) {
  struct Sink : ChannelLink {
    size_t bytes = 0;
    void Send(uint32_t, const std::string& body) override { bytes += body.size(); }
    std::string EndpointUrl() const override { return {}; }
  } sink;
  AddressSpace space;
  Fill(space);
  ServerCore core(space, {});
  Capture capture;
  NodeId token = OpenCoreSession(core, capture);
  // Responses of the read go to the sink bound to the session's channel: rebind by activating there.
  core.OnRequest(sink, 3, CoreRequest(id::ActivateSessionRequest, token, ActivateFields()), NowTicks());
  std::string read = CoreRequest(id::ReadRequest, token, ReadOfAll());
  for (auto _ : state) core.OnRequest(sink, 4, read, NowTicks());
  state.SetItemsProcessed(state.iterations() * kTags);
  benchmark::DoNotOptimize(sink.bytes);
}
BENCHMARK(BM_Read1000ServerSide)->Unit(benchmark::kMicrosecond);

double ThreadCpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs the server on a thread of its own, whose CPU time the counters read; stops it at the end.
class ServingThread {
 public:
  explicit ServingThread(TcpServer& server) : server_(server) {
    std::atomic<bool> clockKnown{false};
    thread_ = std::thread([&] {
      clockid_t c;
      pthread_getcpuclockid(pthread_self(), &c);
      clock_ = c;
      clockKnown = true;
      server_.Run();
    });
    while (!clockKnown) std::this_thread::yield();
  }
  ~ServingThread() {
    server_.Stop();
    thread_.join();
  }
  double CpuSeconds() const { return ThreadCpuSeconds(clock_); }

 private:
  TcpServer& server_;
  clockid_t clock_{};
  std::thread thread_;
};

// Whole round trips over loopback from several client processes at once; server_us_per_read
// is the CPU time of the server's thread while the reads run, divided by the reads it answered:
// the clients open their sessions first and close them after, outside the measured span. The
// clients are forked before the server thread starts, once, so the server never pays for
// copy-on-write.
void BM_Read1000OverTcp(benchmark::State& state) {
  constexpr int kReadsPerClient = 400;
  AddressSpace space;
  Fill(space);
  TcpServer server(space, {});
  server.Listen(0);
  int clients = static_cast<int>(state.range(0));
  std::string fields = ReadOfAll();
  // Each client says "ready" once its session is open and again once its reads are done, and
  // waits for one byte of "go" before reading and one of "leave" before it ends.
  int ready[2], go[2], leave[2];
  if (pipe(ready) != 0 || pipe(go) != 0 || pipe(leave) != 0) return state.SkipWithError("pipe");
  auto signal = [](int fd, int count) {
    for (int i = 0; i < count; ++i) {
      char c = 1;
      if (write(fd, &c, 1) != 1) return false;
    }
    return true;
  };
  for (auto _ : state) {
    std::vector<pid_t> children;
    for (int c = 0; c < clients; ++c) {
      pid_t pid = fork();
      if (pid == 0) {
        char b;
        test::TestClient client(server.Port());
        client.CreateSession();
        client.ActivateAnonymous();
        if (!signal(ready[1], 1) || read(go[0], &b, 1) != 1) _exit(1);
        for (int k = 0; k < kReadsPerClient; ++k) client.Call(id::ReadRequest, fields);
        if (!signal(ready[1], 1) || read(leave[0], &b, 1) != 1) _exit(1);
        _exit(0);
      }
      children.push_back(pid);
    }
    ServingThread serving(server);
    auto awaitAll = [&] {
      for (int i = 0; i < clients; ++i) {
        char b;
        if (read(ready[0], &b, 1) != 1) return false;
      }
      return true;
    };
    bool ok = awaitAll();
    const double cpuBefore = serving.CpuSeconds();
    ok = ok && signal(go[1], clients) && awaitAll();
    const double cpuAfter = serving.CpuSeconds();
    signal(leave[1], clients);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    if (!ok) return state.SkipWithError("a client failed");
    double reads = static_cast<double>(clients) * kReadsPerClient;
    state.counters["server_us_per_read"] = (cpuAfter - cpuBefore) * 1e6 / reads;
    state.SetItemsProcessed(static_cast<int64_t>(reads));
  }
  for (int fd : {ready[0], ready[1], go[0], go[1], leave[0], leave[1]}) close(fd);
}
BENCHMARK(BM_Read1000OverTcp)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A separate client process subscribes to all 1000 tags (publishing and sampling every 100 ms)
// and keeps publish requests waiting, while every value changes every 100 ms. Counters, as CPU
// time per second of wall time: server_ms_per_s of the server's thread, push_ms_per_s of the
// value changes made on the benchmark's own thread, total_ms_per_s both together.
void BM_Subscription1000At100ms(benchmark::State& state) {
  AddressSpace space;
  Fill(space);
  TcpServer server(space, {});
  server.Listen(0);
  int ready[2];
  if (pipe(ready) != 0) state.SkipWithError("pipe");
  pid_t child = fork();
  if (child == 0) {
    test::TestClient client(server.Port());
    client.CreateSession();
    client.ActivateAnonymous();
    SubscribeAll(client, 100);
    SayReadyAndKeepPublishing(client, ready[1]);
  }
  ServingThread serving(server);
  char c;
  if (read(ready[0], &c, 1) != 1) state.SkipWithError("client failed");
  for (auto _ : state) {
    double cpuBefore = serving.CpuSeconds();
    double pushCpu = 0;
    auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < 30; ++round) {
      const double pushStart = ThreadCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      for (int t = 5; t < 5 + kTags; ++t) space.SetValue(t, round, round * 0.5 + t, 0, NowTicks(), NowTicks());
      pushCpu += ThreadCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - pushStart;
      std::this_thread::sleep_until(started + std::chrono::milliseconds(100 * (round + 1)));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double serverCpu = serving.CpuSeconds() - cpuBefore;
    state.counters["server_ms_per_s"] = serverCpu * 1e3 / seconds;
    state.counters["push_ms_per_s"] = pushCpu * 1e3 / seconds;
    state.counters["total_ms_per_s"] = (serverCpu + pushCpu) * 1e3 / seconds;
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}
BENCHMARK(BM_Subscription1000At100ms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four threads push into 1000 tags while a subscription on all of them publishes every 50 ms;
// the counter reports the notifications the client receives per second.
void BM_PushesWithSubscription(benchmark::State& state) {
  AddressSpace space;
  Fill(space);
  TcpServer server(space, {});
  server.Listen(0);
  std::thread serving([&] { server.Run(); });
  test::TestClient client(server.Port());
  client.CreateSession();
  client.ActivateAnonymous();
  SubscribeAll(client, 50);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> notifications{0};
  std::thread publisher([&] {
    Encoder p;
    p.I32(0);
    while (!stop.load()) {
      auto r = client.Call(id::PublishRequest, p.Buffer());
      Decoder d(r.rest);
      d.U32(); d.U32Array(); d.Bool(); d.U32(); d.I64();
      size_t n = d.ArrayLength();
      for (size_t k = 0; k < n; ++k) notifications += Decoder(d.Ext().body).ArrayLength();
    }
  });
  uint64_t pushes = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::thread> pushers;
    for (int w = 0; w < 4; ++w)
      pushers.emplace_back([&, w] {
        for (int k = 0; k < 250000; ++k) {
          int tag = 5 + (k * 4 + w) % kTags;
          space.SetValue(tag, k, k * 0.5, 0, NowTicks(), NowTicks());
        }
      });
    for (auto& t : pushers) t.join();
    pushes += 1000000;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.store(true);
  publisher.join();
  state.counters["pushes_per_s"] = static_cast<double>(pushes) / seconds;
  state.counters["notifications_per_s"] = static_cast<double>(notifications.load()) / (seconds + 0.2);
  server.Stop();
  serving.join();
}
BENCHMARK(BM_PushesWithSubscription)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A large server (1000 meters of 104 tags) with one client monitoring every tag at the sampling
// interval of the first argument (0: the fastest the server samples), publishing every second,
// while `changes` tags a second change (the second argument), spread over ten pushes a second.
// The polling pushes every value it reads, changed or not: the third argument is how many tags a
// second are pushed again with the value they hold, as a poll refreshes their time stamps.
// server_ms_per_s: CPU time of the server's thread per second of wall time; it should follow the
// values that changed, not the items held nor the pushes, at sampling 0 as at 1000 ms.
void BM_SamplingEveryTag(benchmark::State& state) {
  constexpr int kMeters = 1000, kPerMeter = 104, kAll = kMeters * kPerMeter;
  const double samplingMs = static_cast<double>(state.range(0));
  const int changes = static_cast<int>(state.range(1)), refreshes = static_cast<int>(state.range(2));
  const double publishingMs = static_cast<double>(state.range(3));
  AddressSpace space;
  space.Reserve(kAll + 10, kMeters);
  for (int m = 0; m < kMeters; ++m) {
    space.AddGroup(80001 + m, "Meter_" + std::to_string(m));
    for (int p = 0; p < kPerMeter; ++p) {
      const int tag = 5 + m * kPerMeter + p;
      space.AddVariable(tag, kCodeDouble, 80001 + m, false, "P" + std::to_string(p));
      space.SetValue(tag, 0, tag, 0, NowTicks(), NowTicks());
    }
  }
  TcpServer server(space, {});
  server.Listen(0);
  int ready[2];
  if (pipe(ready) != 0) return state.SkipWithError("pipe");
  pid_t child = fork();
  if (child == 0) {
    test::TestClient client(server.Port());
    client.CreateSession();
    client.ActivateAnonymous();
    Encoder cs;
    cs.F64(publishingMs); cs.U32(100000); cs.U32(10); cs.U32(0); cs.Bool(true); cs.U8(0);
    uint32_t subId = Decoder(client.Call(id::CreateSubscriptionRequest, cs.Buffer()).rest).U32();
    for (int first = 5; first < 5 + kAll; first += 10000) {
      const int n = std::min(10000, 5 + kAll - first);
      Encoder mi;
      mi.U32(subId); mi.U32(2); mi.I32(n);
      for (int t = first; t < first + n; ++t) {
        mi.Node(NodeId::Num(1, static_cast<uint32_t>(t))); mi.U32(kAttrValue); mi.Str(""); mi.QName({});
        mi.U32(2); mi.U32(static_cast<uint32_t>(t)); mi.F64(samplingMs); mi.EmptyExt(); mi.U32(1); mi.Bool(true);
      }
      client.SendChunked(id::CreateMonitoredItemsRequest, mi.Buffer(), 60000);
      client.Receive();
    }
    SayReadyAndKeepPublishing(client, ready[1]);
  }
  ServingThread serving(server);
  char c;
  if (read(ready[0], &c, 1) != 1) state.SkipWithError("client failed");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the initial values go out first
  std::vector<double> held(kAll);
  for (int k = 0; k < kAll; ++k) held[static_cast<size_t>(k)] = 5 + k;
  int next = 0, refreshed = 0;
  for (auto _ : state) {
    const double cpuBefore = serving.CpuSeconds();
    auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < 50; ++round) {
      for (int k = 0; k < changes / 10; ++k, next = (next + 1) % kAll) {
        held[static_cast<size_t>(next)] = round * 0.5 + next;
        space.SetValue(5 + next, round, held[static_cast<size_t>(next)], 0, NowTicks(), NowTicks());
      }
      for (int k = 0; k < refreshes / 10; ++k, refreshed = (refreshed + 1) % kAll)
        space.SetValue(5 + refreshed, 0, held[static_cast<size_t>(refreshed)], 0, NowTicks(), NowTicks());
      std::this_thread::sleep_until(started + std::chrono::milliseconds(100 * (round + 1)));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["server_ms_per_s"] = (serving.CpuSeconds() - cpuBefore) * 1e3 / seconds;
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}
BENCHMARK(BM_SamplingEveryTag)
    ->ArgNames({"sampling_ms", "changes", "refreshes", "publishing_ms"})
    ->Args({0, 0, 0, 1000})->Args({0, 1000, 0, 1000})->Args({0, 104000, 0, 1000})
    ->Args({0, 350, 0, 1000})->Args({1000, 350, 0, 1000})
    ->Args({0, 350, 100000, 1000})->Args({1000, 350, 100000, 1000})
    ->Args({0, 350, 0, 0})->Args({1000, 350, 0, 0})->Args({0, 350, 0, 100})->Args({1000, 350, 0, 100})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap bytes in use (glibc).
double HeapBytes() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// What the server holds per tag variable (1000 folders of 100 variables whose names repeat in
// every folder, as the meters' parameters do) and per monitored item (one client subscribed to
// every tag in requests of 10 000 items), as heap bytes in use.
void BM_HeldBytesPerTagAndItem(benchmark::State& state) {
  constexpr int kFolders = 1000, kPerFolder = 100, kAll = kFolders * kPerFolder;
  for (auto _ : state) {
    const double before = HeapBytes();
    auto space = std::make_unique<AddressSpace>();
    space->Reserve(kAll + 10, kFolders);
    int tag = 5;
    for (int f = 0; f < kFolders; ++f) {
      space->AddGroup(80001 + f, "Meter_" + std::to_string(f));
      for (int p = 0; p < kPerFolder; ++p)
        space->AddVariable(tag++, kCodeDouble, 80001 + f, false, "Parameter_" + std::to_string(p));
    }
    const double withTags = HeapBytes();
    ServerCore core(*space, {});
    Capture capture;
    NodeId token = OpenCoreSession(core, capture);
    Encoder cs;
    cs.F64(1000); cs.U32(1000); cs.U32(10); cs.U32(0); cs.Bool(true); cs.U8(0);
    core.OnRequest(capture, 3, CoreRequest(id::CreateSubscriptionRequest, token, cs.Buffer()), NowTicks());
    const uint32_t subId = ResponseFields(capture.last).U32();
    const double withSession = HeapBytes();
    for (int first = 5; first < 5 + kAll; first += 10000) {
      Encoder mi;
      mi.U32(subId); mi.U32(2); mi.I32(10000);
      for (int t = first; t < first + 10000; ++t) {
        mi.Node(NodeId::Num(1, static_cast<uint32_t>(t))); mi.U32(kAttrValue); mi.Str(""); mi.QName({});
        mi.U32(2); mi.U32(static_cast<uint32_t>(t)); mi.F64(0); mi.EmptyExt(); mi.U32(1); mi.Bool(true);
      }
      core.OnRequest(capture, 4, CoreRequest(id::CreateMonitoredItemsRequest, token, mi.Buffer()), NowTicks());
    }
    core.Tick(NowTicks());  // what the server makes of the items at its first tick counts too
    capture.last = std::string();
    const double withItems = HeapBytes();
    state.counters["bytes_per_tag"] = (withTags - before) / kAll;
    state.counters["bytes_per_item"] = (withItems - withSession) / kAll;
    state.counters["items"] = static_cast<double>(core.Usage().monitoredItems);
  }
}
BENCHMARK(BM_HeldBytesPerTagAndItem)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
