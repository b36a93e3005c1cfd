#pragma once
// A raw HTTP client for tests: sends bytes as given (probes included) and collects the answer.
#include <utility>

#include <boost/asio.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace orv::testing {

// Sends `request` to 127.0.0.1:port and returns everything answered until the server closes or
// `waitMs` passes; empty when nobody listens. Requests end with "Connection: close" (or are
// refused, which closes too), so the limit is only a fail-safe for a loaded machine.
inline std::string HttpExchange(uint16_t port, const std::string& request, int waitMs = 60000) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  net::write(s, net::buffer(request), ec);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  s.non_blocking(true);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    size_t n = s.read_some(net::buffer(buf), ec);
    if (ec == net::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (ec) break;
    answer.append(buf, n);
  }
  return answer;
}

inline int HttpStatus(const std::string& answer) {
  return answer.size() > 12 && answer.compare(0, 5, "HTTP/") == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

inline std::string HttpBody(const std::string& answer) {
  size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : answer.substr(p + 4);
}

// "Authorization: Basic ..." for an empty user name and `password`, with its line end.
inline std::string BasicAuthLine(const std::string& password) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = ":" + password;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? abc[v & 63] : '=';
  }
  return "Authorization: Basic " + out + "\r\n";
}

}  // namespace orv::testing
