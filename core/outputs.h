#pragma once
// Outlets the value-store update feeds besides the store itself. The hosts plug in what they
// have (the OPC UA binding, the reserve link); the update does not know which host it runs in.
#include <cstdint>

#include "core/tables.h"

namespace orv {

// Pushes values and qualities to the OPC UA server. Calls come from polling threads (in the
// service) or the main thread (in the Windows program) and must be cheap and thread-safe.
class UaPublisher {
 public:
  virtual ~UaPublisher() = default;
  // True while the OPC UA server is switched on and running: pushes are made only then.
  virtual bool Active() const = 0;
  // A good value of an item (its descriptor carries type and tag number).
  virtual void PushValue(const TIndent& item, double value) = 0;
  // The item became bad.
  virtual void PushBad(const TIndent& item) = 0;
  // The main tick's lifebit (tag 4): the current clock second.
  virtual void PushLifebit(double second) = 0;
};

// No OPC UA: every push is dropped.
class NoUaPublisher final : public UaPublisher {
 public:
  bool Active() const override { return false; }
  void PushValue(const TIndent&, double) override {}
  void PushBad(const TIndent&) override {}
  void PushLifebit(double) override {}
};

}  // namespace orv
