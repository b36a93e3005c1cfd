#pragma once
// The two line writers behind every log and history file of the core. Text arrives in UTF-8
// and is written as windows-1251; the line end belongs to the host (CR LF in the Windows
// program, LF in the service) and is chosen once at start-up with SetHostLineEnd.
#include <filesystem>
#include <string_view>

namespace orv {

enum class LineEnd { CrLf, Lf };

// The process-wide line end of the writers below (LF until the host says otherwise).
void SetHostLineEnd(LineEnd end);
LineEnd HostLineEnd();
std::string_view LineEndText(LineEnd end);

// Appends text + line end, creating the file when needed. File errors are swallowed: a log
// that cannot be written must not disturb polling.
void AppendLineToFile(std::string_view utf8Text, const std::filesystem::path& file);
void AppendLineToFile(std::string_view utf8Text, const std::filesystem::path& file, LineEnd end);

// As AppendLineToFile, but starts the file anew when `rewrite` is set.
void WriteTextLine(bool rewrite, std::string_view utf8Text, const std::filesystem::path& file);
void WriteTextLine(bool rewrite, std::string_view utf8Text, const std::filesystem::path& file, LineEnd end);

}  // namespace orv
