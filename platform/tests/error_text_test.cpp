#include "platform/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/utf8.h"

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would bring the old socket header
#include <windows.h>
#endif

namespace orv::platform {
namespace {

[[maybe_unused]] bool IsUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();)
    if (DecodeUtf8(s, i) == kReplacementChar) return false;
  return true;
}

#ifdef _WIN32
// What the system says in UTF-16, as UTF-8: the text the user must see, whatever the ANSI code
// page (a Russian system gives windows-1251 through the "A" functions).
std::string SystemSays(DWORD code) {
  wchar_t buf[1024];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, 1024, nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) --n;
  std::string out(static_cast<size_t>(n) * 4, '\0');
  out.resize(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), static_cast<int>(out.size()), nullptr, nullptr)));
  return out;
}

TEST(ErrorText, SystemTextsAreTheSystemsOwnInUtf8) {
  for (DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED}, DWORD{WSAECONNREFUSED}}) {
    const std::string text = SystemErrorText(static_cast<int>(code));
    EXPECT_TRUE(IsUtf8(text)) << code;
    EXPECT_EQ(text, SystemSays(code)) << code;
    EXPECT_EQ(ErrorText(std::error_code(static_cast<int>(code), std::system_category())), text) << code;
  }
}
#else
TEST(ErrorText, SystemTextsAreTheSystemsOwn) {
  EXPECT_EQ(SystemErrorText(ECONNREFUSED), "Connection refused");
  EXPECT_EQ(ErrorText(std::make_error_code(std::errc::connection_refused)), "Connection refused");
}
#endif

TEST(ErrorText, NumberWithoutTextIsNamed) { EXPECT_EQ(SystemErrorText(987654), "код 987654"); }

}  // namespace
}  // namespace orv::platform
