#pragma once
// Listening TCP ports of the main thread (main/reserve link, transparent channels, TCP client
// mode). Nothing here blocks: the owner calls NetLoop::Poll from its timers or message loop, and
// every accept, read and send completes inside that call, on the owner's thread. A loop started
// with StartThread runs on a thread of its own instead: reads complete as the bytes arrive, and
// the owner reaches its listeners only through Call.
//
//   NetLoop loop;
//   PortListener l(loop, "0.0.0.0");
//   l.OnRead([](PortListener&, ByteView bytes) { ... });
//   if (!l.Open(4000)) ...;          // the port is taken: the listener stays inactive
//   every tick: loop.Poll(); l.SendToAll(bytes);
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/protocol/frames.h"

namespace orv {

class NetLoop {
 public:
  NetLoop();
  ~NetLoop();
  NetLoop(const NetLoop&) = delete;
  NetLoop& operator=(const NetLoop&) = delete;
  // Runs the socket work that is ready now, at most `maxHandlers` steps, so that a client that
  // sends without end cannot hold the owner's thread.
  // Nothing to do on a loop that runs on its own thread.
  void Poll(int maxHandlers = 1000);
  // Runs the socket work on a thread of its own from now until the loop goes away.
  void StartThread();
  bool Threaded() const;
  // Runs `fn` where the sockets live (the loop's thread, or the caller's when it has none) and
  // returns when it has run.
  void Call(const std::function<void()>& fn);
  // Queues `fn` to run where the sockets live (at the next Poll when the loop has no thread).
  void Post(std::function<void()> fn);
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct ConnectionInfo {
  std::string localAddress;
  uint16_t localPort = 0;
  std::string remoteAddress;
  uint16_t remotePort = 0;
};

class PortListener {
 public:
  using ReadHandler = std::function<void(PortListener&, ByteView)>;
  using AcceptHandler = std::function<void(PortListener&)>;
  // Sends queued for one client beyond this drop that client (it stopped reading).
  static constexpr size_t kMaxQueuedBytes = 32u << 20;
  // A read takes at most this many bytes, as the listeners read at most 2000 at a time.
  static constexpr size_t kReadChunk = 2000;

  explicit PortListener(NetLoop& loop, std::string bindAddress = "0.0.0.0");
  ~PortListener();
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;

  void OnRead(ReadHandler h);
  // Called for each client accepted, before any of its bytes are read.
  void OnAccept(AcceptHandler h);
  // Listens on `port` (0: any free port); false when the port cannot be opened.
  bool Open(uint16_t port);
  // Stops listening and drops every client.
  void Close();
  bool Active() const;
  // The port listened on (the one asked for, or the one given for 0).
  uint16_t Port() const;
  // Queues the bytes for every connected client; a failing client is dropped, the others still
  // get them.
  void SendToAll(ByteView bytes);
  size_t ConnectionCount() const;
  std::vector<ConnectionInfo> Connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv
