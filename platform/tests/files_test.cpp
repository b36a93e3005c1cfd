#include "platform/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <filesystem>

#include "platform/tests/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace orv::platform;

using orv::testing::ScopedTestDir;

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  ScopedTestDir dir;
  const fs::path& d = dir.path();
  fs::path f = d / "data.txt";
  ASSERT_FALSE(WriteFileAtomically(f, "first version, longer"));
  ASSERT_FALSE(WriteFileAtomically(f, "second"));
  EXPECT_EQ(ReadWholeFile(f).value(), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
}

#ifdef _WIN32
TEST(Files, SaveGoesThroughWhileAReaderHoldsTheFileWithoutDeleteSharing) {
  ScopedTestDir dir;
  const fs::path f = dir.path() / "SET4TM.cfg";
  ASSERT_FALSE(WriteFileAtomically(f, "old contents of the file"));
  HANDLE reader = CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFileAtomically(f, "new"));
  EXPECT_EQ(ReadWholeFile(f).value_or("?"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
  CloseHandle(reader);

  // A holder that shares neither writing nor deleting: the save fails and says so; the file stays.
  HANDLE locker = CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(locker, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WriteFileAtomically(f, "lost?"));
  CloseHandle(locker);
  EXPECT_EQ(ReadWholeFile(f).value_or("?"), "new");
}
#endif

TEST(Files, FailedWriteLeavesTheOldFile) {
  ScopedTestDir dir;
  const fs::path& d = dir.path();
  fs::path f = d / "data.txt";
  ASSERT_FALSE(WriteFileAtomically(f, "kept"));
  EXPECT_TRUE(WriteFileAtomically(d / "missing_dir" / "x.txt", "lost"));
  EXPECT_EQ(ReadWholeFile(f).value(), "kept");
}

#ifndef _WIN32
TEST(Files, OwnerOnlyFilesAreNotReadableByOthers) {
  ScopedTestDir dir;
  fs::path f = dir.path() / "secret.cfg";
  ASSERT_FALSE(WriteFileAtomically(f, "pw", FileAccess::OwnerOnly));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

TEST(Files, TemporariesOfEndedWritersAreRemovedAndNoOtherFile) {
  ScopedTestDir dir;
  const fs::path& d = dir.path();
  fs::create_directories(d / "profils" / "2024" / "03");
  // No process has this id on either host.
  const std::string dead = ".tmp2147483647_0";
#ifdef _WIN32
  const std::string self = ".tmp" + std::to_string(GetCurrentProcessId()) + "_0";
#else
  const std::string self = ".tmp" + std::to_string(getpid()) + "_0";
#endif
  const fs::path stale[] = {d / ("cnf.ini" + dead), d / ("SET4TM.val" + dead), d / "profils" / "2024" / "03" / ("M1_pr1.txt" + dead)};
  const fs::path kept[] = {d / "cnf.ini", d / ("cnf.ini" + self), d / "notes.tmp", d / "a.tmp12_", d / "b.tmpx_1",
                           d / ".tmp5_1", d / "profils" / "2024" / "03" / "M1_pr1.txt"};
  for (const auto& f : stale) ASSERT_FALSE(WriteFileAtomically(f, "pwd=s3cret"));
  for (const auto& f : kept) ASSERT_FALSE(WriteFileAtomically(f, "x"));

  EXPECT_EQ(RemoveStaleTemporaries(d), 2u);
  EXPECT_FALSE(fs::exists(stale[0]));
  EXPECT_TRUE(fs::exists(stale[2])) << "subfolders only when asked";
  EXPECT_EQ(RemoveStaleTemporaries(d, true), 1u);
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f << ": not a temporary of an ended writer";
  EXPECT_EQ(RemoveStaleTemporaries(d / "no such folder", true), 0u);
}

// A process id is used again, after a reboot even by the same service: a temporary whose
// recorded writer id belongs to a process that started after the temporary was written is
// removed (a copy of cnf.ini with its password must not stay for ever). The temporaries of the
// running process stay.
TEST(Files, TemporariesOlderThanTheProcessNowUsingTheirIdAreRemoved) {
  ScopedTestDir dir;
  const fs::path& d = dir.path();
#ifdef _WIN32
  const std::vector<unsigned long> live = {GetCurrentProcessId()};
#else
  // This process, and its parent: another live process.
  const std::vector<unsigned long> live = {static_cast<unsigned long>(getpid()), static_cast<unsigned long>(getppid())};
#endif
  std::vector<fs::path> old, fresh;
  for (unsigned long pid : live) {
    old.push_back(d / ("cnf.ini.tmp" + std::to_string(pid) + "_7"));
    fresh.push_back(d / ("SET4TM.val.tmp" + std::to_string(pid) + "_8"));
  }
  for (const auto& f : old) {
    ASSERT_FALSE(WriteFileAtomically(f, "[pwd]\r\npwd=s3cret\r\n"));
    // Written long before either process started (a run before the last reboot).
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  }
  for (const auto& f : fresh) ASSERT_FALSE(WriteFileAtomically(f, "x"));

  EXPECT_EQ(RemoveStaleTemporaries(d), old.size());
  for (const auto& f : old) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : fresh) EXPECT_TRUE(fs::exists(f)) << f << ": a temporary of a running writer";
}

TEST(Files, ProgramPathNamesThisTestProgram) {
  const fs::path p = ProgramPath();
  EXPECT_TRUE(p.is_absolute());
  EXPECT_EQ(p.stem().string(), "platform_tests");
  EXPECT_TRUE(fs::exists(p));
}
