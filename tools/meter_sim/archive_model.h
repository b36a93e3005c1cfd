#pragma once
// What a simulated meter keeps besides its current values: the profile memory rings with their
// pointer and wrap, the energy at the start of each of the last days, the monthly power maxima.
// The last slice is read from the profile ring itself.
//
//   auto archives = std::make_shared<ArchiveModel>();
//   archives->AppendProfileHour(1, {2024, 3, 14, 13}, 30, {{100, 0, 25, 0}, {120, 0, 30, 0}});
//   sim.WithMeter(1, [&](SimMeter& m) { archives->Attach(m); });
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "tools/meter_sim/meter_sim.h"

namespace orv::sim {

using ProfileBytes = std::array<uint8_t, 8>;

struct ProfileHourStart {
  int year, month, day, hour;
};

// An hour header: hour, day, month, year in BCD, the interval, the checksum of bytes 0..5.
ProfileBytes ProfileHeaderRecord(const ProfileHourStart& at, int intervalMinutes);
// A data record of four 15-bit values (P+, P-, Q+, Q-); `empty` sets the marker bits.
ProfileBytes ProfileDataRecord(const std::array<int, 4>& values, bool empty = false);
// One half of a maxima reply: minute, hour, day, month, year (BCD), value, interval.
std::array<uint8_t, 8> MaximumRecord(int year, int month, int day, int hour, int minute, int value, int interval);

class ArchiveModel : public std::enable_shared_from_this<ArchiveModel> {
 public:
  // Energy counts (A+, A-, R+, R-) at the start of day `day` of the month, tariff 0..8.
  // Days without counts answer with a status byte 0 (no archive for that day).
  std::map<std::pair<int, int>, std::array<uint32_t, 4>> dayEnergy;  // (day, tariff)
  // Morning and evening maxima by (month code, kind 0..3); missing ones answer status 1.
  std::map<std::pair<int, int>, std::pair<std::array<uint8_t, 8>, std::array<uint8_t, 8>>> maxima;

  // Writes a record at the profile's pointer and moves the pointer on by 8; past the end of
  // the 64 KiB memory it starts again at 0 and the ring counts as wrapped.
  static void AppendProfileRecord(SimMeter& m, int profile, const ProfileBytes& record);
  // A header and the hour's data records.
  static void AppendProfileHour(SimMeter& m, int profile, const ProfileHourStart& at, int intervalMinutes,
                                const std::vector<std::array<int, 4>>& values);
  // Moves a profile's pointer (and wrap flag) without writing.
  static void SetProfilePointer(SimMeter& m, int profile, uint16_t pointer, bool wrapped);

  // Answers the day-energy and maxima requests of meter `m` from this model, which the meter's
  // request hook keeps alive.
  void Attach(SimMeter& m);

 private:
  std::optional<Bytes> Answer(ByteView body);
};

// A month of plausible archives for a demo meter: 31 days of energy for every tariff, maxima of
// every month, and profile 1 with 30-minute records for the two days before `nowLocal`.
void FillSampleArchives(SimMeter& m, TDateTime nowLocal);

// Memory numbers of the two profile arrays.
constexpr uint8_t ProfileMemory(int profile) { return profile == 2 ? 0x08 : 0x03; }

}  // namespace orv::sim
