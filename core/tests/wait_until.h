#pragma once
// Bounded waits of tests whose peers run on other threads or processes, and a clock that
// skips fixed pauses. The limits are fail-safes only: a passing test never reaches them.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/clock.h"

namespace orv::testing {

// Runs `pass` (e.g. the main thread's timer work) until `done`; false after `limit`.
inline bool WaitUntil(const std::function<bool()>& done, const std::function<void()>& pass = [] {},
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pass();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Real time for reads and connections, but sleeps are skipped: fixed pauses cost nothing while
// time limits still see the time that reads took.
class SkippingClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now() + Skipped(); }
  int64_t MonotonicMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch() + Skipped())
        .count();
  }
  bool SleepFor(duration d, const std::atomic<bool>* wake) override {
    if (wake && wake->load()) return true;
    skipped_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    std::this_thread::yield();
    return false;
  }

 private:
  std::chrono::milliseconds Skipped() const { return std::chrono::milliseconds(skipped_.load()); }
  std::atomic<int64_t> skipped_{0};
};

}  // namespace orv::testing
