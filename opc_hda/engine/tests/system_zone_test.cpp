// Histavon's rows written in local time (ending in "Z") land at the instant the system's time
// zone gives, whatever the C runtime's TZ variable says. Runs with TZ set to a zone name, which
// the runtime cannot read; the expected instant comes from the system's own conversion.
#include <windows.h>

#include <gtest/gtest.h>

#include "opc_hda/engine/csv_rows.h"

namespace orv::hda {
namespace {

// The system's UTC instant of a local wall time, as FILETIME ticks.
FileTime SystemUtcOf(const SYSTEMTIME& local) {
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  GetDynamicTimeZoneInformation(&zone);
  TIME_ZONE_INFORMATION rules{};
  EXPECT_TRUE(GetTimeZoneInformationForYear(local.wYear, &zone, &rules));
  SYSTEMTIME utc{};
  EXPECT_TRUE(TzSpecificLocalTimeToSystemTime(&rules, &local, &utc));
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&utc, &ft));
  return static_cast<FileTime>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

TEST(HdaSystemZone, LocalRowsTakeTheSystemZone) {
  struct Case {
    const char* row;
    SYSTEMTIME local;
  } cases[] = {
      {"VAL,2024-01-15T00:00:00Z,1", {2024, 1, 1, 15, 0, 0, 0, 0}},
      {"VAL,2024-07-15T21:00:00Z,1", {2024, 7, 1, 15, 21, 0, 0, 0}},
      {"VAL,2010-07-01T12:30:00Z,1", {2010, 7, 4, 1, 12, 30, 0, 0}},
  };
  for (const Case& c : cases) {
    RawValue v;
    ASSERT_TRUE(ParseValRow(c.row, v)) << c.row;
    EXPECT_EQ(v.timestamp, SystemUtcOf(c.local)) << c.row;
    RowTimeCache cache;  // the item's reading path converts through its cache
    ASSERT_TRUE(ParseValRow(c.row, v, &cache)) << c.row;
    EXPECT_EQ(v.timestamp, SystemUtcOf(c.local)) << c.row;
  }
}

}  // namespace
}  // namespace orv::hda
