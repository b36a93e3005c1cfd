/*
 * Copies engine values and records into the task-memory structures of OPC HDA, and reads client
 * VARIANTs and annotations back. Each Fill function resets its output, allocates parallel arrays,
 * sets the count and then converts entry by entry. The count is set before the arrays are checked,
 * because the matching Free function walks strings and VARIANTs by it. That works on a half-filled
 * structure because the arrays start zeroed, so untouched entries are null strings or VT_EMPTY.
 * The caller owns the arrays only when a Fill returns true.
 */
#include "opc_hda/server/convert.h"

#include <type_traits>

namespace orv::hda {

// The branch is chosen at compile time from the alternative held: an int16_t of -5 gives VT_I2
// with iVal -5. VariantInit does not release old content, so out must own nothing on entry.
bool ToVariant(const Variant& in, VARIANT& out) {
  VariantInit(&out);
  return std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.vt = VT_EMPTY;
        } else if constexpr (std::is_same_v<T, bool>) {
          out.vt = VT_BOOL;
          out.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
        } else if constexpr (std::is_same_v<T, int8_t>) {
          out.vt = VT_I1;
          out.cVal = static_cast<CHAR>(v);
        } else if constexpr (std::is_same_v<T, uint8_t>) {
          out.vt = VT_UI1;
          out.bVal = v;
        } else if constexpr (std::is_same_v<T, int16_t>) {
          out.vt = VT_I2;
          out.iVal = v;
        } else if constexpr (std::is_same_v<T, uint16_t>) {
          out.vt = VT_UI2;
          out.uiVal = v;
        } else if constexpr (std::is_same_v<T, int32_t>) {
          out.vt = VT_I4;
          out.lVal = v;
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          out.vt = VT_UI4;
          out.ulVal = v;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.vt = VT_I8;
          out.llVal = v;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          out.vt = VT_UI8;
          out.ullVal = v;
        } else if constexpr (std::is_same_v<T, float>) {
          out.vt = VT_R4;
          out.fltVal = v;
        } else if constexpr (std::is_same_v<T, double>) {
          out.vt = VT_R8;
          out.dblVal = v;
        } else if constexpr (std::is_same_v<T, Currency>) {
          out.vt = VT_CY;
          out.cyVal.int64 = v.scaled;
        } else if constexpr (std::is_same_v<T, Date>) {
          out.vt = VT_DATE;
          out.date = v.days;
        } else {
          // vt is set only after the allocation has succeeded, so on failure out stays VT_EMPTY
          // and a later VariantClear has no string to release.
          out.bstrVal = com::AllocBstrUtf8(v);
          if (!out.bstrVal) return false;
          out.vt = VT_BSTR;
        }
        return true;
      },
      in);
}

// Reads the union member that the type tag names; in stays owned by the caller. A type outside the
// list, such as an array or a by-reference value, gives the error and leaves out unchanged.
int32_t FromVariant(const VARIANT& in, Variant& out) {
  switch (in.vt) {
    case VT_EMPTY: out = std::monostate{}; break;
    // Anything but VARIANT_FALSE counts as true, so both -1 and 1 give true.
    case VT_BOOL: out = in.boolVal != VARIANT_FALSE; break;
    case VT_I1: out = static_cast<int8_t>(in.cVal); break;
    case VT_UI1: out = static_cast<uint8_t>(in.bVal); break;
    case VT_I2: out = static_cast<int16_t>(in.iVal); break;
    case VT_UI2: out = static_cast<uint16_t>(in.uiVal); break;
    // VT_INT and VT_UINT are 32 bits wide, so they share the engine types of VT_I4 and VT_UI4;
    // ToVariant later returns them under those two tags.
    case VT_I4: case VT_INT: out = static_cast<int32_t>(in.lVal); break;
    case VT_UI4: case VT_UINT: out = static_cast<uint32_t>(in.ulVal); break;
    case VT_I8: out = static_cast<int64_t>(in.llVal); break;
    case VT_UI8: out = static_cast<uint64_t>(in.ullVal); break;
    case VT_R4: out = in.fltVal; break;
    case VT_R8: out = in.dblVal; break;
    case VT_CY: out = Currency{in.cyVal.int64}; break;
    case VT_DATE: out = Date{in.date}; break;
    case VT_BSTR: out = com::ToUtf8(in.bstrVal); break;
    default: return result::kBadVarType;
  }
  return result::kOk;
}

namespace {

// Frees a task-memory array of strings of `n` entries.
void FreeStrings(LPWSTR* p, DWORD n) {
  if (!p) return;
  // CoTaskMemFree accepts null, so entries that were never filled need no check.
  for (DWORD i = 0; i < n; ++i) CoTaskMemFree(p[i]);
  CoTaskMemFree(p);
}
void FreeVariants(VARIANT* p, DWORD n) {
  if (!p) return;
  // Releases a BSTR the entry may own before the block itself goes.
  for (DWORD i = 0; i < n; ++i) VariantClear(&p[i]);
  CoTaskMemFree(p);
}

}  // namespace

// The reset at the end makes a second call harmless: it finds null pointers and a zero count.
void FreeItem(OPCHDA_ITEM& item) {
  CoTaskMemFree(item.pftTimeStamps);
  CoTaskMemFree(item.pdwQualities);
  FreeVariants(item.pvDataValues, item.dwCount);
  item = OPCHDA_ITEM{};
}

// The timestamps, qualities and values of in must each hold in.size() entries, as they are indexed
// without a check. Old arrays in out are overwritten, not freed.
bool FillItem(const ItemValues& in, OPCHANDLE client, uint32_t aggregate, OPCHDA_ITEM& out) {
  const size_t n = in.size();
  out = OPCHDA_ITEM{};
  out.hClient = client;
  out.haAggregate = aggregate;
  out.pftTimeStamps = TaskArray<FILETIME>(n);
  out.pdwQualities = TaskArray<DWORD>(n);
  out.pvDataValues = TaskArray<VARIANT>(n);
  out.dwCount = static_cast<DWORD>(n);
  bool ok = out.pftTimeStamps && out.pdwQualities && out.pvDataValues;
  for (size_t i = 0; ok && i < n; ++i) {
    out.pftTimeStamps[i] = FileTimeStruct(in.timestamps[i]);
    out.pdwQualities[i] = in.qualities[i];
    ok = ToVariant(in.values[i], out.pvDataValues[i]);
  }
  if (!ok) FreeItem(out);
  return ok;
}

void FreeModified(OPCHDA_MODIFIEDITEM& item) {
  CoTaskMemFree(item.pftTimeStamps);
  CoTaskMemFree(item.pdwQualities);
  FreeVariants(item.pvDataValues, item.dwCount);
  CoTaskMemFree(item.pftModificationTime);
  CoTaskMemFree(item.pEditType);
  FreeStrings(item.szUser, item.dwCount);
  item = OPCHDA_MODIFIEDITEM{};
}

bool FillModified(const std::vector<ModifiedEntry>& in, OPCHANDLE client, OPCHDA_MODIFIEDITEM& out) {
  const size_t n = in.size();
  out = OPCHDA_MODIFIEDITEM{};
  out.hClient = client;
  out.pftTimeStamps = TaskArray<FILETIME>(n);
  out.pdwQualities = TaskArray<DWORD>(n);
  out.pvDataValues = TaskArray<VARIANT>(n);
  out.pftModificationTime = TaskArray<FILETIME>(n);
  out.pEditType = TaskArray<OPCHDA_EDITTYPE>(n);
  out.szUser = TaskArray<LPWSTR>(n);
  out.dwCount = static_cast<DWORD>(n);
  bool ok = out.pftTimeStamps && out.pdwQualities && out.pvDataValues && out.pftModificationTime && out.pEditType &&
            out.szUser;
  for (size_t i = 0; ok && i < n; ++i) {
    const ModifiedEntry& e = in[i];
    out.pftTimeStamps[i] = FileTimeStruct(e.timestamp);
    out.pdwQualities[i] = e.quality;
    out.pftModificationTime[i] = FileTimeStruct(e.modificationTime);
    out.pEditType[i] = static_cast<OPCHDA_EDITTYPE>(e.editType);
    out.szUser[i] = com::TaskMemStringUtf8(e.user);
    // The string is stored in out before it is tested, so FreeModified also releases it when the
    // value conversion after it fails.
    ok = out.szUser[i] && ToVariant(e.value, out.pvDataValues[i]);
  }
  if (!ok) FreeModified(out);
  return ok;
}

void FreeAttribute(OPCHDA_ATTRIBUTE& item) {
  CoTaskMemFree(item.ftTimeStamps);
  FreeVariants(item.vAttributeValues, item.dwNumValues);
  // The attribute ID survives the reset, so a failed FillAttribute still tells which attribute it
  // was for; the client handle does not survive.
  const DWORD id = item.dwAttributeID;
  item = OPCHDA_ATTRIBUTE{};
  item.dwAttributeID = id;
}

bool FillAttribute(const AttributeValues& in, OPCHANDLE client, OPCHDA_ATTRIBUTE& out) {
  // The timestamps alone set the count, so in.values must hold at least as many entries.
  const size_t n = in.timestamps.size();
  out = OPCHDA_ATTRIBUTE{};
  out.hClient = client;
  out.dwAttributeID = in.attributeId;
  out.ftTimeStamps = TaskArray<FILETIME>(n);
  out.vAttributeValues = TaskArray<VARIANT>(n);
  out.dwNumValues = static_cast<DWORD>(n);
  bool ok = out.ftTimeStamps && out.vAttributeValues;
  for (size_t i = 0; ok && i < n; ++i) {
    out.ftTimeStamps[i] = FileTimeStruct(in.timestamps[i]);
    ok = ToVariant(in.values[i], out.vAttributeValues[i]);
  }
  if (!ok) FreeAttribute(out);
  return ok;
}

void FreeAnnotation(OPCHDA_ANNOTATION& item) {
  CoTaskMemFree(item.ftTimeStamps);
  FreeStrings(item.szAnnotation, item.dwNumValues);
  CoTaskMemFree(item.ftAnnotationTime);
  FreeStrings(item.szUser, item.dwNumValues);
  item = OPCHDA_ANNOTATION{};
}

bool FillAnnotation(const std::vector<Annotation>& in, OPCHANDLE client, OPCHDA_ANNOTATION& out) {
  const size_t n = in.size();
  out = OPCHDA_ANNOTATION{};
  out.hClient = client;
  out.ftTimeStamps = TaskArray<FILETIME>(n);
  out.szAnnotation = TaskArray<LPWSTR>(n);
  out.ftAnnotationTime = TaskArray<FILETIME>(n);
  out.szUser = TaskArray<LPWSTR>(n);
  out.dwNumValues = static_cast<DWORD>(n);
  bool ok = out.ftTimeStamps && out.szAnnotation && out.ftAnnotationTime && out.szUser;
  for (size_t i = 0; ok && i < n; ++i) {
    out.ftTimeStamps[i] = FileTimeStruct(in[i].timestamp);
    out.ftAnnotationTime[i] = FileTimeStruct(in[i].annotationTime);
    out.szAnnotation[i] = com::TaskMemStringUtf8(in[i].annotation);
    out.szUser[i] = com::TaskMemStringUtf8(in[i].user);
    ok = out.szAnnotation[i] && out.szUser[i];
  }
  if (!ok) FreeAnnotation(out);
  return ok;
}

// Makes copies and leaves the client's memory alone. A null array does not fail the call; its
// field just keeps its default in each record.
std::vector<Annotation> AnnotationsOf(const OPCHDA_ANNOTATION& in) {
  std::vector<Annotation> out;
  for (DWORD i = 0; i < in.dwNumValues; ++i) {
    Annotation a;
    if (in.ftTimeStamps) a.timestamp = TicksOf(in.ftTimeStamps[i]);
    if (in.szAnnotation) a.annotation = com::ToUtf8(in.szAnnotation[i]);
    if (in.ftAnnotationTime) a.annotationTime = TicksOf(in.ftAnnotationTime[i]);
    if (in.szUser) a.user = com::ToUtf8(in.szUser[i]);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace orv::hda
