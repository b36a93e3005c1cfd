// A whole session captured on the loopback interface decodes in the packet analyser's OPC UA
// dissector with no malformed packet: a check of the framing by a decoder we did not write.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "opcua/tcp_server.h"
#include "opcua/tests/test_client.h"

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

TEST(UaCapture, SessionDecodesWithoutMalformedPackets) {
  AddressSpace space;
  space.AddGroup(80001, "Meter");
  for (int t = 5; t < 405; ++t) space.AddVariable(t, t % 2 ? kCodeDouble : kCodeBoolean, 80001, t == 6, "v" + std::to_string(t));
  TcpServer server(space, {});
  server.Listen(0);
  std::thread serving([&] { server.Run(); });
  const std::string port = std::to_string(server.Port());
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("orv-ua-" + port + ".pcapng");

  pid_t capture = fork();
  if (capture == 0) {
    freopen("/dev/null", "w", stderr);
    execlp(ORV_DUMPCAP, ORV_DUMPCAP, "-q", "-i", "lo", "-f", ("tcp port " + port).c_str(), "-w", file.c_str(), nullptr);
    _exit(127);
  }
  for (int k = 0; k < 100 && !(std::filesystem::exists(file) && std::filesystem::file_size(file) > 0); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool capturing = std::filesystem::exists(file);
  if (capturing) std::this_thread::sleep_for(std::chrono::milliseconds(500));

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
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(capture, SIGINT);
  waitpid(capture, nullptr, 0);
  server.Stop();
  serving.join();
  if (!capturing) GTEST_SKIP() << "no capture on the loopback interface (needs the right to capture)";

  const std::string read = std::string(ORV_TSHARK) + " -r " + file.string() + " -d tcp.port==" + port + ",opcua ";
  std::string all = Shell(read + "-Y opcua 2>/dev/null");
  std::string malformed = Shell(read + "-Y '_ws.malformed || _ws.expert.severity == \"Error\"' 2>/dev/null");
  EXPECT_GE(Lines(all), 10u) << all;
  EXPECT_EQ(malformed, "") << malformed;
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace ua
