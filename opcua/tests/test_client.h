#pragma once
// A minimal blocking client for tests and the benchmark: hello, an open channel with policy
// None, and service calls framed by hand, so a test sees exactly what the server sends.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "opcua/ua_codec.h"

namespace ua::test {

class TestClient {
 public:
  struct Response {
    uint32_t typeId = 0;
    uint32_t serviceResult = 0;
    std::string rest;  // the body after the response header
  };

  // Connects and says hello; with `open` also opens the secure channel.
  explicit TestClient(uint16_t port, bool open = true, uint32_t receiveBuffer = 65536);
  ~TestClient();

  // Sends raw bytes; receives one whole chunk as (type with chunk letter, body after the header).
  void SendRaw(const std::string& bytes);
  std::pair<std::string, std::string> ReceiveChunk();
  // True when the server closed the connection (reads nothing more).
  bool Closed();
  // True when something arrives (or the connection ends) within `timeoutMs`.
  bool Readable(int timeoutMs);

  // The longest token lifetime by default, so that a test on a slow machine never outlives it.
  void OpenChannel(uint32_t requestType = 0, uint32_t lifetimeMs = 3600000);
  // Sends CloseSecureChannel; the server then closes the connection.
  void CloseChannel();
  // Sends a request of `typeId` with `fields` after the request header; waits for its response,
  // reassembling chunks.
  Response Call(uint32_t typeId, const std::string& fields);
  // Sends a request without waiting; Receive takes the next whole response.
  uint32_t SendRequest(uint32_t typeId, const std::string& fields, const char* frameType = "MSGF");
  // Sends a request in chunks of at most `chunkBody` bytes of body; with `abort` the last
  // chunk is an abort instead of the final one.
  uint32_t SendChunked(uint32_t typeId, const std::string& fields, size_t chunkBody, bool abort = false);
  Response Receive();
  // One frame of a request's chunk ("MSGC", "MSGF", "MSGA") with the next sequence number.
  std::string ChunkFrame(const std::string& type, uint32_t requestId, std::string_view body);

  // CreateSession (throws when refused; TryCreateSession returns the service result) and
  // ActivateSession, which returns the service result. Sessions ask for the longest time-out.
  void CreateSession();
  uint32_t TryCreateSession();
  uint32_t ActivateAnonymous();
  uint32_t ActivateUser(const std::string& user, const std::string& password);
  // A user name token as it stands: policy id, user, password bytes (encrypted or not) and the
  // encryption algorithm. The answer, refused or not, brings the next server nonce.
  uint32_t ActivateToken(const std::string& policy, const std::string& user, const std::string& password,
                         const std::string& algorithm);
  // The fields of such an activation, for a test that sends them its own way.
  static std::string ActivateTokenFields(const std::string& policy, const std::string& user,
                                         const std::string& password, const std::string& algorithm);

  uint32_t channelId = 0, tokenId = 0;
  uint32_t chunksOfLastResponse = 0;
  NodeId authToken;
  std::string serverNonce, serverCertificate;  // of the last CreateSession or ActivateSession
  std::string applicationUri = "urn:test";  // the client application a CreateSession names

 private:
  uint32_t SendChunks(uint32_t typeId, const std::string& fields, size_t chunkBody, const char* finalType, bool abort);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint32_t sequence_ = 1, requestId_ = 1, handle_ = 1;
};

}  // namespace ua::test
