/*
 * Measures elapsed time as the difference of two counter readings, scaled by the counter's
 * frequency; the counter can be replaced by the caller.
 */
#include "opc_da/services/stopwatch.h"

#include <chrono>

namespace orv::opcda {

PerformanceCounter PerformanceCounter::System() {
  using Clock = std::chrono::steady_clock;
  return {static_cast<std::int64_t>(Clock::period::den / Clock::period::num),
          [] { return static_cast<std::int64_t>(Clock::now().time_since_epoch().count()); }};
}

sTimer::sTimer(bool autoStart, PerformanceCounter counter) : counter_(std::move(counter)), Freq(counter_.frequency) {
  if (autoStart) Start();
}

void sTimer::Start() {
  Time = counter_.now();
  FRunning = true;
}

void sTimer::Stop() {
  // A second Stop keeps the first stop time.
  if (FRunning) FStopTime = counter_.now();
  FRunning = false;
}

double sTimer::msTime() const {
  std::int64_t elapsed;
  if (FRunning) {
    elapsed = counter_.now() - Time;
  } else {
    elapsed = FStopTime - Time;
    if (elapsed < 0) elapsed = 0;
  }
  // At 1,000,000,000 counts per second, 2,500,000 counts give 2.5 ms. A frequency of zero or less
  // gives 0.
  return Freq > 0 ? static_cast<double>(elapsed) * 1000.0 / static_cast<double>(Freq) : 0.0;
}

}  // namespace orv::opcda
