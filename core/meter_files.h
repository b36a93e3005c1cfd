#pragma once
// The stem of a meter's file names. The history CSV files, the profile text files, the SQL
// update files and the history server's configuration all name a meter's files by it, so they
// agree on which files are whose.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/meter.h"

namespace orv {

// A meter or entry name as it stands in file names: every character that cannot stand in a file
// name on Windows or Linux (\ / : * ? " < > | and control characters) becomes "_", on both hosts
// alike, so the files and the history server's configuration name the same files everywhere and
// no name leads out of its folder. The data inside the files keeps the name as it is.
std::string FileNamePart(std::string_view name);

struct MeterFileStems {
  std::vector<std::string> stems;  // [1..count]
  // A meter whose name gave the stem of an earlier one (`holder`), so that it got a suffix.
  struct Clash {
    int32_t meter = 0;
    int32_t holder = 0;
  };
  std::vector<Clash> clashes;
};

// Windows file names ignore letter case, so "M1" and "m1" name one file there.
#ifdef _WIN32
inline constexpr bool kFileNamesIgnoreCase = true;
#else
inline constexpr bool kFileNamesIgnoreCase = false;
#endif

// The stems of meters 1..count: each name as FileNamePart. Names that differ only in characters
// a file name cannot hold ("1/2", "1:2", "1_2"), or where file names ignore case only in the case
// of their Latin or Cyrillic letters, would share every file, so the first meter in table order
// keeps the stem and each later one gets "_" and its number (then "_2", "_3"... while that is
// taken too). Every stem that clashes with no other stays as it always was: stored files are
// found by it.
MeterFileStems DecideMeterFileStems(const std::vector<TSET4TM>& meters, int32_t count,
                                    bool ignoreCase = kFileNamesIgnoreCase);

// Sets FileStem of meters 1..count as decided above; returns one log line per meter that got a
// suffix.
std::vector<std::string> AssignMeterFileStems(std::vector<TSET4TM>& meters, int32_t count);

// The stem of a meter's files: its FileStem once decided, else its name as FileNamePart.
std::string MeterFileStem(const TSET4TM& m);

}  // namespace orv
