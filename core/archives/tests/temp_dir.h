#pragma once
// A fresh folder per test, removed afterwards, and the whole text of a file.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

namespace orv::testing {

class TempDir : public ScopedTestDir {
 public:
  TempDir() : ScopedTestDir("orv_arch_") {}
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace orv::testing
