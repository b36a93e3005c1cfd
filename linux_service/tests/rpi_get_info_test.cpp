#include "linux_service/rpi_get_info.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

using namespace orv;
using namespace orv::svc;

namespace {

// Collects the log lines written while it lives.
class CapturedLog {
 public:
  CapturedLog() : f_(std::tmpfile()) { SetLogStream(f_); }
  ~CapturedLog() {
    SetLogStream(nullptr);
    std::fclose(f_);
  }
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* f_;
};

TEST(LevelledLog, TagsAndPrefix) {
  const std::pair<unsigned, std::string> tags[] = {{0, "   "}, {1, "DBG"}, {2, "INF"}, {3, "SUC"}, {4, "WRN"},
                                                   {5, "ERR"}, {6, "URG"}, {7, "   "}, {99, "   "}};
  for (const auto& [level, tag] : tags) EXPECT_EQ(LogLevelTag(level), tag) << level;
  ManualClock clock;
  clock.SetLocal(EncodeDateTime({2024, 3, 7, 9, 5, 4, 999}));
  EXPECT_EQ(LogLinePrefix(5, {}, {}, {}, clock), "2024-03-07 09:05:04 ERR ");
  EXPECT_EQ(LogLinePrefix(2, "a", "", "c", clock), "2024-03-07 09:05:04 a [c] INF ");
  EXPECT_EQ(LogLinePrefix(7, "a", "b", "", clock), "2024-03-07 09:05:04 a b     ");
}

TEST(ShellCommand, OutputStatusAndLogging) {
  struct Case {
    std::string cmd;
    unsigned level;
    int status;
    std::vector<std::string> output;
    std::vector<std::string> logged;  // texts after the prefixes, in order
  } cases[] = {
      {"printf 'a\\nb\\r\\n\\nc'", 2, 0, {"a", "b", "", "c"}, {}},
      {"echo out; echo err >&2; exit 3", 4, 3, {"out"}, {"WRN call_external_prog: echo out; echo err >&2; exit 3", "WRN out"}},
      {"pgrep -x no-such-process-name", LOG_NONE, 1, {}, {}},
      {"", 2, -1, {}, {"ERR call_external_prog: empty cmdline ", "INF call_external_prog: "}},
      {"", LOG_NONE, -1, {}, {}},
      {"kill -9 $$", 5, 137, {}, {"ERR call_external_prog: kill -9 $$"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    CapturedLog log;
    std::vector<std::string> out;
    EXPECT_EQ(call_external_prog(c.level, c.cmd, out), c.status);
    EXPECT_EQ(out, c.output);
    const std::string text = log.Text();
    size_t pos = 0;
    int lines = 0;
    for (size_t nl; (nl = text.find("\r\n", pos)) != std::string::npos; pos = nl + 2) {
      ASSERT_LT(lines, static_cast<int>(c.logged.size())) << text;
      EXPECT_EQ(text.substr(pos + 20, nl - pos - 20), c.logged[static_cast<size_t>(lines)]);
      ++lines;
    }
    EXPECT_EQ(lines, static_cast<int>(c.logged.size()));
  }
}

TEST(ShellCommand, LargeOutputsAndStrayChildren) {
  std::vector<std::string> out;
  // More than the 2048-byte steps on standard output, and far more than a pipe holds on
  // standard error: all output arrives and nothing stalls.
  ASSERT_EQ(call_external_prog(LOG_NONE, "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 5000 /dev/zero | tr '\\0' x; echo; echo y", out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], std::string(5000, 'x'));
  EXPECT_EQ(out[1], "y");
  // A background grandchild keeps the pipe open; the call ends with the shell all the same (a
  // call that waited for the pipe would wait the grandchild's ten minutes: far beyond the suite's
  // time-out). The grandchild says who it is, and is ended here.
  out.clear();
  EXPECT_EQ(call_external_prog(LOG_NONE, "sleep 600 & echo $!; echo done", out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "done");
  ::kill(static_cast<pid_t>(std::stoi(out[0])), SIGKILL);
}

}  // namespace
