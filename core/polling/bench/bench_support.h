#pragma once
// What the polling benchmarks share: the parameters a poll asks for, and the CPU time used.
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/meter.h"

namespace orv::bench {

// The catalogue entries an ordinary poll asks for, one request each.
inline std::vector<int32_t> PickParameters(const Catalogue& cat, int count) {
  std::vector<int32_t> out;
  for (int32_t p = 1; p < cat.Opros_DEV && static_cast<int>(out.size()) < count; ++p) {
    const TSET4TMParams& e = cat[p];
    if (e.Name.empty() || e.KodZaprosa1 == 255 || (p >= 682 && p <= 685) || (p >= 1309 && p <= 1312)) continue;
    out.push_back(p);
  }
  return out;
}

// User and system CPU seconds of this process so far.
inline double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A meter behind the loopback converter at `port`, asking for `params` every cycle.
inline void SetBenchMeter(TSET4TM& r, std::string name, uint16_t port, uint8_t address, const std::vector<int32_t>& params) {
  r.Name = std::move(name);
  r.Port = "127.0.0.1";
  r.RTU_TCP = 1;
  r.PortTCP = port;
  r.Adress = address;
  r.TypeCRC = 2;  // CRC-16, as the simulated meters answer
  r.Ki = r.Ku = r.Kc = r.Ci = 1;
  r.A_PostSchetch = 1250;
  r.Kol_Params = static_cast<int32_t>(params.size());
  for (size_t j = 0; j < params.size(); ++j) {
    r.Numbers_Of_Params_Which_IN_Opros[j + 1] = params[j];
    r.Takt_Oprosa[j + 1] = 1;
  }
}

}  // namespace orv::bench
