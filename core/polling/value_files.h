#pragma once
// SET4TM.val (values of meters polled on request, and every meter's last-poll time) and E.val
// (the once-a-day captures of the daily registers): they carry values across a restart.
#include <filesystem>
#include <string>

#include "core/tables.h"

namespace orv {

// Both files are replaced whole, so a crash never leaves half a file. False when not written.
bool SaveValuesFile(const std::filesystem::path& path, const Tables& tables);
bool SaveDailyEnergyFile(const std::filesystem::path& path, const Tables& tables);

// A missing file loads nothing. Records are taken in meter-list order; a record that does not
// fit the meter it lands on (other poll list, other name) is not loaded. A SET4TM.val record
// that does not fit ends the load, since the records after it cannot be placed any more.
// The store is sized for polling first when it is smaller. False when the file was unreadable.
// A last-poll or capture time that names no moment (out of the date range) is read as missing:
// that item or capture keeps what it had.
bool LoadValuesFile(const std::filesystem::path& path, Tables& tables);
bool LoadDailyEnergyFile(const std::filesystem::path& path, Tables& tables);

// A real number as the value files write it: " 2.31000000000000E+0002".
std::string FormatValueFileReal(double v);

}  // namespace orv
