/*
 * Writes log lines to one switchable stream and runs shell commands whose printed text comes back
 * as lines. A log line is built in two steps, a prefix with local time and level tag and then the
 * text, and goes to the stream held in a shared atomic pointer. A command runs as a child of
 * /bin/sh with its output in a pipe; the parent alternates between reading, checking for the
 * child's end and short waits, then turns the wait status into one number. Failed commands are
 * reported through the same log functions.
 */
#include "linux_service/rpi_get_info.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/datetime.h"

extern char** environ;

namespace orv::svc {

namespace {
std::atomic<std::FILE*> g_logStream{nullptr};
constexpr unsigned kMinimumLevel = 0;  // every level is written

// A null pointer stands for standard error, so SetLogStream(nullptr) restores the default.
std::FILE* LogStream() {
  std::FILE* f = g_logStream.load();
  return f ? f : stderr;
}

std::string TwoDigits(int v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

// Appends to `out` without clearing it. "a\r\n\r\nb\n" gives "a", "" and "b": blank lines inside
// the text are kept, but a closing line feed adds no empty last line, and a last line without one
// still counts.
void SplitLines(const std::string& text, std::vector<std::string>& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
}
}  // namespace

std::string_view LogLevelTag(unsigned level) {
  switch (level) {
    case LOG_DEBUG: return "DBG";
    case LOG_INFO: return "INF";
    case Log_NOTICE: return "SUC";
    case Log_WARNING: return "WRN";
    case Log_ERROR: return "ERR";
    case Log_URGENT: return "URG";
    default: return "   ";
  }
}

std::string LogLinePrefix(unsigned level, std::string_view a, std::string_view b, std::string_view c, const Clock& clock) {
  const CivilDateTime t = DecodeDateTime(clock.NowLocal());
  std::string out = std::to_string(t.year) + "-" + TwoDigits(t.month) + "-" + TwoDigits(t.day) + " " + TwoDigits(t.hour) +
                    ":" + TwoDigits(t.minute) + ":" + TwoDigits(t.second);
  for (std::string_view s : {a, b})
    if (!s.empty()) out += " " + std::string(s);
  if (!c.empty()) out += " [" + std::string(c) + "]";
  out += " ";
  out += LogLevelTag(level);
  out += " ";
  return out;
}

void SetLogStream(std::FILE* stream) { g_logStream = stream; }

void WriteLogLine(unsigned level, std::string_view text) {
  if (level < kMinimumLevel) return;
  // The line is built whole and handed over in one fwrite, so lines from several threads do not
  // mix within the stream.
  const std::string line = LogLinePrefix(level) + std::string(text) + "\r\n";
  std::fwrite(line.data(), 1, line.size(), LogStream());
}

void LogStrings(unsigned level, const std::vector<std::string>& lines) {
  for (const auto& l : lines) WriteLogLine(level, l);
  std::fflush(LogStream());
}

int call_external_prog(unsigned level, std::string_view cmdline, std::vector<std::string>& output) {
  int result = -1;
  // An empty command leaves the result at -1, so the failure block at the end logs it as well, at
  // the caller's level.
  if (cmdline.empty()) {
    if (level != LOG_NONE) WriteLogLine(Log_ERROR, "call_external_prog: empty cmdline " + std::string(cmdline));
  } else {
    int out[2];
    // Close-on-exec keeps both pipe ends out of other programs started meanwhile; the copy that
    // dup2 puts on the child's standard output does not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Standard input and error go to /dev/null: a pipe that nobody reads would stall a chatty child.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The child gets none of our sockets or files.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const std::string cmd(cmdline);
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(cmd.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::system_error(rc, std::generic_category(), "call_external_prog: /bin/sh");
    }
    // Read while the child runs; once it has ended, take what is left in the pipe. A grandchild
    // that keeps the pipe open cannot hold us past the child's end.
    std::string buffer;
    char chunk[2048];
    bool ended = false;
    int status = 0;
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    for (;;) {
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // end of the pipe
      // The child has ended and the pipe is empty for now: whatever still holds the other end is
      // not waited for.
      if (ended) break;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        continue;  // drain what the child wrote before it ended
      }
      // The wait is limited to 100 ms because the child's end does not wake poll while a
      // grandchild keeps the pipe open; the next pass asks waitpid again.
      pollfd p{out[0], POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    ::close(out[0]);
    // The pipe can close before the child ends, for instance when the command closes its own
    // output. The wait then blocks until the exit status is there.
    if (!ended) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // "exit 3" gives 3; a shell killed by signal 9 gives 128 + 9 = 137.
    result = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    SplitLines(buffer, output);
  }
  if (result != 0 && level != LOG_NONE) {
    WriteLogLine(level, "call_external_prog: " + std::string(cmdline));
    LogStrings(level, output);
  }
  return result;
}

}  // namespace orv::svc
