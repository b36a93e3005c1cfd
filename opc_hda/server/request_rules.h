#pragma once
// The argument rules that synchronous and asynchronous requests share. Times are resolved first.
#include <cstdint>

#include "opc_da/opc/opc_hda.h"
#include "opc_hda/server/historian.h"

namespace orv::hda {

// Start and end with a number of values: both times, or one time and a number of values.
inline HRESULT RawRule(FileTime start, FileTime end, uint32_t numValues) {
  if (start == 0 && end == 0) return E_INVALIDARG;
  if ((start == 0 || end == 0) && numValues == 0) return E_INVALIDARG;
  if (numValues > kMaxReturnValues) return OPC_E_MAXEXCEEDED;
  return S_OK;
}

// Start, end and resample interval of a processed read; end may lie before start.
inline HRESULT ProcessedRule(FileTime start, FileTime end, int64_t interval) {
  if (start == 0 || end == 0 || start == end || interval < 0) return E_INVALIDARG;
  if (interval == 0) return S_OK;
  const uint64_t distance = start > end ? static_cast<uint64_t>(start - end) : static_cast<uint64_t>(end - start);
  uint64_t intervals = distance / static_cast<uint64_t>(interval);
  if (distance % static_cast<uint64_t>(interval) != 0) ++intervals;
  return intervals > kMaxReturnValues ? OPC_E_MAXEXCEEDED : S_OK;
}

// S_FALSE when any entry is not S_OK (success codes count too).
inline HRESULT AnyNonZero(const HRESULT* errors, DWORD count) {
  for (DWORD i = 0; i < count; ++i)
    if (errors[i] != S_OK) return S_FALSE;
  return S_OK;
}

}  // namespace orv::hda
