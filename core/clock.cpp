#include "core/clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orv {

namespace {

constexpr auto kPlainSleep = std::chrono::milliseconds(50);

// The wait object of one sleep, listed while it sleeps so that Notify can reach it. It lives on
// the sleeper's stack: a thread-local one would be destroyed by the threading runtime at thread
// exit, which MinGW's runtime may do after the thread's storage is gone (a crash as a thread ends).
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
};

struct WaiterList {
  std::mutex mu;
  std::vector<Waiter*> waiters;
};

WaiterList& Waiters() {
  static auto* list = new WaiterList;  // never destroyed: threads may end after static destruction
  return *list;
}

struct ListedWaiter {
  Waiter waiter;
  ListedWaiter() {
    std::lock_guard lock(Waiters().mu);
    Waiters().waiters.push_back(&waiter);
  }
  ~ListedWaiter() {
    std::lock_guard lock(Waiters().mu);
    auto& v = Waiters().waiters;
    v.erase(std::remove(v.begin(), v.end(), &waiter), v.end());
  }
};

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
  // Listed before the flag is looked at, so a flag set before Notify is seen either here or by
  // the wake-up that Notify sends.
  ListedWaiter self;
  std::unique_lock lock(self.waiter.mu);
  return self.waiter.cv.wait_for(lock, d, [wake] { return wake->load(); });
}

void SystemClock::Notify() {
  WaiterList& list = Waiters();
  std::lock_guard lock(list.mu);
  for (Waiter* w : list.waiters) {
    // Taking the sleeper's lock orders the flag set before this call with its look at the flag.
    { std::lock_guard wl(w->mu); }
    w->cv.notify_all();
  }
}

SystemClock& SystemClock::Instance() {
  static SystemClock clock;
  return clock;
}

void ManualClock::SetLocal(TDateTime t) {
  if (auto instant = InstantOfLocal(t)) Set(*instant);
}

}  // namespace orv
