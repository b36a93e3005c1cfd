#pragma once
// What the polling benchmarks share: the parameters a poll asks for, and the CPU time used.
#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "core/catalogue.h"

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

}  // namespace orv::bench
