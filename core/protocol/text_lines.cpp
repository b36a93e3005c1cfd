#include "core/protocol/text_lines.h"

#include <atomic>
#include <fstream>
#include <system_error>

#include "core/text.h"

namespace orv {

namespace {
std::atomic<LineEnd> g_hostLineEnd{LineEnd::Lf};

void WriteLine(std::ios::openmode mode, std::string_view utf8Text, const std::filesystem::path& file, LineEnd end) {
  try {
    std::ofstream out(file, std::ios::binary | mode);
    if (!out) return;
    std::string line = Utf8ToCp1251(utf8Text);
    line += LineEndText(end);
    // One write per line, so lines of threads that share a file never mix inside a line.
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  } catch (...) {
    // A lost log line must never stop the caller.
  }
}
}  // namespace

void SetHostLineEnd(LineEnd end) { g_hostLineEnd.store(end); }
LineEnd HostLineEnd() { return g_hostLineEnd.load(); }
std::string_view LineEndText(LineEnd end) { return end == LineEnd::CrLf ? "\r\n" : "\n"; }

void AppendLineToFile(std::string_view utf8Text, const std::filesystem::path& file) {
  AppendLineToFile(utf8Text, file, HostLineEnd());
}
void AppendLineToFile(std::string_view utf8Text, const std::filesystem::path& file, LineEnd end) {
  WriteLine(std::ios::app, utf8Text, file, end);
}

void WriteTextLine(bool rewrite, std::string_view utf8Text, const std::filesystem::path& file) {
  WriteTextLine(rewrite, utf8Text, file, HostLineEnd());
}
void WriteTextLine(bool rewrite, std::string_view utf8Text, const std::filesystem::path& file, LineEnd end) {
  WriteLine(rewrite ? std::ios::trunc : std::ios::app, utf8Text, file, end);
}

}  // namespace orv
