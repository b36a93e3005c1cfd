#pragma once
// The historian's three worker threads: the request thread that runs queued requests, the pool
// that delivers finished ones to the clients, and the 100 ms playback tick of subscriptions.
// Each ends (and is joined) in Stop, so no thread outlives the historian.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "opc_hda/server/transaction.h"

namespace orv::hda {

// A worker's own thread and the lock and wake-up that guard the worker's state.
struct WorkerThread {
  std::mutex mutex;
  std::condition_variable wake;
  bool running = false;
  std::thread thread;
  // Marks it running and starts `body` on its thread (none when `withThread` is false); false
  // when it runs already or no thread can start.
  template <class Body>
  bool Start(bool withThread, Body body);
  // Marks it stopped and lets `drop` empty the worker's state under the lock, then wakes and joins
  // the thread. Nothing when it does not run.
  template <class Drop>
  void Stop(Drop drop);
};

// Takes cancel ids in order and hands each to the historian's dispatch.
class COpcHdaRequestThread {
 public:
  using Handler = std::function<void(uint32_t cancelId)>;
  explicit COpcHdaRequestThread(Handler handler) : handler_(std::move(handler)) {}
  ~COpcHdaRequestThread() { Stop(); }
  bool Start();
  void Stop();
  // false when the thread does not run.
  bool Post(uint32_t cancelId);

 private:
  void Run();
  Handler handler_;
  WorkerThread worker_;
  std::deque<uint32_t> queue_;
};

// At most four workers, started on demand, each delivering the oldest transaction.
class COpcThreadPool {
 public:
  static constexpr size_t kMaxWorkers = 4;
  ~COpcThreadPool() { Stop(); }
  void Start();
  // Deletes what is still queued, undelivered, and waits for the workers.
  void Stop();
  // false when the pool is not started (the transaction is then deleted).
  bool Queue(std::unique_ptr<COpcHdaTransaction> t);

 private:
  void Work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<COpcHdaTransaction>> queue_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool running_ = false;
};

// The playback list and the thread that ticks every 100 ms.
class COpcHdaSubscriptionMgr {
 public:
  using Tick = std::function<void(const std::vector<uint32_t>& ids)>;
  explicit COpcHdaSubscriptionMgr(Tick tick) : tick_(std::move(tick)) {}
  ~COpcHdaSubscriptionMgr() { Stop(); }
  // `withThread` false keeps the list without ticking (a test then calls the tick itself).
  bool Start(bool withThread = true);
  void Stop();
  void Add(uint32_t cancelId);
  void Remove(uint32_t cancelId);
  std::vector<uint32_t> List();

 private:
  void Run();
  Tick tick_;
  WorkerThread worker_;
  std::vector<uint32_t> list_;
};

}  // namespace orv::hda
