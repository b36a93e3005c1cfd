#pragma once
// COM strings (16-bit OLECHAR, UTF-16) to and from the program's UTF-8 strings, and the copies
// handed to clients: BSTRs and task-memory strings.
#include <string>
#include <string_view>

#include "platform/com/com.h"

namespace orv::com {

using ComString = std::basic_string<OLECHAR>;
using ComStringView = std::basic_string_view<OLECHAR>;

// Invalid UTF-8 bytes and lone surrogates become U+FFFD; nothing is dropped silently.
ComString FromUtf8(std::string_view utf8);
std::string ToUtf8(ComStringView s);
// A null pointer reads as the empty string.
std::string ToUtf8(const OLECHAR* s);
ComStringView View(const OLECHAR* s);

// nullptr when memory runs out.
BSTR AllocBstr(ComStringView s);
BSTR AllocBstrUtf8(std::string_view utf8);
LPWSTR TaskMemString(ComStringView s);
LPWSTR TaskMemStringUtf8(std::string_view utf8);

}  // namespace orv::com
