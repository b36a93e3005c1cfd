#pragma once
// The network side of the server: the UA TCP transport (Hello, Acknowledge, Error, chunks) and
// the secure channel with security policy None, over Boost.Asio. All connections and all
// service work run on the thread that calls Run(); pushes into the address space may come from
// any thread meanwhile.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "opcua/server_core.h"

namespace ua {

struct TransportLimits {
  uint32_t receiveBuffer = 65536;   // largest chunk we accept
  uint32_t sendBuffer = 65536;      // largest chunk we send
  uint32_t maxMessage = 16 * 1024 * 1024;
  uint32_t maxChunks = 4096;
  uint32_t tickMs = 20;             // cadence of publishing, sampling and time-outs
  // Bounds on what clients hold in the transport: one more connection is refused, an
  // unfinished chunked request over the bounds ends its connection with an Error message.
  // At the limit the oldest connection without an activated session makes room for the new one.
  size_t maxConnections = 200;
  uint32_t withoutSessionMs = 10000;  // a connection with no activated session this long after hello or open is closed
  size_t maxUnfinishedRequests = 8;                   // per connection
  // All connections together; when full, a connection holding more than its share (the total
  // divided among the connections holding any) gives way to one within its share.
  size_t maxUnfinishedBytes = 32 * 1024 * 1024;
  uint32_t unfinishedIdleMs = 10000;  // an unfinished request with nothing received for this long ends its connection
  size_t maxQueuedSendBytes = 4 * 1024 * 1024;        // a connection that does not read is not read either
};

// What clients hold in the server, as of the last tick.
struct ServerSnapshot {
  ServerUsage usage;
  size_t connections = 0, unfinishedBytes = 0;
  uint64_t ticks = 0;  // ticks so far: a snapshot with two more was taken by a tick that began later
};

// Where the server takes the time from for its time limits (token lifetimes, idle connections,
// unfinished requests, sessions, publishing); tests pass a clock they advance themselves.
using ServerClock = std::function<DateTime()>;

class TcpServer {
 public:
  TcpServer(AddressSpace& space, ServerConfig config, TransportLimits limits = {}, ServerClock clock = NowTicks);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds all interfaces on `port` (0: a free port); throws std::runtime_error on failure.
  void Listen(uint16_t port);
  uint16_t Port() const;
  // Serves until Stop() is called; then closes every connection and returns.
  void Run();
  // May be called from any thread, before or during Run().
  void Stop();
  bool StopRequested() const;
  // Failed accepts so far (out of descriptors, for one); each is followed by a pause.
  uint64_t AcceptFailures() const;
  // May be called from any thread.
  ServerSnapshot Snapshot() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ua
