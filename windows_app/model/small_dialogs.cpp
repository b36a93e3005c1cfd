/*
 * Supplies the values, texts and checks behind the OPC UA dialog and the state window of the
 * reserve link. The OPC UA rules depend on configuratorMode, as the edited settings may belong to
 * this program or to the Linux service.
 */
#include "windows_app/model/small_dialogs.h"

#include "core/datetime.h"

namespace orv::app {

OpcUaSettings OpcUaDialogValues(const OpcUaSettings& stored) {
  OpcUaSettings s = stored;
  if (s.Port == 0) s.Port = kDefaultOpcUaPort;
  return s;
}

const char* OpcUaPasswordNote(bool configuratorMode) {
  return configuratorMode
             ? "Служба Linux принимает пароль OPC UA зашифрованным; в открытом виде — только если это разрешено ниже."
             : "Эта программа получает пароль OPC UA без шифрования: он передается по сети в открытом виде. "
               "Парольный доступ включается только вместе с разрешением ниже.";
}

std::string OpcUaPasswordAccessProblem(bool passwordAccess, bool plainAllowed, bool configuratorMode) {
  // One combination is refused: password access on, plain password off, and not in configurator
  // mode.
  if (!passwordAccess || plainAllowed || configuratorMode) return {};
  return "Парольный доступ нельзя включить: эта программа получает пароль OPC UA только в открытом виде (без "
         "шифрования), а пароль в открытом виде не разрешен, так что ни один клиент не смог бы войти.\n"
         "Отметьте «Разрешать пароль в открытом виде», чтобы включить парольный доступ.";
}

bool ApplyOpcUaPlainPassword(bool allowed, Settings& live, const std::filesystem::path& programDir) {
  // An unchanged value counts as success without touching cnf.ini.
  if (live.OPC_UA_allow_plain_password == allowed) return true;
  if (!WriteSettingsKey(programDir / "cnf.ini", "OPC_UA_allow_plain_password", "OPC_UA_allow_plain_password",
                        allowed ? "1" : "0"))
    return false;
  live.OPC_UA_allow_plain_password = allowed;
  return true;
}

// Each role judges the other side differently: a reserve server asks the link whether the main one
// works, while a main server takes one connected client as enough.
std::optional<ReserveStateView> ReserveState(const MainReserveLink& link) {
  const ReserveSettings& s = link.Settings();
  if (!s.Use_Reserv) return std::nullopt;
  ReserveStateView v;
  v.role = s.IsReserve() ? "резервный" : "Основной";
  bool working = false;
  TDateTime last = 0;
  if (s.IsReserve()) {
    working = link.MainServerWorking();
    last = link.LastGoodFromMain();
  } else {
    working = link.ClientCount() > 0;
    last = link.LastClientText();
    for (const ConnectionInfo& c : link.Clients())
      v.clients += c.remoteAddress + ":" + std::to_string(c.remotePort) + "\r\n";
  }
  v.otherServer = working ? "Работает" : "Неисправен";
  // A time of 0 means nothing has come yet, and the text then stays empty instead of showing the
  // zero date.
  if (last != 0) v.lastReceipt = FormatDefaultDateTime(last);
  return v;
}

}  // namespace orv::app
