// A whole session captured on the loopback interface decodes in the packet analyser's OPC UA
// dissector with no malformed packet: a check of the framing by a decoder we did not write.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "opcua/tcp_server.h"
#include "opcua/tests/test_client.h"
#include "opcua/user_token_crypto.h"
#if defined(ORV_NODE)
#include "tools/opcua_client/client_peer.h"
#endif

namespace ua {
namespace {

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Source ports of the TCP packets written to a pcapng capture of the loopback interface so far.
std::set<uint16_t> SourcePorts(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto byte = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])); };
  auto word = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  std::set<uint16_t> ports;
  for (size_t at = 0; at + 12 <= bytes.size();) {
    const uint32_t type = word(at), length = word(at + 4);
    if (length < 12 || at + length > bytes.size()) break;
    // An enhanced packet block: its packet (Ethernet, IPv4, TCP) starts 28 bytes in.
    const size_t ip = at + 28 + 14;
    if (type == 6 && ip + 24 <= at + length && byte(ip - 2) == 0x08 && byte(ip - 1) == 0x00) {
      const size_t tcp = ip + 4 * (byte(ip) & 0x0F);
      if (tcp + 2 <= at + length) ports.insert(static_cast<uint16_t>(byte(tcp) << 8 | byte(tcp + 1)));
    }
    at += length;
  }
  return ports;
}

// Connects to the port and closes again, with no data, until one such connection is in the
// capture file: everything sent before it is in there too. False after a minute (a fail-safe).
bool KnockUntilCaught(uint16_t port, const std::filesystem::path& file) {
  std::set<uint16_t> knocks;
  for (int k = 0; k < 600; ++k) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      sockaddr_in me{};
      socklen_t len = sizeof me;
      getsockname(s, reinterpret_cast<sockaddr*>(&me), &len);
      knocks.insert(ntohs(me.sin_port));
    }
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (uint16_t p : SourcePorts(file))
      if (knocks.count(p)) return true;
  }
  return false;
}

// dumpcap writing the traffic of one port on the loopback interface to a file. It counts as
// running once a connection of ours is in its file, and has written everything once a
// connection made after it is (see KnockUntilCaught): no packet is missed however loaded the
// machine. Its report is read on, so that its lines never meet a closed pipe.
class Capture {
 public:
  Capture(uint16_t port, const std::filesystem::path& file) : port_(port), file_(file) {
    int report[2];
    if (pipe(report) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(report[1], STDERR_FILENO);
      close(report[0]);
      close(report[1]);
      execlp(ORV_DUMPCAP, ORV_DUMPCAP, "-q", "-i", "lo", "-f", ("tcp port " + std::to_string(port)).c_str(), "-w",
             file.c_str(), nullptr);
      _exit(127);
    }
    close(report[1]);
    lines_ = fdopen(report[0], "r");
    char line[512];
    while (!capturing_ && lines_ && fgets(line, sizeof line, lines_)) capturing_ = std::string(line).rfind("File:", 0) == 0;
    capturing_ = capturing_ && KnockUntilCaught(port_, file_);
  }
  ~Capture() { Stop(); }
  bool Capturing() const { return capturing_; }
  // Waits until everything sent so far is in the file, then ends the capture.
  void Stop() {
    if (pid_ <= 0) return;
    if (capturing_) {
      EXPECT_TRUE(KnockUntilCaught(port_, file_));
    }
    kill(pid_, SIGINT);
    char line[512];
    while (lines_ && fgets(line, sizeof line, lines_)) {
    }
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (lines_) fclose(lines_);
    lines_ = nullptr;
  }

 private:
  uint16_t port_;
  std::filesystem::path file_;
  pid_t pid_ = -1;
  FILE* lines_ = nullptr;
  bool capturing_ = false;
};

TEST(UaCapture, SessionDecodesWithoutMalformedPackets) {
  AddressSpace space;
  space.AddGroup(80001, "Meter");
  for (int t = 5; t < 405; ++t) space.AddVariable(t, t % 2 ? kCodeDouble : kCodeBoolean, 80001, t == 6, "v" + std::to_string(t));
  TcpServer server(space, {});
  server.Listen(0);
  std::thread serving([&] { server.Run(); });
  const std::string port = std::to_string(server.Port());
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("orv-ua-" + port + ".pcapng");

  Capture capture(server.Port(), file);
  const bool capturing = capture.Capturing();

  {
    test::TestClient c(server.Port(), true, 8192);  // small buffers: responses in several chunks
    c.CreateSession();
    c.ActivateAnonymous();
    Encoder read;
    read.F64(0);
    read.U32(2);
    read.I32(400);
    for (uint32_t t = 5; t < 405; ++t) {
      read.Node(NodeId::Num(1, t));
      read.U32(t % 3 ? kAttrValue : kAttrBrowseName);
      read.Str("");
      read.QName({});
    }
    EXPECT_EQ(c.Call(id::ReadRequest, read.Buffer()).serviceResult, status::Good);
    EXPECT_GT(c.chunksOfLastResponse, 1u);
    Encoder cs;
    cs.F64(50); cs.U32(30); cs.U32(3); cs.U32(0); cs.Bool(true); cs.U8(0);
    c.Call(id::CreateSubscriptionRequest, cs.Buffer());
    Encoder pub;
    pub.I32(0);
    c.Call(id::PublishRequest, pub.Buffer());
    c.OpenChannel(1);
    Encoder close;
    close.Bool(true);
    c.Call(id::CloseSessionRequest, close.Buffer());
    c.CloseChannel();
    EXPECT_TRUE(c.Closed());
  }
  capture.Stop();
  server.Stop();
  serving.join();
  if (!capturing) GTEST_SKIP() << "no capture on the loopback interface (needs the right to capture)";

  const std::string read = std::string(ORV_TSHARK) + " -r " + file.string() + " -d tcp.port==" + port + ",opcua ";
  std::string all = Shell(read + "-Y opcua 2>/dev/null");
  std::string malformed = Shell(read + "-Y '_ws.malformed || _ws.expert.severity == \"Error\"' 2>/dev/null");
  EXPECT_GE(Lines(all), 10u) << all;
  EXPECT_EQ(malformed, "") << malformed;
  if (!HasFailure()) std::filesystem::remove(file);
}

#if defined(ORV_NODE)
// A real client logging in under password access: the password is nowhere on the wire.
TEST(UaCapture, ThePasswordNeverTravelsInTheClear) {
  const std::filesystem::path peer = std::filesystem::path(ORV_UA_CLIENT_DIR) / "node_modules" / "node-opcua-client";
  ASSERT_TRUE(std::filesystem::exists(peer)) << "The OPC UA test peer is missing (" << peer << "): run scripts/install.sh";
  const std::string password = "Wire-Secret-7Qz";
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("orv-ua-wire-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  AddressSpace space;
  ServerConfig config;
  config.passwordAccess = true;
  config.user = "operator";
  config.password = password;
  std::string error;
  config.identity = LoadOrCreateIdentity(folder, AddressSpace::kNamespaceUri, error);
  ASSERT_TRUE(config.identity) << error;
  TcpServer server(space, config);
  server.Listen(0);
  std::thread serving([&] { server.Run(); });
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("orv-ua-wire-" + std::to_string(server.Port()) + ".pcapng");
  uapeer::Findings f;
  bool capturing = false;
  {
    Capture capture(server.Port(), file);
    capturing = capture.Capturing();
    uapeer::ClientPeer client("password", server.Port(), "{\"user\":\"operator\",\"password\":\"" + password + "\"}");
    f = client.ReadUntil("done");
    EXPECT_EQ(client.Wait(), 0) << f["error"];
  }
  server.Stop();
  serving.join();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::remove_all(uapeer::ClientPeer::Home(), ec);
  EXPECT_EQ(f["user.right"], "ok:Good");
  EXPECT_NE(f["user.wrong"].find("BadUserAccessDenied"), std::string::npos) << f["user.wrong"];
  if (!capturing) GTEST_SKIP() << "no capture on the loopback interface (needs the right to capture)";

  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GT(bytes.size(), 10000u) << "the logins are in the capture";
  EXPECT_NE(bytes.find("operator"), std::string::npos) << "the user name travels as it is";
  EXPECT_EQ(bytes.find(password), std::string::npos) << "the password is in the capture " << file;
  if (!HasFailure()) std::filesystem::remove(file);
}
#endif

}  // namespace
}  // namespace ua
