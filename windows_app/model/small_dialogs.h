#pragma once
// The OPC UA settings dialog, and the reserve settings dialog (reserv.ini) with the window that
// shows the state of the main/reserve link.
#include <filesystem>
#include <optional>
#include <string>

#include "core/meter.h"
#include "core/settings.h"
#include "core/reserve/main_reserve_link.h"

namespace orv::app {

inline constexpr int32_t kDefaultOpcUaPort = 16680;
// What the OPC UA dialog opens with: a stored port of 0 is offered as 16680.
OpcUaSettings OpcUaDialogValues(const OpcUaSettings& stored);

// Password access and the plain password. This program's OPC UA server has no certificate, so a
// client's password comes over the network unencrypted, and the server takes it only where
// cnf.ini allows that ([OPC_UA_allow_plain_password]); with password access on and the key off
// no client gets in. The configurator edits the settings of the Linux service, whose server
// takes the password encrypted: there the key is a choice for old clients only.
inline constexpr const char* kOpcUaPlainPasswordCheck = "Разрешать пароль в открытом виде (OPC_UA_allow_plain_password в cnf.ini)";
// The dialog's note beside the two check boxes.
const char* OpcUaPasswordNote(bool configuratorMode);
// Empty when the two boxes may be checked as they are; else why password access cannot be on.
std::string OpcUaPasswordAccessProblem(bool passwordAccess, bool plainAllowed, bool configuratorMode);
// OK of the dialog: the key, when it changed, in cnf.ini and in memory (taken by the OPC UA
// server at its next start). False when cnf.ini could not be written: nothing changes then.
bool ApplyOpcUaPlainPassword(bool allowed, Settings& live, const std::filesystem::path& programDir);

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
