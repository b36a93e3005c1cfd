#pragma once
// The meter list SET4TM.cfg: meters with their line settings and poll lists, telephone
// numbers, transparent channels, history switches, OPC UA settings and a copy of nine settings.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/tables.h"
#include "core/text.h"

namespace orv {

// Why a meter list cannot be read. `field` names the value by the record's field name
// ("skorost", "Adress", "MeterCount", "ChannelCount", "OpcUa.Port", ...).
enum class MeterListFault {
  NotANumber,     // `field` expected a number; `found` is the line's text
  OutOfRange,     // `field` holds `value`, outside `low`..`high`
  CountDoesNotFit,  // the meter count `value` is negative or needs more lines than the file has
  ChecksumKind,   // meter `meter` (named `found`) has the checksum kind `value`, none of 0, 1, 2
  NotText,        // the file is no windows-1251 text: `text` says why
  EndsEarly,      // strict reading only: the file ends where `field` was expected (`line` is the last)
  Utf8Text,       // strict reading only: UTF-8 text with letters beyond ASCII (`line` holds the first)
  AfterTheEnd,    // strict reading only: `line` holds text after the list's last line `value`
};

struct MeterListProblem {
  MeterListFault fault = MeterListFault::NotANumber;
  int line = 0;  // 1-based line where reading stopped
  std::string field;
  std::string found;  // UTF-8
  int64_t value = 0, low = 0, high = 0;
  int32_t meter = 0;
  TextProblem text;
};

// A meter list that cannot be read. what() says it in English for logs; users are told from
// problem().
class MeterListError : public std::runtime_error {
 public:
  explicit MeterListError(MeterListProblem problem);
  int line() const { return problem_.line; }
  const MeterListProblem& problem() const { return problem_; }

 private:
  MeterListProblem problem_;
};

struct MeterListOptions {
  bool configuratorMode = false;  // the configurator never downloads profiles: clear the switches
  // The list is read as if it held no meters before: a file without its count line gives none.
  // The tables change only once, whole, so no reader ever sees the count cleared half-way.
  bool fromEmptyList = false;
  // An upload is checked: a file that ends before its last line (EndsEarly), one in UTF-8
  // without its byte-order mark (Utf8Text) and one with more than blank lines after the list
  // (AfterTheEnd) are refused too.
  bool strict = false;
};

// Parses the file's text (windows-1251 bytes; a UTF-8 byte-order mark is skipped) into `tables`. Either the whole list is taken or,
// on a malformed file, MeterListError is thrown and the tables stay as they were. A file that
// ends early leaves the fields it does not reach at their previous values.
void ParseMeterList(std::string_view bytes, Tables& tables, const MeterListOptions& options = {});

// Reads the file into the tables; false (and nothing changed) when the file does not exist.
// Throws MeterListError for a malformed file.
bool LoadMeterListFile(const std::filesystem::path& path, Tables& tables, const MeterListOptions& options = {});

// The file's bytes (windows-1251, CR LF) for the current tables.
std::string MeterListText(const Tables& tables);

// Writes the file atomically and readable by its owner only (it holds meter passwords).
bool SaveMeterListFile(const std::filesystem::path& path, const Tables& tables);

// "Com1:" .. "Com9:" become "\\.\COM1" .. "\\.\COM9"; every other text is kept.
std::string TranslatePortName(const std::string& port);

}  // namespace orv
