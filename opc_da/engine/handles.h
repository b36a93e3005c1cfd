#pragma once
// 32-bit handles handed to clients for objects of the engine. An OPCHANDLE cannot hold an address
// on 64-bit Windows, and a handle must not name a new object while the old one may still be
// remembered by a client, so handles come from a counter and are never given twice while in use.
#include <cstdint>
#include <unordered_map>

#include "platform/com/com.h"

namespace orv::opcda {

template <class T>
class HandleTable {
 public:
  // A fresh non-zero handle for `obj`, from `counter`: tables that share a counter never give
  // the same handle, so one table's handle is never valid in another.
  DWORD Add(T* obj, DWORD& counter) {
    do {
      ++counter;
    } while (counter == 0 || map_.count(counter) != 0);
    map_.emplace(counter, obj);
    return counter;
  }
  void Remove(DWORD handle) { map_.erase(handle); }
  // nullptr for 0, a stale handle or one never given.
  T* Find(DWORD handle) const {
    auto it = map_.find(handle);
    return it == map_.end() ? nullptr : it->second;
  }
  std::size_t Size() const { return map_.size(); }

 private:
  std::unordered_map<DWORD, T*> map_;
};

}  // namespace orv::opcda
