#pragma once
// The meter list SET4TM.cfg: meters with their line settings and poll lists, telephone
// numbers, transparent channels, history switches, OPC UA settings and a copy of nine settings.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/tables.h"

namespace orv {

// A meter list that cannot be read; `line` is the 1-based line where reading stopped.
class MeterListError : public std::runtime_error {
 public:
  MeterListError(int line, const std::string& what);
  int line() const { return line_; }

 private:
  int line_;
};

struct MeterListOptions {
  bool configuratorMode = false;  // the configurator never downloads profiles: clear the switches
};

// Parses the file's text (windows-1251 bytes) into `tables`. Either the whole list is taken or,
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
