// The program's start on both hosts (Orvanta is the Windows one): what it clears away before it
// reads its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/archives/tests/temp_dir.h"
#include "platform/files.h"
#include "windows_app/model/program.h"

namespace orv::app {
namespace {
namespace fs = std::filesystem;

// A write cut short by a kill leaves its temporary beside the file (a copy of cnf.ini holds the
// web password): the next start removes those of ended writers, wherever the program writes,
// and leaves every other file alone.
TEST(ProgramStart, RemovesTheTemporariesOfAKilledRun) {
  orv::testing::TempDir dir;
  const fs::path& d = dir.path();
  for (const char* sub : {"SQL", "HDA", "profils/2026/03"}) fs::create_directories(d / sub);
  const std::string dead = ".tmp2147483647_0";  // no process has this id on either host
  const std::vector<fs::path> stale = {d / ("cnf.ini" + dead), d / ("SET4TM.cfg" + dead), d / ("SET4TM.val" + dead),
                                       d / "SQL" / ("TI.sql" + dead), d / "HDA" / ("Histavon.config.xml" + dead),
                                       d / "profils" / "2026" / "03" / ("M1_pr1.txt" + dead)};
  const std::vector<fs::path> kept = {d / "notes.tmp", d / "SQL" / "TI.sql", d / "profils" / "2026" / "03" / "M1_pr1.txt"};
  for (const auto& f : stale) ASSERT_FALSE(platform::WriteFileAtomically(f, "[pwd]\r\npwd=s3cret\r\n"));
  for (const auto& f : kept) ASSERT_FALSE(platform::WriteFileAtomically(f, "x"));

  Program p(d, true);
  p.Create();
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
}

}  // namespace
}  // namespace orv::app
