#pragma once
// Shared pieces of the history engine tests: time zone switching that works with both C
// libraries, times written as calendar fields, and a folder with small data files.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/clock.h"
#include "opc_hda/engine/hda_types.h"
#include "opc_hda/engine/item.h"
#include "platform/localtime.h"
#include "platform/tests/temp_dir.h"

namespace orv::hda::test {

// Sets TZ for the lifetime of the object. POSIX zone texts ("MSK-3", "UTC0") read the same on
// both hosts.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ScopedTz() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  // Through the platform layer, which converts local time with this zone on every host.
  static void Set(const char* tz) { orv::platform::SetProcessTimeZone(tz); }
  std::optional<std::string> old_;
};

inline FileTime Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return *FileTimeOfCalendar({y, mo, 0, d, h, mi, s, ms});
}
// A time on 2024-05-01, the day most fixtures use.
inline FileTime At(int h, int mi, int s = 0) { return Utc(2024, 5, 1, h, mi, s); }

inline std::chrono::system_clock::time_point Instant(FileTime t) { return TimePointOf(t); }

// A fresh folder for data files, removed again at the end.
class DataFolder {
 public:
  DataFolder() : path_(orv::testing::UniqueTestDir("orv_hda_")) {}
  ~DataFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

 private:
  std::filesystem::path path_;
};

// An item in UTC whose clock the test drives; its data file is "<leaf>.csv" in the folder.
// Three values ten minutes apart.
inline constexpr const char* kThreeValues =
    "VAL,2024-05-01T10:00:00,10\n"
    "VAL,2024-05-01T10:10:00,20\n"
    "VAL,2024-05-01T10:20:00,30\n";

struct ItemFixture {
  ScopedTz tz{"UTC0"};
  DataFolder folder;
  ManualClock clock{Instant(At(10, 45))};
  ItemContext Context() { return ItemContext{&clock, folder.Path(), "operator"}; }
  COpcHdaItem Make(const std::string& id, const std::string& csv) {
    std::string leaf = id.substr(id.rfind('/') + 1);
    folder.Write(leaf + ".csv", csv);
    return COpcHdaItem(id, Context());
  }
};

}  // namespace orv::hda::test
