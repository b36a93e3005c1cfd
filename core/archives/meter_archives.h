#pragma once
// The archive downloads of one polling thread: daily energy and monthly maxima into history CSV
// files, the last profile slice into the value store, the incremental profile download for the
// history server, and the whole-ring profile download into monthly text files.
//
// Every archive reply is checked for its full length and its checksum before any byte of it is
// used; a short or corrupt reply counts as no answer, so an interrupted exchange never reaches
// a file.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archives/hda_csv.h"
#include "core/catalogue.h"
#include "core/datetime.h"
#include "core/meter.h"
#include "core/protocol/frames.h"
#include "core/settings.h"

namespace orv {

// The last address of a meter's profile memory.
inline constexpr int kProfileMemoryEnd = 0xFFFF;

// What the downloads need from the polling thread that owns the meter's line.
class ArchiveLink {
 public:
  virtual ~ArchiveLink() = default;
  // Sends a request (checksum included) and waits once for its answer; empty when none came.
  virtual Bytes Exchange(const Bytes& frame) = 0;
  // Waits once more for the answer to the last request.
  virtual Bytes ReceiveAgain() = 0;
  // Sleeps; false when the thread is asked to end meanwhile.
  virtual bool Sleep(int ms) = 0;
  // Opens and sets up the line for the meter (whole-ring download only).
  virtual bool OpenAndSetup() = 0;
  virtual bool PollingActive() const = 0;
  // One line of the thread's exchange log; the log itself knows whether logging is on.
  virtual void Log(std::string_view text) = 0;
  // A line of the thread's exchange log whatever the logging setting: data that was refused or
  // found corrupt, which an engineer must be able to find.
  virtual void Fault(std::string_view text) = 0;
  // Hands a value of the meter to the value store (catalogue index, poll-list place, value).
  virtual void HandOver(int32_t p, int32_t place, double value) = 0;
  // The whole-ring download ends a pending latch request (Zach_PQ).
  virtual void ClearLatchRequest() = 0;
  virtual TDateTime Now() const = 0;
};

// One 8-byte profile record.
using ProfileRecord = std::array<uint8_t, 8>;

struct ProfileRecordKind {
  bool intervalValid = false;  // checksum and interval pass: byte 5 is the integration interval
  bool header = false;         // and the date fields are plausible too
};
ProfileRecordKind ClassifyProfileRecord(const ProfileRecord& r);
bool IsEmptyProfileRecord(const ProfileRecord& r);
// The four 15-bit values P+, P-, Q+, Q- of a data record.
std::array<int, 4> ProfileRecordValues(const ProfileRecord& r);
// Two BCD digits read as a decimal number (0x24 -> 24).
int BcdValue(uint8_t b);
// The time an archive record names by its BCD fields (year within the century). nullopt when a
// field is no BCD number or no such time exists (31 February, hour 24): the record is corrupt.
std::optional<CivilDateTime> BcdRecordTime(uint8_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute);
// The hour a profile header opens (minute 0); nullopt for a header whose time does not exist.
std::optional<CivilDateTime> ProfileHeaderTime(const ProfileRecord& header);

// Round half to even, as the ring arithmetic of the whole-ring download counts.
int RoundHalfEven(double v);

class MeterArchives {
 public:
  MeterArchives(ArchiveLink& link, const Catalogue& catalogue, const Settings& settings, ArchivePlaces places);

  // Thread start: the downloads' bookkeeping of a meter copy.
  static void ResetMeter(TSET4TM& meter);

  // The dispatcher of the meter's archive round.
  void ReadArchives(TSET4TM& meter, bool lineAlarm);
  // 30-day energy of tariff t; d = 0 writes every day read, otherwise only day d.
  bool ReadEnergy30Days(TSET4TM& meter, int t, int d);
  // Monthly maxima of kind k; month = 0 writes every month read, otherwise only that month.
  bool ReadMonthMaxima(TSET4TM& meter, int k, int month);
  // The last completed slice of profile N into entries 1309..1312.
  void ReadLastSlice(TSET4TM& meter, int N);

  // Incremental download of profile N for the history server (a portion per call).
  void DownloadProfile(TSET4TM& meter, int N);
  // Turns the two records of a page into history rows.
  void StoreProfileHda(TSET4TM& meter, int N, const std::array<uint8_t, 16>& page);

  // Whole-ring downloads on request (MustGetProfil1/2) into monthly text files.
  void ReadProfiles(TSET4TM& meter);
  void ReadProfile(TSET4TM& meter, int N);
  // Converts `count` records of `slots` into power lines and writes the files.
  void StoreProfile(TSET4TM& meter, int N, const std::vector<ProfileRecord>& slots, int count);

 private:
  // A reply whose bytes up to `lastByte` (numbered from 1) and its checksum all arrived.
  bool Complete(const TSET4TM& meter, const Bytes& reply, size_t lastByte) const;
  // Sends and waits, again when fewer than 2 bytes came, after a pause once more.
  Bytes AskPatiently(const Bytes& frame, bool pause);
  void WriteRow(const TSET4TM& meter, const std::filesystem::path& file, bool rewrite, const std::string& row);
  void Log(std::string_view text) { link_.Log(text); }
  void Fault(std::string_view text) { link_.Fault(text); }

  ArchiveLink& link_;
  const Catalogue& catalogue_;
  const Settings& settings_;
  ArchivePlaces places_;
  Bytes lastReply_;
};

}  // namespace orv
