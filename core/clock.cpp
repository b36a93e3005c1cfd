#include "core/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orv {

namespace {

constexpr auto kPlainSleep = std::chrono::milliseconds(50);

// Every sleep with a wake flag waits on this one condition variable; Notify wakes them all and
// each looks at its own flag. (A wait object per thread would have to be destroyed at the end of
// its thread, which the Windows build's thread-local storage does after freeing the object's
// memory: a polling thread that ended could take the program down.)
struct WakeSignal {
  std::mutex mu;
  std::condition_variable cv;
};

WakeSignal& Signal() {
  static auto* signal = new WakeSignal;  // never destroyed: threads may sleep after static destruction
  return *signal;
}

}  // namespace

bool SystemClock::SleepFor(duration d, const std::atomic<bool>* wake) {
  if (!wake) {
    std::this_thread::sleep_for(d);
    return false;
  }
  if (wake->load()) return true;
  // The short waits of every exchange are plain sleeps: a stop request waits them out, which
  // costs at most this long and saves the wait object's work many times a second.
  if (d <= kPlainSleep) {
    std::this_thread::sleep_for(d);
    return wake->load();
  }
  WakeSignal& signal = Signal();
  std::unique_lock lock(signal.mu);
  return signal.cv.wait_for(lock, d, [wake] { return wake->load(); });
}

void SystemClock::Notify() {
  WakeSignal& signal = Signal();
  // Taking the lock orders the flag set before this call with a sleeper's look at its flag.
  { std::lock_guard lock(signal.mu); }
  signal.cv.notify_all();
}

SystemClock& SystemClock::Instance() {
  static SystemClock clock;
  return clock;
}

void ManualClock::SetLocal(TDateTime t) {
  if (auto instant = InstantOfLocal(t)) Set(*instant);
}

}  // namespace orv
