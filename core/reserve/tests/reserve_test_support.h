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

}  // namespace orv::testing
