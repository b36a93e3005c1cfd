#include "core/channels/tcp_client_mode.h"

namespace orv {

void TcpClientModeBuffers::PutFrame(ByteView frame) {
  std::lock_guard g(mu_);
  frame_.assign(frame.begin(), frame.end());
}

Bytes TcpClientModeBuffers::TakeReceived() {
  std::lock_guard g(mu_);
  Bytes out;
  out.swap(received_);
  return out;
}

Bytes TcpClientModeBuffers::PeekFrame() const {
  std::lock_guard g(mu_);
  return frame_;
}

void TcpClientModeBuffers::ClearFrame() {
  std::lock_guard g(mu_);
  frame_.clear();
}

void TcpClientModeBuffers::AppendReceived(ByteView bytes) {
  std::lock_guard g(mu_);
  received_.insert(received_.end(), bytes.begin(), bytes.end());
  if (received_.size() > kMaxReceived) received_.erase(received_.begin(), received_.end() - kMaxReceived);
}

namespace {

class TcpClientModeTransport final : public LineTransport {
 public:
  TcpClientModeTransport(std::shared_ptr<TcpClientModeBuffers> b, int32_t port, TransportContext ctx)
      : LineTransport(std::move(ctx)), buffers_(std::move(b)), name_("tcpclient:" + std::to_string(port)) {}
  bool Open() override { return true; }
  bool Setup(TSET4TM&, int) override { return true; }
  void Close() override {}
  bool IsOpen() const override { return true; }
  bool Send(ByteView frame) override {
    buffers_->PutFrame(frame);
    Sleep(ctx_.timings.TcpAfterWriteMs);
    return true;
  }
  Bytes Receive(uint8_t) override {
    const LineTimings& t = ctx_.timings;
    // The frame waits for the main thread's 200 ms tick, the answer for its read events.
    if (!Sleep(t.TcpPreReadMs) || !Sleep(t.Timeout_Merc230) || !Sleep(kClientModeWaitMs) || !Sleep(t.Timeout_Merc230))
      return {};
    return buffers_->TakeReceived();
  }
  void DiscardInput() override { buffers_->TakeReceived(); }
  std::string Describe() const override { return name_; }

 private:
  static constexpr int kClientModeWaitMs = 80;
  std::shared_ptr<TcpClientModeBuffers> buffers_;
  std::string name_;
};

}  // namespace

std::unique_ptr<LineTransport> MakeTcpClientModeTransport(std::shared_ptr<TcpClientModeBuffers> buffers, int32_t port,
                                                          TransportContext ctx) {
  return std::make_unique<TcpClientModeTransport>(std::move(buffers), port, std::move(ctx));
}

TcpClientModeListeners::TcpClientModeListeners(NetLoop& loop, Clock& clock, std::string bindAddress)
    : loop_(loop), clock_(clock), bind_(std::move(bindAddress)), lastRestartMs_(clock.MonotonicMs()) {}

bool TcpClientModeListeners::Create(int32_t threadNumber, uint16_t port, std::shared_ptr<TcpClientModeBuffers> buffers) {
  if (Count() >= kMaxListeners) return false;
  Entry e{threadNumber, port, std::move(buffers), std::make_unique<PortListener>(loop_, bind_)};
  // The bytes of a connection go to the line whose listener accepted it, once.
  e.listener->OnRead([b = e.buffers](PortListener&, ByteView bytes) { b->AppendReceived(bytes); });
  if (e.listener->Open(port)) e.port = e.listener->Port();
  entries_.push_back(std::move(e));
  return true;
}

void TcpClientModeListeners::Tick(int32_t restartIntervalMin) {
  loop_.Poll();
  for (Entry& e : entries_) {
    const Bytes frame = e.buffers->PeekFrame();
    if (frame.empty()) continue;
    if (frame.size() > kMaxFrame) continue;  // stays pending until the thread replaces it
    e.listener->SendToAll(frame);
    e.buffers->ClearFrame();
  }
  loop_.Poll();
  const int64_t now = clock_.MonotonicMs();
  if (now - lastRestartMs_ > static_cast<int64_t>(restartIntervalMin) * 60000) {
    // Dropping the connections makes the converters connect again.
    for (Entry& e : entries_) e.listener->Open(e.port);
    lastRestartMs_ = now;
  }
}

std::string TcpClientModeListeners::ConnectionsText() const {
  std::string text;
  for (const Entry& e : entries_)
    for (const ConnectionInfo& c : e.listener->Connections())
      text += c.localAddress + ":" + std::to_string(c.localPort) + " <- " + c.remoteAddress + ":" +
              std::to_string(c.remotePort) + "\n\r";
  return text;
}

void TcpClientModeListeners::Close() { entries_.clear(); }

}  // namespace orv
