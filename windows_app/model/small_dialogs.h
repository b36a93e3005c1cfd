#pragma once
// The OPC UA settings dialog and the reserve settings dialog (reserv.ini).
#include <filesystem>
#include <string>

#include "core/meter.h"

namespace orv::app {

inline constexpr int32_t kDefaultOpcUaPort = 16680;
// What the OPC UA dialog opens with: a stored port of 0 is offered as 16680.
OpcUaSettings OpcUaDialogValues(const OpcUaSettings& stored);

// reserv.ini, section "reserv".
struct ReserveSettings {
  bool Use_Reserv = false;
  int32_t Role_reserv = 0;  // 0 main, 1 reserve
  std::string IP_adr_Osn_komp = "127.0.0.1";
  std::string IP_adr_Reserv_komp = "192.168.0.2";
  int32_t IP_Port_Osn_komp = 4000;
  int32_t Timeout_razriv_svyazi = 30;
  int32_t Timeout_reaktivacii = 30;
};
ReserveSettings LoadReserveSettings(const std::filesystem::path& reservIni);
bool SaveReserveSettings(const std::filesystem::path& reservIni, const ReserveSettings& s);

inline constexpr const char* kRoleNames[] = {"Основной сервер", "Резервный сервер"};

}  // namespace orv::app
