#pragma once
// The command-line switches of a COM local server: started by COM, register, unregister.
#include <string>
#include <vector>

namespace orv::opcda {

enum class ComSwitch { None, Embedding, RegServer, UnregServer, RegServerPerUser, UnregServerPerUser };

// Switches start with "-" or "/" and ignore letter case; "AUTOMATION" counts as "EMBEDDING".
// The first switch that names one of these wins; other arguments are ignored.
ComSwitch ParseComSwitches(const std::vector<std::string>& args);

}  // namespace orv::opcda
