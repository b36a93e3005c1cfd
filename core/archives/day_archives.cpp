// Daily energy, monthly maxima and the last slice; the helpers every download shares.
#include <algorithm>
#include <cmath>

#include "core/archives/meter_archives.h"
#include "core/text.h"

namespace orv {

namespace {

// Reads the energy, maxima and profile records a meter has stored and turns them into history rows
// or, for the last slice, into values for the value store. ReadArchives first raises request flags
// in the meter record and then serves them, so a request raised while the line is in alarm waits
// for a later round. Measured values are taken from a reply only after Complete has accepted it,
// and counts become physical values through A_PostSchetch, Ku and Ki. The poll list decides which
// values are written or handed over. The flags, the last-read day and month and the profile
// interval live in the meter record and carry over between calls.
constexpr int kEnergyFirst = 688, kEnergyLast = 723, kArchiveLast = 732;
constexpr int kPmaxFirst = 1301, kPmaxLast = 1308;
constexpr int kSliceFirst = 1309, kSliceLast = 1312;

// The list is used from place 1 to Kol_Params. Clamping the count keeps a negative or oversized
// one from running outside the list.
bool PollsAnyOf(const TSET4TM& m, int first, int last) {
  const int32_t n = std::clamp(m.Kol_Params, 0, kMaxPollList);
  for (int32_t j = 1; j <= n; ++j) {
    const int32_t p = m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)];
    if (p >= first && p <= last) return true;
  }
  return false;
}

// There is no bounds check: callers establish the reply's length first, and k must be at least 1.
uint8_t Byte(const Bytes& r, size_t k) { return r[k - 1]; }  // bytes numbered from 1

}  // namespace

int BcdValue(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

std::optional<CivilDateTime> BcdRecordTime(uint8_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute) {
  // Without this test a hexadecimal digit would slip through as a number: 0x1A would read as 1 *
  // 10 + 10 = 20.
  for (uint8_t b : {year, month, day, hour, minute})
    if ((b >> 4) > 9 || (b & 0x0F) > 9) return std::nullopt;
  const CivilDateTime c{2000 + BcdValue(year), BcdValue(month), BcdValue(day), BcdValue(hour), BcdValue(minute), 0, 0};
  if (!IsValidDate(c.year, c.month, c.day) || c.hour > 23 || c.minute > 59) return std::nullopt;
  return c;
}

// The header keeps hour, day, month and year in bytes 0 to 3, so they are passed in reverse.
std::optional<CivilDateTime> ProfileHeaderTime(const ProfileRecord& header) {
  return BcdRecordTime(header[3], header[2], header[1], header[0], 0);
}

// Only an exact half looks at parity: 2.5 gives 2 and 3.5 gives 4. Because floor is used, negative
// halves follow the same rule, so -2.5 gives -2. The result must fit an int.
int RoundHalfEven(double v) {
  const double f = std::floor(v);
  const double diff = v - f;
  if (diff < 0.5) return static_cast<int>(f);
  if (diff > 0.5) return static_cast<int>(f) + 1;
  return static_cast<int>(std::fmod(f, 2.0) == 0 ? f : f + 1);
}

ProfileRecordKind ClassifyProfileRecord(const ProfileRecord& r) {
  ProfileRecordKind kind;
  const bool allMarks = std::all_of(r.begin(), r.begin() + 6, [](uint8_t b) { return b == 0x00 || b == 0x80 || b == 0xFF; });
  unsigned sum = 0;
  for (int i = 0; i < 6; ++i) sum += r[static_cast<size_t>(i)];
  // These are the divisors of 60, so a whole number of intervals fills an hour.
  static constexpr uint8_t kIntervals[] = {1, 2, 3, 4, 5, 6, 10, 12, 15, 20, 30, 60};
  const bool intervalOk = std::find(std::begin(kIntervals), std::end(kIntervals), r[5]) != std::end(kIntervals);
  // Byte 6 must equal the low byte of the sum of bytes 0 to 5. For 10 05 03 24 00 1E (hex) the sum
  // is 5A, so byte 6 must be 5A, and the interval is 1E, 30 minutes.
  kind.intervalValid = !allMarks && (sum & 0xFF) == r[6] && intervalOk;
  // BCD bytes sort like the numbers they stand for, so plain comparisons do for this plausibility
  // test. It is coarser than ProfileHeaderTime: hour 0x24 passes here but gives no time there.
  kind.header = kind.intervalValid && r[0] <= 0x24 && r[1] >= 1 && r[1] <= 0x31 && r[2] >= 1 && r[2] <= 0x12 && r[3] != 0;
  return kind;
}

// The top bit must be set in the high byte of all four values; one clear bit is enough to make the
// record count as data.
bool IsEmptyProfileRecord(const ProfileRecord& r) { return (r[0] & r[2] & r[4] & r[6] & 0x80) != 0; }

// Each value is high byte first, with the top bit masked off because it is a mark and not part of
// the number: 0x81 0x02 gives 1 * 256 + 2 = 258.
std::array<int, 4> ProfileRecordValues(const ProfileRecord& r) {
  std::array<int, 4> v{};
  for (size_t i = 0; i < 4; ++i) v[i] = (r[2 * i] & 0x7F) * 256 + r[2 * i + 1];
  return v;
}

MeterArchives::MeterArchives(ArchiveLink& link, const Catalogue& catalogue, const Settings& settings, ArchivePlaces places)
    : link_(link), catalogue_(catalogue), settings_(settings), places_(std::move(places)) {}

void MeterArchives::ResetMeter(TSET4TM& m) {
  // A raised flag makes the next ReadArchives request this tariff whatever day was read last, and
  // makes its first row go out with the rewrite argument set.
  for (int t = 0; t <= 8; ++t) m.First_opros_profil_E_before30[static_cast<size_t>(t)] = true;
  m.First_opros_Pmax = true;
  for (size_t n = 0; n <= 4; ++n) {
    m.TekCicle[n] = 0;
    m.Adr_Tek_Sreza[n] = -1;
    m.bt[n] = -1;
    m.IsRead_2Part[n] = false;
    m.End_Of_perepoln_massiv[n] = false;
    m.Tek_Poz_In_Array_Tek_Profil[n] = -2;
    m.Adres1_profil[n] = 0;
    m.reinit_profil[n] = false;
    m.Tek_read_Adres_profil[n] = 0;
  }
  m.First_opros_profil[1] = m.First_opros_profil[2] = true;
  // Zero means the interval is unknown: ReadLastSlice passes over data records of profile 1 until
  // a record with a valid interval has supplied it.
  m.Interval_usredn_profil[1] = 0;
}

// The two known checksum types double as the checksum's length in bytes: with type 2, a reply
// whose data end at byte 17 needs at least 19 bytes. Any other type adds nothing to the length,
// and CheckAnswerChecksum still has its say.
bool MeterArchives::Complete(const TSET4TM& meter, const Bytes& reply, size_t lastByte) const {
  const size_t crcBytes = (meter.TypeCRC == kTypeCrcXor || meter.TypeCRC == kTypeCrcCrc16) ? meter.TypeCRC : 0;
  return reply.size() >= lastByte + crcBytes && CheckAnswerChecksum(reply, meter.TypeCRC);
}

// The request goes out once; the further waits only pick up a late answer. What comes back may
// still be empty or short, so callers must check it.
Bytes MeterArchives::AskPatiently(const Bytes& frame, bool pause) {
  Bytes r = link_.Exchange(frame);
  if (r.size() < 2) r = link_.ReceiveAgain();
  if (r.size() < 2 && pause) {
    link_.Sleep(300);
    r = link_.ReceiveAgain();
  }
  lastReply_ = r;
  return r;
}

void MeterArchives::WriteRow(const TSET4TM&, const std::filesystem::path& file, bool rewrite, const std::string& row) {
  WriteTextLine(rewrite, row, file, places_.lineEnd);
}

void MeterArchives::ReadArchives(TSET4TM& m, bool lineAlarm) {
  // Made here, before the maxima and profile rows, not only by the energy reader: otherwise the
  // first round after an installation would lose them (and the maxima of a whole month).
  std::error_code ec;
  std::filesystem::create_directories(places_.hdaDir, ec);
  const CivilDateTime now = DecodeDateTime(link_.Now());
  const bool energy = PollsAnyOf(m, kEnergyFirst, kEnergyLast);
  if (energy) {
    // Comparing the day of the month raises the request once the date has changed since the last
    // successful read.
    for (size_t t = 0; t <= 8; ++t)
      if (m.First_opros_profil_E_before30[t] || m.Last_ReadEday_tek_before30[t] != now.day) m.ReadEday_tek_before30[t] = true;
  }
  // After a change of month the request waits for minute 7 or later of the hour; a first poll does
  // not wait.
  if (PollsAnyOf(m, kPmaxFirst, kPmaxLast) &&
      (m.First_opros_Pmax || (m.Last_ReadP_Maximum[0] != now.month && now.minute >= 7))) {
    // ReadMounthMaximumP[k][0] of the record, kept flat as [k * 2].
    for (size_t k = 0; k < 4; ++k) m.ReadMounthMaximumP[k * 2] = true;
  }
  // Leaving only after the flags are raised keeps the requests for a round without an alarm.
  if (lineAlarm) return;
  const int previousMonth = now.month == 1 ? 12 : now.month - 1;
  bool anyMaxima = false;
  for (int k = 0; k < 4; ++k) {
    bool& requested = m.ReadMounthMaximumP[static_cast<size_t>(k) * 2];
    if (!requested) continue;
    // Month 0 takes over every month the meter returns, which happens while no maxima have been
    // recorded as read; after that only the previous month is added.
    if (ReadMonthMaxima(m, k, m.Last_ReadP_Maximum[0] == 0 ? 0 : previousMonth)) {
      requested = false;
      anyMaxima = true;
    }
  }
  // The month is stored after the loop because the call above tests it for each k. Stored inside,
  // it would make the later kinds of a first round fetch only the previous month.
  if (anyMaxima) {
    m.Last_ReadP_Maximum[0] = now.month;
    m.First_opros_Pmax = false;
  }
  if (energy) {
    for (int t = 0; t <= 8; ++t) {
      const size_t ti = static_cast<size_t>(t);
      if (!m.ReadEday_tek_before30[ti]) continue;
      bool done = false;
      // Day 0 here means the tariff was never read, so the whole period is written. Later rounds
      // add yesterday alone, and only after minute 5 of the hour.
      if (m.Last_ReadEday_tek_before30[ti] == 0) {
        done = ReadEnergy30Days(m, t, 0);
      } else if (now.minute > 5) {
        // Taking the whole part drops the time of day, and one less is yesterday, also across a
        // month's end.
        const CivilDateTime yesterday = DecodeDateTime(std::floor(link_.Now()) - 1);
        done = ReadEnergy30Days(m, t, yesterday.day);
      }
      if (done) {
        m.ReadEday_tek_before30[ti] = false;
        m.Last_ReadEday_tek_before30[ti] = DecodeDateTime(link_.Now()).day;
      }
    }
  }
  for (size_t n = 0; n <= 3; ++n) m.ProfilCountPeriod1[n] = 20;
  if (m.ReadProfil1_HDA || m.ReadProfil1_HDA_from_user) DownloadProfile(m, 1);
  if (m.ReadProfil2_HDA) DownloadProfile(m, 2);
}

// The days are requested one by one, and d only selects which of them are written, so a single day
// still costs the full pass. The first day that fails ends the pass with false; the caller then
// leaves the request raised, and rows already written stay.
bool MeterArchives::ReadEnergy30Days(TSET4TM& m, int t, int d) {
  std::error_code ec;
  std::filesystem::create_directories(places_.hdaDir, ec);
  Log("  Чтение энергии за 30 дней ");
  const CivilDateTime today = DecodeDateTime(link_.Now());
  const int pm = today.month == 1 ? 12 : today.month - 1;
  const int py = today.month == 1 ? today.year - 1 : today.year;
  // The PC's own calendar: every day visited exists.
  std::vector<CivilDateTime> days;
  // The meter is asked by day number alone, so each number may occur only once. On 10 March 2024
  // the list is 11 to 29 February, then 1 to 9 March; on the 31st the first loop adds nothing.
  for (int o = today.day + 1; o <= DaysInMonth(py, pm); ++o) days.push_back({py, pm, o, 0, 0, 0, 0});
  for (int o = 1; o < today.day; ++o) days.push_back({today.year, today.month, o, 0, 0, 0, 0});

  for (const CivilDateTime& day : days) {
    const Bytes request = BuildFrame(m.Adress, Bytes{0x0A, 0x06, static_cast<uint8_t>(day.day), static_cast<uint8_t>(t), 0x0F, 0x00},
                                     m.TypeCRC);
    Bytes r = link_.Exchange(request);
    for (int wait = 1; wait < 3 && r.size() < 2; ++wait) r = link_.ReceiveAgain();
    lastReply_ = r;
    if (r.size() < 3) {
      Log("  Счетчик не ответил. Выход ");
      return false;
    }
    if (Byte(r, 1) != m.Adress || !CheckAnswerChecksum(r, m.TypeCRC)) return false;
    // A reply this short carries a status and no counts. Zero in byte 2 lets the pass go on to the
    // next day without a row; other values end it.
    if (r.size() <= 5) {
      if (Byte(r, 2) != 0) return false;
    } else {
      // The four counts end at byte 17; a reply that stops before them is no answer.
      if (r.size() >= 70 || !Complete(m, r, 17)) return false;
      // The constant is a divisor below. It is set to 1 and the pass fails, so the next attempt
      // calculates with 1.
      if (m.A_PostSchetch < 1) {
        m.A_PostSchetch = 1;
        return false;
      }
      std::array<double, 4> energy{};
      for (size_t e = 0; e < 4; ++e) {
        // The counts start at bytes 2, 6, 10 and 14, each four bytes long with the highest first.
        const size_t b = 2 + 4 * e;
        const uint32_t count = (uint32_t{Byte(r, b)} << 24) | (uint32_t{Byte(r, b + 1)} << 16) |
                               (uint32_t{Byte(r, b + 2)} << 8) | Byte(r, b + 3);
        // A count of 5000 with A_PostSchetch 1250, Ku 1 and Ki 20 gives 5000 / 2500 * 20 = 40.
        energy[e] = count / (2.0 * m.A_PostSchetch) * m.Ku * m.Ki;
      }
      if (d == 0 || d == day.day) {
        const int32_t n = std::clamp(m.Kol_Params, 0, kMaxPollList);
        for (int32_t j = 1; j <= n; ++j) {
          const int32_t p = m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)];
          if (p < kEnergyFirst || p > kArchiveLast) continue;
          for (int e = 1; e <= 4; ++e) {
            // Entries run by energy kind, nine tariffs each: kind 1 with tariff 0 is 688, kind 2
            // with tariff 3 is 700, kind 4 with tariff 8 is 723.
            if (p != 679 + 9 * e + t) continue;
            WriteRow(m, HdaArchiveFile(places_, MeterFileStem(m), catalogue_[p].Name),
                     m.First_opros_profil_E_before30[static_cast<size_t>(t)],
                     HdaRow(day, FormatHdaGeneral(energy[static_cast<size_t>(e) - 1]), true));
          }
        }
      }
    }
    // The rewrite must not be asked for again on the next day, or it would hit the file that has
    // just received a row.
    m.First_opros_profil_E_before30[static_cast<size_t>(t)] = false;
  }
  return true;
}

bool MeterArchives::ReadMonthMaxima(TSET4TM& m, int k, int month) {
  const CivilDateTime now = DecodeDateTime(link_.Now());
  // Code 13 goes first, then the months from oldest to newest: in May the order is 13, 6 to 12, 1
  // to 4. An unusable reply costs only its own code.
  std::vector<int> codes{13};
  for (int c = now.month + 1; c <= 12; ++c) codes.push_back(c);
  for (int c = 1; c < now.month; ++c) codes.push_back(c);
  // Kept per half because each half has its own entry and so its own file.
  bool firstRow[2] = {true, true};
  for (int c : codes) {
    const Bytes request =
        BuildFrame(m.Adress, Bytes{0x08, 0x1C, static_cast<uint8_t>(0x10 + c), 0x00, static_cast<uint8_t>(k)}, m.TypeCRC);
    const Bytes r = AskPatiently(request, true);
    // Both records end at byte 17: anything shorter lacks part of them.
    if (r.empty() || Byte(r, 1) != m.Adress || r.size() < 5 || r.size() > 69 || !Complete(m, r, 17)) continue;
    if (m.A_PostSchetch < 1) m.A_PostSchetch = 1;
    // The reply holds two records of eight bytes, at bytes 2 to 9 and 10 to 17: minute, hour, day,
    // month, year, value high, value low, interval.
    for (int half = 0; half < 2; ++half) {
      const size_t b = 2 + 8 * static_cast<size_t>(half);
      const int v = Byte(r, b + 5) * 256 + Byte(r, b + 6);
      // An interval of 0 is taken as 60 minutes, which also keeps it from being a divisor of zero.
      const int interval = Byte(r, b + 7) == 0 ? 60 : Byte(r, b + 7);
      // A time that does not exist (31 February, hour 24) marks the record corrupt: no row.
      const auto when = BcdRecordTime(Byte(r, b + 4), Byte(r, b + 3), Byte(r, b + 2), Byte(r, b + 1), Byte(r, b));
      if (!when) {
        Log(std::string(half == 0 ? " Неверное время утреннего максимума " : " Неверное время веченего максимума ") +
            HexDump(r));
        continue;
      }
      // The month in the record itself decides, not the code that was requested.
      if (month != 0 && month != when->month) continue;
      // A value of 500 over 30 minutes is 1000 per hour; with A_PostSchetch 1250, Ki 20 and Ku 1
      // the power is 1000 / 2500 * 20 = 8.
      const double power = 60.0 / interval * v / (2.0 * m.A_PostSchetch) * m.Ki * m.Ku;
      const std::string row = HdaRow(*when, FormatHdaGeneral(power), true);
      const int32_t entry = kPmaxFirst + 2 * k + half;
      const int32_t n = std::clamp(m.Kol_Params, 0, kMaxPollList);
      bool written = false;
      for (int32_t j = 1; j <= n; ++j) {
        if (m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)] != entry) continue;
        WriteRow(m, HdaArchiveFile(places_, MeterFileStem(m), catalogue_[entry].Name), month == 0 && firstRow[half], row);
        written = true;
      }
      if (written) {
        firstRow[half] = false;
        Log(std::string(half == 0 ? " utro " : " Vecher ") + row);
      }
    }
  }
  return true;
}

// Walks back from the newest record until one data record can be turned into power, then hands
// over its values and stops.
void MeterArchives::ReadLastSlice(TSET4TM& m, int N) {
  if (!PollsAnyOf(m, kSliceFirst, kSliceLast)) return;
  Log(" Начало опроса последнего среза " + HexDump(lastReply_));
  Bytes r = link_.Exchange(ProfilePointerFrame(m.Adress, N, m.TypeCRC));
  lastReply_ = r;
  if (r.size() < 10 || !Complete(m, r, 8)) return;
  const int P = Byte(r, 7) * 256 + Byte(r, 8);
  if (P <= 16) return;
  // The pointer counts bytes and records take 8. For P = 256 the walk starts at record 31, address
  // 248, and ends at record 17, so at most 15 records are tried.
  const int newest = P / 8 - 1;
  for (int i = newest; i >= std::max(P / 8 - 15, 0); --i) {
    const uint16_t address = static_cast<uint16_t>(8 * i);
    r = link_.Exchange(MemoryReadFrame(m.Adress, N == 2 ? 0x08 : 0x03, address, 0x10, m.TypeCRC));
    lastReply_ = r;
    // A short reply only skips to the next older record, while a wrong checksum ends the search.
    if (r.size() <= 16) continue;
    if (!CheckAnswerChecksum(r, m.TypeCRC)) break;
    if (!Complete(m, r, 17)) continue;
    ProfileRecord rec;
    std::copy(r.begin() + 1, r.begin() + 9, rec.begin());
    const ProfileRecordKind kind = ClassifyProfileRecord(rec);
    // The interval is kept in the meter, so one learned here also serves later calls. The header
    // carries no power and is passed over after giving it.
    if (kind.intervalValid) m.Interval_usredn_profil[static_cast<size_t>(N)] = rec[5];
    if (kind.header) continue;
    const int interval = m.Interval_usredn_profil[static_cast<size_t>(N)];
    if (interval < 1) continue;
    if (m.A_PostSchetch < 1) return;
    const auto v = ProfileRecordValues(rec);
    std::array<double, 4> power{};
    // A value of 300 with A_PostSchetch 500 and a 30-minute interval gives 300 / 1000 * 2 = 0.6,
    // before Ki and Ku.
    for (size_t q = 0; q < 4; ++q) power[q] = v[q] / (2.0 * m.A_PostSchetch) * (60.0 / interval) * m.Ki * m.Ku;
    Log(" срезы - " + FormatGeneral15(power[0]) + " " + FormatGeneral15(power[1]) + " " + FormatGeneral15(power[2]) + " " +
        FormatGeneral15(power[3]));
    const int32_t n = std::clamp(m.Kol_Params, 0, kMaxPollList);
    for (int32_t j = 1; j <= n; ++j) {
      const int32_t p = m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)];
      if (p >= kSliceFirst && p <= kSliceLast) link_.HandOver(p, j, power[static_cast<size_t>(p - kSliceFirst)]);
    }
    return;
  }
  Log(" Конец опроса последнего среза " + HexDump(lastReply_));
}

}  // namespace orv
