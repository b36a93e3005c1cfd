#pragma once
// Texts of result codes from message tables, and the default languages they are asked in.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/com/com.h"

namespace orv::com {

// Language ids of the user's and the system's default language (US English where the system
// has no such notion).
uint16_t UserDefaultLanguage();
uint16_t SystemDefaultLanguage();

// The UTF-8 text of `code` in exactly `language`: from the message table of the module named
// `module` when the process has it loaded, else from the system's message table; nothing when
// neither has it (always so where the system has no message tables).
std::optional<std::string> MessageTableText(const char* module, HRESULT code, uint16_t language);

}  // namespace orv::com
