#pragma once
// A blocking-style wait for one socket operation of a private io_context: the connect or read of
// a line or link thread, bounded in real time and cut short when the thread is asked to stop.
#include <utility>  // boost::asio::awaitable uses std::exchange without including it

#include <boost/asio.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>

namespace orv {

// Runs the operation pending on `io` for at most `ms`, in slices of at most 100 ms so that `stop`
// (may be null) ends the wait early. An operation still pending then is cancelled on `socket` and
// run to its end, so its handler has always run when this returns.
template <typename Socket>
void RunForAtMost(boost::asio::io_context& io, Socket& socket, int ms, const std::atomic<bool>* stop) {
  using steady = std::chrono::steady_clock;
  io.restart();
  const auto deadline = steady::now() + std::chrono::milliseconds(ms);
  while (!io.stopped()) {
    const auto left = deadline - steady::now();
    if (left <= steady::duration::zero() || (stop && stop->load())) break;
    io.run_for(std::min<steady::duration>(left, std::chrono::milliseconds(100)));
  }
  if (!io.stopped()) {
    boost::system::error_code ec;
    socket.cancel(ec);
    io.restart();
    io.run();
  }
}

}  // namespace orv
