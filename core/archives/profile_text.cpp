// The whole-ring profile download on request: every record of a profile array into monthly
// text files under "profils", an all-records file, and the SQL hand-over.
#include <algorithm>
#include <cstdio>
#include <set>

#include "core/archives/meter_archives.h"
#include "core/archives/sql_export.h"
#include "core/text.h"
#include "platform/files.h"

namespace orv {
namespace fs = std::filesystem;

namespace {

std::string Hex4(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

// Lines of a text file without their line ends.
std::vector<std::string> SplitLines(const std::string& text) {
  // A final line end gives no extra empty line, and a last line without one is kept.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Ends the last line too, so a file that is split and joined again takes on the given line ends
// throughout.
std::string JoinLines(const std::vector<std::string>& lines, LineEnd end) {
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += LineEndText(end);
  }
  return text;
}

// Lines are compared by their date; short lines whole.
std::string DateKey(const std::string& line) { return line.size() <= 10 ? line : line.substr(0, 8); }

}  // namespace

// Profile 2 also needs download_Profil_N_2; without it the request stays set.
void MeterArchives::ReadProfiles(TSET4TM& m) {
  if (m.MustGetProfil1) ReadProfile(m, 1);
  if (m.MustGetProfil2 && m.download_Profil_N_2) ReadProfile(m, 2);
}

// Reads all pages into slots, oldest first, then has StoreProfile turn them into files. The
// request is cleared on each way out except a line that cannot be opened, so a bad pointer reply
// or a stop of polling gives the download up instead of repeating it.
void MeterArchives::ReadProfile(TSET4TM& m, int N) {
  SharedFlag& request = N == 1 ? m.MustGetProfil1 : m.MustGetProfil2;
  if (!link_.OpenAndSetup()) return;  // the request stays for the next round
  for (size_t z = 1; z <= 4; ++z) m.E_z[z].Flag = false;
  const Bytes pointer = link_.Exchange(ProfilePointerFrame(m.Adress, N, m.TypeCRC));
  if (pointer.size() < 10 || !Complete(m, pointer, 8)) {
    request = false;
    return;
  }
  const int addr = pointer[6] * 256 + pointer[7];
  const bool wrapped = (pointer[1] & 0x80) != 0;
  std::vector<std::string> exchange{Hex4(addr)};
  std::vector<ProfileRecord> slots;
  int count = 0;
  std::vector<int> pages;
  if (wrapped) {
    // The older pages go in first, from behind the pointer to the end of memory, so that slots
    // stays in time order.
    const int n1 = RoundHalfEven((kProfileMemoryEnd - addr + 8) / 16.0);
    count = RoundHalfEven((kProfileMemoryEnd - addr) / 8.0);
    for (int k = 0; k < n1; ++k) pages.push_back(addr + 16 + 16 * k);
  }
  // In a ring that has not wrapped, addr 0x0108 gives 256 / 16 = 16: the 17 pages from 0x0000 to
  // 0x0100 make 34 slots, of which count takes 264 / 8 = 33.
  const int n2 = RoundHalfEven((addr - 8) / 16.0);
  count += RoundHalfEven(addr / 8.0);
  for (int k = 0; k <= n2; ++k) pages.push_back(16 * k);

  // A negative setting still gives one try.
  const int tries = std::max(settings_.Povtor_Zapros + 1, 1);
  for (int A : pages) {
    for (int t = 0; t < tries; ++t) {
      const Bytes frame = MemoryReadFrame(m.Adress, N == 2 ? 0x08 : 0x03, static_cast<uint16_t>(A), 0x10, m.TypeCRC);
      // Addresses beyond the memory are never asked for: such a page fails at once.
      const Bytes r = A >= kProfileMemoryEnd ? Bytes{} : link_.Exchange(frame);
      // A stop drops the pages read so far: nothing is stored.
      if (!link_.PollingActive()) {
        request = false;
        return;
      }
      const bool good = Complete(m, r, 17);
      if (!good && t + 1 < tries) continue;
      ProfileRecord a, b;
      // A page that failed all its tries still fills two slots, with 0xFF bytes, so later records
      // keep their positions, from which StoreProfile works out their minutes.
      a.fill(0xFF);
      b.fill(0xFF);
      if (good) {
        std::copy(r.begin() + 1, r.begin() + 9, a.begin());
        std::copy(r.begin() + 9, r.begin() + 17, b.begin());
      }
      slots.push_back(a);
      slots.push_back(b);
      exchange.push_back(HexDump(frame) + " : " + HexDump(r));
      break;
    }
  }
  // Keeps the loop below inside slots whatever the pointer gave.
  count = std::clamp(count, 0, static_cast<int>(slots.size()));
  for (int i = 0; i < count; ++i) {
    std::string line;
    for (uint8_t byte : slots[static_cast<size_t>(i)]) line += " " + HexDump(ByteView(&byte, 1)).substr(0, 2);
    exchange.push_back(line);
  }
  for (size_t z = 1; z <= 4; ++z) m.E_z[z].Flag = false;
  link_.ClearLatchRequest();
  StoreProfile(m, N, slots, count);
  if (settings_.Save_Obmen_v_File) {
    platform::WriteFileAtomically(places_.workDir / PathFromUtf8("profil_" + std::to_string(N) + "_" + MeterFileStem(m) + ".txt"),
                                  Utf8ToCp1251(JoinLines(exchange, places_.lineEnd)));
  }
  request = false;
}

// Works in three steps: records become dated lines under the last header, repeated lines are
// removed, and the rest goes to one all-records file and to monthly files. The SQL output is made
// in the first step, before repeats are removed.
void MeterArchives::StoreProfile(TSET4TM& m, int N, const std::vector<ProfileRecord>& slots, int count) {
  // Lines are held as written (windows-1251), so lengths count bytes as the files do.
  const std::string caption = Utf8ToCp1251("Дата;Время;\"P+\";\"P-\";\"Q+\";\"Q-\";");
  std::vector<std::string> lines{caption};
  const ProfileRecord* header = nullptr;
  int c = 0;
  for (int i = 0; i < count && i < static_cast<int>(slots.size()); ++i) {
    const ProfileRecord& rec = slots[static_cast<size_t>(i)];
    if (ClassifyProfileRecord(rec).header) {
      // The records of an hour whose header names no existing time are corrupt: like records
      // before the first header, they give no lines.
      header = ProfileHeaderTime(rec) ? &rec : nullptr;
      if (!header) Log(" Неверная дата в заголовке профиля " + HexDump(rec));
      c = 0;
      continue;
    }
    if (!header) continue;
    const int interval = (*header)[5];
    // For 30-minute intervals c = 0 gives :00, c = 1 gives :30, and c = 2 is skipped.
    if (c * interval >= 60) continue;
    // A meter without its constant cannot give powers: nothing is written.
    if (m.A_PostSchetch == 0) return;
    if (!IsEmptyProfileRecord(rec)) {
      char time[32];
      std::snprintf(time, sizeof time, "%02d.%02d.%02d %02d:%02d", BcdValue((*header)[1]), BcdValue((*header)[2]),
                    BcdValue((*header)[3]), BcdValue((*header)[0]), c * interval);
      const auto v = ProfileRecordValues(rec);
      std::string line = std::string(time) + ";";
      std::array<double, 4> power{};
      for (size_t q = 0; q < 4; ++q) {
        // A value of 300 with constant 1250 and 30-minute intervals is 300 / 2500 * 2 = 0.24; Ki =
        // 20 and Ku = 100 make it 480.
        power[q] = v[q] / (2.0 * m.A_PostSchetch) * (60.0 / interval) * m.Ki * m.Ku;
        line += FormatGeneral15(power[q]) + ";";
      }
      lines.push_back(line);
      if (settings_.Arch_To_bd_SQL) {
        const int32_t n = std::clamp(m.Kol_Params, 0, kMaxPollList);
        for (int32_t j = 1; j <= n; ++j) {
          const int32_t p = m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)];
          // These four parameters stand for the four powers in caption order: 684 takes power[2],
          // the "Q+" column.
          if (p < 682 || p > 685) continue;
          const double value = settings_.P_S_Q_kVt ? power[static_cast<size_t>(p - 682)] : power[static_cast<size_t>(p - 682)] * 1000;
          const std::string text = FormatGeneral15(value);
          AppendTIRecord(places_, m.Name, time, time, text, catalogue_[p].Name);
          // A file that was not written is reported, and the loop goes on with the next parameter.
          if (const std::string why = WriteProfileUpdateFile(places_, m.Name, MeterFileStem(m), time, time, text,
                                                                  catalogue_[p].Name);
              !why.empty())
            Fault(" Файл .kwt счётчика № " + std::to_string(m.NomerPC) + " не записан (" + std::string(time) + " " +
                  catalogue_[p].Name + "): " + why);
        }
      }
    }
    // Empty records give no line but still use up their interval.
    ++c;
  }

  // The caption is counted, so up to three readings pass without either check.
  if (lines.size() > 4) {
    // Pass 1: neighbours equal in their first 19 characters are one reading.
    bool differ = false;
    // Runs from the end, so erasing line i leaves the indices still to come valid. Nineteen
    // characters cover the date, the time and the first four characters of P+, as in "05.06.24
    // 13:30;0.24".
    for (size_t i = lines.size() - 1; i >= 1; --i) {
      if (lines[i].size() > 20 && i > 2 && i != lines.size() - 1) differ = false;
      if (lines[i].size() > 19 && lines[i - 1].size() > 19 && lines[i].compare(0, 19, lines[i - 1], 0, 19) != 0) differ = true;
      if (!differ) {
        Log("Повтор в профиле мощности " + HexDump(AsBytes(lines[i - 1])));
        lines.erase(lines.begin() + static_cast<long>(i));
      }
    }
    // Pass 2: of the lines of one date and time the latest wins.
    for (size_t i = lines.size(); i-- > 0;) {
      if (lines[i].size() <= 14) continue;
      const std::string key = lines[i].substr(0, 14);
      for (size_t j = i; j-- > 0;) {
        if (lines[j].compare(0, 14, key) != 0) continue;
        Log("Повтор в профиле мощности (Summarnaja) " + key);
        lines.erase(lines.begin() + static_cast<long>(j));
        --i;
      }
    }
  }
  // A caption with one reading or none writes no text files.
  if (lines.size() <= 2) return;

  const std::string name = MeterFileStem(m);
  platform::WriteFileAtomically(places_.workDir / PathFromUtf8(name + "prN_" + std::to_string(N) + ".txt"),
                                JoinLines(lines, places_.lineEnd));
  std::array<std::vector<std::string>, 13> months;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() <= 11) continue;
    const auto month = ParseInt32(lines[i].substr(3, 2));
    if (!month || *month < 1 || *month > 12) continue;
    months[static_cast<size_t>(*month)].push_back(lines[i]);
  }
  for (int month = 1; month <= 12; ++month) {
    const auto& list = months[static_cast<size_t>(month)];
    if (list.empty()) continue;
    std::error_code ec;
    // A first line that starts with "05.06.24" gives the folder profils/2024/06.
    const fs::path folder = places_.programDir / "profils" / ("20" + list.front().substr(6, 2)) /
                            (month < 10 ? "0" + std::to_string(month) : std::to_string(month));
    fs::create_directories(folder, ec);
    // A month whose folder cannot be made is left out; the others are still written.
    if (ec) continue;
    const fs::path file = folder / PathFromUtf8(name + "_pr" + std::to_string(N) + ".txt");
    std::vector<std::string> content;
    if (const auto old = platform::ReadWholeFile(file)) {
      content = SplitLines(*old);
      // Built from the old file only: a date it already holds takes no further lines, while a new
      // date brings in all of its lines.
      std::set<std::string> known;
      for (size_t i = 1; i < content.size(); ++i) known.insert(DateKey(content[i]));
      for (const auto& line : list)
        if (!known.count(DateKey(line))) content.push_back(line);
    } else {
      content.push_back(caption);
      content.insert(content.end(), list.begin(), list.end());
    }
    platform::WriteFileAtomically(file, JoinLines(content, places_.lineEnd));
  }
}

}  // namespace orv
