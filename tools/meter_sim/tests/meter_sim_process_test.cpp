// The meter_sim program as a real process, as the service demo and benchmarks start it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/protocol/transport.h"

namespace orv {
namespace {

struct Process {
  pid_t pid = -1;
  FILE* out = nullptr;
  ~Process() {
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
    std::vector<char*> argv{const_cast<char*>(METER_SIM_PATH)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(METER_SIM_PATH, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  p.out = ::fdopen(fds[0], "r");
  char line[256] = {};
  if (!std::fgets(line, sizeof line, p.out)) return "";
  return line;
}

TEST(MeterSimProgram, ServesMetersOverTcp) {
  Process p;
  std::string first = Start(p, {"--tcp", "0", "--meter", "5,xor,pw=123456,variant=0x20", "--meter", "6"});
  ASSERT_EQ(first.rfind("tcp ", 0), 0u) << first;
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
    EXPECT_EQ(line->Receive(request == exchanges[2].first ? kTypeCrcCrc16 : kTypeCrcXor), answer) << HexDump(request);
  }
  ::kill(p.pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
  p.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(MeterSimProgram, RefusesBadArguments) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--tcp", "x"}, {"--tcp", "0", "--meter", "300"},
                                        {"--tcp", "0", "--meter", "5,pw=short"}}) {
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
