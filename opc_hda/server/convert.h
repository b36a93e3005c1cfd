#pragma once
// The engine's portable values and records as the COM structures of OPC HDA, and back. Arrays
// handed to clients come from the COM task allocator; Free* releases what Fill* allocated.
#include <cstring>
#include <span>
#include <vector>

#include "opc_da/opc/opc_hda.h"
#include "opc_hda/engine/item.h"
#include "platform/com/strings.h"

namespace orv::hda {

inline FileTime TicksOf(const FILETIME& ft) {
  return static_cast<FileTime>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
inline FILETIME FileTimeStruct(FileTime t) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(t));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
  return ft;
}

// false when memory runs out (the VARIANT is then empty).
bool ToVariant(const Variant& in, VARIANT& out);
// A VARIANT the engine cannot hold gives kBadVarType.
int32_t FromVariant(const VARIANT& in, Variant& out);

// Zero-filled task-memory arrays; nullptr when memory runs out. Count 0 gives a valid block.
template <class T>
T* TaskArray(size_t count) {
  void* p = CoTaskMemAlloc(count ? count * sizeof(T) : 1);
  if (p) std::memset(p, 0, count ? count * sizeof(T) : 1);
  return static_cast<T*>(p);
}

// Each Fill* fills one client structure from engine results; false when memory ran out (what
// was allocated is freed again).
bool FillItem(const ItemValues& in, OPCHANDLE client, uint32_t aggregate, OPCHDA_ITEM& out);
bool FillModified(const std::vector<ModifiedEntry>& in, OPCHANDLE client, OPCHDA_MODIFIEDITEM& out);
bool FillAttribute(const AttributeValues& in, OPCHANDLE client, OPCHDA_ATTRIBUTE& out);
bool FillAnnotation(const std::vector<Annotation>& in, OPCHANDLE client, OPCHDA_ANNOTATION& out);
void FreeItem(OPCHDA_ITEM& item);
void FreeModified(OPCHDA_MODIFIEDITEM& item);
void FreeAttribute(OPCHDA_ATTRIBUTE& item);
void FreeAnnotation(OPCHDA_ANNOTATION& item);
// The annotations a client passes to Insert, as engine records.
std::vector<Annotation> AnnotationsOf(const OPCHDA_ANNOTATION& in);

}  // namespace orv::hda
