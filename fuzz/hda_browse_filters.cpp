// The browse filters a history client passes to CreateBrowse (attribute ids, operators and values,
// an "ItemID" wildcard pattern among them) and the browsing they select with, over the items of
// a configuration the Windows program writes.
// Checks: each filter's error follows the attribute's rules (unknown attribute, a value of no
// convertible type, an operator the attribute does not take); a filtered list is the unfiltered
// one with entries left out; an "ItemID" filter "*" leaves nothing out; and the wildcard rules
// hold for the pattern and a text from the input: what a pattern matches, "*" before or after it
// matches too, "?" matches one more character and "#" one more digit, and the pattern's own text
// (without special characters) matches itself in other letter case.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/wildcard.h"
#include "fuzz/fuzz_input.h"
#include "opc_hda/server/historian.h"

using namespace orv;
using namespace orv::hda;
namespace fs = std::filesystem;

namespace {

COpcHdaHistorian& Historian() {
  static const fs::path folder = orv::fuzz::TemporaryFolder("hda-browse-filters");
  static ManualClock clock{std::chrono::system_clock::time_point{std::chrono::hours(24 * 19844)}};  // 2024-05-01
  static COpcHdaHistorian h([] {
    fs::copy_file(ORV_HDA_FILTER_CONFIG, folder / "Histavon.config.xml");
    HistorianOptions o;
    o.configFile = folder / "Histavon.config.xml";
    o.dataFolder = folder;
    o.clock = &clock;
    o.userName = "operator";
    o.playbackThread = false;
    return o;
  }());
  return h;
}

const uint32_t kAttributes[] = {attr::kDataType,  attr::kDescription,   attr::kEngUnits,      attr::kStepped,
                                attr::kArchiving, attr::kNodeName,      attr::kNormalMaximum, attr::kItemId,
                                attr::kMaxTimeInterval, attr::kExceptionDevType, attr::kUncertainValues, 99};

bool Special(char c) { return c == '*' || c == '?' || c == '#' || c == '[' || c == ']' || c == '!' || c == '-'; }

void CheckWildcards(const std::string& text, const std::string& pattern) {
  if (WildcardMatch(text, pattern)) {
    FUZZ_CHECK(WildcardMatch(text, "*" + pattern), "\"*\" before a matching pattern fails");
    FUZZ_CHECK(WildcardMatch(text, pattern + "*"), "\"*\" after a matching pattern fails");
    FUZZ_CHECK(WildcardMatch(text + "x", pattern + "?"), "\"?\" does not take one more character");
    FUZZ_CHECK(WildcardMatch(text + "7", pattern + "#"), "\"#\" does not take one more digit");
    FUZZ_CHECK(!WildcardMatch(text + "x", pattern + "#"), "\"#\" takes a letter");
  }
  FUZZ_CHECK(WildcardMatch(text, "*"), "\"*\" does not match everything");
  const bool plainAscii = std::none_of(text.begin(), text.end(), [](char c) {
    return Special(c) || static_cast<unsigned char>(c) >= 0x80;
  });
  if (plainAscii) {
    std::string other = text;
    for (char& c : other) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
    FUZZ_CHECK(WildcardMatch(text, other), "a plain text does not match itself in other letter case");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::SetTimeZone(orv::fuzz::kZoneWithClockChanges);
  COpcHdaHistorian& h = Historian();
  FUZZ_CHECK(h.LoadConfig(fs::path(ORV_HDA_FILTER_CONFIG)), "the configuration does not load");
  FUZZ_CHECK(h.RegisterItems(), "the items cannot be registered");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::fuzz::FuzzInput in(data, size);
  COpcHdaHistorian& h = Historian();

  std::vector<BrowseFilterRequest> requests;
  const int n = in.Range(0, 4);
  for (int i = 0; i < n; ++i) {
    BrowseFilterRequest r;
    r.attributeId = in.Bool() ? kAttributes[in.Range(0, 11)] : in.U32();
    r.op = in.Range(0, 7);
    switch (in.Range(0, 4)) {
      case 0: r.value = std::string(in.Piece()); break;
      case 1: r.value = static_cast<double>(static_cast<int32_t>(in.U32())) / 8; break;
      case 2: r.value = static_cast<int32_t>(in.U32()); break;
      case 3: r.value = in.Bool(); break;
      default: break;
    }
    requests.push_back(std::move(r));
  }
  const std::vector<BrowseFilter> filters = OpcHdaBuildBrowseFilters(requests);
  FUZZ_CHECK(filters.size() == requests.size(), "not one filter per request");
  for (size_t i = 0; i < filters.size(); ++i) {
    const BrowseFilter& f = filters[i];
    const uint32_t id = requests[i].attributeId;
    const bool known = OpcHdaLookupAttribute(id).name.size() > 0;
    if (!known) {
      FUZZ_CHECK(f.error == result::kUnknownAttrId, "an unknown attribute was not refused");
      continue;
    }
    if (f.error == result::kInvalidDataType) continue;
    const bool equalityOnly = (id >= 1 && id <= 6) || id == 17;
    const bool opAllowed = !equalityOnly || requests[i].op == op::kEqual || requests[i].op == op::kNotEqual;
    FUZZ_CHECK(f.error == (opAllowed ? result::kOk : result::kInvalidArg), "a filter's error breaks its rules");
    FUZZ_CHECK(f.op == (opAllowed ? requests[i].op : op::kEqual), "a filter's operator breaks its rules");
  }

  // Where to browse: the root or a branch.
  std::vector<std::string> branches;
  h.Browse("", browse::kBranch, {}, branches);
  std::string position;
  if (!branches.empty() && in.Bool()) position = "/" + branches[in.Range(0, static_cast<int>(branches.size()) - 1)];
  const uint32_t type = in.Range(1, 4);
  std::vector<std::string> all, filtered, starred;
  const bool found = h.Browse(position, type, {}, all);
  FUZZ_CHECK(h.Browse(position, type, filters, filtered) == found, "filters changed whether the position exists");
  FUZZ_CHECK(orv::fuzz::IsSubsequence(filtered, all), "filters added entries");
  BrowseFilterRequest star{attr::kItemId, op::kEqual, std::string("*")};
  h.Browse(position, type, OpcHdaBuildBrowseFilters({&star, 1}), starred);
  FUZZ_CHECK(starred == all, "the ItemID filter \"*\" left entries out");

  const std::string text(in.Piece());
  const std::string pattern(in.Rest());
  CheckWildcards(text, pattern);
  for (const auto& r : requests)
    if (const auto* p = std::get_if<std::string>(&r.value)) CheckWildcards(text, *p);
  return 0;
}
