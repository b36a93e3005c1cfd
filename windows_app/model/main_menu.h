#pragma once
// What the main menu offers: its top-level entries, and which commands are grey while polling
// runs (those that edit the tables). Commands are named by their design names (N4, OPCUA1...).
#include <string>
#include <string_view>
#include <vector>

namespace orv::app {

// The top-level entries in order. The configurator edits a remote service, which has neither
// transparent channels nor a reserve link here: those entries go, menu and all.
std::vector<std::string> MainMenuTitles(bool configuratorMode);
// A command that edits the meters, modems, groups or OPC UA settings is grey while polling runs.
bool MenuCommandEnabled(std::string_view name, bool pollingActive);

}  // namespace orv::app
