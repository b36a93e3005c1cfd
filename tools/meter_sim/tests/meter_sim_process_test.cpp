// The meter_sim program as a real process, as the service demo and benchmarks start it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/protocol/transport.h"

namespace orv {
namespace {

// Runs the simulator binary as a child process and checks it only from outside: its first output
// line, its answers over TCP and its exit status. Start makes the pipe, forks and executes, then
// hands back the line that tells the test which port to connect to. Process owns the child and the
// pipe's read end, so a test that leaves early still ends its child. A test that reaps the child
// itself sets pid to -1, so the destructor does not signal or wait for it again.
struct Process {
  pid_t pid = -1;
  FILE* out = nullptr;
  ~Process() {
    // Also skips -1, from a fork that failed or never ran: kill(-1) would signal every process the
    // user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (out) std::fclose(out);
  }
};

// Starts meter_sim with `args` and returns its first line of output.
std::string Start(Process& p, std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  p.pid = ::fork();
  if (p.pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    // The pointers reach into METER_SIM_PATH and `args`, both alive until execv replaces the
    // process image.
    std::vector<char*> argv{const_cast<char*>(METER_SIM_PATH)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(METER_SIM_PATH, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  p.out = ::fdopen(fds[0], "r");
  char line[256] = {};
  // The parent's write end is closed by now, so a child that exits without printing gives end of
  // file and "" here, not an endless wait.
  if (!std::fgets(line, sizeof line, p.out)) return "";
  return line;
}

TEST(MeterSimProgram, ServesMetersOverTcp) {
  Process p;
  std::string first = Start(p, {"--tcp", "0", "--meter", "5,xor,pw=123456,variant=0x20", "--meter", "6"});
  ASSERT_EQ(first.rfind("tcp ", 0), 0u) << first;
  // The port starts after the four characters of "tcp "; stoi stops at the line's end, so "tcp
  // 40123" gives 40123.
  uint16_t port = static_cast<uint16_t>(std::stoi(first.substr(4)));
  TransportContext ctx;
  ctx.timings.TcpReadTimeoutMs = 30000;  // a fail-safe: every read here gets its answer
  auto line = MakeTcpTransport("127.0.0.1", port, ctx);
  ASSERT_TRUE(line->Open());
  const std::pair<Bytes, Bytes> exchanges[] = {
      {VariantFrame(5, kTypeCrcXor), BuildFrame(5, Bytes{0x00, 0x00, 0x20, 0x00}, kTypeCrcXor)},
      {OpenChannelFrame(5, "123456", kTypeCrcXor), BuildFrame(5, Bytes{0x00}, kTypeCrcXor)},
      {LineTestFrame(6, kTypeCrcCrc16), BuildFrame(6, Bytes{0x00}, kTypeCrcCrc16)},
  };
  for (const auto& [request, answer] : exchanges) {
    ASSERT_TRUE(line->Send(request));
    // Receive must be told the checksum kind; only the third request goes to meter 6, which was
    // started without "xor".
    EXPECT_EQ(line->Receive(request == exchanges[2].first ? kTypeCrcCrc16 : kTypeCrcXor), answer) << HexDump(request);
  }
  ::kill(p.pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
  p.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A half-duplex line whose every answer is one byte short: the request back, then the answer.
TEST(MeterSimProgram, EchoAndLineFaultsFromTheCommandLine) {
  Process p;
  std::string first = Start(p, {"--tcp", "0", "--echo", "--line-faults", "short=1000", "--meter", "6"});
  ASSERT_EQ(first.rfind("tcp ", 0), 0u) << first;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(first.substr(4))));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const Bytes request = VariantFrame(6, kTypeCrcCrc16);
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  Bytes expected = request;
  // Three data bytes in place of four, with a checksum made over those three, so only the length
  // is wrong.
  const Bytes shortAnswer = BuildFrame(6, Bytes{0x00, 0x00, 0x53}, kTypeCrcCrc16);
  expected.insert(expected.end(), shortAnswer.begin(), shortAnswer.end());
  Bytes got(expected.size());
  size_t at = 0;
  // TCP may deliver the echo and the answer in pieces, so reading goes on until all expected bytes
  // are in or the peer closes.
  for (ssize_t n; at < got.size() && (n = ::read(fd, got.data() + at, got.size() - at)) > 0;) at += static_cast<size_t>(n);
  ::close(fd);
  EXPECT_EQ(got, expected);
}

// Each program must end by itself with status 2; no signal is sent. Start's 127 for a failed exec
// cannot pass for it.
TEST(MeterSimProgram, RefusesBadArguments) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--tcp", "x"}, {"--tcp", "0", "--meter", "300"},
                                        {"--tcp", "0", "--meter", "5,pw=short"}, {"--tcp", "0", "--line-faults", "noise"},
                                        {"--tcp", "0", "--line-faults", "hum=5"}, {"--tcp", "0", "--line-faults", "split=1001"}}) {
    Process p;
    Start(p, args);
    int status = 0;
    ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
    p.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  }
}

}  // namespace
}  // namespace orv
