#include "opcua/tests/test_client.h"

#include <utility>  // before Asio, whose headers use std::exchange without it
#include <boost/asio.hpp>
#include <stdexcept>
#ifndef _WIN32
#include <poll.h>
#endif

#include "opcua/ua_ids.h"

namespace ua::test {

using boost::asio::ip::tcp;

struct TestClient::Impl {
  boost::asio::io_context io;
  tcp::socket socket{io};
};

TestClient::TestClient(uint16_t port, bool open, uint32_t receiveBuffer) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  impl_->socket.set_option(tcp::no_delay(true));
  Encoder e;
  e.U32(0);
  e.U32(receiveBuffer);
  e.U32(65536);
  e.U32(0);
  e.U32(0);
  e.Str("opc.tcp://127.0.0.1:" + std::to_string(port));
  std::string frame = "HELF";
  Encoder size;
  size.U32(static_cast<uint32_t>(8 + e.Size()));
  SendRaw(frame + size.Buffer() + e.Buffer());
  auto [type, body] = ReceiveChunk();
  if (type != "ACKF") throw std::runtime_error("no acknowledge: " + type);
  if (open) OpenChannel();
}

TestClient::~TestClient() = default;

void TestClient::SendRaw(const std::string& bytes) { boost::asio::write(impl_->socket, boost::asio::buffer(bytes)); }

std::pair<std::string, std::string> TestClient::ReceiveChunk() {
  char header[8];
  boost::asio::read(impl_->socket, boost::asio::buffer(header));
  uint32_t size;
  std::memcpy(&size, header + 4, 4);
  std::string body(size - 8, '\0');
  boost::asio::read(impl_->socket, boost::asio::buffer(body));
  return {std::string(header, 4), body};
}

bool TestClient::Closed() {
  char c;
  boost::system::error_code ec;
  impl_->socket.read_some(boost::asio::buffer(&c, 1), ec);
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

bool TestClient::Readable(int timeoutMs) {
#ifdef _WIN32
  WSAPOLLFD p{impl_->socket.native_handle(), POLLRDNORM, 0};
  return WSAPoll(&p, 1, timeoutMs) > 0;
#else
  pollfd p{impl_->socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
#endif
}

void TestClient::OpenChannel(uint32_t requestType, uint32_t lifetimeMs) {
  Encoder e;
  e.U32(channelId);
  e.Str("http://opcfoundation.org/UA/SecurityPolicy#None");
  e.Bytes("");
  e.Bytes("");
  e.U32(sequence_++);
  e.U32(requestId_++);
  e.Node(NodeId::Num(0, id::OpenSecureChannelRequest));
  e.Node(NodeId{});
  e.I64(NowTicks());
  e.U32(handle_++);
  e.U32(0);
  e.Str("");
  e.U32(10000);
  e.EmptyExt();
  e.U32(0);
  e.U32(requestType);
  e.U32(1);
  e.Bytes("");
  e.U32(lifetimeMs);
  Encoder size;
  size.U32(static_cast<uint32_t>(8 + e.Size()));
  SendRaw("OPNF" + size.Buffer() + e.Buffer());
  auto [type, body] = ReceiveChunk();
  if (type != "OPNF") throw std::runtime_error("channel not opened: " + type + " " + std::to_string(Decoder(body).U32()));
  Decoder d(body);
  d.U32();
  d.Str();
  d.Bytes();
  d.Bytes();
  d.U32();
  d.U32();
  d.Node();
  d.I64();
  d.U32();
  if (uint32_t result = d.U32()) throw std::runtime_error("open refused " + std::to_string(result));
  d.U8();
  d.StrArray();
  d.Ext();
  d.U32();
  channelId = d.U32();
  tokenId = d.U32();
}

void TestClient::CloseChannel() {
  SendRequest(id::CloseSecureChannelRequest, "", "CLOF");
}

uint32_t TestClient::SendRequest(uint32_t typeId, const std::string& fields, const char* frameType) {
  return SendChunks(typeId, fields, std::string::npos, frameType, false);
}

uint32_t TestClient::SendChunked(uint32_t typeId, const std::string& fields, size_t chunkBody, bool abort) {
  return SendChunks(typeId, fields, chunkBody, "MSGF", abort);
}

uint32_t TestClient::SendChunks(uint32_t typeId, const std::string& fields, size_t chunkBody, const char* finalType,
                                bool abort) {
  uint32_t rid = requestId_++;
  Encoder body;
  body.Node(NodeId::Num(0, typeId));
  body.Node(authToken);
  body.I64(NowTicks());
  body.U32(handle_++);
  body.U32(0);
  body.Str("");
  body.U32(0);
  body.EmptyExt();
  body.Buffer() += fields;
  const std::string& b = body.Buffer();
  for (size_t at = 0; at < b.size(); at += chunkBody) {
    size_t n = std::min(chunkBody, b.size() - at);
    bool last = at + n >= b.size();
    std::string type = !last ? "MSGC" : abort ? "MSGA" : finalType;
    SendRaw(ChunkFrame(type, rid, std::string_view(b).substr(at, n)));
    if (last) break;
  }
  return rid;
}

std::string TestClient::ChunkFrame(const std::string& type, uint32_t requestId, std::string_view body) {
  Encoder e;
  e.U32(channelId);
  e.U32(tokenId);
  e.U32(sequence_++);
  e.U32(requestId);
  e.Buffer().append(body);
  Encoder size;
  size.U32(static_cast<uint32_t>(8 + e.Size()));
  return type + size.Buffer() + e.Buffer();
}

TestClient::Response TestClient::Receive() {
  std::string body;
  chunksOfLastResponse = 0;
  for (;;) {
    auto [type, chunk] = ReceiveChunk();
    if (type.substr(0, 3) == "ERR") {
      Decoder d(chunk);
      throw std::runtime_error("server error " + std::to_string(d.U32()));
    }
    ++chunksOfLastResponse;
    body.append(chunk, 16, std::string::npos);
    if (type == "MSGF") break;
  }
  Decoder d(body);
  Response r;
  r.typeId = d.Node().num;
  d.I64();
  d.U32();
  r.serviceResult = d.U32();
  d.SkipDiagnostic();
  d.StrArray();
  d.Ext();
  r.rest.assign(d.Pos(), d.Left());
  return r;
}

TestClient::Response TestClient::Call(uint32_t typeId, const std::string& fields) {
  SendRequest(typeId, fields);
  return Receive();
}

void TestClient::CreateSession() {
  if (TryCreateSession()) throw std::runtime_error("session refused");
}

uint32_t TestClient::TryCreateSession() {
  Encoder e;
  e.Str(applicationUri);
  e.Str("urn:test");
  e.Text("test");
  e.I32(1);
  e.Str("");
  e.Str("");
  e.EmptyArray();
  e.Str("");
  e.Str("opc.tcp://127.0.0.1");
  e.Str("test session");
  e.Bytes(std::string(32, 'n'));
  e.Bytes("");
  e.F64(3600000);
  e.U32(0);
  Response r = Call(id::CreateSessionRequest, e.Buffer());
  if (r.serviceResult) return r.serviceResult;
  Decoder d(r.rest);
  d.Node();
  authToken = d.Node();
  d.F64();
  serverNonce = d.Bytes();
  serverCertificate = d.Bytes();
  return 0;
}

namespace {
std::string ActivateFields(const ExtensionObject& token) {
  Encoder e;
  e.Str("");
  e.Bytes("");
  e.EmptyArray();
  e.EmptyArray();
  e.Ext(token);
  e.Str("");
  e.Bytes("");
  return e.Buffer();
}
}  // namespace

uint32_t TestClient::ActivateAnonymous() {
  Encoder t;
  t.Str("anonymous");
  return Call(id::ActivateSessionRequest, ActivateFields({NodeId::Num(0, id::AnonymousIdentityToken), 1, t.Buffer()})).serviceResult;
}

uint32_t TestClient::ActivateUser(const std::string& user, const std::string& password) {
  return ActivateToken("username", user, password, "");
}

std::string TestClient::ActivateTokenFields(const std::string& policy, const std::string& user,
                                            const std::string& password, const std::string& algorithm) {
  Encoder t;
  t.Str(policy);
  t.Str(user);
  t.Bytes(password);
  t.Str(algorithm);
  return ActivateFields({NodeId::Num(0, id::UserNameIdentityToken), 1, t.Buffer()});
}

uint32_t TestClient::ActivateToken(const std::string& policy, const std::string& user, const std::string& password,
                                   const std::string& algorithm) {
  Response r = Call(id::ActivateSessionRequest, ActivateTokenFields(policy, user, password, algorithm));
  if (r.typeId == id::ActivateSessionResponse) {
    Decoder d(r.rest);
    serverNonce = d.Bytes();
  }
  return r.serviceResult;
}

}  // namespace ua::test
