#pragma once
// The OPC UA settings dialog, and the reserve settings dialog (reserv.ini) with the window that
// shows the state of the main/reserve link.
#include <filesystem>
#include <optional>
#include <string>

#include "core/meter.h"
#include "core/reserve/main_reserve_link.h"

namespace orv::app {

inline constexpr int32_t kDefaultOpcUaPort = 16680;
// What the OPC UA dialog opens with: a stored port of 0 is offered as 16680.
OpcUaSettings OpcUaDialogValues(const OpcUaSettings& stored);

inline constexpr const char* kRoleNames[] = {"Основной сервер", "Резервный сервер"};

// What the reserve state window shows of the running link.
struct ReserveStateView {
  std::string role;         // "Роль"
  std::string lastReceipt;  // "Последний приём": empty while nothing came
  std::string otherServer;  // "Другой сервер": "Работает" or "Неисправен"
  std::string clients;      // main role: "address:port" of each reserve client, one a line
};
// Empty when the link is off (the window then says "Нет резервирования").
std::optional<ReserveStateView> ReserveState(const MainReserveLink& link);
inline constexpr const char* kNoReserve = "Нет резервирования";

}  // namespace orv::app
