#pragma once
// The real OPC UA client (the Node.js test peer in this folder) as a child process of a test:
// it runs one scenario against an endpoint and prints its findings as "UA key=value" lines.
// The test program defines ORV_NODE and ORV_UA_CLIENT_DIR.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <utility>  // before Asio, whose headers use std::exchange without it
#include <boost/asio.hpp>

namespace uapeer {

using Findings = std::map<std::string, std::string>;

inline int FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs the client peer with a certificate folder of its own and collects its "UA key=value" lines.
class ClientPeer {
 public:
  ClientPeer(const std::string& scenario, int port, const std::string& options) {
    home_ = Home();
    std::filesystem::create_directories(home_);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
      std::string endpoint = "opc.tcp://127.0.0.1:" + std::to_string(port);
      std::string script = std::string(ORV_UA_CLIENT_DIR) + "/ua_scenarios.js";
      execl(ORV_NODE, ORV_NODE, script.c_str(), scenario.c_str(), endpoint.c_str(), options.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~ClientPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_) fclose(out_);
  }
  // The client's own home (certificates) for this test process.
  static std::filesystem::path Home() {
    return std::filesystem::temp_directory_path() / ("orv-ua-client-" + std::to_string(getpid()));
  }
  // Reads lines until `key` appears or the peer ends.
  Findings ReadUntil(const std::string& key) {
    char line[8192];
    while (out_ && fgets(line, sizeof line, out_)) {
      std::string s(line);
      if (s.rfind("UA ", 0) != 0) continue;
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      auto eq = s.find('=');
      if (eq == std::string::npos) continue;
      findings_[s.substr(3, eq - 3)] = s.substr(eq + 1);
      if (s.substr(3, eq - 3) == key) break;
    }
    return findings_;
  }
  // Stops and resumes the client, as a slow machine or a long pause would.
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }
  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }
  int Wait() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  Findings findings_;
};

inline std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t next = s.find(sep, at);
    if (next == std::string::npos) next = s.size();
    out.push_back(s.substr(at, next - at));
    at = next + 1;
  }
  return out;
}

}  // namespace uapeer
