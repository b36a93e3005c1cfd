/*
 * Allocates zero-filled COM task memory sized by entry kind, reporting failure through a null
 * pointer and an HRESULT.
 */
#include "opc_da/services/task_mem.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "opc_da/services/engine_log.h"

namespace orv::opcda {

std::size_t TaskMemEntrySize(TaskMemKind kind) {
  switch (kind) {
    case TaskMemKind::HResult: return sizeof(HRESULT);
    case TaskMemKind::DWord: return sizeof(DWORD);
    case TaskMemKind::Pointer: return sizeof(void*);
    case TaskMemKind::VarType: return sizeof(VARTYPE);
    case TaskMemKind::Quality: return sizeof(WORD);
    case TaskMemKind::Variant: return sizeof(VARIANT);
    case TaskMemKind::FileTime: return sizeof(FILETIME);
    case TaskMemKind::ItemState: return sizeof(OPCITEMSTATE);
    case TaskMemKind::ItemResult: return sizeof(OPCITEMRESULT);
    case TaskMemKind::ServerStatus: return sizeof(OPCSERVERSTATUS);
  }
  return 0;
}

// Sets `result` only on failure, so the caller must give it a success value beforehand.
void* TaskMemAlloc(std::size_t count, TaskMemKind kind, HRESULT& result) {
  if (kind == TaskMemKind::ServerStatus) count = 1;
  const std::size_t entry = TaskMemEntrySize(kind);
  // Dividing the limit avoids the overflow that multiplying first would cause: with 4-byte
  // entries, a count above SIZE_MAX / 4 is refused. The zero test protects the division.
  if (entry != 0 && count > std::numeric_limits<std::size_t>::max() / entry) {
    WriteEngineException("TaskMemAlloc", std::length_error("block size overflows"));
    result = E_OUTOFMEMORY;
    return nullptr;
  }
  const std::size_t bytes = count * entry;
  // A zero-byte request still yields a block of its own, so the client always gets a pointer.
  void* p = CoTaskMemAlloc(bytes == 0 ? 1 : bytes);
  if (!p) {
    result = E_OUTOFMEMORY;
    return nullptr;
  }
  // Zeroed entries start as null pointers and VT_EMPTY variants, so a partly filled array can
  // still be cleaned up.
  std::memset(p, 0, bytes == 0 ? 1 : bytes);
  return p;
}

void TaskMemFree(void* p) {
  if (p) CoTaskMemFree(p);
}

}  // namespace orv::opcda
