#include "core/meter_files.h"

#include <algorithm>
#include <unordered_set>

namespace orv {

std::string FileNamePart(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

namespace {

// The stem as the file system compares names: Latin and Cyrillic capitals (UTF-8) folded to
// small letters where it ignores case.
std::string StemKey(std::string stem, bool ignoreCase) {
  if (!ignoreCase) return stem;
  for (size_t i = 0; i < stem.size(); ++i) {
    auto& c = reinterpret_cast<unsigned char&>(stem[i]);
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<unsigned char>(c + 0x20);
    } else if (c == 0xD0 && i + 1 < stem.size()) {
      auto& n = reinterpret_cast<unsigned char&>(stem[i + 1]);
      if (n >= 0x80 && n <= 0x8F) {  // Ѐ..Џ -> ѐ..џ
        c = 0xD1;
        n = static_cast<unsigned char>(n + 0x10);
      } else if (n >= 0x90 && n <= 0x9F) {  // А..П -> а..п
        n = static_cast<unsigned char>(n + 0x20);
      } else if (n >= 0xA0 && n <= 0xAF) {  // Р..Я -> р..я
        c = 0xD1;
        n = static_cast<unsigned char>(n - 0x20);
      }
      ++i;
    }
  }
  return stem;
}

}  // namespace

MeterFileStems DecideMeterFileStems(const std::vector<TSET4TM>& meters, int32_t count, bool ignoreCase) {
  const int32_t last = std::clamp<int32_t>(count, 0, static_cast<int32_t>(meters.size()) - 1);
  MeterFileStems out;
  out.stems.resize(static_cast<size_t>(std::max(last, 0)) + 1);
  // Every plain stem is taken first, so no suffix can take the stem of a meter listed later.
  std::unordered_set<std::string> taken;
  std::vector<int32_t> later;
  for (int32_t i = 1; i <= last; ++i) {
    std::string stem = FileNamePart(meters[static_cast<size_t>(i)].Name);
    if (taken.insert(StemKey(stem, ignoreCase)).second)
      out.stems[static_cast<size_t>(i)] = std::move(stem);
    else
      later.push_back(i);
  }
  for (int32_t i : later) {
    const std::string plain = FileNamePart(meters[static_cast<size_t>(i)].Name);
    std::string stem = plain + "_" + std::to_string(i);
    for (int k = 2; taken.count(StemKey(stem, ignoreCase)); ++k)
      stem = plain + "_" + std::to_string(i) + "_" + std::to_string(k);
    taken.insert(StemKey(stem, ignoreCase));
    out.stems[static_cast<size_t>(i)] = std::move(stem);
    const std::string key = StemKey(plain, ignoreCase);
    int32_t holder = 1;
    while (holder < i && StemKey(FileNamePart(meters[static_cast<size_t>(holder)].Name), ignoreCase) != key) ++holder;
    out.clashes.push_back({i, holder});
  }
  return out;
}

std::vector<std::string> AssignMeterFileStems(std::vector<TSET4TM>& meters, int32_t count) {
  MeterFileStems decided = DecideMeterFileStems(meters, count);
  for (size_t i = 1; i < decided.stems.size(); ++i) meters[i].FileStem = std::move(decided.stems[i]);
  std::vector<std::string> lines;
  for (const auto& c : decided.clashes) {
    const TSET4TM& m = meters[static_cast<size_t>(c.meter)];
    const TSET4TM& h = meters[static_cast<size_t>(c.holder)];
    lines.push_back("Счётчик № " + std::to_string(c.meter) + " «" + m.Name + "»: его файлы названы «" + m.FileStem +
                    "», так как файлы счётчика № " + std::to_string(c.holder) + " «" + h.Name + "» названы «" +
                    h.FileStem + "»");
  }
  return lines;
}

std::string MeterFileStem(const TSET4TM& m) { return m.FileStem.empty() ? FileNamePart(m.Name) : m.FileStem; }

}  // namespace orv
