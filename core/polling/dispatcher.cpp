#include "core/polling/dispatcher.h"

#include <algorithm>
#include <chrono>

namespace orv {

bool LockDispatcher::Run(const std::function<void()>& work, const std::atomic<bool>* stop) {
  if (stop && stop->load()) return false;
  std::lock_guard g(lock_);
  work();
  return true;
}

bool MainThreadDispatcher::Run(const std::function<void()>& work, const std::atomic<bool>* stop) {
  if (std::this_thread::get_id() == owner_) {
    work();
    return true;
  }
  Job job{&work};
  std::unique_lock lock(mu_);
  if (stop && stop->load()) return false;
  queue_.push_back(&job);
  arrived_.notify_one();
  if (arrivalHook_) arrivalHook_();
  cv_.wait(lock, [&] { return job.done || (!job.running && stop && stop->load()); });
  if (job.done) return true;
  // Stopped before the main thread took it: the job lives on this stack, so it must leave the queue.
  queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
  return false;
}

void MainThreadDispatcher::Wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

int MainThreadDispatcher::RunPending() {
  int ran = 0;
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    Job* job = queue_.front();
    queue_.pop_front();
    job->running = true;
    lock.unlock();
    try {
      (*job->work)();
    } catch (...) {
      // A failed update must not leave its polling thread waiting for ever.
    }
    lock.lock();
    job->done = true;
    ++ran;
    cv_.notify_all();
  }
  return ran;
}

size_t MainThreadDispatcher::PendingCount() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool MainThreadDispatcher::WaitForWork(int ms) {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !queue_.empty(); });
}

}  // namespace orv
