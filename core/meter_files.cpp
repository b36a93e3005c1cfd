/*
 * Turns meter names into file-name stems and reports which stems were marked or have changed.
 * Names are escaped first, then the whole list is grouped by stem, and the members of a group of
 * two or more get marks. A mark starts with "%u" or "%m", while escaping puts a hex digit after
 * each "%", so a marked stem cannot equal an unmarked one. AssignMeterFileStems stores the result
 * in the records and has to run before MeterFileStem and DescribeStemChanges can see the marks.
 */
#include "core/meter_files.h"

#include <algorithm>
#include <unordered_map>

namespace orv {

namespace {

// The cast matters where char is signed: a byte of a UTF-8 letter would be negative, so below
// 0x20, and pass for a control character.
bool CannotStandInFileName(char c) {
  return static_cast<unsigned char>(c) < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
}

// Where file names ignore case: Latin and Cyrillic letters (UTF-8) of a stem, each with its
// small form and whether it is a capital. Other bytes stand for themselves.
struct Letter {
  std::string small;
  bool capital = false;
  bool cased = false;
};

std::vector<Letter> Letters(std::string_view stem) {
  std::vector<Letter> out;
  for (size_t i = 0; i < stem.size(); ++i) {
    const auto c = static_cast<unsigned char>(stem[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back({std::string(1, static_cast<char>(c + 0x20)), true, true});
    } else if (c >= 'a' && c <= 'z') {
      out.push_back({std::string(1, static_cast<char>(c)), false, true});
    } else if ((c == 0xD0 || c == 0xD1) && i + 1 < stem.size()) {
      const auto n = static_cast<unsigned char>(stem[i + 1]);
      const int code = ((c & 0x1F) << 6) | (n & 0x3F);  // U+0400..U+047F
      ++i;
      if (code >= 0x400 && code <= 0x42F) {  // Ѐ..Џ, А..Я
        // The small form can need another lead byte, so both bytes are rebuilt: Р (U+0420, D0 A0)
        // becomes U+0440, D1 80.
        const int small = code < 0x410 ? code + 0x50 : code + 0x20;
        out.push_back({{static_cast<char>(0xC0 | (small >> 6)), static_cast<char>(0x80 | (small & 0x3F))}, true, true});
      } else {
        out.push_back({{static_cast<char>(c), static_cast<char>(n)}, false, code >= 0x430 && code <= 0x45F});
      }
    } else {
      // A lead byte with nothing after it also ends up here and is kept as it is.
      out.push_back({std::string(1, static_cast<char>(c)), false, false});
    }
  }
  return out;
}

// Serves as a grouping key only; the stems themselves keep their capitals.
std::string Folded(std::string_view stem) {
  std::string out;
  for (const Letter& l : Letters(stem)) out += l.small;
  return out;
}

// "%u" and the capitals of the stem's cased letters, four to a hex digit.
std::string CaseMark(std::string_view stem) {
  // The first letter takes the highest bit, and a short last group is filled with zeros: "Abc1"
  // gives 1, 0, 0 (the digit has no case), padded to 1000, so "%u8". Twins have equally many cased
  // letters, so the padding cannot make different patterns alike.
  std::string out = "%u";
  int bits = 0, value = 0;
  for (const Letter& l : Letters(stem)) {
    if (!l.cased) continue;
    value = value << 1 | (l.capital ? 1 : 0);
    if (++bits == 4) {
      out += "0123456789abcdef"[value];
      bits = value = 0;
    }
  }
  if (bits > 0) out += "0123456789abcdef"[value << (4 - bits)];
  return out;
}

// "%m" and a number from what tells two meters of one name apart: their line and address.
std::string LineMark(const TSET4TM& m) {
  uint32_t h = 2166136261u;  // FNV-1a
  // The line breaks keep the fields apart: without them port 50 with address 21 and port 502 with
  // address 1 would hash the same digits.
  for (char c : m.Port + "\n" + std::to_string(m.PortTCP) + "\n" + std::to_string(m.Adress)) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "%m";
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xF];
  return out;
}

}  // namespace

// Different names can end up alike here ("a/b" and "a:b" both give "a_b"), so meter stems use
// EscapedFileStem instead.
std::string FileNamePart(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (CannotStandInFileName(c)) c = '_';
  return out;
}

std::string EscapedFileStem(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Were "%" left alone, the names "1/2" and "1%2F2" would share a stem; the second becomes
    // "1%252F2".
    if (CannotStandInFileName(c) || c == '%') {
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

MeterFileStems DecideMeterFileStems(const std::vector<TSET4TM>& meters, int32_t count, bool ignoreCase) {
  // Meter numbers index the vector directly from 1, so a count beyond its last index is cut.
  const int32_t last = std::clamp<int32_t>(count, 0, static_cast<int32_t>(meters.size()) - 1);
  MeterFileStems out;
  out.stems.resize(static_cast<size_t>(std::max(last, 0)) + 1);
  // Meters whose stems name the same files: equal stems, or equal but for case.
  std::unordered_map<std::string, std::vector<int32_t>> byFiles;
  std::unordered_map<std::string, int> sameName;
  for (int32_t i = 1; i <= last; ++i) {
    std::string stem = EscapedFileStem(meters[static_cast<size_t>(i)].Name);
    byFiles[ignoreCase ? Folded(stem) : stem].push_back(i);
    ++sameName[stem];
    out.stems[static_cast<size_t>(i)] = std::move(stem);
  }
  // Marks need the finished groups, since a meter's twin may stand later in the list.
  for (int32_t i = 1; i <= last; ++i) {
    std::string& stem = out.stems[static_cast<size_t>(i)];
    const auto& twins = byFiles[ignoreCase ? Folded(stem) : stem];
    if (twins.size() < 2) continue;
    // Looked up before a mark is appended, because both maps are keyed by unmarked stems.
    const bool doubled = sameName[stem] > 1;
    if (ignoreCase) stem += CaseMark(stem);
    if (doubled) stem += LineMark(meters[static_cast<size_t>(i)]);
    // In a group 2, 5, 7 meter 2 names 5 as its twin, while 5 and 7 name 2.
    out.clashes.push_back({i, twins.front() == i ? twins[1] : twins.front()});
  }
  return out;
}

std::vector<std::string> AssignMeterFileStems(std::vector<TSET4TM>& meters, int32_t count) {
  MeterFileStems decided = DecideMeterFileStems(meters, count);
  // Stored first, because the log lines below quote FileStem.
  for (size_t i = 1; i < decided.stems.size(); ++i) meters[i].FileStem = std::move(decided.stems[i]);
  std::vector<std::string> lines;
  for (const auto& c : decided.clashes) {
    const TSET4TM& m = meters[static_cast<size_t>(c.meter)];
    const TSET4TM& t = meters[static_cast<size_t>(c.twin)];
    lines.push_back("Счётчик № " + std::to_string(c.meter) + " «" + m.Name + "»: его файлы названы «" + m.FileStem +
                    "», так как имя счётчика № " + std::to_string(c.twin) + " «" + t.Name + "» " +
                    (m.Name == t.Name ? "то же" : "отличается лишь регистром букв"));
  }
  return lines;
}

std::string MeterFileStem(const TSET4TM& m) { return m.FileStem.empty() ? EscapedFileStem(m.Name) : m.FileStem; }

namespace {

std::string FilesOf(const std::string& stem) { return "«HDA/" + stem + "_*.csv», «profil_*_" + stem + ".txt»"; }

}  // namespace

std::vector<std::string> DescribeStemChanges(const std::vector<TSET4TM>& meters, int32_t count,
                                             const std::vector<FormerMeterFiles>& former) {
  const int32_t last = std::clamp<int32_t>(count, 0, static_cast<int32_t>(meters.size()) - 1);
  auto named = [&](const std::string& name) {
    for (int32_t i = 1; i <= last; ++i)
      if (meters[static_cast<size_t>(i)].Name == name) return true;
    return false;
  };
  std::vector<std::string> lines;
  for (int32_t i = 1; i <= last; ++i) {
    const TSET4TM& m = meters[static_cast<size_t>(i)];
    const std::string stem = MeterFileStem(m);
    // The former list counts from 0, the meter table from 1.
    const size_t place = static_cast<size_t>(i) - 1;
    // The meter of the same name, the one in the same place first; else a renamed one: an old
    // name no longer in the list, in this place.
    const FormerMeterFiles* was = nullptr;
    // A name can stand twice in the list, so the same place is the better match.
    if (place < former.size() && former[place].name == m.Name) was = &former[place];
    for (size_t k = 0; !was && k < former.size(); ++k)
      if (former[k].name == m.Name) was = &former[k];
    // The old name must be gone: when A, B becomes A, C, B, C stands in B's former place but is a
    // new meter, not B renamed.
    const bool renamed = !was && place < former.size() && !named(former[place].name);
    if (renamed) was = &former[place];
    if (!was || !was->stemKnown || was->stem == stem) continue;
    lines.push_back("Счётчик № " + std::to_string(i) + " «" + m.Name + "»" +
                    (renamed ? " (прежде «" + was->name + "»)" : std::string()) + ": его файлы теперь " + FilesOf(stem) +
                    ", прежние " + FilesOf(was->stem) + " больше не пишутся");
  }
  return lines;
}

}  // namespace orv
