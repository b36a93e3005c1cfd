// The archive downloads of one meter on any replies: daily energy, monthly maxima, the last
// slice, the incremental profile download and the whole-ring download, against a link whose
// answers come from the input.
//
// Checks: when every reply is corrupt (wrong checksum) nothing reaches a file or the value
// store; values handed over are finite and go to the poll-list places that asked for them;
// files stay in their folders whatever the meter's name; every history row written reads back
// in the history server.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/archives/meter_archives.h"
#include "fuzz/fuzz_input.h"
#include "opc_hda/engine/csv_rows.h"
#include "platform/files.h"

using namespace orv;
using orv::fuzz::FuzzInput;
namespace fs = std::filesystem;

namespace {

class ScriptedLink final : public ArchiveLink {
 public:
  ScriptedLink(std::vector<Bytes> replies, TDateTime now, const TSET4TM& meter)
      : replies_(std::move(replies)), now_(now), meter_(meter) {}
  Bytes Exchange(const Bytes&) override { return Next(); }
  Bytes ReceiveAgain() override { return Next(); }
  bool Sleep(int) override { return true; }
  bool OpenAndSetup() override { return true; }
  bool PollingActive() const override { return true; }
  void Log(std::string_view) override {}
  void Fault(std::string_view) override {}
  void HandOver(int32_t p, int32_t place, double value) override {
    FUZZ_CHECK(std::isfinite(value), "a non-finite value handed over");
    FUZZ_CHECK(place >= 1 && place <= meter_.Kol_Params &&
                   meter_.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(place)] == p,
               "a value handed to a place that did not ask for it");
    ++handedOver;
  }
  void ClearLatchRequest() override {}
  TDateTime Now() const override { return now_; }
  int handedOver = 0;

 private:
  Bytes Next() { return next_ < replies_.size() ? replies_[next_++] : Bytes{}; }
  std::vector<Bytes> replies_;
  size_t next_ = 0;
  TDateTime now_;
  const TSET4TM& meter_;
};

// Entries the downloads serve: energy of 30 days, monthly maxima, the last slice.
constexpr int32_t kEntries[] = {688, 689, 697, 706, 715, 723, 724, 732, 1301, 1302, 1303, 1304, 1305, 1306, 1307, 1308,
                                1309, 1310, 1311, 1312, 1, 100};
const char* const kNames[] = {"Ввод 1", "../escape", "a/b", "..", "", "TP-5 \"main\""};

const fs::path& Root() {
  static const fs::path root = orv::fuzz::TemporaryFolder("archives");
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::SetTimeZone("MSK-3");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto catalogue = BuildParamCatalogue({});
  FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const bool allCorrupt = mode & 1, fixReplies = mode & 2;
  Settings settings;
  settings.Save_Obmen_v_File = mode & 4;
  settings.Arch_To_bd_SQL = mode & 8;
  settings.Povtor_Zapros = (mode >> 4) & 3;

  TSET4TM m;
  m.TypeCRC = allCorrupt ? in.Range<uint8_t>(1, 2) : in.Range<uint8_t>(0, 2);
  m.Adress = in.Byte();
  m.A_PostSchetch = in.Range(-1, 5000);
  m.Ku = in.Range(0, 1000);
  m.Ki = in.Range(0, 1000);
  m.Name = kNames[in.Byte() % std::size(kNames)];
  const TDateTime now = EncodeDate(in.Range(2001, 2099), in.Range(1, 12), in.Range(1, 28)) +
                        EncodeTime(in.Range(0, 23), in.Range(0, 59), 0);
  const uint8_t flags = in.Byte();
  m.ReadProfil1_HDA = flags & 1;
  m.ReadProfil2_HDA = flags & 2;
  m.MustGetProfil1 = (flags & 4) != 0;
  m.MustGetProfil2 = (flags & 8) != 0;
  m.download_Profil_N_2 = flags & 16;
  m.Kol_Params = in.Range(0, 8);
  for (int32_t j = 1; j <= m.Kol_Params; ++j)
    m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)] = kEntries[in.Byte() % std::size(kEntries)];
  MeterArchives::ResetMeter(m);

  std::vector<Bytes> replies;
  while (in.Left() > 0) {
    const std::string_view piece = in.Piece();
    Bytes reply(piece.begin(), piece.end());
    if (allCorrupt || fixReplies) reply = BuildFrame(m.Adress, reply, m.TypeCRC);
    if (allCorrupt) reply.back() ^= 0x5A;
    replies.push_back(std::move(reply));
  }

  const fs::path home = Root() / "home";
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::create_directories(home, ec);
  ArchivePlaces places;
  places.hdaDir = home / "HDA";
  places.programDir = home;
  places.workDir = home;
  places.lineEnd = LineEnd::Lf;

  ScriptedLink link(std::move(replies), now, m);
  MeterArchives archives(link, *catalogue, settings, places);
  archives.ReadArchives(m, false);
  archives.ReadLastSlice(m, 1);
  archives.ReadProfiles(m);

  // Files stay in their folders: the history folder, "profils", "SQL" and the program's own.
  for (const auto& e : fs::directory_iterator(Root())) FUZZ_CHECK(e.path() == home, "a file outside the program's folder");
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const fs::path rel = fs::relative(e.path(), home);
    const std::string top = rel.begin()->string();
    // Directly in the program's folder: the exchange list and the all-records file.
    FUZZ_CHECK(rel == rel.filename() || top == "HDA" || top == "profils" || top == "SQL",
               "a file written outside its folder");
    if (top != "HDA" || e.path().extension() != ".csv") continue;
    const std::string text = platform::ReadWholeFile(e.path()).value_or("");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view row(text.data() + start, end - start);
      hda::RawValue value;
      FUZZ_CHECK(hda::ParseValRow(row, value), "a history row the history server refuses");
      FUZZ_CHECK(std::isfinite(value.value), "a history row with a non-finite value");
      start = end + 1;
    }
  }
  if (allCorrupt) {
    FUZZ_CHECK(files == 0, "a corrupt reply reached a file");
    FUZZ_CHECK(link.handedOver == 0, "a corrupt reply reached the value store");
  }
  return 0;
}
