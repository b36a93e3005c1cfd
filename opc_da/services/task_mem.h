#pragma once
// Result arrays in COM task memory, zero-filled, as the engine hands them to clients.
#include <cstddef>

#include "opc_da/opc/opc_da.h"

namespace orv::opcda {

// What one entry of the array holds; its size is the real size on this platform.
enum class TaskMemKind { HResult, DWord, Pointer, VarType, Quality, Variant, FileTime, ItemState, ItemResult, ServerStatus };

std::size_t TaskMemEntrySize(TaskMemKind kind);

// `count` zero-filled entries (a ServerStatus block is always one entry, whatever the count).
// Count 0 gives a valid empty block. On failure returns nullptr and sets `result` to
// E_OUTOFMEMORY; a size that does not fit in memory is also written to the engine log.
void* TaskMemAlloc(std::size_t count, TaskMemKind kind, HRESULT& result);

template <class T>
T* TaskMemArray(std::size_t count, HRESULT& result);

// Frees a block when the pointer is not null.
void TaskMemFree(void* p);

// Typed forms for the kinds above.
#define ORV_TASK_MEM_KIND(Type, Kind) \
  template <>                         \
  inline Type* TaskMemArray<Type>(std::size_t count, HRESULT& result) { \
    return static_cast<Type*>(TaskMemAlloc(count, TaskMemKind::Kind, result)); \
  }
ORV_TASK_MEM_KIND(HRESULT, HResult)
ORV_TASK_MEM_KIND(DWORD, DWord)
ORV_TASK_MEM_KIND(void*, Pointer)
ORV_TASK_MEM_KIND(VARTYPE, VarType)
ORV_TASK_MEM_KIND(VARIANT, Variant)
ORV_TASK_MEM_KIND(FILETIME, FileTime)
ORV_TASK_MEM_KIND(OPCITEMSTATE, ItemState)
ORV_TASK_MEM_KIND(OPCITEMRESULT, ItemResult)
ORV_TASK_MEM_KIND(OPCSERVERSTATUS, ServerStatus)
#undef ORV_TASK_MEM_KIND

}  // namespace orv::opcda
