#pragma once
// The wildcard patterns clients give OPC servers to select names by (the OPC DA browse filter
// and the OPC HDA "ItemID" browse filter use the same rules).
#include <string_view>

namespace orv {

// True when the UTF-8 `text` matches `pattern` as a whole. Latin and Cyrillic letters compare
// without regard to case. "*" any run of characters, "?" any one character, "#" one decimal
// digit, "[...]" one character of a list or range ("a-c"), "[!...]" one character not in it;
// a "[" without its "]" stands for itself.
bool WildcardMatch(std::string_view text, std::string_view pattern);

}  // namespace orv
