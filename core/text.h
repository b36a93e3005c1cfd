#pragma once
// Text helpers shared by every file reader and writer.
//
// Encoding rule: every std::string inside the program holds UTF-8. Files, logs and web pages
// are windows-1251 on both hosts, so readers convert with Cp1251ToUtf8 and writers with
// Utf8ToCp1251 at the edge. The conversion is lossless for every byte: the one byte that
// windows-1251 leaves undefined (0x98) maps to U+0098 and back.
//
// Numbers are formatted and parsed without the process-wide locale: "." is always the
// decimal separator.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

std::string Cp1251ToUtf8(std::string_view bytes);
// Characters that windows-1251 cannot hold become '?'; malformed UTF-8 bytes too.
std::string Utf8ToCp1251(std::string_view utf8);

// Configuration files (cnf.ini, SET4TM.cfg) as windows-1251 text ready for their readers.
enum class TextFault {
  None,
  Utf16,    // a UTF-16 byte-order mark: Notepad's "Unicode"
  NulByte,  // no text line holds a NUL byte: UTF-16 without a mark, or a binary file
};
struct TextProblem {
  TextFault fault = TextFault::None;
  int line = 0;  // 1-based line of the first NUL byte
  explicit operator bool() const { return fault != TextFault::None; }
};
struct ConfigText {
  std::string bytes;  // windows-1251, without a byte-order mark
  TextProblem problem;
};
// A UTF-8 byte-order mark (Notepad's "UTF-8") is dropped, and the text behind it, when it is
// UTF-8, converted to windows-1251. Any other file is taken as windows-1251 bytes unless it is
// plainly no such text: then `problem` says why and `bytes` is empty, so nothing is half read.
ConfigText PrepareConfigText(std::string_view fileBytes);
// True when the bytes are well-formed UTF-8 (plain ASCII is).
bool IsUtf8(std::string_view s);

// Shortest general form with up to 15 significant digits, "." as separator, as the
// meter list, the reserve link and the SQL files write floating-point numbers:
// 0.0423726851851852, 230, -5, 1E-5, 1.5E20.
std::string FormatGeneral15(double v);

// Fixed notation with `decimals` digits after ".", rounding half away from zero on the decimal
// digits as printf does ("12.500000").
std::string FormatFixed(double v, int decimals);

// Integer of a text as the settings and list readers take it: optional blanks around, optional
// sign, decimal digits, or hexadecimal after "0x"/"0X" or "$". nullopt for anything else
// or a value outside 32 bits.
std::optional<int32_t> ParseInt32(std::string_view text);

// Floating-point number with "." as separator (blanks around allowed); nullopt otherwise.
std::optional<double> ParseDouble(std::string_view text);

std::string_view TrimBlanks(std::string_view s);

// Upper/lower case of ASCII letters only; used for keys and names compared without case.
std::string AsciiLower(std::string_view s);

}  // namespace orv
