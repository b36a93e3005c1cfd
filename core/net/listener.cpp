/*
 * Runs TCP listeners on Boost.Asio, driven by the owner's Poll calls or by a thread of the loop's
 * own. Open starts a chain of accepts, and each accepted client gets a chain of reads whose bytes
 * go to the read handler. SendToAll puts one shared copy of the bytes on each client's queue,
 * which is written one item at a time. Connection state has no lock, so on a threaded loop the
 * listeners must be reached through Call.
 */
#include "core/net/listener.h"

#include "platform/socket_io.h"

#include <utility>  // boost::asio::awaitable uses std::exchange without including it

#include <array>
#include <boost/asio.hpp>
#include <deque>
#include <future>
#include <list>
#include <optional>
#include <thread>

namespace orv {

namespace asio = boost::asio;
using asio::ip::tcp;

struct NetLoop::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

NetLoop::NetLoop() : impl_(std::make_unique<Impl>()) {}

// Stop and join come before the members are destroyed: a std::thread destroyed while joinable ends
// the program. Handlers still queued after stop() are not run.
NetLoop::~NetLoop() {
  if (!impl_->thread.joinable()) return;
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

// The work guard keeps run() from returning while no socket operation is pending. restart() must
// come before the thread starts, because an earlier Poll that ran out of work leaves the context
// stopped and the thread's loop would end at once.
void NetLoop::StartThread() {
  if (impl_->thread.joinable()) return;
  impl_->work.emplace(impl_->io.get_executor());
  impl_->io.restart();
  impl_->thread = std::thread([io = &impl_->io] {
    while (!io->stopped()) {
      try {
        io->run();
      } catch (...) {
        // A handler's fault must not end the line's reads; the loop goes on.
      }
    }
  });
}

bool NetLoop::Threaded() const { return impl_->thread.joinable(); }

// On the loop's own thread `fn` runs directly, since waiting there for a queued task would never
// end. An exception from `fn` reaches the caller in both cases, through get() when it was queued.
void NetLoop::Call(const std::function<void()>& fn) {
  if (!Threaded() || impl_->thread.get_id() == std::this_thread::get_id()) {
    fn();
    return;
  }
  // Shared with the queued handler, so nothing it touches goes away under it once the caller
  // has its result.
  auto task = std::make_shared<std::packaged_task<void()>>(fn);
  auto done = task->get_future();
  asio::post(impl_->io, [task] { (*task)(); });
  done.get();
}

void NetLoop::Post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void NetLoop::Poll(int maxHandlers) {
  if (Threaded()) return;
  // poll_one() stops the context when no work is left, and a stopped context runs nothing, so each
  // Poll has to restart it.
  impl_->io.restart();
  for (int i = 0; i < maxHandlers; ++i)
    if (impl_->io.poll_one() == 0) break;
}

namespace {

struct Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::array<uint8_t, PortListener::kReadChunk> buf{};
  std::deque<std::shared_ptr<const Bytes>> queue;
  // Bytes in `queue`, including the item being written, which is removed only when its write
  // completes.
  size_t queued = 0;
  bool writing = false;
  bool closed = false;
};

}  // namespace

// Pending handlers hold a shared pointer to this object, so it may outlive its PortListener;
// `owner` is null from then on and no user handler is called.
struct PortListener::Impl : std::enable_shared_from_this<PortListener::Impl> {
  Impl(asio::io_context& io, std::string bind) : io(io), bindAddress(std::move(bind)), acceptor(io) {}

  asio::io_context& io;
  std::string bindAddress;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  bool active = false;
  PortListener* owner = nullptr;
  ReadHandler onRead;
  AcceptHandler onAccept;
  std::list<std::shared_ptr<Connection>> connections;

  void Accept() {
    auto c = std::make_shared<Connection>(io);
    acceptor.async_accept(c->socket, [self = shared_from_this(), c](const boost::system::error_code& ec) {
      if (!self->active) return;
      if (!ec) {
        boost::system::error_code ignored;
        c->socket.set_option(tcp::no_delay(true), ignored);
        // Listed before onAccept runs, so a SendToAll from that handler reaches the new client
        // too.
        self->connections.push_back(c);
        if (self->onAccept && self->owner) self->onAccept(*self->owner);
        self->Read(c);
      }
      // An aborted accept comes from closing the acceptor. If Open has already set `active` again,
      // it has started its own accept, and continuing here would make a second chain.
      if (ec != asio::error::operation_aborted) self->Accept();
    });
  }

  void Read(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(asio::buffer(c->buf), [self = shared_from_this(), c](const boost::system::error_code& ec, size_t n) {
      if (c->closed) return;
      if (ec) {
        self->Drop(c);
        return;
      }
      // The view points into the connection's buffer and is valid only during the call; the next
      // read, started after it, overwrites the bytes. The handler may also close the listener,
      // hence the second look at `closed`.
      if (n > 0 && self->onRead && self->owner) self->onRead(*self->owner, ByteView(c->buf.data(), n));
      if (!c->closed) self->Read(c);
    });
  }

  void Send(const std::shared_ptr<Connection>& c, const std::shared_ptr<const Bytes>& bytes) {
    if (c->closed) return;
    // A total of exactly 33554432 bytes is still accepted. With 33554000 queued, a further 1000
    // bytes would pass the limit and the client is dropped.
    if (c->queued + bytes->size() > kMaxQueuedBytes) {
      Drop(c);  // it stopped reading: it may connect again and ask for a dump
      return;
    }
    c->queue.push_back(bytes);
    c->queued += bytes->size();
    WriteNext(c);
  }

  void WriteNext(const std::shared_ptr<Connection>& c) {
    // One async_write at a time: it may send in several parts, and two running together could mix
    // their bytes. The handler holds `front`, so the buffer lives until the write ends.
    if (c->writing || c->queue.empty() || c->closed) return;
    c->writing = true;
    auto front = c->queue.front();
    asio::async_write(c->socket, asio::buffer(*front), [self = shared_from_this(), c, front](const boost::system::error_code& ec, size_t) {
      c->writing = false;
      if (c->closed) return;
      c->queue.pop_front();
      c->queued -= front->size();
      if (ec) {
        self->Drop(c);
        return;
      }
      self->WriteNext(c);
    });
  }

  void Drop(const std::shared_ptr<Connection>& c) {
    if (c->closed) return;
    c->closed = true;
    boost::system::error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.close(ec);
    connections.remove(c);
  }

  void Close() {
    active = false;
    boost::system::error_code ec;
    acceptor.close(ec);
    // Drop removes the connection from `connections`, so the loop goes over a copy.
    auto all = connections;
    for (auto& c : all) Drop(c);
  }
};

// The loop must outlive the listener, which keeps a reference to its io_context.
PortListener::PortListener(NetLoop& loop, std::string bindAddress)
    : impl_(std::make_shared<Impl>(loop.impl().io, std::move(bindAddress))) {
  impl_->owner = this;
}

PortListener::~PortListener() {
  impl_->owner = nullptr;
  impl_->Close();
}

void PortListener::OnRead(ReadHandler h) { impl_->onRead = std::move(h); }
void PortListener::OnAccept(AcceptHandler h) { impl_->onAccept = std::move(h); }

// Reopening first drops the clients of the earlier port. The bind address must be numeric, as host
// names are not resolved. After the first failing step `ec` skips the rest, and the acceptor is
// closed again.
bool PortListener::Open(uint16_t port) {
  impl_->Close();
  boost::system::error_code ec;
  auto address = asio::ip::make_address(impl_->bindAddress, ec);
  if (ec) return false;
  tcp::endpoint ep(address, port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec && !platform::PrepareListeningSocket(static_cast<intptr_t>(impl_->acceptor.native_handle())))
    ec = asio::error::invalid_argument;
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    return false;
  }
  impl_->port = impl_->acceptor.local_endpoint(ec).port();
  impl_->active = true;
  impl_->Accept();
  return true;
}

void PortListener::Close() { impl_->Close(); }
bool PortListener::Active() const { return impl_->active; }
uint16_t PortListener::Port() const { return impl_->port; }

void PortListener::SendToAll(ByteView bytes) {
  if (bytes.empty()) return;
  auto shared = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  auto all = impl_->connections;
  for (auto& c : all) impl_->Send(c, shared);
}

size_t PortListener::ConnectionCount() const { return impl_->connections.size(); }

std::vector<ConnectionInfo> PortListener::Connections() const {
  std::vector<ConnectionInfo> out;
  // A socket whose peer has gone may have no remote endpoint before its read fails and drops it,
  // so the result can be shorter than ConnectionCount().
  for (const auto& c : impl_->connections) {
    boost::system::error_code e1, e2;
    auto local = c->socket.local_endpoint(e1);
    auto remote = c->socket.remote_endpoint(e2);
    if (e1 || e2) continue;
    out.push_back({local.address().to_string(), local.port(), remote.address().to_string(), remote.port()});
  }
  return out;
}

}  // namespace orv
