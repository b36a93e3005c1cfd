#include "core/clock.h"

namespace orv {

bool SystemClock::SleepFor(duration d, const std::atomic<bool>* wake) {
  std::unique_lock lock(mu_);
  if (!wake) {
    cv_.wait_for(lock, d, [] { return false; });
    return false;
  }
  return cv_.wait_for(lock, d, [wake] { return wake->load(); });
}

void SystemClock::Notify() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

SystemClock& SystemClock::Instance() {
  static SystemClock clock;
  return clock;
}

void ManualClock::SetLocal(TDateTime t) {
  if (auto instant = InstantOfLocal(t)) Set(*instant);
}

}  // namespace orv
