#pragma once
// A value that one thread sets and others read without a lock (request flags, values and
// qualities of the store). It is a relaxed atomic that can still be copied with the record that
// holds it, so records keep value semantics.
#include <atomic>

namespace orv {

template <typename T>
class Shared {
 public:
  Shared() noexcept : v_(T{}) {}
  Shared(T v) noexcept : v_(v) {}  // NOLINT: implicit, so records can be brace-initialised
  Shared(const Shared& o) noexcept : v_(o.load()) {}
  Shared& operator=(const Shared& o) noexcept {
    store(o.load());
    return *this;
  }
  Shared& operator=(T v) noexcept {
    store(v);
    return *this;
  }
  operator T() const noexcept { return load(); }  // NOLINT
  T load() const noexcept { return v_.load(std::memory_order_relaxed); }
  void store(T v) noexcept { v_.store(v, std::memory_order_relaxed); }
  T exchange(T v) noexcept { return v_.exchange(v, std::memory_order_relaxed); }

 private:
  std::atomic<T> v_;
};

using SharedFlag = Shared<bool>;

}  // namespace orv
