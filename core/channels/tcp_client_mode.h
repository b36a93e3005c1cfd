#pragma once
// TCP client mode: the converter in front of a line connects to us. The main thread listens on
// the line's port, sends the frame the polling thread left every 200 ms and appends what the
// converter sends to the line's receive buffer; the polling thread's transport only touches the
// hand-over buffer.
#include <cstdint>
#include <memory>
#include <mutex>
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
  // Polling thread: the frame for the next tick (replaces one not yet sent).
  void PutFrame(ByteView frame);
  // Polling thread: takes and empties the received bytes.
  Bytes TakeReceived();
  // Main thread.
  Bytes PeekFrame() const;
  void ClearFrame();
  void AppendReceived(ByteView bytes);

 private:
  mutable std::mutex mu_;
  Bytes frame_;
  Bytes received_;
};

// The thread's transport of a TCP-client-mode line.
std::unique_ptr<LineTransport> MakeTcpClientModeTransport(std::shared_ptr<TcpClientModeBuffers> buffers, int32_t port,
                                                          TransportContext ctx);

class TcpClientModeListeners {
 public:
  static constexpr int kMaxListeners = 200;
  static constexpr size_t kMaxFrame = 1301;

  TcpClientModeListeners(NetLoop& loop, Clock& clock, std::string bindAddress = "0.0.0.0");
  // CreateTcpClientModeListener: false when 200 listeners exist (the line gets none); a port
  // that cannot be opened leaves the listener inactive (and still counted).
  bool Create(int32_t threadNumber, uint16_t port, std::shared_ptr<TcpClientModeBuffers> buffers);
  // TcpClientModeTimerTick (every 200 ms): frames out; all listeners restarted once
  // `restartIntervalMin` minutes have passed since the last restart.
  void Tick(int32_t restartIntervalMin);
  // ShowTcpClientModeConnections: "local:port <- remote:port\n\r" per connection.
  std::string ConnectionsText() const;
  // CloseTcpClientModeListeners.
  void Close();
  int Count() const { return static_cast<int>(entries_.size()); }
  const PortListener* Listener(int i) const { return entries_.at(static_cast<size_t>(i)).listener.get(); }

 private:
  struct Entry {
    int32_t thread = 0;
    uint16_t port = 0;
    std::shared_ptr<TcpClientModeBuffers> buffers;
    std::unique_ptr<PortListener> listener;
  };
  NetLoop& loop_;
  Clock& clock_;
  std::string bind_;
  std::vector<Entry> entries_;
  int64_t lastRestartMs_;
};

}  // namespace orv
