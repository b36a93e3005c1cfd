#pragma once
// The history server's configuration file: its item tree, one branch per meter with the history
// CSV files of that meter as items.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/catalogue.h"
#include "core/meter.h"
#include "core/meter_files.h"

namespace orv {

class Tables;

inline constexpr const char* kHdaConfigFileName = "Histavon.config.xml";

// programDir / "HDA" / "Histavon.config.xml".
std::filesystem::path HdaConfigXmlPath(const std::filesystem::path& programDir);

// The whole file text (UTF-8, CR LF) for meters 1..meterCount of `meters`.
std::string BuildHdaConfigXml(const std::vector<TSET4TM>& meters, int32_t meterCount, const Catalogue& catalogue);

// The meters as a file written by BuildHdaConfigXml names them and their files; empty when
// there is no such file.
std::vector<FormerMeterFiles> ReadFormerMeterFiles(const std::filesystem::path& file);

// Writes the file, creating its folder (one level) when missing; the old file is replaced whole.
// A failure comes back as an error for the caller to log; nothing is thrown, so a folder that
// cannot be written never ends start-up. With `stemChanges`, it gets a log line for each meter
// whose files the old file named otherwise (DescribeStemChanges).
std::error_code WriteHdaConfigXml(const Tables& tables, const std::filesystem::path& file,
                                  std::vector<std::string>* stemChanges = nullptr);

}  // namespace orv
