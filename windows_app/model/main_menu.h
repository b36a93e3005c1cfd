#pragma once
// What the main menu offers: its top-level entries, and which commands are grey while polling
// runs (those that edit the tables). Commands are named by their design names (N4, OPCUA1...).
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_value.h"

namespace orv::app {

// The top-level entries in order. The configurator edits a remote service, which has neither
// transparent channels nor a reserve link here: those entries go, menu and all.
std::vector<std::string> MainMenuTitles(bool configuratorMode);
// A command that edits the meters, modems, groups or OPC UA settings is grey while polling runs.
bool MenuCommandEnabled(std::string_view name, bool pollingActive);

// "Файл"'s exchange-log item offers the opposite of the state the lines are in, whether that
// came from cnf.ini at start, from the meter dialog or from the item itself.
const char* ExchangeLogCaption(bool logging);
// A click on the item: the logs switch over; switching them on gives the warning to show
// (they grow fast), switching them off nothing.
std::string ToggleExchangeLog(SharedFlag& logging);

// The tray menu's "Выход" ends polling and the OPC service: a second click of a slow double
// click on the icon can land on it, so it is asked first.
std::string TrayExitQuestion(bool pollingActive);

}  // namespace orv::app
