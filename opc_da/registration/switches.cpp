/*
 * Finds the first known COM switch by comparing whole upper-cased words, so an abbreviation does
 * not match.
 */
#include "opc_da/registration/switches.h"

#include <algorithm>
#include <cctype>

namespace orv::opcda {

ComSwitch ParseComSwitches(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
    std::string s = arg.substr(1);
    // "/RegServer" becomes "REGSERVER". The unsigned char parameter matters: toupper is undefined
    // for negative values, which non-ASCII bytes can produce.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (s == "EMBEDDING" || s == "AUTOMATION") return ComSwitch::Embedding;
    if (s == "REGSERVER") return ComSwitch::RegServer;
    if (s == "UNREGSERVER") return ComSwitch::UnregServer;
    if (s == "REGSERVERPERUSER") return ComSwitch::RegServerPerUser;
    if (s == "UNREGSERVERPERUSER") return ComSwitch::UnregServerPerUser;
  }
  return ComSwitch::None;
}

}  // namespace orv::opcda
