// "Histavon.config.xml" as the history server reads it: the items and the browse tree.
// Checks: loading the same file twice gives the same items and the same browse tree; every item's
// data file lies inside the data folder (the names come from the file).
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "opc_hda/server/historian.h"

using namespace orv;
using namespace orv::hda;
namespace fs = std::filesystem;

namespace {

// Made once, on the first call; the historian's options, the written input and the containment
// check all use this one path.
const fs::path& Folder() {
  static const fs::path folder = orv::fuzz::TemporaryFolder("hda-config");
  return folder;
}

COpcHdaHistorian& Historian() {
  // Static because the options keep only its address, so it has to live as long as the historian.
  static ManualClock clock{std::chrono::system_clock::time_point{std::chrono::hours(24 * 19844)}};  // 2024-05-01
  static COpcHdaHistorian h([] {
    HistorianOptions o;
    o.configFile = Folder() / "Histavon.config.xml";
    o.dataFolder = Folder();
    o.clock = &clock;
    o.userName = "operator";
    o.playbackThread = false;
    return o;
  }());
  return h;
}

// The whole tree, depth first: each branch path with its branches and leaves.
void Walk(COpcHdaHistorian& h, const std::string& position, int depth, std::vector<std::string>& out) {
  std::vector<std::string> names;
  // A position whose leaves can't be browsed adds nothing, and its branches are not visited.
  if (!h.Browse(position, browse::kLeaf, {}, names)) return;
  for (const auto& n : names) out.push_back(position + " leaf " + n);
  names.clear();
  h.Browse(position, browse::kBranch, {}, names);
  for (const auto& n : names) {
    out.push_back(position + " branch " + n);
    // The root is depth 0 and its child "A" becomes "/A". A branch found at depth 64 is still
    // recorded but not entered, which bounds the recursion.
    if (depth < 64) Walk(h, position + "/" + n, depth + 1, out);
  }
}

struct Loaded {
  bool ok = false;
  std::vector<std::string> ids, tree, flat;
};

Loaded Load(COpcHdaHistorian& h, const fs::path& file) {
  Loaded l;
  l.ok = h.LoadConfig(file);
  // Taken before the early return, so two failed loads are compared by their items too.
  l.ids = h.ItemIds();
  if (!l.ok) return l;
  const bool registered = h.RegisterItems();
  if (registered) {
    Walk(h, "", 0, l.tree);
    h.Browse("", browse::kFlat, {}, l.flat);
  }
  h.UnregisterItems();
  for (const auto* item : h.LookupItems(l.ids)) {
    FUZZ_CHECK(item != nullptr, "a listed item cannot be looked up");
    const auto path = DataFilePath(Folder(), item->Attributes().sourceName);
    if (path) {
      // Works on the path text alone, without touching the disk. With folder /t, the path
      // /t/a/../../x normalises to /x, whose relative form ../x starts with ".." and fails.
      const auto rel = path->lexically_normal().lexically_relative(Folder());
      FUZZ_CHECK(!rel.empty() && *rel.begin() != "..", "an item's data file lies outside the data folder");
    }
  }
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::SetTimeZone(orv::fuzz::kZoneWithClockChanges);
  Historian();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path file = Folder() / "Histavon.config.xml";
  {
    // The enclosing block destroys the stream, so buffered bytes reach the file before Load opens
    // it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good(), "the temporary file could not be written");
  }
  COpcHdaHistorian& h = Historian();
  const Loaded first = Load(h, file);
  // Same historian with no ClearMaps between, so anything the first load leaves behind that alters
  // the second shows up as a difference.
  const Loaded second = Load(h, file);
  FUZZ_CHECK(first.ok == second.ok, "the same file loaded once and failed once");
  FUZZ_CHECK(first.ids == second.ids, "the same file gave other items");
  FUZZ_CHECK(first.tree == second.tree, "the same file gave another browse tree");
  FUZZ_CHECK(first.flat == second.flat, "the same file gave another flat list");
  h.ClearMaps();
  return 0;
}
