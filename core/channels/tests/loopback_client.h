#pragma once
// A plain TCP client on 127.0.0.1 for tests whose server side runs on the test's own thread:
// every wait keeps calling `pump` (the main thread's timer work) until bytes arrive.
#include <utility>  // boost::asio::awaitable uses std::exchange without including it

#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "core/protocol/frames.h"

namespace orv::testing {

class LoopbackClient {
 public:
  explicit LoopbackClient(uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    socket_.non_blocking(true);
  }
  void Send(const Bytes& b) {
    socket_.non_blocking(false);
    boost::asio::write(socket_, boost::asio::buffer(b));
    socket_.non_blocking(true);
  }
  // Reads until at least `n` bytes came (or the connection ended, or 30 s passed: a fail-safe).
  Bytes Read(size_t n, const std::function<void()>& pump) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      pump();
      uint8_t buf[4096];
      boost::system::error_code ec;
      size_t k = socket_.read_some(boost::asio::buffer(buf), ec);
      if (!ec) got.insert(got.end(), buf, buf + k);
      else if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
        closed_ = true;
        break;
      }
      else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
  }
  // True when the peer closed the connection (seen by a read that got nothing more).
  bool SeesClose(const std::function<void()>& pump) {
    Read(1u << 30, pump);
    return closed_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  bool closed_ = false;
};

}  // namespace orv::testing
