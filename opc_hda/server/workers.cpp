#include "opc_hda/server/workers.h"

#include <algorithm>
#include <chrono>

namespace orv::hda {

namespace {

// Marks a worker running and starts its thread; false when it runs already or cannot start.
template <class Body>
bool StartThread(std::mutex& mutex, bool& running, std::thread& thread, bool withThread, Body body) {
  std::lock_guard lock(mutex);
  if (running) return false;
  running = true;
  if (!withThread) return true;
  try {
    thread = std::thread(body);
  } catch (...) {
    running = false;
    return false;
  }
  return true;
}

}  // namespace

bool COpcHdaRequestThread::Start() { return StartThread(mutex_, running_, thread_, true, [this] { Run(); }); }

void COpcHdaRequestThread::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool COpcHdaRequestThread::Post(uint32_t cancelId) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    queue_.push_back(cancelId);
  }
  wake_.notify_one();
  return true;
}

void COpcHdaRequestThread::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return !running_ || !queue_.empty(); });
    if (!running_) return;
    const uint32_t id = queue_.front();
    queue_.pop_front();
    lock.unlock();
    handler_(id);
    lock.lock();
  }
}

void COpcThreadPool::Start() {
  std::lock_guard lock(mutex_);
  running_ = true;
}

void COpcThreadPool::Stop() {
  std::vector<std::thread> workers;
  std::deque<std::unique_ptr<COpcHdaTransaction>> dropped;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    dropped.swap(queue_);
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (auto& w : workers) {
    // A client that lets its last server object go from inside a callback stops the pool from a
    // worker: that worker finishes its delivery on its own.
    if (w.get_id() == std::this_thread::get_id()) w.detach();
    else if (w.joinable()) w.join();
  }
  // `dropped` goes here, outside the lock: deleting releases callbacks.
}

bool COpcThreadPool::Queue(std::unique_ptr<COpcHdaTransaction> t) {
  std::unique_lock lock(mutex_);
  if (!running_) return false;
  queue_.push_back(std::move(t));
  if (idle_ == 0 && workers_.size() < kMaxWorkers) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (...) {
      // The running workers deliver it later.
    }
  }
  lock.unlock();
  wake_.notify_one();
  return true;
}

void COpcThreadPool::Work() {
  std::unique_lock lock(mutex_);
  while (running_) {
    if (queue_.empty()) {
      ++idle_;
      wake_.wait(lock, [&] { return !running_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    auto t = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    t->Process();
    t.reset();
    lock.lock();
  }
}

bool COpcHdaSubscriptionMgr::Start(bool withThread) {
  return StartThread(mutex_, running_, thread_, withThread, [this] { Run(); });
}

void COpcHdaSubscriptionMgr::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    list_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void COpcHdaSubscriptionMgr::Add(uint32_t cancelId) {
  std::lock_guard lock(mutex_);
  if (running_) list_.push_back(cancelId);
}

void COpcHdaSubscriptionMgr::Remove(uint32_t cancelId) {
  std::lock_guard lock(mutex_);
  auto it = std::find(list_.begin(), list_.end(), cancelId);
  if (running_ && it != list_.end()) list_.erase(it);
}

std::vector<uint32_t> COpcHdaSubscriptionMgr::List() {
  std::lock_guard lock(mutex_);
  return list_;
}

void COpcHdaSubscriptionMgr::Run() {
  using namespace std::chrono;
  constexpr auto kPeriod = milliseconds(100);
  // The next sleep is shortened by the overshoot of the last period, so rounds keep their pace.
  auto previous = steady_clock::time_point{};
  std::unique_lock lock(mutex_);
  while (running_) {
    auto sleep = kPeriod;
    const auto now = steady_clock::now();
    if (previous != steady_clock::time_point{}) {
      const auto over = duration_cast<milliseconds>(now - previous) - kPeriod;
      if (over > milliseconds(0)) sleep = over < kPeriod ? kPeriod - over : milliseconds(0);
    }
    previous = steady_clock::now();
    wake_.wait_for(lock, sleep, [&] { return !running_; });
    if (!running_) break;
    std::vector<uint32_t> copy = list_;
    lock.unlock();
    tick_(copy);
    lock.lock();
  }
}

}  // namespace orv::hda
