#pragma once
// Settings of a link instance in a test folder: loopback only, and time-outs of a test.
#include <filesystem>

#include "core/reserve/main_reserve_link.h"

namespace orv::testing {

inline ReserveLinkOptions ReserveTestOptions(const std::filesystem::path& dir) {
  ReserveLinkOptions o;
  o.reservIni = dir / "reserv.ini";
  o.logFile = dir / "reserv.txt";
  o.bindAddress = "127.0.0.1";
  o.timings = {500, 100, 300, 50, 100};  // dumps, reads, "c", idle, reconnect pause (ms)
  return o;
}

// A reserve server's settings: link on, reserve role, the main at 127.0.0.1:`port`, short time-outs.
inline ReserveSettings ReserveRoleSettings(uint16_t port, int32_t timeoutRazrivS = 1) {
  ReserveSettings s;
  s.Use_Reserv = true;
  s.Role_reserv = 1;
  s.IP_Port_Osn_komp = port;
  s.Timeout_razriv_svyazi = timeoutRazrivS;
  s.Timeout_reaktivacii = 1;
  return s;
}

}  // namespace orv::testing
