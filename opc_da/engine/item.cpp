/*
 * Carries out reads and writes for one item of a group by going through its node, and fills the
 * structures clients receive. The value and time stamp stay in the node, while the quality is also
 * kept per item, because an inactive item reports its own. State requests pass through Read, which
 * picks cache or device; Write goes straight to the engine.
 */
#include "opc_da/engine/item.h"

#include "opc_da/services/time_convert.h"

namespace orv::opcda {

sOPCItem::sOPCItem(sOPCNode* node) : FOPCNode(node), FQuality(node->Quality) {}

void sOPCItem::Copy(sOPCItem& d) const {
  d.FOPCNode = FOPCNode;
  d.stAccessPath = stAccessPath;
  d.accessPathW = accessPathW;
  d.bActive = bActive;
  d.hClient = hClient;
  d.vtRequestedDataType = vtRequestedDataType;
  d.FQuality = FQuality;
}

void sOPCItem::Read(sOPC& engine, DWORD source, VARIANT* value) {
  sOPCNode& node = *FOPCNode;
  // The flag belongs to the node, not the item: once one item has forced the device read, a cache
  // read through another item on that node stays in the cache.
  if (!node.InitCurrent) {
    node.InitCurrent = true;
    source = OPC_DS_DEVICE;
  }
  if (source == OPC_DS_CACHE) {
    FQuality = bActive ? node.Quality : OPC_QUALITY_OUT_OF_SERVICE;
  } else if (source == OPC_DS_DEVICE) {
    engine.ItemRead(node, stAccessPath, vtRequestedDataType);
    FQuality = node.Quality;
  }
  if (value) {
    VariantClear(value);
    VariantCopy(value, node.CurrentValue.get());
  }
}

void sOPCItem::Write(sOPC& engine, const VARIANT& value) {
  engine.ItemWrite(*FOPCNode, value, stAccessPath, vtRequestedDataType);
  FQuality = FOPCNode->Quality;
}

HRESULT sOPCItem::GetOPCItemState(sOPC& engine, DWORD source, OPCITEMSTATE& state) {
  state.hClient = hClient;
  // An inactive item is still read from the device on request. From the cache it gets only a
  // quality, and the value and time stamp stay as the caller passed them.
  if (source == OPC_DS_DEVICE || bActive) {
    Read(engine, source, &state.vDataValue);
    state.wQuality = FQuality;
    LocalDateTimeToFileTime(state.ftTimeStamp, FOPCNode->LastUpdate);
  } else {
    state.wQuality = OPC_QUALITY_OUT_OF_SERVICE;
  }
  return S_OK;
}

bool sOPCItem::GetOPCItemAttributes(OPCITEMATTRIBUTES& a) const {
  a.szAccessPath = com::TaskMemString(accessPathW);
  a.szItemID = com::TaskMemStringUtf8(FOPCNode->stItemID);
  if (!a.szAccessPath || !a.szItemID) {
    // CoTaskMemFree ignores null, so one path serves whichever string failed.
    CoTaskMemFree(a.szAccessPath);
    CoTaskMemFree(a.szItemID);
    a.szAccessPath = a.szItemID = nullptr;
    return false;
  }
  a.bActive = bActive ? -1 : 0;
  a.hClient = hClient;
  a.hServer = hServer;
  a.dwAccessRights = FOPCNode->dwAccessRights;
  a.dwBlobSize = 0;
  a.pBlob = nullptr;
  a.vtRequestedDataType = vtRequestedDataType;
  a.vtCanonicalDataType = FOPCNode->vtCanonicalDataType;
  a.dwEUType = OPC_NOENUM;
  VariantInit(&a.vEUInfo);
  a.vEUInfo.vt = VT_I4;
  a.vEUInfo.lVal = 0;
  return true;
}

FILETIME StampConverter::operator()(TDateTime t) {
  if (t != last_) {
    LocalDateTimeToFileTime(ft_, t);
    last_ = t;
  }
  return ft_;
}

}  // namespace orv::opcda
