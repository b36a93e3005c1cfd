#include "opcua/tcp_server.h"

#include "opcua/server_internal.h"
#include "platform/socket_io.h"

#include <atomic>
#include <utility>  // before Asio, whose headers use std::exchange without it
#include <boost/asio.hpp>
#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace ua {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kSymmetricOverhead = 24;  // header, channel id, token id, sequence header
constexpr DateTime kOpenWithin = 10000 * kTicksPerMs;  // a connection must open its channel in 10 s

uint32_t NextChannelId() {
  static std::atomic<uint32_t> next{0};
  return ++next;
}

// Counts the connections accepted: a later one has a larger number, whatever the clock says.
uint64_t NextConnectionSerial() {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

std::string Frame(const char* type, char chunk, const std::string& payload) {
  Encoder e;
  e.Buffer().append(type, 3);
  e.U8(static_cast<uint8_t>(chunk));
  e.U32(static_cast<uint32_t>(kHeaderSize + payload.size()));
  e.Buffer() += payload;
  return std::move(e.Buffer());
}

}  // namespace

class Connection : public ChannelLink, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ServerCore& core, const TransportLimits& limits, const ServerClock& clock,
             std::set<std::shared_ptr<Connection>>& registry, size_t& unfinishedTotal,
             const std::function<void()>& afterRequest)
      : socket_(std::move(socket)), core_(core), limits_(limits), clock_(clock), registry_(registry),
        unfinishedTotal_(unfinishedTotal), afterRequest_(afterRequest), opened_(clock()), idleSince_(opened_),
        serial_(NextConnectionSerial()) {}

  void Start() {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);
    in_.resize(std::max<size_t>(limits_.receiveBuffer, 65536));
    ReadMore();
  }

  void Send(uint32_t requestId, const std::string& body) override {
    if (closing_) return;
    size_t maxPayload = sendBuffer_ - kSymmetricOverhead;
    size_t chunks = (body.size() + maxPayload - 1) / maxPayload;
    if ((peerMaxMessage_ && body.size() > peerMaxMessage_) || (peerMaxChunks_ && chunks > peerMaxChunks_)) {
      // Too large for the client: answer with a fault that carries the request handle.
      Decoder d(body);
      d.Node();
      d.I64();
      uint32_t handle = d.U32();
      Encoder f;
      f.Node(NodeId::Num(0, id::ServiceFault));
      f.I64(clock_());
      f.U32(handle);
      f.U32(status::BadResponseTooLarge);
      f.NullDiagnostic();
      f.EmptyArray();
      f.EmptyExt();
      Send(requestId, f.Buffer());
      return;
    }
    for (size_t at = 0; at < body.size() || at == 0; at += maxPayload) {
      size_t n = std::min(maxPayload, body.size() - at);
      bool last = at + n >= body.size();
      std::string frame = TakeBuffer();
      frame.append(last ? "MSGF" : "MSGC", 4);
      for (uint32_t v : {static_cast<uint32_t>(kSymmetricOverhead + n), channelId_, tokenId_, NextSequence(), requestId})
        frame.append(reinterpret_cast<const char*>(&v), 4);
      frame.append(body, at, n);
      Queue(std::move(frame));
      if (last) break;
    }
  }

  std::string EndpointUrl() const override { return endpointUrl_; }

  // Periodic checks: a channel that is never opened or whose token ran out is closed, and so is
  // a connection that holds no activated session for too long or whose unfinished request
  // stopped arriving. `hasSession`: an activated session uses this channel now.
  void Check(DateTime now, bool hasSession) {
    if (closing_) return;
    if (hasSession) idleSince_ = now;
    if (readPaused_) lastInput_ = now;  // this server is not reading: the client cannot be late
    if (!channelId_ && now - opened_ > kOpenWithin) Close();
    else if (channelId_ && now > tokenExpiry_) Close();
    else if (!hasSession && now - idleSince_ > Ms(limits_.withoutSessionMs))
      Evict(status::BadTimeout, "no session activated in time");
    else if (!partial_.empty() && now - lastInput_ > Ms(limits_.unfinishedIdleMs))
      Evict(status::BadTimeout, "unfinished request timed out");
  }

  DateTime Opened() const { return opened_; }
  uint64_t Serial() const { return serial_; }

  // Ends the connection at once, with an Error message as far as it goes without waiting.
  void Evict(uint32_t code, const std::string& reason) {
    Fail(code, reason);
    Close();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    unfinishedTotal_ -= partialBytes_;
    partialBytes_ = 0;
    partial_.clear();
    chunkCount_.clear();
    core_.OnChannelClosed(*this, clock_());
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    registry_.erase(shared_from_this());
  }

 private:
  static DateTime Ms(uint32_t ms) { return static_cast<DateTime>(ms) * kTicksPerMs; }

  // The unfinished requests of all connections are at their total: connections that hold more
  // than their share (the total divided among all connections holding some, this one included)
  // give way, largest first, to this one when it stays within its share. False when there is no
  // room for `need` more bytes of this connection.
  bool MakeRoom(size_t need) {
    std::vector<std::shared_ptr<Connection>> holders;
    for (const auto& c : registry_)
      if (c.get() != this && c->partialBytes_ > 0) holders.push_back(c);
    const size_t share = limits_.maxUnfinishedBytes / (holders.size() + 1);
    if (partialBytes_ + need > share) return false;
    std::sort(holders.begin(), holders.end(),
              [](const auto& a, const auto& b) { return a->partialBytes_ > b->partialBytes_; });
    for (const auto& c : holders) {
      if (unfinishedTotal_ + need <= limits_.maxUnfinishedBytes || c->partialBytes_ <= share) break;
      c->Evict(status::BadTcpNotEnoughResources, "unfinished request given up for other clients");
    }
    return unfinishedTotal_ + need <= limits_.maxUnfinishedBytes;
  }

  uint32_t NextSequence() {
    uint32_t s = sendSequence_++;
    if (sendSequence_ > 4294966271u) sendSequence_ = 1;  // wraps below 1024 as the protocol allows
    return s;
  }

  void Queue(std::string frame) {
    if (!writing_ && writes_.empty()) {
      // Nothing waits before it: most answers go out at once, without a round through the
      // event loop. What does not fit now is written when the socket can take it; an error
      // shows there too, so a handler never sees its connection close under it.
      boost::system::error_code ec;
      size_t sent = socket_.write_some(asio::buffer(frame), ec);
      if (!ec && sent == frame.size()) {
        Recycle(std::move(frame));
        return;
      }
      if (!ec) frame.erase(0, sent);
    }
    queuedBytes_ += frame.size();
    writes_.push_back(std::move(frame));
    if (!writing_) WriteNext();
  }

  // Everything queued goes out in one write.
  void WriteNext() {
    writing_ = true;
    gather_.clear();
    for (const std::string& w : writes_) gather_.push_back(asio::buffer(w));
    auto self = shared_from_this();
    asio::async_write(socket_, gather_, [this, self, frames = writes_.size()](boost::system::error_code ec, size_t) {
      if (closed_) return;
      if (ec) {
        Close();
        return;
      }
      for (size_t k = 0; k < frames; ++k) {
        queuedBytes_ -= writes_.front().size();
        Recycle(std::move(writes_.front()));
        writes_.pop_front();
      }
      writing_ = false;
      if (!writes_.empty()) {
        WriteNext();
      } else if (closing_) {
        Close();
        return;
      }
      if (readPaused_ && !closing_ && queuedBytes_ <= limits_.maxQueuedSendBytes) {
        readPaused_ = false;
        ProcessInput();
      }
    });
  }

  // Frame buffers are reused, so answering a request allocates nothing once the connection runs.
  std::string TakeBuffer() {
    if (spare_.empty()) return {};
    std::string b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void Recycle(std::string b) {
    if (spare_.size() >= 4 || b.capacity() > 1024 * 1024) return;
    b.clear();
    spare_.push_back(std::move(b));
  }

  // Sends an Error message and closes once it is out.
  void Fail(uint32_t code, const std::string& reason) {
    if (closing_) return;
    Encoder p;
    p.U32(code);
    p.Str(reason);
    Queue(Frame("ERR", 'F', p.Buffer()));
    closing_ = true;
    if (!writing_ && writes_.empty()) Close();  // the message is out already
  }

  // Waits until the client has sent something and then takes all of it in one read: a client
  // that waits for each answer costs one wake-up and one read per request, no failed reads.
  void ReadMore() {
    auto self = shared_from_this();
    socket_.async_wait(tcp::socket::wait_read, [this, self](boost::system::error_code ec) {
      if (closed_) return;
      if (!ec) {
        size_t n = socket_.read_some(asio::buffer(in_.data() + inUsed_, in_.size() - inUsed_), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return ReadMore();
        inUsed_ += n;
        if (!partial_.empty()) lastInput_ = clock_();  // a slow link still brings the request on
      }
      if (ec) {
        Close();
        return;
      }
      ProcessInput();
    });
  }

  // Handles every whole chunk received so far, then reads on.
  void ProcessInput() {
    size_t at = 0;
    while (!closing_ && inUsed_ - at >= kHeaderSize) {
      uint32_t size;
      std::memcpy(&size, in_.data() + at + 4, 4);
      if (size < kHeaderSize + 4 || size > receiveBuffer_ || size > in_.size()) {
        Fail(status::BadTcpMessageTooLarge, "chunk size out of range");
        break;
      }
      if (inUsed_ - at < size) break;
      const char* frame = in_.data() + at;
      at += size;
      try {
        Handle(frame, std::string_view(frame + kHeaderSize, size - kHeaderSize));
      } catch (const DecodeError&) {
        Fail(status::BadDecodingError, "malformed message");
      }
      // A client that sends requests but does not take the answers is not read until it does.
      if (queuedBytes_ > limits_.maxQueuedSendBytes) break;
    }
    if (closing_) return;
    std::memmove(in_.data(), in_.data() + at, inUsed_ - at);
    inUsed_ -= at;
    if (queuedBytes_ > limits_.maxQueuedSendBytes) readPaused_ = true;
    else ReadMore();
  }

  void Handle(const char* header, std::string_view body) {
    std::string_view type(header, 3);
    char chunk = header[3];
    Decoder d(body);
    if (type == "HEL") {
      if (helloDone_ || chunk != 'F') return Fail(status::BadTcpMessageTypeInvalid, "unexpected hello");
      uint32_t version = d.U32();
      uint32_t peerReceive = d.U32();
      uint32_t peerSend = d.U32();
      peerMaxMessage_ = d.U32();
      peerMaxChunks_ = d.U32();
      endpointUrl_ = d.Str();
      (void)version;  // every version down to 0 speaks what this server speaks
      if (endpointUrl_.size() > 4096) return Fail(status::BadTcpEndpointUrlInvalid, "endpoint URL too long");
      if (peerReceive < 8192 || peerSend < 8192) return Fail(status::BadTcpInternalError, "buffer sizes below 8192");
      idleSince_ = clock_();
      receiveBuffer_ = std::min(limits_.receiveBuffer, peerSend);
      sendBuffer_ = std::min(limits_.sendBuffer, peerReceive);
      helloDone_ = true;
      Encoder p;
      p.U32(0);
      p.U32(receiveBuffer_);
      p.U32(sendBuffer_);
      p.U32(limits_.maxMessage);
      p.U32(limits_.maxChunks);
      Queue(Frame("ACK", 'F', p.Buffer()));
      return;
    }
    if (!helloDone_) return Fail(status::BadTcpMessageTypeInvalid, "hello expected");
    if (type == "OPN") return OpenChannel(chunk, d);
    if (type != "MSG" && type != "CLO") return Fail(status::BadTcpMessageTypeInvalid, "unknown message type");
    uint32_t channel = d.U32();
    uint32_t token = d.U32();
    if (!channelId_ || channel != channelId_) return Fail(status::BadSecureChannelIdInvalid, "unknown channel");
    if (token == tokenId_) {
      previousTokenId_ = 0;
    } else if (!(previousTokenId_ && token == previousTokenId_)) {
      return Fail(status::BadSecureChannelTokenUnknown, "unknown token");
    }
    uint32_t seq = d.U32();
    uint32_t requestId = d.U32();
    if (!CheckSequence(seq)) return;
    if (type == "CLO") {
      Close();
      return;
    }
    if (chunk == 'F' && !partial_.count(requestId)) {
      // A request in one chunk, the usual case, is served from the receive buffer.
      auto self = shared_from_this();  // a handler may close this connection
      core_.OnRequest(*this, requestId, std::string_view(d.Pos(), d.Left()), clock_());
      afterRequest_();
      return;
    }
    if (chunk == 'A') {
      DropPartial(requestId);
      return;
    }
    // All unfinished requests of a connection together stay within one message's limit, few
    // of them at once; those of all connections within a total.
    if (!partial_.count(requestId) && partial_.size() >= limits_.maxUnfinishedRequests)
      return Fail(status::BadTcpNotEnoughResources, "too many unfinished requests");
    if (partialBytes_ + d.Left() > limits_.maxMessage || chunkCount_[requestId] + 1 > limits_.maxChunks)
      return Fail(status::BadTcpMessageTooLarge, "request too large");
    if (unfinishedTotal_ + d.Left() > limits_.maxUnfinishedBytes && !MakeRoom(d.Left()))
      return Fail(status::BadTcpNotEnoughResources, "too many unfinished requests on the server");
    lastInput_ = clock_();
    std::string& partial = partial_[requestId];
    ++chunkCount_[requestId];
    partial.append(d.Pos(), d.Left());
    partialBytes_ += d.Left();
    unfinishedTotal_ += d.Left();
    if (chunk == 'C') return;
    if (chunk != 'F') return Fail(status::BadTcpMessageTypeInvalid, "unknown chunk type");
    std::string message;
    message.swap(partial);
    partialBytes_ -= message.size();
    unfinishedTotal_ -= message.size();
    DropPartial(requestId);
    auto self = shared_from_this();  // a handler may close this connection
    core_.OnRequest(*this, requestId, message, clock_());
    afterRequest_();
  }

  void DropPartial(uint32_t requestId) {
    auto it = partial_.find(requestId);
    if (it != partial_.end()) {
      partialBytes_ -= it->second.size();
      unfinishedTotal_ -= it->second.size();
      partial_.erase(it);
    }
    chunkCount_.erase(requestId);
  }

  bool CheckSequence(uint32_t seq) {
    bool ok = !haveSequence_ || seq == lastSequence_ + 1 || (lastSequence_ > 4294966271u && seq < 1024);
    if (!ok) {
      Fail(status::BadSequenceNumberInvalid, "sequence number out of order");
      return false;
    }
    haveSequence_ = true;
    lastSequence_ = seq;
    return true;
  }

  void OpenChannel(char chunk, Decoder& d) {
    if (chunk != 'F') return Fail(status::BadTcpMessageTypeInvalid, "chunked open request");
    uint32_t channel = d.U32();
    std::string policy = d.Str();
    d.Bytes();
    d.Bytes();
    if (policy != kPolicyNone) return Fail(status::BadSecurityPolicyRejected, "only security policy None is offered");
    uint32_t seq = d.U32();
    uint32_t requestId = d.U32();
    if (!CheckSequence(seq)) return;
    NodeId type = d.Node();
    if (!(type == NodeId::Num(0, id::OpenSecureChannelRequest))) return Fail(status::BadTcpMessageTypeInvalid, "open request expected");
    d.Node();
    d.I64();
    uint32_t handle = d.U32();
    d.U32();
    d.Str();
    d.U32();
    d.Ext();
    d.U32();  // client protocol version
    uint32_t requestType = d.U32();
    uint32_t mode = d.U32();
    d.Bytes();
    uint32_t lifetime = d.U32();
    if (mode != 1) return Fail(status::BadSecurityModeRejected, "only security mode None is offered");
    bool issue = requestType == 0;
    if ((issue && channelId_) || (!issue && (requestType != 1 || !channelId_ || channel != channelId_)))
      return Fail(status::BadRequestTypeInvalid, "open request does not fit the channel");
    DateTime now = clock_();
    if (issue) {
      channelId_ = NextChannelId();
      tokenId_ = 1;
      idleSince_ = now;
    } else {
      previousTokenId_ = tokenId_;
      ++tokenId_;
    }
    uint32_t revised = std::clamp<uint32_t>(lifetime, 1000, 3600000);
    tokenExpiry_ = now + static_cast<DateTime>(revised) * kTicksPerMs * 5 / 4;
    Encoder p;
    p.U32(channelId_);
    p.Str(kPolicyNone);
    p.Bytes("");
    p.Bytes("");
    p.U32(NextSequence());
    p.U32(requestId);
    p.Node(NodeId::Num(0, id::OpenSecureChannelResponse));
    p.I64(now);
    p.U32(handle);
    p.U32(status::Good);
    p.NullDiagnostic();
    p.EmptyArray();
    p.EmptyExt();
    p.U32(0);
    p.U32(channelId_);
    p.U32(tokenId_);
    p.I64(now);
    p.U32(revised);
    p.Bytes("");
    Queue(Frame("OPN", 'F', p.Buffer()));
  }

  tcp::socket socket_;
  ServerCore& core_;
  const TransportLimits& limits_;
  const ServerClock& clock_;
  std::set<std::shared_ptr<Connection>>& registry_;
  size_t& unfinishedTotal_;
  const std::function<void()>& afterRequest_;  // a request may bring the next timed work forward
  DateTime opened_;
  DateTime idleSince_;     // the last time the channel had an activated session, or was opened
  uint64_t serial_;
  DateTime lastInput_ = 0;  // the last time bytes arrived while a request was unfinished
  std::vector<char> in_;  // received bytes not handled yet
  size_t inUsed_ = 0;
  std::deque<std::string> writes_;
  std::vector<asio::const_buffer> gather_;
  std::vector<std::string> spare_;
  bool writing_ = false;
  size_t queuedBytes_ = 0;
  bool readPaused_ = false;
  bool closing_ = false, closed_ = false;
  bool helloDone_ = false;
  uint32_t receiveBuffer_ = 65536, sendBuffer_ = 8192;
  uint32_t peerMaxMessage_ = 0, peerMaxChunks_ = 0;
  std::string endpointUrl_;
  uint32_t channelId_ = 0, tokenId_ = 0, previousTokenId_ = 0;
  DateTime tokenExpiry_ = 0;
  uint32_t sendSequence_ = 1;
  bool haveSequence_ = false;
  uint32_t lastSequence_ = 0;
  std::map<uint32_t, std::string> partial_;
  std::map<uint32_t, uint32_t> chunkCount_;
  size_t partialBytes_ = 0;
};

struct TcpServer::Impl {
  Impl(AddressSpace& space, ServerConfig config, TransportLimits l, ServerClock c)
      : core(space, std::move(config)), limits(l), clock(std::move(c)), acceptor(io), timer(io), acceptTimer(io) {}

  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors or memory the next accept fails at once too: pause, longer each
        // time up to a second, instead of spinning.
        ++acceptFailures;
        acceptPauseMs = std::clamp(acceptPauseMs * 2, 10, 1000);
        acceptTimer.expires_after(std::chrono::milliseconds(acceptPauseMs));
        acceptTimer.async_wait([this](boost::system::error_code waited) {
          if (!waited && acceptor.is_open()) Accept();
        });
        return;
      }
      acceptPauseMs = 0;
      if (connections.size() >= limits.maxConnections) MakeRoomForConnection();
      if (connections.size() >= limits.maxConnections) {
        Refuse(socket);
      } else {
        auto c = std::make_shared<Connection>(std::move(socket), core, limits, clock, connections, unfinishedBytes,
                                              afterRequest);
        connections.insert(c);
        c->Start();
      }
      Accept();
    });
  }

  // At the connection limit the oldest connection without an activated session makes room, so
  // that connections which never log in cannot keep the clients that do out. A connection
  // carrying an activated session never goes for a new one: where every one does, the new one
  // is refused, so that opening connection after connection pushes out no client logged in.
  void MakeRoomForConnection() {
    const auto live = core.ChannelsWithActivatedSessions();
    std::shared_ptr<Connection> oldest;
    for (const auto& c : connections)
      if (!std::binary_search(live.begin(), live.end(), static_cast<const ChannelLink*>(c.get())) &&
          (!oldest || std::pair(c->Opened(), c->Serial()) < std::pair(oldest->Opened(), oldest->Serial())))
        oldest = c;
    if (oldest) oldest->Evict(status::BadTcpNotEnoughResources, "connection given up for a new one");
  }

  // One connection too many: an Error message, as far as it goes without waiting, and close.
  static void Refuse(tcp::socket& socket) {
    Encoder p;
    p.U32(status::BadTcpNotEnoughResources);
    p.Str("too many connections");
    std::string frame = Frame("ERR", 'F', p.Buffer());
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(frame), ec);
    socket.close(ec);
  }

  // The timer wakes the server when the core's next timed work is due (publishing, sampling,
  // time-outs), at most every tickMs and at least every kIdleTickMs for the housekeeping of
  // connections; an idle server does not wake 50 times a second.
  static constexpr int64_t kIdleTickMs = 200;

  void Tick() {
    if (stop.load()) return Shutdown();
    DateTime now = clock();
    core.Tick(now);
    const auto live = core.ChannelsWithActivatedSessions();
    std::vector<std::shared_ptr<Connection>> all(connections.begin(), connections.end());
    for (auto& c : all) c->Check(now, std::binary_search(live.begin(), live.end(), static_cast<const ChannelLink*>(c.get())));
    {
      std::lock_guard<std::mutex> lock(snapshotLock);
      snapshot = {core.Usage(), connections.size(), unfinishedBytes, ++ticks};
    }
    Schedule(now);
  }

  void Schedule(DateTime now) {
    DateTime due = std::min(core.NextDue(now), now + kIdleTickMs * 10000);
    due = std::max(due, now + static_cast<DateTime>(limits.tickMs) * 10000);
    timerDue = due;
    timer.expires_after(std::chrono::microseconds((due - now) / 10));
    timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) Tick();
    });
  }

  // After a request: when it made timed work due earlier than the timer is set, wake earlier.
  void BringForward() {
    DateTime now = clock();
    DateTime due = std::max(core.NextDue(now), now + static_cast<DateTime>(limits.tickMs) * 10000);
    if (due < timerDue) Schedule(now);  // cancels the wait that was set
  }

  void Shutdown() {
    if (shutDown) return;
    shutDown = true;
    timer.cancel();
    boost::system::error_code ec;
    acceptor.close(ec);
    acceptTimer.cancel();
    std::vector<std::shared_ptr<Connection>> all(connections.begin(), connections.end());
    for (auto& c : all) c->Close();
    io.stop();
  }

  ServerCore core;
  TransportLimits limits;
  ServerClock clock;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer timer;
  std::set<std::shared_ptr<Connection>> connections;
  size_t unfinishedBytes = 0;  // of the chunked requests of all connections
  asio::steady_timer acceptTimer;
  int acceptPauseMs = 0;
  std::atomic<uint64_t> acceptFailures{0};
  mutable std::mutex snapshotLock;
  ServerSnapshot snapshot;
  std::atomic<bool> stop{false};
  bool shutDown = false;
  DateTime timerDue = 0;
  uint64_t ticks = 0;
  std::function<void()> afterRequest = [this] { BringForward(); };
};

TcpServer::TcpServer(AddressSpace& space, ServerConfig config, TransportLimits limits, ServerClock clock)
    : impl_(std::make_unique<Impl>(space, std::move(config), limits, std::move(clock))) {}

TcpServer::~TcpServer() = default;

void TcpServer::Listen(uint16_t port) {
  boost::system::error_code ec;
  auto& a = impl_->acceptor;
  // Both address families where the host allows it, so "localhost" works either way.
  a.open(tcp::v6(), ec);
  if (!ec) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec && !orv::platform::PrepareListeningSocket(static_cast<intptr_t>(a.native_handle())))
    ec = asio::error::invalid_argument;
  if (!ec) a.bind(tcp::endpoint(tcp::v6(), port), ec);
  if (ec) {
    a.close(ec);
    a.open(tcp::v4());
    if (!orv::platform::PrepareListeningSocket(static_cast<intptr_t>(a.native_handle())))
      throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": socket options refused");
    a.bind(tcp::endpoint(tcp::v4(), port), ec);
    if (ec) throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " + ec.message());
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " + ec.message());
}

uint16_t TcpServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

void TcpServer::Run() {
  if (impl_->stop.load()) return;
  impl_->Accept();
  impl_->Tick();
  impl_->io.run();
}

void TcpServer::Stop() {
  impl_->stop.store(true);
  asio::post(impl_->io, [impl = impl_.get()] { impl->Shutdown(); });
}
bool TcpServer::StopRequested() const { return impl_->stop.load(); }
uint64_t TcpServer::AcceptFailures() const { return impl_->acceptFailures.load(); }

ServerSnapshot TcpServer::Snapshot() const {
  std::lock_guard<std::mutex> lock(impl_->snapshotLock);
  return impl_->snapshot;
}

}  // namespace ua
