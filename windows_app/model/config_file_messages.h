#pragma once
// What the user is told, in Russian, when a configuration file cannot be read. The readers keep
// their typed faults; the sentences are built here.
#include <filesystem>
#include <string>

#include "core/meter_list_file.h"
#include "core/text.h"

namespace orv::app {

// The file's full name as UTF-8.
std::string PathText(const std::filesystem::path& file);

// "Ошибка в файле списка счетчиков «<file>», строка N: <what was wrong>."
std::string MeterListErrorText(const std::filesystem::path& file, const MeterListProblem& problem);
// "Ошибка в файле настроек «<file>»: <why it is no text>."
std::string SettingsFileErrorText(const std::filesystem::path& file, const TextProblem& problem);

// A list kept in the program that could not be written to its file: what the user is told. The
// changes stay in the program; the file keeps what it held.
enum class ListFile { Meters, Modems, Groups };
std::string NotWrittenText(ListFile list, const std::filesystem::path& file);

}  // namespace orv::app
