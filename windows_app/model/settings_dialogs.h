#pragma once
// The settings dialogs' rules: the global half of the meter dialog, the additional-settings
// dialog and the remote password, each with the cnf.ini keys it writes.
#include <filesystem>
#include <string>

#include "core/settings.h"

namespace orv::app {

// The global controls of the meter dialog while it is open. `values` holds what the controls
// show; the enabled states follow the interlocks.
struct GlobalSettingsForm {
  Settings values;
  std::string separator = ";";      // Separat
  bool useTcpClientMode = false;    // CB_tcp_client_mode (meter half)
  bool useTcp = false;              // CB_Use_TCP (meter half)
  bool latchIntervalEnabled = false;  // SpinZach
  bool averagingPeriodEnabled = true; // Time_AVG

  static GlobalSettingsForm From(const Settings& live, const std::string& separator);
};

// "Считывать защелкнутые параметры" clicked (also the web check box, which shares the handler).
void OnLatchCheckClicked(GlobalSettingsForm& form);
// "Усреднять мощность" clicked: switching it on switches latching off and averaging on at once.
void OnAveragingClicked(GlobalSettingsForm& form, Settings& live);
// "Мощность в кВт" clicked: the unit applies at once; the caller rebuilds the catalogue.
void OnPowerUnitClicked(GlobalSettingsForm& form, Settings& live);

// The menu offers these values; any other text falls back to the default.
inline constexpr int kProfilePeriodChoices[] = {1, 2, 3, 4, 6, 12};
inline constexpr int kAveragingChoices[] = {1, 2, 3, 5, 10, 15, 20, 30};
int ParseChoice(const std::string& text, int fallback);

// OK of the meter dialog: the keys are written to cnf.ini in the dialog's order, the form's
// global values become the live settings, and SET4TM.val is dropped (kept values belong to the
// old settings). `separator` takes the profile separator for this run. Returns empty, or, when
// cnf.ini could not be written, what the user is told; nothing is taken then.
std::string ApplyGlobalSettings(const GlobalSettingsForm& form, Settings& live, std::string& separator,
                         const std::filesystem::path& programDir);

// OK of "Дополнительные настройки": three settings, written at once; returns as ApplyGlobalSettings.
struct AdditionalSettingsForm {
  bool Eday_opros_one_raz = false;
  bool tcp_client_mode_perezpusk = false;
  int32_t tcp_client_mode_perezpusk_interval = 10;
};
std::string ApplyAdditionalSettings(const AdditionalSettingsForm& form, Settings& live, const std::filesystem::path& programDir);

// The remote password command: an empty answer changes nothing. Returns empty, or, when cnf.ini
// could not be written, what the user is told.
std::string SetRemotePassword(const std::string& password, const std::filesystem::path& programDir);

// Poll period dialog range.
inline constexpr int32_t kTaktMin = 1, kTaktMax = 6600000;

}  // namespace orv::app
