#pragma once
// An empty service directory of its own for each test (tests of several programs run at once).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace orv::testing {

inline std::filesystem::path FreshTestDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(::getpid()) + "_" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir / "web");
  return dir;
}

}  // namespace orv::testing
