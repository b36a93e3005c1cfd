// orvantad: the Linux service. Without arguments it starts its standby and runs as the service;
// with "-w" it is the standby, which waits until it is the only copy left and then starts the
// program anew without it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/protocol/text_lines.h"
#include "linux_service/rpi_get_info.h"
#include "linux_service/service.h"
#include "linux_service/standby.h"

using namespace orv;
using namespace orv::svc;

namespace {

// A pipe or file the starting shell or program left open would stay open for as long as the
// service runs (a reader waiting for the end of a pipe would wait for ever).
void CloseInheritedDescriptors() {
  if (::close_range(STDERR_FILENO + 1, ~0u, 0) == 0) return;
  // Kernels before 5.9 have no close_range: the descriptors are listed instead.
  std::vector<int> open;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (fd > STDERR_FILENO && fd != ::dirfd(dir)) open.push_back(fd);
    }
    ::closedir(dir);
  }
  for (int fd : open) ::close(fd);
}

// Two forks and a new session; standard streams on /dev/null. The working directory is the
// service directory, so the files the polling side opens by bare name stay with the service.
void Detach(const std::string& workDir) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("Error forking the process");
  if (pid > 0) {
    std::fflush(nullptr);
    ::_exit(0);
  }
  if (::setsid() < 0) throw std::runtime_error("Impossible to create an independent session");
  ::signal(SIGCHLD, SIG_IGN);  // children are reaped by the system; the standby is never waited for
  if (!std::freopen("/dev/null", "r", stdin) || !std::freopen("/dev/null", "w", stdout)) {
    // Nothing can be reported any more; the descriptors are set again below.
  }
  pid = ::fork();
  if (pid < 0) throw std::runtime_error("Error forking the process");
  if (pid > 0) ::_exit(0);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
    if (null > STDERR_FILENO) ::close(null);
  }
  CloseInheritedDescriptors();
  ::umask(033);  // files that hold passwords are written owner-only whatever the mask
  if (::chdir(workDir.c_str()) != 0 && ::chdir("/") != 0) {
    // Without a working directory the bare-name files fail on their own; the service runs on.
  }
}

// A first command for a newcomer is often "--help": it must not start a service.
int Usage(const ServicePaths& paths) {
  std::fprintf(stderr,
               "usage: orvantad       start the service and its standby\n"
               "       orvantad -w    the standby: wait until no other copy runs, then start the service\n"
               "The service reads cnf.ini and SET4TM.cfg from %s (the variable %s names another directory).\n",
               paths.WorkDir.c_str(), kHomeVariable);
  return 2;
}

bool SameFile(const std::string& a, const char* b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
  // Started from a terminal that then closes (ssh -t host .../orvantad), neither the service nor
  // its standby may end with it; the standby, started before the service detaches, inherits this.
  ::signal(SIGHUP, SIG_IGN);
  const ServicePaths paths = ServicePaths::Resolve(std::getenv(kHomeVariable));
  const bool standby = argc == 2 && std::strcmp(argv[1], "-w") == 0;
  if (argc > 1 && !standby) return Usage(paths);
  SetHostLineEnd(LineEnd::Lf);
  if (!SameFile(paths.ProgramPath, "/proc/self/exe"))
    WriteLogLine(Log_WARNING, "not started as " + paths.ProgramPath + ": the standby watch will not recognise this copy");
  if (standby) {
    // A standby started by hand from a terminal leaves that terminal's session where it can (one
    // started by the service has a session of its own already).
    ::setsid();
    WaitUntilSoleInstance(paths.ProgramPath);
    // Alone: the service is started anew, so that it shows as the service and not as "-w".
    WriteLogLine(Log_ERROR, StartAnewAsService(paths.ProgramPath).what());
    // The program cannot be started: this process becomes the service, shown as "-w".
  }
  try {
    StartWatchdog(paths.ProgramPath);
  } catch (const std::exception& e) {
    WriteLogLine(Log_ERROR, e.what());  // the service runs on without a standby
  }
  if (::getpid() == 1) return 0;
  // Said while a terminal may still be listening; the service logs it again once it runs.
  for (const std::string& line : MissingFiles(paths)) std::fprintf(stderr, "orvantad: %s\n", line.c_str());
  Detach(paths.WorkDir);

  Service service(paths);
  service.StartService();
  service.RunMainLoop();
  service.Finish();
  return 0;
}
