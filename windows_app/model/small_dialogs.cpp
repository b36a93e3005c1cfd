#include "windows_app/model/small_dialogs.h"

#include "core/datetime.h"

namespace orv::app {

OpcUaSettings OpcUaDialogValues(const OpcUaSettings& stored) {
  OpcUaSettings s = stored;
  if (s.Port == 0) s.Port = kDefaultOpcUaPort;
  return s;
}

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
  if (last != 0) v.lastReceipt = FormatDefaultDateTime(last);
  return v;
}

}  // namespace orv::app
