#pragma once
// A stopwatch on a high-resolution counter; it paces group updates.
#include <cstdint>
#include <functional>

namespace orv::opcda {

// Where the stopwatch reads its counts: counts per second and the current count. The default
// is the monotonic high-resolution clock (the performance counter on Windows).
struct PerformanceCounter {
  std::int64_t frequency;
  std::function<std::int64_t()> now;
  static PerformanceCounter System();
};

class sTimer {
 public:
  explicit sTimer(bool autoStart = false, PerformanceCounter counter = PerformanceCounter::System());

  void Start();
  void Stop();
  bool isRunning() const { return FRunning; }
  // Elapsed milliseconds: up to now while running, up to the stop after it (0 if the stop lies
  // before the start).
  double msTime() const;

 private:
  PerformanceCounter counter_;
  std::int64_t Freq;
  std::int64_t Time = 0;
  std::int64_t FStopTime = 0;
  bool FRunning = false;
};

}  // namespace orv::opcda
