/*
 * Recodes text between UTF-8 and UTF-16 one code point at a time, and copies the result into BSTR
 * or task memory. The UTF-8 entry points first build a temporary ComString and pass a view of it
 * to the allocating functions, which copy it before it goes away. A bare pointer is measured by
 * View up to its terminating zero.
 */
#include "platform/com/strings.h"

#include <cstring>

#include "platform/utf8.h"

namespace orv::com {

namespace {
constexpr char32_t kReplacement = platform::kReplacementChar;
using platform::AppendUtf8;

void AppendUtf16(ComString& out, char32_t cp) {
  if (cp >= 0x10000) {
    // U+1F600 leaves 0xF600 here, which splits into 0xD83D and 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<OLECHAR>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<OLECHAR>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<OLECHAR>(cp));
  }
}

}  // namespace

ComString FromUtf8(std::string_view in) {
  ComString out;
  out.reserve(in.size());
  // DecodeUtf8 moves i forward itself, hence no increment here.
  for (std::size_t i = 0; i < in.size();) AppendUtf16(out, platform::DecodeUtf8(in, i));
  return out;
}

std::string ToUtf8(ComStringView s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t u = static_cast<char16_t>(s[i]);
    // A high surrogate without a low one after it falls through to the replacement, and the next
    // unit is then read on its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size()) {
      const char32_t low = static_cast<char16_t>(s[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

ComStringView View(const OLECHAR* s) {
  if (!s) return {};
  std::size_t n = 0;
  while (s[n]) ++n;
  return {s, n};
}

std::string ToUtf8(const OLECHAR* s) { return ToUtf8(View(s)); }

BSTR AllocBstr(ComStringView s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }
BSTR AllocBstrUtf8(std::string_view utf8) { return AllocBstr(FromUtf8(utf8)); }

LPWSTR TaskMemString(ComStringView s) {
  // The extra unit holds the terminating zero, so an empty view still gets a block.
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
  if (!out) return nullptr;
  if (!s.empty()) std::memcpy(out, s.data(), s.size() * sizeof(OLECHAR));
  out[s.size()] = 0;
  return out;
}

LPWSTR TaskMemStringUtf8(std::string_view utf8) { return TaskMemString(FromUtf8(utf8)); }

}  // namespace orv::com
