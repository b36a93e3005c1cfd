// The incremental profile download for the history server: a portion of the meter's profile
// ring per archive round, each record as one row in each of the profile's four CSV files.
#include <cstdio>

#include "core/archives/meter_archives.h"
#include "core/text.h"

namespace orv {

namespace {
// A page past this address ends the older part; from this address on, the remembered read address
// becomes 0.
constexpr int kLastPages = 0xFFE0;
}  // namespace

// Each loop reads at most P pages, and the place is kept in the meter's fields between calls:
// TekCicle is the next page index, Adr_Tek_Sreza the pointer the sweep is measured against. A
// wrapped ring is read from just behind that pointer to the end of memory, then from address 0
// upwards.
void MeterArchives::DownloadProfile(TSET4TM& m, int N) {
  const size_t n = static_cast<size_t>(N);
  int s = m.TekCicle[n];
  const int P = m.ProfilCountPeriod1[n];
  Log("  Чтение профиля № " + std::to_string(N));
  const Bytes pointer = AskPatiently(ProfilePointerFrame(m.Adress, N, m.TypeCRC), true);
  // An incomplete reply leaves the sweep's fields as they were, so the next round starts from the
  // same place.
  if (pointer.size() < 10 || !Complete(m, pointer, 8)) return;
  const int G = pointer[6] * 256 + pointer[7];
  const int W = pointer[1] & 0x80;

  if (m.Adr_Tek_Sreza[n] < 0) {
    m.Adr_Tek_Sreza[n] = G;
    m.Adres1_profil[n] = static_cast<uint16_t>(G);
  }
  if (m.reinit_profil[n]) {
    m.Adres1_profil[n] = static_cast<uint16_t>(G);
    m.reinit_profil[n] = false;
  }
  // Holds the wrap flag as first seen, so a ring that wraps later in the sweep does not start the
  // older part.
  if (m.bt[n] == -1) m.bt[n] = W;

  // One page: up to four tries; true with its 16 bytes when a complete reply came.
  auto readPage = [&](int A, std::array<uint8_t, 16>& page) {
    if (A >= kProfileMemoryEnd) return false;
    const Bytes request = MemoryReadFrame(m.Adress, N == 2 ? 0x08 : 0x03, static_cast<uint16_t>(A), 0x10, m.TypeCRC);
    for (int attempt = 0; attempt < 4; ++attempt) {
      const Bytes r = AskPatiently(request, true);
      if (r.size() <= 16 || !Complete(m, r, 17)) continue;
      std::copy(r.begin() + 1, r.begin() + 17, page.begin());
      return true;
    }
    return false;
  };
  auto setReadAddress = [&](int A) { m.Tek_read_Adres_profil[n] = static_cast<uint16_t>(A >= kLastPages ? 0 : A); };

  // The part of the ring written before it wrapped, oldest first.
  if (m.bt[n] > 0 && !m.End_Of_perepoln_massiv[n]) {
    const int S = m.Adr_Tek_Sreza[n];
    const int K1 = (kProfileMemoryEnd - S + 8) / 16;
    for (int L = s; L < K1 && L <= s + P - 1 && !m.End_Of_perepoln_massiv[n]; ++L) {
      // Moves on before the read, so a page that fails its four tries is passed over, not asked
      // for again next round.
      m.TekCicle[n] = L + 1;
      const int A = S + 16 + 16 * L;
      setReadAddress(A);
      std::array<uint8_t, 16> page;
      if (!readPage(A, page)) continue;
      StoreProfileHda(m, N, page);
      m.IsRead_2Part[n] = true;
      if (A > kLastPages) {
        m.End_Of_perepoln_massiv[n] = true;
        m.TekCicle[n] = 0;
        m.IsRead_2Part[n] = false;
        // Lets the newer part start at its first page within this same call.
        s = 0;
      }
    }
  }
  // The newer part, from address 0 up to the pointer the sweep is measured against.
  const int K2 = (m.Adr_Tek_Sreza[n] - 8) / 16;
  // Once a page of the older part is stored, IsRead_2Part holds this loop back until that part
  // ends, unless the pointer has dropped below Adres1_profil and the read address lies below the
  // pointer.
  if (!m.IsRead_2Part[n] || (m.Adres1_profil[n] > G && m.bt[n] > 0 && m.Tek_read_Adres_profil[n] < G)) {
    // For a base pointer of 0x0100, K2 is 248 / 16 = 15, so the pages run from 0x0000 to 0x00E0.
    for (int L = s; L < K2 && L <= s + P - 1; ++L) {
      if (L == K2 - 1) m.reinit_profil[n] = true;
      m.TekCicle[n] = L + 1;
      const int A = 16 * L;
      setReadAddress(A);
      std::array<uint8_t, 16> page;
      if (readPage(A, page)) StoreProfileHda(m, N, page);
    }
  }
  // When this call began on the last page or past it, the base moves to the pointer just read.
  // TekCicle stays, so later rounds go on from there into the newly written pages.
  if ((m.End_Of_perepoln_massiv[n] || W == 0) && K2 - 1 <= s) m.Adr_Tek_Sreza[n] = G;
}

void MeterArchives::StoreProfileHda(TSET4TM& m, int N, const std::array<uint8_t, 16>& page) {
  const size_t n = static_cast<size_t>(N);
  // The last header is kept in the meter, because the records it governs may come in a later page
  // or a later round.
  uint8_t* header = &m.GoodZagolovok[n * 8];
  for (size_t j = 0; j < 2; ++j) {
    ProfileRecord rec;
    std::copy(page.begin() + static_cast<long>(8 * j), page.begin() + static_cast<long>(8 * j + 8), rec.begin());
    Log(" DownLoad Profil nomer_set_t = " + std::to_string(m.NomerPC_in_thread) + " NProfil = " + std::to_string(N));
    if (ClassifyProfileRecord(rec).header) {
      std::copy(rec.begin(), rec.end(), header);
      m.Num_In_Hour[n] = 0;
      if (!ProfileHeaderTime(rec)) Log(" Неверная дата в заголовке профиля " + HexDump(rec));
      continue;
    }
    const int interval = header[5];
    ProfileRecord opened;
    std::copy(header, header + 8, opened.begin());
    // The records of an hour whose header names no existing time are corrupt: no rows.
    auto when = ProfileHeaderTime(opened);
    // With 30-minute intervals records 0 and 1 get minutes 0 and 30; a third would give 60 and is
    // dropped.
    if (m.Num_In_Hour[n] * interval > 59 || !when) continue;
    const int minute = m.Num_In_Hour[n] * interval;
    when->minute = minute;
    const bool bad = IsEmptyProfileRecord(rec);
    const auto v = ProfileRecordValues(rec);
    std::array<double, 4> power{};
    if (m.A_PostSchetch >= 1)
      for (size_t q = 0; q < 4; ++q) power[q] = v[q] / (2.0 * m.A_PostSchetch) * (60.0 / interval) * m.Ki * m.Ku;
    for (size_t q = 0; q < 4; ++q)
      WriteRow(m, HdaProfileFile(places_, MeterFileStem(m), N, kProfileKinds[q]), m.First_opros_profil[n],
               HdaRow(*when, FormatFixedPrecision(power[q], 6), !bad));
    // Cleared only after the fourth file, so all four rows are written with the same flag.
    m.First_opros_profil[n] = false;
    if (!m.Profil1_HDA_from_user_name_file.empty()) {
      char time[32];
      std::snprintf(time, sizeof time, "%02d.%02d.%02d %02d:%02d;", when->day, when->month, when->year % 100, when->hour,
                    minute);
      std::string line = time;
      for (double p : power) line += FormatFixedPrecision(p, 4) + ";";
      std::filesystem::path file = PathFromUtf8(m.Profil1_HDA_from_user_name_file);
      if (!file.has_extension()) file += ".txt";
      AppendLineToFile(line, file, places_.lineEnd);
    }
    // Empty records count too, so the next record gets its right minute.
    ++m.Num_In_Hour[n];
  }
}

}  // namespace orv
