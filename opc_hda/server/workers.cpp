/*
 * Runs queued work on background threads that sleep on a condition variable until there is work, a
 * period ends or they are stopped. The request thread and the subscription tick share
 * WorkerThread's start and stop, while the pool manages its own set of workers. Shared state
 * changes under a mutex, yet handlers, deliveries and ticks run with it released, so they can
 * post, queue or add without deadlock. Stopping discards what is still queued; work already taken
 * runs to its end.
 */
#include "opc_hda/server/workers.h"

#include <algorithm>
#include <chrono>

namespace orv::hda {

template <class Body>
bool WorkerThread::Start(bool withThread, Body body) {
  std::lock_guard lock(mutex);
  if (running) return false;
  // Set before the thread exists and under the lock: the body blocks on the mutex until Start is
  // done, then finds running true instead of ending at once.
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

template <class Drop>
void WorkerThread::Stop(Drop drop) {
  {
    std::lock_guard lock(mutex);
    if (!running) return;
    running = false;
    drop();
  }
  wake.notify_all();
  // Joined after the lock is released, since the body needs the mutex to see that running is
  // false; without a thread there is nothing to join.
  if (thread.joinable()) thread.join();
}

bool COpcHdaRequestThread::Start() { return worker_.Start(true, [this] { Run(); }); }

void COpcHdaRequestThread::Stop() {
  worker_.Stop([this] { queue_.clear(); });
}

bool COpcHdaRequestThread::Post(uint32_t cancelId) {
  {
    std::lock_guard lock(worker_.mutex);
    if (!worker_.running) return false;
    queue_.push_back(cancelId);
  }
  worker_.wake.notify_one();
  return true;
}

void COpcHdaRequestThread::Run() {
  std::unique_lock lock(worker_.mutex);
  while (true) {
    worker_.wake.wait(lock, [&] { return !worker_.running || !queue_.empty(); });
    if (!worker_.running) return;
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
  // idle_ counts the waiting workers: while one waits no thread is added, and with four busy ones
  // further transactions stay queued.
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
    // Deleted before locking again: this may release the last reference to the callback, whose
    // destructor then runs outside the lock.
    t.reset();
    lock.lock();
  }
}

bool COpcHdaSubscriptionMgr::Start(bool withThread) { return worker_.Start(withThread, [this] { Run(); }); }

void COpcHdaSubscriptionMgr::Stop() {
  worker_.Stop([this] { list_.clear(); });
}

void COpcHdaSubscriptionMgr::Add(uint32_t cancelId) {
  std::lock_guard lock(worker_.mutex);
  if (worker_.running) list_.push_back(cancelId);
}

void COpcHdaSubscriptionMgr::Remove(uint32_t cancelId) {
  std::lock_guard lock(worker_.mutex);
  auto it = std::find(list_.begin(), list_.end(), cancelId);
  if (worker_.running && it != list_.end()) list_.erase(it);
}

std::vector<uint32_t> COpcHdaSubscriptionMgr::List() {
  std::lock_guard lock(worker_.mutex);
  return list_;
}

void COpcHdaSubscriptionMgr::Run() {
  using namespace std::chrono;
  constexpr auto kPeriod = milliseconds(100);
  // The next sleep is shortened by the overshoot of the last period, so rounds keep their pace.
  auto previous = steady_clock::time_point{};
  std::unique_lock lock(worker_.mutex);
  while (worker_.running) {
    auto sleep = kPeriod;
    const auto now = steady_clock::now();
    if (previous != steady_clock::time_point{}) {
      // The elapsed time covers the last sleep and its tick: 100 ms asleep plus a 30 ms tick
      // overshoots by 30, so the next sleep is 70 ms; an overshoot of 100 or more gives 0.
      const auto over = duration_cast<milliseconds>(now - previous) - kPeriod;
      if (over > milliseconds(0)) sleep = over < kPeriod ? kPeriod - over : milliseconds(0);
    }
    previous = steady_clock::now();
    worker_.wake.wait_for(lock, sleep, [&] { return !worker_.running; });
    if (!worker_.running) break;
    // The copy lets the tick call Add or Remove; an id removed meanwhile is still in this round's
    // copy.
    std::vector<uint32_t> copy = list_;
    lock.unlock();
    tick_(copy);
    lock.lock();
  }
}

}  // namespace orv::hda
