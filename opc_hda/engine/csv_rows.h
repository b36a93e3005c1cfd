#pragma once
// Rows of the history data files ("VAL", "MOD", "ATT", "ANN") into history records. A row is one
// line without its line end, in the files' encoding (windows-1251); texts in the records are UTF-8.
#include <cstdint>
#include <optional>
#include <string_view>

#include "opc_hda/engine/hda_types.h"

namespace orv::hda {

// Fields of a row, separated by "," only (no quoting). A row that ends right after a comma has
// no further field; two commas in a row give an empty field.
class FieldReader {
 public:
  explicit FieldReader(std::string_view row) : row_(row) {}
  std::optional<std::string_view> Next();
  bool AtEnd() const { return done_; }

 private:
  std::string_view row_;
  size_t pos_ = 0;
  bool done_ = false;
};

// Speeds up reading the times of one file, whose rows mostly share their date: keeps the day
// number of the last date, and the offset of local time of this host from UTC for a local day
// (or, on a day when the zone changes, for an hour) when it is the same at both ends.
class RowTimeCache {
 public:
  // Days since 1601-01-01 of a date; nullopt when the date does not exist.
  std::optional<int64_t> DaysOf(int year, int month, int day);
  // `localTicks` counts 100 ns ticks since 1601-01-01 on the local calendar; nullopt when the
  // instant lies before 1601 UTC.
  std::optional<FileTime> ToUtc(FileTime localTicks);

 private:
  std::optional<FileTime> UniformOffset(FileTime start, FileTime length);
  int lastYear_ = 0, lastMonth_ = 0, lastDay_ = 0;
  std::optional<int64_t> lastDays_;
  int64_t cachedDay_ = -1, checkedDay_ = -1, cachedHour_ = -1;
  FileTime dayOffset_ = 0, hourOffset_ = 0;
};

// Reads the next field as a time: "yyyy-mm-ddThh:mm:ss[.fff]" (a blank may stand for "T"), UTC;
// with a closing "Z" local time; "+" or "-" and anything after it is ignored. An empty field is
// time 0. False when the field is missing or is no such time.
bool ParseRowTime(FieldReader& fields, FileTime& out, RowTimeCache* cache = nullptr);

bool ParseValRow(std::string_view row, RawValue& out, RowTimeCache* cache = nullptr);
bool ParseModRow(std::string_view row, ModifiedValue& out, RowTimeCache* cache = nullptr);
bool ParseAttRow(std::string_view row, AttributeValue& out, RowTimeCache* cache = nullptr);
bool ParseAnnRow(std::string_view row, Annotation& out, RowTimeCache* cache = nullptr);

// Number fields: leading white space skipped, the number ends at the first white space.
std::optional<double> ParseDoubleField(std::string_view field);
// Decimal, or hexadecimal after "0x"; must fit into 32 bits.
std::optional<uint32_t> ParseUnsignedField(std::string_view field);

}  // namespace orv::hda
