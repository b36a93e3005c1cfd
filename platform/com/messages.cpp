/*
 * Looks up the text of a result code in Windows message tables and converts it to UTF-8; other
 * systems report US English and no text.
 */
#include "platform/com/messages.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/com/strings.h"
#endif

namespace orv::com {

#ifdef _WIN32

uint16_t UserDefaultLanguage() { return GetUserDefaultLangID(); }
uint16_t SystemDefaultLanguage() { return GetSystemDefaultLangID(); }

std::optional<std::string> MessageTableText(const char* module, HRESULT code, uint16_t language) {
  // Inserts are ignored because no arguments are passed; placeholders such as %1 stay in the text.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE handle = nullptr;
  if (module) {
    const ComString name = FromUtf8(module);
    // Finds only modules already loaded and takes no reference. A null result leaves just the
    // system table to search.
    handle = GetModuleHandleW(reinterpret_cast<const wchar_t*>(name.c_str()));
  }
  // Without a module handle FROM_HMODULE would search the program itself.
  if (handle) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the function stores its own buffer's address through this argument, hence
  // the cast; LocalFree must release it.
  const DWORD n = FormatMessageW(flags, handle, static_cast<DWORD>(code), language, reinterpret_cast<wchar_t*>(&buffer),
                                 0, nullptr);
  if (n == 0 || !buffer) return std::nullopt;
  std::string text = ToUtf8(reinterpret_cast<const OLECHAR*>(buffer));
  LocalFree(buffer);
  return text;
}

#else

uint16_t UserDefaultLanguage() { return 0x0409; }
uint16_t SystemDefaultLanguage() { return 0x0409; }
std::optional<std::string> MessageTableText(const char*, HRESULT, uint16_t) { return std::nullopt; }

#endif

}  // namespace orv::com
