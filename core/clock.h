#pragma once
// Injectable time source: the running program uses SystemClock; tests drive ManualClock so that
// schedules, time-outs and daily rules run without sleeping.
#include <atomic>
#include <chrono>

#include "core/datetime.h"

namespace orv {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::system_clock::duration;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Local date-time of Now().
  TDateTime NowLocal() const { return LocalDateTimeOf(Now()); }
  // Monotonic milliseconds for measuring intervals (time-outs, waits).
  virtual int64_t MonotonicMs() const = 0;
  // The same in microseconds, for waits that measure answers of a few ms.
  virtual int64_t MonotonicUs() const { return MonotonicMs() * 1000; }
  // Sleeps until `d` passed or `wake` is signalled (returns true when woken).
  virtual bool SleepFor(duration d, const std::atomic<bool>* wake = nullptr) = 0;
};

class SystemClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
  int64_t MonotonicMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  int64_t MonotonicUs() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // Each sleeping thread waits on a wait object of its own, so the polling threads of many lines
  // never meet at a lock while they sleep.
  bool SleepFor(duration d, const std::atomic<bool>* wake = nullptr) override;
  // Wakes every sleeper so it can look at its wake flag again (set the flag first).
  void Notify();
  static SystemClock& Instance();
};

// A clock that moves only when told to. SleepFor advances it instead of waiting.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{}) : now_(start.time_since_epoch().count()) {}
  time_point Now() const override { return time_point(duration(now_.load())); }
  int64_t MonotonicMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration(now_.load())).count();
  }
  int64_t MonotonicUs() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration(now_.load())).count();
  }
  bool SleepFor(duration d, const std::atomic<bool>* wake = nullptr) override {
    if (wake && wake->load()) return true;
    Advance(d);
    return false;
  }
  void Advance(duration d) { now_ += d.count(); }
  void Set(time_point t) { now_ = t.time_since_epoch().count(); }
  // Sets the clock to a local date-time of this host.
  void SetLocal(TDateTime t);

 private:
  std::atomic<duration::rep> now_;
};

}  // namespace orv
