#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using namespace orv::platform;

namespace {
fs::path FreshDir(const char* name) {
  fs::path d = fs::temp_directory_path() / (std::string("orv_platform_") + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}
}  // namespace

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  fs::path d = FreshDir("atomic");
  fs::path f = d / "data.txt";
  ASSERT_FALSE(WriteFileAtomically(f, "first version, longer"));
  ASSERT_FALSE(WriteFileAtomically(f, "second"));
  EXPECT_EQ(ReadWholeFile(f).value(), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
}

TEST(Files, FailedWriteLeavesTheOldFile) {
  fs::path d = FreshDir("fail");
  fs::path f = d / "data.txt";
  ASSERT_FALSE(WriteFileAtomically(f, "kept"));
  EXPECT_TRUE(WriteFileAtomically(d / "missing_dir" / "x.txt", "lost"));
  EXPECT_EQ(ReadWholeFile(f).value(), "kept");
}

#ifndef _WIN32
TEST(Files, OwnerOnlyFilesAreNotReadableByOthers) {
  fs::path f = FreshDir("perm") / "secret.cfg";
  ASSERT_FALSE(WriteFileAtomically(f, "pw", FileAccess::OwnerOnly));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

TEST(Files, ProgramPathNamesThisTestProgram) {
  const fs::path p = ProgramPath();
  EXPECT_TRUE(p.is_absolute());
  EXPECT_EQ(p.stem().string(), "platform_tests");
  EXPECT_TRUE(fs::exists(p));
}
