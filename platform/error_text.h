#pragma once
// The system's error texts as UTF-8. The Windows runtime and libraries hand them over in the ANSI
// code page (Russian texts in windows-1251), which the program's UTF-8 strings must never carry:
// they are converted here, once, from the system's own UTF-16 texts.
#include <string>
#include <system_error>

namespace orv::platform {

// The system's text for an error number (a Win32 or Winsock code on Windows, errno elsewhere),
// without the closing period and line end. A number without a text gives "код N".
std::string SystemErrorText(int code);

// An error code's text: system codes through SystemErrorText, other categories (whose texts are
// the libraries' own ASCII texts) as their message() says.
std::string ErrorText(const std::error_code& ec);

}  // namespace orv::platform
