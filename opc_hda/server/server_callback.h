#pragma once
// The completion callback of one server object. Transactions hold it; it reaches the object
// while the object lives, and keeps a released object in memory until the delivery that is
// using it has finished.
#include <mutex>

#include "opc_hda/server/server.h"

namespace orv::hda {

class COpcHdaServer::Callback final : public TransactionCallback {
 public:
  Callback(COpcHdaServer* server, COpcHdaHistorian* historian) : server_(server), historian_(historian) {}

  void ProcessMessage(COpcHdaTransaction& t) override {
    COpcHdaServer* server = nullptr;
    {
      std::lock_guard lock(mutex_);
      server = server_;
      if (server) ++busy_;
    }
    // The historian outlives every delivery (its Stop waits for the pool), so it is reached
    // directly: the singleton's lock is held while the historian stops.
    if (!server) {
      historian_->CompleteTransaction(t.cancelId, false);
      return;
    }
    server->OnTransactionComplete(t, *historian_);
    bool remove = false;
    {
      std::lock_guard lock(mutex_);
      remove = --busy_ == 0 && orphan_;
    }
    if (remove) delete server;
  }

  // The object's last release: true when it may be deleted now; otherwise the delivery that is
  // using it deletes it when done.
  bool Detach() {
    std::lock_guard lock(mutex_);
    orphan_ = busy_ > 0;
    if (!orphan_) server_ = nullptr;
    return !orphan_;
  }

 private:
  std::mutex mutex_;
  COpcHdaServer* server_;
  COpcHdaHistorian* const historian_;
  int busy_ = 0;
  bool orphan_ = false;
};

}  // namespace orv::hda
