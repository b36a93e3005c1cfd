#include "linux_service/standby.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/text.h"
#include "linux_service/rpi_get_info.h"

extern char** environ;

namespace orv::svc {

void StartWatchdog(const std::string& programPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The service ignores SIGCHLD; the standby must start with the usual dispositions, but for
  // SIGHUP, which stays ignored: a terminal's end must not end it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(programPath.c_str()), const_cast<char*>("-w"), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, programPath.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "starting the standby " + programPath);
}

std::system_error StartAnewAsService(const std::string& programPath) {
  char* argv[] = {const_cast<char*>(programPath.c_str()), nullptr};
  ::execv(programPath.c_str(), argv);
  return std::system_error(errno, std::generic_category(), "starting " + programPath + " anew as the service");
}

std::string WatchedProcessName(const std::string& programPath) {
  const size_t slash = programPath.rfind('/');
  return slash == std::string::npos ? programPath : programPath.substr(slash + 1);
}

bool IsSoleInstance(const std::vector<std::string>& pgrepLines, pid_t ownPid, const std::function<bool(pid_t)>& isLiveCopy) {
  bool sawSelf = false;
  for (const auto& line : pgrepLines) {
    if (TrimBlanks(line).empty()) continue;
    auto pid = ParseInt32(line);
    if (!pid || *pid <= 0) return false;  // an unexpected line: keep waiting
    if (*pid == ownPid) {
      sawSelf = true;
      continue;
    }
    if (isLiveCopy(static_cast<pid_t>(*pid))) return false;
  }
  return sawSelf;
}

namespace {
// The path a process was started from, without the mark of a file deleted since.
std::string ProgramFileOf(const std::string& exeLink) {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink(exeLink, ec).string();
  if (ec) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  return path;
}
}  // namespace

bool IsLiveCopyOfThisProgram(pid_t pid, const std::string& ownExe) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The state follows the command name in parentheses, which may itself hold blanks or ')'.
  std::ifstream statFile(proc + "/stat");
  std::string stat;
  if (!std::getline(statFile, stat)) return false;  // gone
  const size_t close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X'))
    return false;
  struct stat mine{}, theirs{};
  if (::stat(ownExe.c_str(), &mine) != 0) return true;
  if (::stat((proc + "/exe").c_str(), &theirs) != 0) return errno != ENOENT && errno != ESRCH;
  if (mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino) return true;
  // The same program path counts too: a program file replaced by an update is another file,
  // but a service still running the old one is a copy all the same.
  const std::string ownPath = ProgramFileOf(ownExe), theirPath = ProgramFileOf(proc + "/exe");
  return !ownPath.empty() && ownPath == theirPath;
}

void WaitUntilSoleInstance(const std::string& programPath, Clock& clock) {
  // pgrep -x: the whole process name, never a part of a longer one.
  const std::string cmd = "pgrep -x " + WatchedProcessName(programPath);
  for (;;) {
    clock.SleepFor(std::chrono::milliseconds(1000));
    std::vector<std::string> lines;
    try {
      call_external_prog(LOG_NONE, cmd, lines);
    } catch (const std::system_error&) {
      lines.clear();  // no list: keep waiting
    }
    if (IsSoleInstance(lines, ::getpid(), [](pid_t p) { return IsLiveCopyOfThisProgram(p); })) break;
    clock.SleepFor(std::chrono::milliseconds(1000));
  }
}

}  // namespace orv::svc
