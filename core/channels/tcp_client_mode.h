#pragma once
// TCP client mode: the converter in front of a line connects to us. The listeners' loop accepts
// the converter on the line's port, sends the frame the polling thread left and appends what the
// converter sends to the line's receive buffer; the polling thread's transport only touches the
// hand-over buffer.
//
// Each answer must reach the request it belongs to, so nothing here waits for a timer: on a loop
// with its own thread (NetLoop::StartThread) a frame goes out as soon as the thread leaves it, the
// bytes in front of it are thrown away at that moment, and the thread waits on the buffer for the
// answer's bytes as they arrive. The 200 ms tick only sends what is still pending and restarts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/net/listener.h"
#include "core/protocol/transport.h"

namespace orv {

// The hand-over between one line's polling thread and the main thread
// (Str_to_write_to_tcp_cl_mode and Str_FROM_tcp_cl_mode).
class TcpClientModeBuffers {
 public:
  // Received bytes waiting beyond this are dropped from the front (the thread stopped taking).
  static constexpr size_t kMaxReceived = 64 * 1024;
  // Polling thread: the frame to send (replaces one not yet sent); the listener is told at once.
  void PutFrame(ByteView frame);
  // Polling thread: takes and empties the received bytes.
  Bytes TakeReceived();
  // Polling thread: waits until bytes are there and takes them; empty when `limit` passed,
  // `stop` was set or `silent` (test peers: known silence) said so first.
  Bytes WaitReceived(std::chrono::milliseconds limit, const std::atomic<bool>* stop,
                     const std::function<bool()>& silent = {});
  // Listener side.
  Bytes PeekFrame() const;
  void ClearFrame();
  void AppendReceived(ByteView bytes);
  // Takes the pending frame for sending (none when empty or longer than `maxFrame`, which then
  // stays pending) and, in the same step, throws away what was received before it: those bytes
  // answer an earlier frame, never this one.
  std::optional<Bytes> TakeFrameToSend(size_t maxFrame);
  // Called (outside the lock) after every PutFrame; empty to stop.
  void OnFrame(std::function<void()> f);
  // Listener side: a converter connected (before any of its bytes are appended).
  void NoteConnect() { connects_.fetch_add(1); }
  // Connections of converters so far: a change tells the polling thread of a reconnect.
  uint64_t Connects() const { return connects_.load(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  Bytes frame_;
  Bytes received_;
  std::function<void()> onFrame_;
  std::atomic<uint64_t> connects_{0};
};

// The thread's transport of a TCP-client-mode line.
std::unique_ptr<LineTransport> MakeTcpClientModeTransport(std::shared_ptr<TcpClientModeBuffers> buffers, int32_t port,
                                                          TransportContext ctx);

class TcpClientModeListeners {
 public:
  static constexpr int kMaxListeners = 200;
  static constexpr size_t kMaxFrame = 1301;

  TcpClientModeListeners(NetLoop& loop, Clock& clock, std::string bindAddress = "0.0.0.0");
  ~TcpClientModeListeners();
  TcpClientModeListeners(const TcpClientModeListeners&) = delete;
  TcpClientModeListeners& operator=(const TcpClientModeListeners&) = delete;
  // CreateTcpClientModeListener: false when 200 listeners exist (the line gets none); a port
  // that cannot be opened leaves the listener inactive (and still counted).
  bool Create(int32_t threadNumber, uint16_t port, std::shared_ptr<TcpClientModeBuffers> buffers);
  // TcpClientModeTimerTick (every 200 ms): frames still pending out; all listeners restarted once
  // `restartIntervalMin` minutes have passed since the last restart.
  void Tick(int32_t restartIntervalMin);
  // ShowTcpClientModeConnections: "local:port <- remote:port\n\r" per connection.
  std::string ConnectionsText() const;
  // CloseTcpClientModeListeners.
  void Close();
  int Count() const { return static_cast<int>(entries_.size()); }
  uint16_t Port(int i) const { return entries_.at(static_cast<size_t>(i))->port; }
  size_t ConnectionCount(int i) const;

 private:
  struct Entry {
    int32_t thread = 0;
    uint16_t port = 0;
    std::shared_ptr<TcpClientModeBuffers> buffers;
    std::unique_ptr<PortListener> listener;
  };
  // On the loop's thread.
  static void SendPending(Entry& e);
  NetLoop& loop_;
  Clock& clock_;
  std::string bind_;
  std::vector<std::shared_ptr<Entry>> entries_;
  int64_t lastRestartMs_;
};

}  // namespace orv
