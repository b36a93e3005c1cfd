/*
 * Builds the archive contents of a simulated meter and answers requests for them. Load profile
 * records are encoded to eight bytes and written straight into the meter's memory at a moving
 * per-profile pointer. Day energies and monthly maxima stay in maps on the model, which replies to
 * matching requests through the meter's hook. That hook needs the model to be owned by a
 * shared_ptr before Attach is called.
 */
#include "tools/meter_sim/archive_model.h"

#include <cmath>

namespace orv::sim {

namespace {
// Packs two decimal digits into one byte, so 45 becomes 0x45; the argument must be 0 to 99.
uint8_t Bcd(int v) { return static_cast<uint8_t>((v / 10) * 16 + v % 10); }
}  // namespace

ProfileBytes ProfileHeaderRecord(const ProfileHourStart& at, int intervalMinutes) {
  ProfileBytes r{Bcd(at.hour), Bcd(at.day), Bcd(at.month), Bcd(at.year % 100), 0x00, static_cast<uint8_t>(intervalMinutes), 0, 0};
  unsigned sum = 0;
  // The checksum covers the first six bytes only: 10h on 5 March 2024 with interval 30 sums
  // 10+05+03+24+00+1E hex to 5A.
  for (int i = 0; i < 6; ++i) sum += r[static_cast<size_t>(i)];
  r[6] = static_cast<uint8_t>(sum & 0xFF);
  return r;
}

ProfileBytes ProfileDataRecord(const std::array<int, 4>& values, bool empty) {
  ProfileBytes r{};
  for (size_t i = 0; i < 4; ++i) {
    // The top bit of each high byte marks an empty value, leaving 15 bits for the number: 1000 is
    // stored as 03 E8, or 83 E8 when empty.
    r[2 * i] = static_cast<uint8_t>(((values[i] >> 8) & 0x7F) | (empty ? 0x80 : 0));
    r[2 * i + 1] = static_cast<uint8_t>(values[i] & 0xFF);
  }
  return r;
}

std::array<uint8_t, 8> MaximumRecord(int year, int month, int day, int hour, int minute, int value, int interval) {
  return {Bcd(minute), Bcd(hour), Bcd(day), Bcd(month), Bcd(year % 100), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(interval)};
}

void ArchiveModel::AppendProfileRecord(SimMeter& m, int profile, const ProfileBytes& record) {
  const size_t p = static_cast<size_t>(profile - 1);
  m.WriteMemory(ProfileMemory(profile), m.profilePointer[p], record);
  const unsigned next = m.profilePointer[p] + 8u;
  // A record written at 0xFFF8 moves the pointer to 0 and sets the wrapped flag, which later
  // appends leave set.
  if (next > 0xFFFF) m.profileWrapped[p] = true;
  m.profilePointer[p] = static_cast<uint16_t>(next & 0xFFFF);
}

void ArchiveModel::AppendProfileHour(SimMeter& m, int profile, const ProfileHourStart& at, int intervalMinutes,
                                     const std::vector<std::array<int, 4>>& values) {
  AppendProfileRecord(m, profile, ProfileHeaderRecord(at, intervalMinutes));
  for (const auto& v : values) AppendProfileRecord(m, profile, ProfileDataRecord(v));
}

void ArchiveModel::SetProfilePointer(SimMeter& m, int profile, uint16_t pointer, bool wrapped) {
  m.profilePointer[static_cast<size_t>(profile - 1)] = pointer;
  m.profileWrapped[static_cast<size_t>(profile - 1)] = wrapped;
}

void ArchiveModel::Attach(SimMeter& m) {
  auto previous = m.hook;
  // The captured shared_ptr keeps the model alive as long as the hook. Requests it doesn't
  // recognise fall through to the earlier hook, so the model attached last answers first.
  m.hook = [self = shared_from_this(), previous](SimMeter& meter, ByteView body) -> std::optional<Bytes> {
    if (auto r = self->Answer(body)) return r;
    return previous ? previous(meter, body) : std::nullopt;
  };
}

std::optional<Bytes> ArchiveModel::Answer(ByteView body) {
  // Energy at the start of a day: 0A 06 [day] [tariff] 0F 00.
  if (body.size() == 6 && body[0] == 0x0A && body[1] == 0x06) {
    const auto f = dayEnergy.find({body[2], body[3]});
    // An unknown day or tariff yields a bare OK status, whereas a missing maximum below yields a
    // bad request.
    if (f == dayEnergy.end()) return Bytes{kStatusOk};
    Bytes d;
    for (uint32_t c : f->second)
      for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<uint8_t>(c >> shift));
    return d;
  }
  // Maxima of a month: 08 1C [10h + code] 00 [kind].
  if (body.size() == 5 && body[0] == 0x08 && body[1] == 0x1C) {
    const auto f = maxima.find({body[2] - 0x10, body[4]});
    if (f == maxima.end()) return Bytes{kStatusBadRequest};
    Bytes d(f->second.first.begin(), f->second.first.end());
    d.insert(d.end(), f->second.second.begin(), f->second.second.end());
    return d;
  }
  return std::nullopt;
}

void FillSampleArchives(SimMeter& m, TDateTime nowLocal) {
  auto model = std::make_shared<ArchiveModel>();
  const CivilDateTime now = DecodeDateTime(nowLocal);
  for (int day = 1; day <= 31; ++day)
    for (int t = 0; t <= 8; ++t) {
      // Day 10, tariff 1 gives 250000 / 2 = 125000, and the other three registers are fractions of
      // that.
      const uint32_t base = static_cast<uint32_t>(day) * 25000u / static_cast<uint32_t>(t + 1);
      model->dayEnergy[{day, t}] = {base, base / 10, base / 2, base / 20};
    }
  for (int code = 1; code <= 13; ++code) {
    const int month = code == 13 ? now.month : code;
    const int year = month >= now.month ? now.year - 1 : now.year;
    for (int k = 0; k < 4; ++k)
      model->maxima[{code, k}] = {MaximumRecord(year, month, 10, 8, 30, 400 + 10 * code + k, 30),
                                  MaximumRecord(year, month, 10, 19, 0, 600 + 10 * code + k, 30)};
  }
  model->Attach(m);
  // Hour by hour up to the last completed one.
  const double firstHour = std::floor(nowLocal * 24) / 24 - 2.0;
  for (int h = 0; h < 48; ++h) {
    // The extra second keeps floating-point rounding from decoding an exact hour as the one
    // before.
    const CivilDateTime at = DecodeDateTime(firstHour + h / 24.0 + 1.0 / 86400);
    const int v = 1000 + 50 * at.hour;
    ArchiveModel::AppendProfileHour(m, 1, {at.year, at.month, at.day, at.hour}, 30, {{v, v / 20, v / 2, 0}, {v + 25, v / 20, v / 2, 0}});
  }
}

}  // namespace orv::sim
