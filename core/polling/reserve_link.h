#pragma once
// What the value-store update and the main tick need from the main/reserve link. The Windows
// program plugs in the real link; the service has none.
#include <string>

#include "core/datetime.h"

namespace orv {

class ReserveLink {
 public:
  virtual ~ReserveLink() = default;
  // `Use_Reserv`: main/reserve operation is switched on.
  virtual bool UseReserv() const { return false; }
  // `Role_reserv` is 1: this instance is the reserve server.
  virtual bool IsReserveRole() const { return false; }
  // The reserve side's view that the main server delivers data (`MainServerWorking`).
  virtual bool MainServerWorking() const { return false; }
  // The reserve client's last good delivery from the main server (`Date_TimeLastOprosGood`).
  virtual TDateTime LastGoodFromMain() const { return 0; }
  // `Timeout_reaktivacii`, seconds.
  virtual int TimeoutReaktivacii() const { return 10; }
  // Appends one change line (CR LF included) to the pending lines.
  virtual void QueueChangeLine(const std::string&) {}
  // Sends the pending lines to the connected reserve servers and empties them.
  virtual void SendPending() {}
  virtual void Start() {}
  virtual void Stop() {}
};

}  // namespace orv
