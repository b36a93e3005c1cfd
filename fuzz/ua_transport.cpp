// The OPC UA server's transport and secure channel over loopback TCP: chunks of any type, size
// and content after a real Hello (and, per the input, a real open channel).
//
// Input: a mode byte, then chunks: message type, chunk letter, which headers the harness puts
// in front (channel and token, sequence and request id) and the body. The harness frames every
// chunk with its true size, so the server always knows where a chunk ends; it closes the
// channel at the end and reads all the server sent. Checks: every chunk the server sends is a
// well-formed chunk of a known type, messages carry the channel's id, an error is the last
// thing the server sends, and every final response decodes.
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/fuzz_input.h"
#include "opcua/tcp_server.h"
#include "opcua/tests/test_client.h"

using namespace ua;
using orv::fuzz::FuzzInput;

namespace {

uint16_t ServerPort() {
  static const uint16_t port = [] {
    // Lives for the whole run; the fuzzer ends the process without stopping it.
    auto* space = new AddressSpace;
    space->Reserve(4, 1);
    space->AddGroup(1, "Ввод 1");
    space->AddVariable(1, kCodeDouble, 1, true, "P");
    ServerConfig config;
    config.limits.maxSessions = 1000;
    TransportLimits limits;
    limits.maxMessage = 1 << 20;
    limits.maxChunks = 64;
    auto* server = new TcpServer(*space, config, limits);
    server->Listen(0);
    std::thread([server] { server->Run(); }).detach();
    return server->Port();
  }();
  return port;
}

std::string U32(uint32_t v) {
  Encoder e;
  e.U32(v);
  return e.Buffer();
}

void CheckResponse(const std::string& body) {
  try {
    Decoder d(body);
    NodeId type = d.Node();
    FUZZ_CHECK(type.ns == 0 && type.kind == NodeId::Numeric, "response type is no numeric id of namespace 0");
    d.I64();
    d.U32();
    d.U32();
    d.SkipDiagnostic();
    d.StrArray();
    d.Ext();
  } catch (const DecodeError&) {
    FUZZ_CHECK(false, "a response does not decode");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ServerPort();
  orv::fuzz::KeepTimerSignalOffThisThread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  std::unique_ptr<test::TestClient> client;
  try {
    client = std::make_unique<test::TestClient>(ServerPort(), (mode & 1) != 0, (mode & 2) ? 8192 : 65536);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    FUZZ_CHECK(false, "the server refused a proper hello or open request");
  }
  uint32_t sequence = 2;  // the open request used 1
  try {
    while (in.Left() > 0) {
      static constexpr const char* kTypes[] = {"MSG", "MSG", "OPN", "CLO", "HEL", "ACK", "ERR", "RHE"};
      const uint8_t t = in.Byte();
      const char letter = "FCAF"[in.Byte() % 4];
      const uint8_t headers = in.Byte();
      std::string chunk;
      if (headers & 1) chunk += U32(client->channelId) + U32(client->tokenId);
      if (headers & 2) chunk += U32(sequence++) + U32(in.Byte());
      chunk += in.Piece();
      client->SendRaw(std::string(kTypes[t % 8]) + letter + U32(static_cast<uint32_t>(8 + chunk.size())) + chunk);
    }
    client->CloseChannel();
  } catch (const std::exception&) {
    // The server closed the connection on a chunk it refused.
  }

  std::map<uint32_t, std::string> partial;
  bool errorSeen = false;
  for (;;) {
    std::pair<std::string, std::string> chunk;
    try {
      chunk = client->ReceiveChunk();
    } catch (const std::length_error&) {
      FUZZ_CHECK(false, "a chunk whose size is below its header");
    } catch (const std::exception&) {
      break;  // closed
    }
    auto& [type, body] = chunk;
    FUZZ_CHECK(!errorSeen, "the server sent more after an error");
    const std::string kind = type.substr(0, 3);
    const char letter = type[3];
    FUZZ_CHECK(kind == "MSG" || kind == "OPN" || kind == "ERR" || kind == "ACK", "a chunk of an unknown type");
    FUZZ_CHECK(letter == 'F' || (kind == "MSG" && letter == 'C'), "a chunk with a wrong chunk letter");
    if (kind == "ERR") {
      errorSeen = true;
      continue;
    }
    if (kind != "MSG") continue;
    FUZZ_CHECK(body.size() >= 16, "a message chunk without its security headers");
    Decoder d(body);
    FUZZ_CHECK(d.U32() == client->channelId, "a message on another channel");
    d.U32();
    d.U32();
    const uint32_t requestId = d.U32();
    std::string& message = partial[requestId];
    message.append(d.Pos(), d.Left());
    if (letter == 'F') {
      CheckResponse(message);
      partial.erase(requestId);
    }
  }
  return 0;
}
