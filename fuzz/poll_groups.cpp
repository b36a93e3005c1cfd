// The poll-group file SET4TM.gr as the Windows program reads it (windows-1251, CR LF).
// Checks: a file that does not load whole keeps the groups before its fault and names a line of
// the file; what loads stays within the group record's limits; what loads and is written back
// loads again and writes the same bytes.
#include <algorithm>
#include <fstream>
#include <string>

#include "core/meter.h"
#include "fuzz/fuzz_input.h"
#include "windows_app/model/poll_groups.h"

using namespace orv;
using namespace orv::app;
namespace fs = std::filesystem;

namespace {

// One file for the whole run, rewritten each time: the loader takes a path.
const fs::path& File() {
  static const fs::path file = fs::path(orv::fuzz::TemporaryFolder("groups")) / "SET4TM.gr";
  return file;
}

void Write(const std::string_view bytes) {
  std::ofstream out(File(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good(), "the temporary file could not be written");
}

// A table that already holds a group, so a file can be seen to replace it.
void Prefill(Tables& t) {
  t.Group_Array.clear();
  t.Group_Array.resize(2);
  t.Group_Array[1].Name = "Before";
  t.Group_Array[1].Times = {"07:30"};
  t.Group_Array[1].DEVs = {"Feeder1"};
}

// The tables are large; two for the whole run, only their groups reset.
Tables& First() {
  static Tables t;
  return t;
}
Tables& Second() {
  static Tables t;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Write(std::string_view(reinterpret_cast<const char*>(data), size));
  Tables& tables = First();
  Prefill(tables);
  const int64_t lines = std::count(data, data + size, '\n') + 1;
  if (const GroupsFileProblem problem = LoadGroupsFile(File(), tables)) {
    FUZZ_CHECK(problem.line >= 1 && problem.line <= lines, "the line at fault is not one of the file's");
    FUZZ_CHECK(problem.groupsKept == tables.PollGroupCount(), "the kept groups are not the table's");
  }
  FUZZ_CHECK(tables.PollGroupCount() >= 0 && tables.PollGroupCount() <= kMaxPollGroups, "too many groups");
  for (int32_t g = 1; g <= tables.PollGroupCount(); ++g) {
    const TGroup_oprosa& group = tables.Group_Array[static_cast<size_t>(g)];
    FUZZ_CHECK(group.Kol_Times() <= kMaxGroupTimes, "too many times in a group");
    FUZZ_CHECK(group.Kol_DEVs() <= kMaxGroupMeters, "too many meters in a group");
  }
  const std::string written = GroupsFileText(tables);
  Write(written);
  Tables& again = Second();
  Prefill(again);
  FUZZ_CHECK(!LoadGroupsFile(File(), again), "a file the program wrote does not load");
  FUZZ_CHECK(again.PollGroupCount() == tables.PollGroupCount(), "the group count changed on the round trip");
  FUZZ_CHECK(GroupsFileText(again) == written, "groups read back from their own file write differently");
  return 0;
}
