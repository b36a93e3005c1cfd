#include "core/channels/tcp_client_mode.h"

namespace orv {

void TcpClientModeBuffers::PutFrame(ByteView frame) {
  std::function<void()> told;
  {
    std::lock_guard g(mu_);
    frame_.assign(frame.begin(), frame.end());
    told = onFrame_;
  }
  if (told) told();
}

Bytes TcpClientModeBuffers::TakeReceived() {
  std::lock_guard g(mu_);
  Bytes out;
  out.swap(received_);
  return out;
}

Bytes TcpClientModeBuffers::WaitReceived(std::chrono::milliseconds limit, const std::atomic<bool>* stop,
                                         const std::function<bool()>& silent) {
  using steady = std::chrono::steady_clock;
  const auto deadline = steady::now() + limit;
  std::unique_lock g(mu_);
  while (received_.empty()) {
    if (stop && stop->load()) return {};
    if (silent) {
      // Asked without the lock: the peer may hand bytes over meanwhile.
      g.unlock();
      const bool quiet = silent();
      g.lock();
      if (!received_.empty()) break;
      if (quiet) return {};
    }
    const auto now = steady::now();
    if (now >= deadline) return {};
    // Slices, so that a stop request or known silence ends the wait early.
    const auto slice = std::chrono::milliseconds(silent ? 5 : 50);
    arrived_.wait_for(g, std::min<steady::duration>(deadline - now, slice));
  }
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
  {
    std::lock_guard g(mu_);
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    if (received_.size() > kMaxReceived) received_.erase(received_.begin(), received_.end() - kMaxReceived);
  }
  arrived_.notify_all();
}

std::optional<Bytes> TcpClientModeBuffers::TakeFrameToSend(size_t maxFrame) {
  std::lock_guard g(mu_);
  if (frame_.empty() || frame_.size() > maxFrame) return std::nullopt;
  received_.clear();
  Bytes out;
  out.swap(frame_);
  return out;
}

void TcpClientModeBuffers::OnFrame(std::function<void()> f) {
  std::lock_guard g(mu_);
  onFrame_ = std::move(f);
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
    // Whatever came before this frame answers an earlier one (a late answer after a time-out):
    // it must not be taken for this frame's answer. The listener drops what comes in between.
    buffers_->TakeReceived();
    buffers_->PutFrame(frame);
    Sleep(ctx_.timings.TcpAfterWriteMs);
    return true;
  }
  Bytes Receive(uint8_t typeCrc) override {
    const LineTimings& t = ctx_.timings;
    if (!Sleep(t.TcpPreReadMs + t.Timeout_Merc230)) return {};
    // The answer is waited for as it arrives, up to the read time-out of a TCP line, so a
    // converter that answers late still answers this request and not the next one.
    Bytes answer =
        buffers_->WaitReceived(std::chrono::milliseconds(t.TcpReadTimeoutMs), ctx_.stop, ctx_.peerSilent);
    if (!answer.empty() && !WholeFrames(answer, typeCrc)) {
      for (int wait : {t.IncompleteFirstWaitMs, t.IncompleteSecondWaitMs}) {
        Log(" принят неполный пакет " + HexDump(answer));
        if (AwaitWhole(answer, typeCrc, t.Timeout_Merc230 + wait)) break;
      }
    }
    return answer;
  }
  void DiscardInput() override { buffers_->TakeReceived(); }
  Bytes TakeArrived() override { return buffers_->TakeReceived(); }
  std::string Describe() const override { return name_; }
  // A converter that connects again may send an answer it held from before.
  uint64_t Connects() const override { return buffers_->Connects(); }

 private:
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

TcpClientModeListeners::~TcpClientModeListeners() { Close(); }

void TcpClientModeListeners::SendPending(Entry& e) {
  if (auto frame = e.buffers->TakeFrameToSend(kMaxFrame)) e.listener->SendToAll(*frame);
}

bool TcpClientModeListeners::Create(int32_t threadNumber, uint16_t port, std::shared_ptr<TcpClientModeBuffers> buffers) {
  if (Count() >= kMaxListeners) return false;
  auto e = std::make_shared<Entry>();
  e->thread = threadNumber;
  e->port = port;
  e->buffers = std::move(buffers);
  loop_.Call([&] {
    e->listener = std::make_unique<PortListener>(loop_, bind_);
    // The bytes of a connection go to the line whose listener accepted it, once.
    e->listener->OnRead([b = e->buffers](PortListener&, ByteView bytes) { b->AppendReceived(bytes); });
    e->listener->OnAccept([b = e->buffers](PortListener&) { b->NoteConnect(); });
    if (e->listener->Open(port)) e->port = e->listener->Port();
    entries_.push_back(e);
  });
  // A frame goes out as soon as the line leaves it, not at the next tick.
  e->buffers->OnFrame([&loop = loop_, weak = std::weak_ptr<Entry>(e)] {
    loop.Post([weak] {
      if (auto entry = weak.lock()) SendPending(*entry);
    });
  });
  return true;
}

void TcpClientModeListeners::Tick(int32_t restartIntervalMin) {
  loop_.Poll();
  loop_.Call([&] {
    for (auto& e : entries_) SendPending(*e);
  });
  loop_.Poll();
  const int64_t now = clock_.MonotonicMs();
  if (now - lastRestartMs_ > static_cast<int64_t>(restartIntervalMin) * 60000) {
    // Dropping the connections makes the converters connect again.
    loop_.Call([&] {
      for (auto& e : entries_) e->listener->Open(e->port);
    });
    lastRestartMs_ = now;
  }
}

size_t TcpClientModeListeners::ConnectionCount(int i) const {
  size_t n = 0;
  loop_.Call([&] { n = entries_.at(static_cast<size_t>(i))->listener->ConnectionCount(); });
  return n;
}

std::string TcpClientModeListeners::ConnectionsText() const {
  std::string text;
  loop_.Call([&] {
    for (const auto& e : entries_)
      for (const ConnectionInfo& c : e->listener->Connections())
        text += c.localAddress + ":" + std::to_string(c.localPort) + " <- " + c.remoteAddress + ":" +
                std::to_string(c.remotePort) + "\n\r";
  });
  return text;
}

void TcpClientModeListeners::Close() {
  for (auto& e : entries_) e->buffers->OnFrame({});
  loop_.Call([&] { entries_.clear(); });
}

}  // namespace orv
