/*
 * Turns system error numbers and std::error_code values into trimmed UTF-8 text, with a numbered
 * fallback when the system has none.
 */
#include "platform/error_text.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace orv::platform {
namespace {
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}
}  // namespace

std::string SystemErrorText(int code) {
#ifdef _WIN32
  wchar_t* text = nullptr;
  // System texts may hold inserts such as %1; no arguments are passed, so they must stay
  // unexpanded. The call allocates the buffer, which LocalFree releases below.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text) {
    // The first call only measures; n excludes the terminating null, so none ends up in the
    // string.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes > 0 ? bytes : 0));
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), bytes, nullptr, nullptr);
  }
  if (text) LocalFree(text);
#else
  char buf[256];
  // The GNU form returns the text, which may or may not be in `buf`.
  std::string out = strerror_r(code, buf, sizeof buf);
  // Cleared so that the numbered fallback below applies.
  if (out.rfind("Unknown error", 0) == 0) out.clear();
#endif
  out = Trimmed(std::move(out));
  return out.empty() ? "код " + std::to_string(code) : out;
}

std::string ErrorText(const std::error_code& ec) {
  // Errno values under generic_category do not match here and take message().
  if (ec.category() == std::system_category()) return SystemErrorText(ec.value());
  return Trimmed(ec.message());
}

}  // namespace orv::platform
