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

// An entry name as it stands in file names: every character that cannot stand in a file name on
// Windows or Linux (\ / : * ? " < > | and control characters) becomes "_", on both hosts alike,
// so no name leads out of its folder. The data inside the files keeps the name as it is.
std::string FileNamePart(std::string_view name);

// A meter's name as the stem of its files, from the name alone: every character that cannot
// stand in a file name, and "%" itself, is written "%" and its two hex digits ("1/2" is
// "1%2F2", "50%" is "50%25"). Two names never give one stem, and every other name is its own
// stem, as its files were always named.
std::string EscapedFileStem(std::string_view name);

struct MeterFileStems {
  std::vector<std::string> stems;  // [1..count]
  // A meter whose name differs from another's (`twin`) only in the case of its letters, or not
  // at all, so that its stem carries a mark.
  struct Clash {
    int32_t meter = 0;
    int32_t twin = 0;
  };
  std::vector<Clash> clashes;
};

// The stems of meters 1..count: each name as EscapedFileStem. Where file names ignore case
// (Windows, and FAT or SMB folders on Linux) names that differ only in the case of their Latin
// or Cyrillic letters would still share every file: each of them gets "%u" and the pattern of
// its capitals as a mark, and a name that stands twice in the list also "%m" and a number from
// its line and address. Both hosts decide alike, so a list names the same files everywhere; only
// such twins depend on the rest of the list, never on its order.
MeterFileStems DecideMeterFileStems(const std::vector<TSET4TM>& meters, int32_t count, bool ignoreCase = true);

// Sets FileStem of meters 1..count as decided above; returns one log line per meter that got a
// mark.
std::vector<std::string> AssignMeterFileStems(std::vector<TSET4TM>& meters, int32_t count);

// The stem of a meter's files: its FileStem once decided, else its name as EscapedFileStem.
std::string MeterFileStem(const TSET4TM& m);

// A meter as the files of the last run named it: its name and stem, in table order.
struct FormerMeterFiles {
  std::string name;
  std::string stem;
  bool stemKnown = false;  // a meter without history items left no file name to tell it by
};

// One log line for each meter whose stem is not the one the last run gave it: a meter of the
// same name whose stem changed, or a renamed meter (an old name gone, a new one in its place of
// the list). The line names the old files and the new ones; the old ones are left as they are.
std::vector<std::string> DescribeStemChanges(const std::vector<TSET4TM>& meters, int32_t count,
                                             const std::vector<FormerMeterFiles>& former);

}  // namespace orv
