#pragma once
// The simulator on a line: a listening TCP port on 127.0.0.1, or the master side of a
// pseudo-terminal whose slave the poller opens as a serial device. Each runs its own thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tools/meter_sim/meter_sim.h"

namespace orv::sim {

class LineServer {
 public:
  virtual ~LineServer() = default;
  virtual void Stop() = 0;
  // Replies written so far, each part of one in parts counting (a test waits for a late one this
  // way instead of sleeping a guess).
  int RepliesSent() const { return replies_.load(); }
  // Waits until RepliesSent() reaches `count`; returns as soon as it does. The limit is only a
  // fail-safe against a hung run.
  bool WaitForReplies(int count, std::chrono::milliseconds failSafe = std::chrono::seconds(30)) const;

 protected:
  std::atomic<int> replies_{0};
};

class TcpMeterServer final : public LineServer {
 public:
  // Binds 127.0.0.1:`port` (0 = any free port) and serves one connection at a time.
  explicit TcpMeterServer(MeterSimulator& sim, uint16_t port = 0, std::string bindAddress = "127.0.0.1");
  ~TcpMeterServer() override;
  uint16_t Port() const { return port_; }
  // Stops accepting and closes the connection, as a converter that goes away.
  void Stop() override;
  // After Stop: listens again on the same port, as the converter coming back.
  void Restart();
  int Connections() const { return connections_.load(); }
  // Waits until Connections() reaches `count` (the limit is only a fail-safe).
  bool WaitForConnections(int count, std::chrono::milliseconds failSafe = std::chrono::seconds(30)) const;

 private:
  void Listen(uint16_t port);
  void Run();
  MeterSimulator& sim_;
  std::string bindAddress_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A raw pseudo-terminal pair; `linkPath`, when given, becomes a symlink to the slave. The slave
// stays open as long as the pair, so the master never sees the line hang up.
struct RawPty {
  int masterFd = -1, slaveFd = -1;
  std::string slavePath, linkPath;
  static RawPty Open(std::string linkPath = "");
  void Close();
};

// Whether `fd` has input within `timeoutMs`.
bool Readable(int fd, int timeoutMs);
// Reads one frame: what arrives until the line is quiet for a few ms. False when the peer has gone.
bool ReadFrame(int fd, Bytes& frame);

class PtyMeterServer final : public LineServer {
 public:
  // Opens a pseudo-terminal pair; `linkPath`, when given, becomes a symlink to the slave.
  explicit PtyMeterServer(MeterSimulator& sim, std::string linkPath = "");
  ~PtyMeterServer() override;
  const std::string& SlavePath() const { return pty_.slavePath; }
  void Stop() override;

 private:
  void Run();
  MeterSimulator& sim_;
  RawPty pty_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A converter in TCP client mode: connects out to host:port and serves the meters over that
// connection; when the connection ends it connects again after `retry`.
class TcpConnectingMeterServer final : public LineServer {
 public:
  TcpConnectingMeterServer(MeterSimulator& sim, std::string host, uint16_t port,
                           std::chrono::milliseconds retry = std::chrono::milliseconds(200));
  ~TcpConnectingMeterServer() override;
  void Stop() override;
  // Connections made so far.
  int Connections() const { return connections_.load(); }
  // Drops the current connection, as a converter that restarts.
  void DropConnection() { drop_ = true; }

 private:
  void Run();
  MeterSimulator& sim_;
  std::string host_;
  uint16_t port_;
  std::chrono::milliseconds retry_;
  std::atomic<bool> stop_{false}, drop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace orv::sim
