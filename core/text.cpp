/*
 * Converts text between windows-1251 and UTF-8, prepares configuration bytes for parsing, and
 * formats and parses numbers without exceptions. Encoding work rests on one table for the upper
 * 128 bytes, read directly in one direction and searched in the other. PrepareConfigText builds on
 * these conversions and always delivers windows-1251 bytes or a fault with no bytes. The parsers
 * share TrimBlanks and return nullopt unless the whole remaining text is a number.
 */
#include "core/text.h"

#include "platform/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace orv {
namespace {

// Unicode code points of windows-1251 bytes 0x80..0xFF.
constexpr std::array<char16_t, 128> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// Returns -1 for a character that windows-1251 lacks. The position in the table gives the byte:
// U+0410 stands at index 64, so it becomes 0x80 + 64 = 0xC0.
int Cp1251ByteOf(char32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  for (size_t i = 0; i < kCp1251High.size(); ++i)
    if (kCp1251High[i] == cp) return static_cast<int>(0x80 + i);
  return -1;
}

}  // namespace

std::string Cp1251ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else
      platform::AppendUtf8(out, kCp1251High[c - 0x80]);
  }
  return out;
}

std::string Utf8ToCp1251(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // DecodeUtf8 moves i past what it consumed, which is what advances this loop. Malformed input
    // comes back as the replacement character; that is not in the table, so it turns into a
    // question mark like any other unrepresentable character.
    const int b = Cp1251ByteOf(platform::DecodeUtf8(s, i));
    out += b < 0 ? '?' : static_cast<char>(b);
  }
  return out;
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    // The replacement character can also stand in the text legitimately, as the bytes EF BF BD.
    // Comparing the source bytes at the old position tells that case from a decoding failure.
    if (platform::DecodeUtf8(s, i) == platform::kReplacementChar && s.compare(at, 3, "\xEF\xBF\xBD") != 0) return false;
  }
  return true;
}

// The order of the checks matters: UTF-16 is recognised first, so that it gets its own fault
// instead of being reported as a stray NUL byte.
ConfigText PrepareConfigText(std::string_view fileBytes) {
  ConfigText out;
  // A UTF-16 mark counts only with the NUL bytes that UTF-16 text has: in windows-1251 the same
  // two bytes are the letters "юя", which a file may well start with.
  if ((fileBytes.starts_with("\xFF\xFE") || fileBytes.starts_with("\xFE\xFF")) &&
      fileBytes.find('\0') != std::string_view::npos) {
    out.problem.fault = TextFault::Utf16;
    return out;
  }
  if (fileBytes.starts_with("\xEF\xBB\xBF")) {
    // Every mark goes, not just the first: a file written back without its mark must not show a
    // second one as the mark then, and what follows it in another light.
    while (fileBytes.starts_with("\xEF\xBB\xBF")) fileBytes.remove_prefix(3);
    // The choice is made for the whole text: one malformed sequence behind the mark means all of
    // it is kept as windows-1251, never a mixture.
    out.bytes = IsUtf8(fileBytes) ? Utf8ToCp1251(fileBytes) : std::string(fileBytes);
  } else {
    out.bytes = std::string(fileBytes);
  }
  if (const size_t nul = out.bytes.find('\0'); nul != std::string::npos) {
    out.problem.fault = TextFault::NulByte;
    // Line feeds before the NUL are counted, so CRLF counts once. Conversion leaves line feeds as
    // they are, so the number also fits the original file.
    out.problem.line = 1 + static_cast<int>(std::count(out.bytes.begin(), out.bytes.begin() + static_cast<std::ptrdiff_t>(nul), '\n'));
    out.bytes.clear();
  }
  return out;
}

// Traced for 12.5: the scientific form gives digits "125" and exponent 1, so e is 2 and the point
// goes after two digits.
std::string FormatGeneral15(double v) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  // Negative zero compares equal to zero and so loses its sign here.
  if (v == 0) return "0";
  // 15 significant digits in scientific form give the digits and the decimal exponent.
  char buf[64];
  // One digit before the point and 14 after it make 15. Rounding happens here, so a carry is
  // already reflected in the exponent read below.
  std::snprintf(buf, sizeof buf, "%.14e", v);
  // buf: [-]d.dddddddddddddde[+-]xx
  std::string s(buf);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t epos = s.find('e');
  int exp10 = std::atoi(s.c_str() + epos + 1);
  // Skips the decimal point at index 1, leaving the digits alone.
  std::string digits = s.substr(0, 1) + s.substr(2, epos - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Exponent as "0.d1d2... x 10^e": fixed form for -4 < e <= 15, scientific otherwise.
  int e = exp10 + 1;
  std::string out = neg ? "-" : "";
  if (e > 15 || e < -3) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E";
    out += std::to_string(exp10);
  } else if (e <= 0) {
    // For 0.0001 e is -3, which puts three zeros between the point and the digit.
    out += "0." + std::string(static_cast<size_t>(-e), '0') + digits;
  } else if (static_cast<size_t>(e) >= digits.size()) {
    // Puts back zeros that were stripped: 23000 has digits "23" and e = 5, so three are added.
    out += digits + std::string(static_cast<size_t>(e) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(e)) + "." + digits.substr(static_cast<size_t>(e));
  }
  return out;
}

std::string FormatFixed(double v, int decimals) {
  // The largest double has 309 digits before the point, which with sign and point leaves room for
  // 200 decimals; snprintf cuts off anything longer.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Strips spaces and tabs only, not line ends. The result is a view into the caller's text and must
// not outlive it.
std::string_view TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

std::optional<int32_t> ParseInt32(std::string_view text) {
  std::string_view t = TrimBlanks(text);
  if (t.empty()) return std::nullopt;
  bool neg = false;
  if (t[0] == '-' || t[0] == '+') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // Asking for more than two characters leaves a bare "0x" to the decimal path, where the x makes
  // it fail.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '$') {
    base = 16;
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // The 64-bit value lets -2147483648 be read as a positive number first and negated afterwards.
  int64_t value = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value, base);
  // Parsing stops at the first character that is no digit, so the end position must be checked
  // too, or "12abc" would pass as 12.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  if (neg) value = -value;
  // Hexadecimal texts may spell a negative 32-bit number as its bit pattern (0xFFFFFFFF).
  if (base == 16 && !neg && value > INT32_MAX && value <= UINT32_MAX) value = static_cast<int32_t>(static_cast<uint32_t>(value));
  // A hexadecimal text with a minus sign is not reinterpreted as a bit pattern, so -0xFFFFFFFF is
  // refused here.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<double> ParseDouble(std::string_view text) {
  std::string_view t = TrimBlanks(text);
  if (t.empty()) return std::nullopt;
  // std::from_chars accepts a minus sign but no plus. A lone "+" leaves nothing to parse and is
  // refused below.
  if (t[0] == '+') t.remove_prefix(1);
  double v = 0;
  // Does not depend on the locale: the decimal separator is a point, and "1,5" fails because the
  // comma is left over.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Changes only A to Z, so the bytes of non-ASCII letters stay intact in either encoding, and
// Cyrillic text that differs in case remains different.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace orv
