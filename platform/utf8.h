#pragma once
// UTF-8 code points, shared by every conversion of the program's strings (windows-1251 files,
// COM strings, OPC UA names).
#include <cstddef>
#include <string>
#include <string_view>

namespace orv::platform {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at `pos` and moves `pos` past it. A byte that starts no valid sequence
// (cut, overlong, a surrogate, beyond Unicode) gives U+FFFD and moves on by one byte only, so
// nothing after it is lost.
inline char32_t DecodeUtf8(std::string_view s, size_t& pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  bool ok = extra >= 0 && pos + static_cast<size_t>(extra) < s.size();
  for (int k = 1; ok && k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(s[pos + static_cast<size_t>(k)]);
    ok = (c & 0xC0) == 0x80;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (ok && (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
  if (!ok) {
    ++pos;
    return kReplacementChar;
  }
  pos += static_cast<size_t>(extra) + 1;
  return cp;
}

inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace orv::platform
