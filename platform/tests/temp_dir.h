#pragma once
// A folder of its own for each test. The test programs of several builds and checkouts run at
// once on one machine and share its temporary folder, so the name carries the process id and a
// counter as well as the test's name: no test ever meets the files of another or of a run before.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace orv::testing {

inline std::filesystem::path UniqueTestDir(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
#ifdef _WIN32
  const long pid = _getpid();
#else
  const long pid = static_cast<long>(::getpid());
#endif
  std::string name = std::string(prefix) + std::to_string(pid) + "_" + std::to_string(counter++);
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name += "_";
    // Parameterised tests carry "/" in their names.
    for (char c : std::string(info->test_suite_name()) + "." + info->name()) name += c == '/' ? '_' : c;
  }
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The same, removed again when the test ends.
class ScopedTestDir {
 public:
  explicit ScopedTestDir(std::string_view prefix = "orv_") : path_(UniqueTestDir(prefix)) {}
  ~ScopedTestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTestDir(const ScopedTestDir&) = delete;
  ScopedTestDir& operator=(const ScopedTestDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orv::testing
