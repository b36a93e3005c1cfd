#include "linux_service/standby.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

using namespace orv::svc;

extern char** environ;

TEST(Standby, SoleInstanceDecision) {
  const std::set<pid_t> copies = {123, 77};  // live copies of the program besides us
  auto isCopy = [&](pid_t p) { return copies.count(p) > 0; };
  struct Case {
    std::vector<std::string> lines;
    pid_t own;
    bool sole;
  } cases[] = {
      {{"12"}, 12, true},
      {{"12", "123"}, 12, false},     // another copy runs
      {{"123"}, 12, false},           // our id is only a part of the listed one
      {{"1234"}, 123, false},
      {{"12", "555"}, 12, true},      // 555: a zombie or another program of the same name
      {{"555", "12", ""}, 12, true},
      {{}, 12, false},                // pgrep failed or printed nothing
      {{"12 x"}, 12, false},
      {{"123", "77"}, 77, false},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& l : c.lines) trace += l + ",";
    EXPECT_EQ(IsSoleInstance(c.lines, c.own, isCopy), c.sole) << trace << " own " << c.own;
  }
  EXPECT_EQ(WatchedProcessName("/etc/orvhome/orvantad"), "orvantad");
}

TEST(Standby, LiveCopiesAreRunningProcessesOfThisProgramFile) {
  EXPECT_TRUE(IsLiveCopyOfThisProgram(::getpid()));
  // A live fork runs this program file.
  pid_t alive = ::fork();
  if (alive == 0) {
    ::pause();
    ::_exit(0);
  }
  // A fork that has ended and is not reaped yet is a zombie: it must not count.
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // Another program.
  pid_t other = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("10"), nullptr};
  ASSERT_EQ(posix_spawnp(&other, "sleep", nullptr, nullptr, argv, environ), 0);
  // The zombie has ended once the wait says so (without reaping it); the spawn returns only
  // after its program runs (glibc reports a failed exec, so it waits for it).
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(IsLiveCopyOfThisProgram(alive));
  EXPECT_FALSE(IsLiveCopyOfThisProgram(zombie));
  EXPECT_FALSE(IsLiveCopyOfThisProgram(other));
  EXPECT_FALSE(IsLiveCopyOfThisProgram(999999999));  // no such process
  for (pid_t p : {alive, other}) ::kill(p, SIGKILL);
  for (pid_t p : {alive, zombie, other}) ::waitpid(p, nullptr, 0);
}

TEST(Standby, AnUpdatedProgramFileStillKnowsTheRunningCopies) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("orv_standby_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "other");
  const fs::path sleepBin = "/bin/sleep";
  auto start = [&](const fs::path& exe) {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("orvantad"), const_cast<char*>("10"), nullptr};
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  };
  fs::copy_file(sleepBin, dir / "orvantad");
  const pid_t old = start(dir / "orvantad");
  // The update: a new file renamed over the program, as installers do.
  fs::copy_file(sleepBin, dir / "orvantad.new");
  fs::rename(dir / "orvantad.new", dir / "orvantad");
  const pid_t updated = start(dir / "orvantad");
  fs::copy_file(sleepBin, dir / "other" / "orvantad");
  // Each spawn returns once its program runs: nothing to wait for.
  const pid_t elsewhere = start(dir / "other" / "orvantad");
  const std::string updatedExe = "/proc/" + std::to_string(updated) + "/exe";
  EXPECT_TRUE(IsLiveCopyOfThisProgram(old, updatedExe));
  EXPECT_FALSE(IsLiveCopyOfThisProgram(elsewhere, updatedExe));  // another installation
  for (pid_t p : {old, updated, elsewhere}) ::kill(p, SIGKILL);
  for (pid_t p : {old, updated, elsewhere}) ::waitpid(p, nullptr, 0);
  fs::remove_all(dir);
}
