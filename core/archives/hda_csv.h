#pragma once
// History CSV files: the text rows the polling threads append for the history server, one file
// per archived item (daily energy, monthly maxima, profile kinds).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/datetime.h"
#include "core/meter_files.h"
#include "core/protocol/text_lines.h"

namespace orv {

// Where the archive writers put their files, and how lines end.
struct ArchivePlaces {
  std::filesystem::path hdaDir = "HDA";     // history CSV files (relative to the working directory)
  std::filesystem::path programDir = ".";   // home of the "profils" and "SQL" folders
  std::filesystem::path workDir = ".";      // profile all-records files and exchange lists
  LineEnd lineEnd = LineEnd::CrLf;
};

// A path from a UTF-8 text, also where the file system speaks UTF-16.
std::filesystem::path PathFromUtf8(std::string_view utf8);

// meterStem + "_" + entryName + ".csv" (daily energy and maxima), both as FileNamePart. The
// meter's part is its MeterFileStem.
std::filesystem::path HdaArchiveFile(const ArchivePlaces& places, std::string_view meterStem, std::string_view entryName);
// meterStem + "_N_" + profile + "_" + kind + ".csv", the stem as FileNamePart.
std::filesystem::path HdaProfileFile(const ArchivePlaces& places, std::string_view meterStem, int profile,
                                     std::string_view kind);

// The four profile kinds in record order: P+, P-, Q+, Q-.
inline constexpr std::string_view kProfileKinds[4] = {"P_plus", "P_minus", "Q_plus", "Q_minus"};

// One row: "VAL, yyyy-MM-ddTHH:mm:00Z,<value>,0x000400C0" (0x00040000 when bad). The time must
// exist: callers check the times that come from meter records.
std::string HdaRow(const CivilDateTime& time, std::string_view value, bool good);

// Value forms: general with 15 significant digits (energy, maxima) and fixed with `decimals`
// decimals and at most `precision` significant digits (profiles: 6 and 10), scientific when the
// integer part alone has more digits than `precision`.
std::string FormatHdaGeneral(double v);
std::string FormatFixedPrecision(double v, int decimals, int precision = 10);

}  // namespace orv
