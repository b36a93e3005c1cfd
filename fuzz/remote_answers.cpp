// The configurator of the Windows program reading the Linux service's HTTP answers.
//
// Input: a status, a body and how the answer is framed, then any bytes. Checks: an answer the way
// a server writes it (with a length, chunked, or running to the connection's end) gives exactly
// its body when its status is good, nothing for a GET answered 404, and an error naming the
// status otherwise; any bytes at all give a body or the configurator's own error, never another
// failure.
#include <utility>  // boost::asio::awaitable uses std::exchange without including it

#include <boost/beast/http.hpp>
#include <string>

#include "fuzz/fuzz_input.h"
#include "windows_app/model/remote_config.h"

using namespace orv;
using orv::fuzz::FuzzInput;
namespace http = boost::beast::http;

namespace {

// The outcome as text: "body:" + body, or "error:" + the message.
std::string Outcome(std::string_view bytes, bool isGet) {
  try {
    return "body:" + app::TakeRemoteAnswer(bytes, isGet);
  } catch (const app::RemoteError& e) {
    return std::string("error:") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const bool isGet = in.Bool();
  const unsigned status = in.Range(100u, 599u);
  const int framing = in.Range(0, 2);
  const std::string body(in.Piece());

  // A well-formed answer.
  if (status >= 200 && status != 204 && status != 304) {
    http::response<http::string_body> r(static_cast<http::status>(status), 11);
    r.set(http::field::server, "orvantad");
    r.body() = body;
    if (framing == 0) r.prepare_payload();
    if (framing == 1) r.chunked(true);
    std::string wire;
    http::response_serializer<http::string_body> sr(r);
    boost::beast::error_code ec;
    while (!sr.is_done()) {
      sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
        for (const auto b : boost::beast::buffers_range_ref(buffers)) wire.append(static_cast<const char*>(b.data()), b.size());
        sr.consume(boost::beast::buffer_bytes(buffers));
      });
      FUZZ_CHECK(!ec, "the answer could not be written");
    }
    const std::string got = Outcome(wire, isGet);
    if (isGet && status == 404)
      FUZZ_CHECK(got == "body:", "a GET answered 404 is not an empty file");
    else if (status >= 300)
      FUZZ_CHECK(got.starts_with("error:") && got.find("HTTP " + std::to_string(status) + " ") != std::string::npos,
                 "an error status is not reported as such");
    else
      FUZZ_CHECK(got == "body:" + body, "a good answer's body is not the body sent");
  }

  // Any bytes.
  (void)Outcome(in.Rest(), isGet);
  return 0;
}
