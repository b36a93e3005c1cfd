#pragma once
// What the user is told, in Russian, when a configuration file cannot be read. The readers keep
// their typed faults; the sentences are built here.
#include <filesystem>
#include <string>

#include "core/meter_list_file.h"
#include "core/text.h"
#include "windows_app/model/poll_groups.h"

namespace orv::app {

// The file's full name as UTF-8.
std::string PathText(const std::filesystem::path& file);

// "Ошибка в файле списка счетчиков «<file>», строка N: <what was wrong>."
std::string MeterListErrorText(const std::filesystem::path& file, const MeterListProblem& problem);
// "Ошибка в файле настроек «<file>»: <why it is no text>."
std::string SettingsFileErrorText(const std::filesystem::path& file, const TextProblem& problem);

// "Ошибка в файле групп опроса «<file>», строка N: <what was wrong>."
std::string GroupsFileErrorText(const std::filesystem::path& file, const GroupsFileProblem& problem);

// "<what> в файл «<file>»: <why>." and whether the file stayed as it was or there was none (as
// the disk shows now). `what` says what was not written: "Список счетчиков не записан".
std::string FileNotWrittenText(const std::string& what, const std::filesystem::path& file);

// A list kept in the program that could not be written to its file: what the user is told. The
// changes stay in the program and are written at the next save and at exit.
enum class ListFile { Meters, Modems, Groups };
std::string NotWrittenText(ListFile list, const std::filesystem::path& file);
// The same list still not written when the program ends.
std::string NotWrittenAtExitText(ListFile list, const std::filesystem::path& file);
// A list saved under a name the user chose.
std::string NotSavedAsText(ListFile list, const std::filesystem::path& file);
// A file that could not be read at start, when the user's changes replace it: kept beside it
// under the name `copy`; or it could not be kept (`why`), and so it is not replaced.
std::string DamagedKeptText(ListFile list, const std::filesystem::path& file, const std::filesystem::path& copy);
std::string DamagedNotKeptText(ListFile list, const std::filesystem::path& file, const std::string& why);
// A dialog's values whose file could not be written: the dialog stays open with them.
std::string DialogNotWrittenText(const std::string& what, const std::filesystem::path& file);

}  // namespace orv::app
