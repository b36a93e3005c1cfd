#pragma once
// A real orvantad in a service directory of its own, started as a user starts it and ended by
// process id. Each directory holds its own copy of the program, so the processes of one test are
// told apart from those of any other test running beside it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orv::testing {

inline uint16_t FreePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

// Files under /proc report no size: read them to their end.
inline std::string ProcText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Proc {
  pid_t pid;
  bool standby;  // started with "-w"
};

class ServiceProcess {
  // The program of `home` with `args`, in this process's environment with ORVANTAD_HOME set to
  // `home`; ready before any fork, so that a forked child only calls exec.
  struct CommandLine {
    CommandLine(const std::filesystem::path& home, const std::vector<std::string>& args) : exe((home / "orvantad").string()) {
      for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("ORVANTAD_HOME=", 0) != 0) env.push_back(*e);
      env.push_back("ORVANTAD_HOME=" + home.string());
      for (auto& s : env) envp.push_back(s.data());
      envp.push_back(nullptr);
      words = args;
      argv.push_back(exe.data());
      for (std::string& a : words) argv.push_back(a.data());
      argv.push_back(nullptr);
    }
    std::string exe;
    std::vector<std::string> env, words;
    std::vector<char*> envp, argv;
  };

 public:
  // Copies the program into `home`.
  void Install(const std::filesystem::path& binary, const std::filesystem::path& home) {
    home_ = home;
    std::filesystem::copy_file(binary, home / "orvantad");
    struct stat st{};
    ASSERT_EQ(::stat((home / "orvantad").c_str(), &st), 0);
    ino_ = st.st_ino;
    dev_ = st.st_dev;
  }

  // Starts the program as a first start would; the launching process ends at once (it detaches).
  void Start() const {
    std::string err;
    EXPECT_EQ(Run({}, err), 0) << err;
  }

  // Runs the program with `args` until the launching process ends; its exit code, and in `err`
  // what it wrote to standard error.
  int Run(const std::vector<std::string>& args, std::string& err) const {
    const std::string errFile = (home_ / "stderr.txt").string();
    CommandLine cmd(home_, args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    const int spawned = posix_spawn(&pid, cmd.exe.c_str(), &actions, nullptr, cmd.argv.data(), cmd.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    err = ProcText(errFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Starts the program as a first start from a terminal would: on a new pseudo-terminal whose
  // master end is put in `master`; the launching process's id is returned.
  pid_t StartOnTerminal(int& master) const {
    CommandLine cmd(home_, {});
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::execve(cmd.exe.c_str(), cmd.argv.data(), cmd.envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // The live processes that run this directory's copy of the program.
  std::vector<Proc> Copies() const {
    std::vector<Proc> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat st{};
      if (::stat((e.path() / "exe").c_str(), &st) != 0 || st.st_ino != ino_ || st.st_dev != dev_) continue;
      const std::string stat = ProcText(e.path() / "stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
      const std::string cmdline = ProcText(e.path() / "cmdline");
      out.push_back({static_cast<pid_t>(std::stoi(name)), cmdline.find(std::string("\0-w", 3)) != std::string::npos});
    }
    return out;
  }

  // Ends every copy, standbys first, so that none of them takes over while the services end.
  void KillAll() const {
    for (int round = 0; round < 3000; ++round) {  // a minute at most: a fail-safe
      auto procs = Copies();
      if (procs.empty()) break;
      for (bool standbys : {true, false})
        for (const Proc& p : procs)
          if (p.standby == standbys) ::kill(p.pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::filesystem::path home_;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
};

}  // namespace orv::testing
