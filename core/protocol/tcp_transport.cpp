// The TCP client transport to a serial-to-Ethernet converter. The only translation unit of the
// protocol library that sees Asio.
#include <utility>  // boost::asio::awaitable uses std::exchange without including it

#include <boost/asio.hpp>
#include <limits>
#include <utility>


#include "core/net/run_for.h"
#include "core/protocol/transport.h"
#include "platform/socket_io.h"

namespace orv {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class TcpTransport final : public LineTransport {
 public:
  TcpTransport(std::string host, uint16_t port, TransportContext ctx)
      : LineTransport(std::move(ctx)), host_(std::move(host)), port_(port), socket_(io_) {}
  ~TcpTransport() override { Close(); }

  bool Open() override {
    if (!started_) {
      started_ = true;
      Connect();  // a failure is left to the reconnect rule of Receive
      lastLifeMs_ = Now();
    }
    return true;
  }
  bool Setup(TSET4TM&, int) override { return true; }
  void Close() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  bool IsOpen() const override { return started_; }
  void Disconnect() override { Close(); }
  std::string Describe() const override { return host_; }

  bool Send(ByteView frame) override {
    if (frame.size() > ctx_.timings.MaxWriteBytes) return false;
    // A pause still owed (two sends with no read between) is paid before the next write.
    if (owedMs_ > 0) Sleep(std::exchange(owedMs_, 0));
    bool ok = false;
    if (socket_.is_open()) {
      if (mayHoldStale_) DiscardInput();
      boost::system::error_code ec;
      asio::write(socket_, asio::buffer(frame.data(), frame.size()), ec);
      ok = !ec;
      if (ok) {
        lastLifeMs_ = Now();
      } else {
        Log("  " + host_ + " ошибка отправки байт " + HexDumpMasked(frame));
        Close();
        lastLifeMs_ = std::numeric_limits<int64_t>::min() / 2;  // the next read reconnects at once
      }
    }
    // The pause after a write is owed whether or not the line is connected, so a dead line never
    // runs free; the read takes it together with its own wait, in one sleep.
    owedMs_ = ctx_.timings.TcpAfterWriteMs;
    return ok;
  }

  void PassAnswer() override {
    Sleep(std::exchange(owedMs_, 0));
    AwaitPeerSilence();
    mayHoldStale_ = true;
  }

  Bytes Receive(uint8_t typeCrc) override {
    const LineTimings& t = ctx_.timings;
    Bytes answer;
    firstByteUs_ = -1;
    // One wait: the pause owed by the write, then 8 ms, then T.
    if (!Sleep(std::exchange(owedMs_, 0) + t.TcpPreReadMs + t.Timeout_Merc230)) return answer;
    if (!socket_.is_open()) {
      Reconnect();
      return answer;
    }
    const bool judged = typeCrc == kTypeCrcXor || typeCrc == kTypeCrcCrc16;
    if (ReadFirst(answer) && !answer.empty() && (!judged || !WholeFrames(answer, typeCrc))) {
      // Not whole yet by the first read (or not judged at all): take what has come meanwhile.
      if (ReadAvailable(answer) && !WholeFrames(answer, typeCrc)) {
        for (int wait : {t.IncompleteFirstWaitMs, t.IncompleteSecondWaitMs}) {
          lastLifeMs_ = Now();
          Log(" принят неполный пакет " + HexDump(answer));
          if (AwaitWhole(answer, typeCrc, t.Timeout_Merc230 + wait) || !socket_.is_open()) break;
        }
      }
    }
    // What was not taken whole may still have a tail on its way: dropped before the next write.
    mayHoldStale_ = answer.empty() || !judged || !WholeFrames(answer, typeCrc);
    return answer;
  }

  int64_t FirstByteUs() const override { return firstByteUs_; }
  uint64_t Connects() const override { return connects_; }

  void DiscardInput() override {
    Bytes stale;
    ReadAvailable(stale);
    mayHoldStale_ = false;
  }

  Bytes TakeArrived() override {
    Bytes arrived;
    ReadAvailable(arrived);
    return arrived;
  }

 private:
  int64_t Now() const { return ctx_.clock->MonotonicMs(); }

  void Connect() {
    Close();
    boost::system::error_code result = asio::error::timed_out;
    tcp::resolver resolver(io_);
    boost::system::error_code ec;
    auto endpoints = resolver.resolve(host_, std::to_string(port_), ec);
    if (ec) return;
    asio::async_connect(socket_, endpoints, [&result](const boost::system::error_code& e, const tcp::endpoint&) { result = e; });
    RunForAtMost(io_, socket_, ctx_.timings.TcpConnectTimeoutMs, ctx_.stop);
    if (result) {
      Close();
    } else {
      socket_.set_option(tcp::no_delay(true), ec);
      ++connects_;
    }
  }

  // Not connected: wait, and after long silence drop and connect again.
  void Reconnect() {
    const LineTimings& t = ctx_.timings;
    if (!Sleep(t.NotConnectedSleepMs)) return;
    Log(" нет соединения c " + host_);
    if (Now() - lastLifeMs_ <= t.ReconnectSilenceMs) return;
    Log(" пробую убрать соединение  " + host_);
    Close();
    if (!Sleep(t.ReconnectPauseMs)) return;
    Log(" пробую соединиться с  " + host_);
    Connect();
    lastLifeMs_ = Now();
  }

  // Takes the first bytes of the answer, waiting for them when they are not there yet. False on
  // a read error (the connection is then closed). The socket's own descriptor is read directly:
  // after the wait before the read the answer is usually there, so one exchange costs one read,
  // and a poll only when it is not.
  bool ReadFirst(Bytes& answer) {
    uint8_t first[2048];
    const size_t cap = std::min(sizeof first, ctx_.timings.ReadChunkBytes);
    long got = ReceiveNow(first, cap);
    if (got < 0) return false;
    if (got == 0) {
      if (!WaitForInput()) return true;  // silence
      got = ReceiveNow(first, cap);
      if (got < 0) return false;
      if (got == 0) return true;
    }
    firstByteUs_ = ctx_.clock->MonotonicUs();
    answer.insert(answer.end(), first, first + got);
    if (ctx_.log && ctx_.log->Enabled()) {
      boost::system::error_code ec;
      const size_t waiting = socket_.available(ec);
      Log(" RecvBufferSize " + std::to_string(static_cast<size_t>(got) - 1 + waiting) + "  " + HexDump(ByteView(first, 1)));
    }
    return true;
  }

  // Waits for input (or the peer's close, or an error: the read tells which) up to the read
  // time-out; false when none came.
  bool WaitForInput() {
    // A wait of the socket, in real time whatever clock the line runs on (like a port's time-out).
    using steady = std::chrono::steady_clock;
    const auto deadline = steady::now() + std::chrono::milliseconds(ctx_.timings.TcpReadTimeoutMs);
    while (true) {
      if (ctx_.stop && ctx_.stop->load()) return false;
      if (ctx_.peerSilent && ctx_.peerSilent()) return false;  // silence, known without waiting
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
      if (left <= 0) return false;
      // Slices, so that a stop request ends the wait early.
      const int slice = ctx_.peerSilent ? 5 : 100;
      const int ready = platform::WaitSocketReadable(static_cast<intptr_t>(socket_.native_handle()),
                                                     static_cast<int>(std::min<int64_t>(left, slice)));
      if (ready != 0) return true;
    }
  }


  // Appends whatever has arrived without waiting.
  bool ReadAvailable(Bytes& answer) {
    if (!socket_.is_open()) return true;
    uint8_t buf[2048];
    while (true) {
      const long n = ReceiveNow(buf, sizeof buf);
      if (n < 0) return false;
      if (n == 0) return true;
      answer.insert(answer.end(), buf, buf + n);
    }
  }

  // One read that never blocks: the byte count, 0 when nothing waits, -1 after a read error or
  // the peer's close (the connection is then closed and the error logged).
  long ReceiveNow(uint8_t* buf, size_t cap) {
    const long n = platform::ReceiveAvailable(static_cast<intptr_t>(socket_.native_handle()), buf, cap);
    if (n < 0) {
      Log(" ошибка при чтении пакета от " + host_);
      Close();
    }
    return n;
  }

  std::string host_;
  uint16_t port_;
  asio::io_context io_;
  tcp::socket socket_;
  bool started_ = false;
  int64_t lastLifeMs_ = 0;
  int owedMs_ = 0;             // the pause after the last write, not yet taken
  int64_t firstByteUs_ = -1;   // when the last Receive read its first bytes
  uint64_t connects_ = 0;
  bool mayHoldStale_ = false;  // input may hold bytes of an earlier answer
};

}  // namespace

std::unique_ptr<LineTransport> MakeTcpTransport(std::string host, uint16_t port, TransportContext ctx) {
  return std::make_unique<TcpTransport>(std::move(host), port, std::move(ctx));
}

}  // namespace orv
