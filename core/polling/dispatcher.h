#pragma once
// How a polling thread hands a value to the value store. The engine does not know its host:
// the service stores each value on the polling thread under its one lock; the Windows program
// hands the value to the main thread and waits until it is stored there.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orv {

class ValueDispatcher {
 public:
  virtual ~ValueDispatcher() = default;
  // Runs `work` serialised with every other hand-over and with the main tick. Once `stop` is
  // set the work is dropped (or, when it already runs, waited for) and false is returned.
  virtual bool Run(const std::function<void()>& work, const std::atomic<bool>* stop) = 0;
  // Wakes hand-overs that wait, so that they look at their stop flags again.
  virtual void Wake() {}
};

// The service's form: the calling thread runs the work itself under the one lock.
class LockDispatcher final : public ValueDispatcher {
 public:
  bool Run(const std::function<void()>& work, const std::atomic<bool>* stop) override;
  // The service's one lock, for other work that must not meet a value-store update.
  std::mutex& Lock() { return lock_; }

 private:
  std::mutex lock_;
};

// The Windows program's form: the work runs on the main thread (the thread that made this
// object), which calls RunPending from its message loop; the polling thread waits meanwhile.
class MainThreadDispatcher final : public ValueDispatcher {
 public:
  MainThreadDispatcher() : owner_(std::this_thread::get_id()) {}
  bool Run(const std::function<void()>& work, const std::atomic<bool>* stop) override;
  void Wake() override;
  // Main thread: runs every hand-over waiting now; returns how many ran.
  int RunPending();
  // Main thread: waits up to `ms` for a hand-over to arrive (a message loop's idle wait).
  bool WaitForWork(int ms);
  // Hand-overs waiting now.
  size_t PendingCount();
  // Called on the polling thread whenever a hand-over is queued, so that a message loop can be
  // woken (a posted window message) instead of waiting on the dispatcher. Set before polling starts.
  void SetArrivalHook(std::function<void()> hook) { arrivalHook_ = std::move(hook); }

 private:
  struct Job {
    const std::function<void()>* work;
    bool running = false;
    bool done = false;
  };
  std::thread::id owner_;
  std::mutex mu_;
  std::condition_variable cv_;       // jobs finished, or a wake
  std::condition_variable arrived_;  // a job was queued
  std::deque<Job*> queue_;
  std::function<void()> arrivalHook_;
};

}  // namespace orv
