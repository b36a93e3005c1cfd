#pragma once
// An item binds one node of the address space to one group, with the client's handle, active
// flag, access path and requested type.
#include <string>

#include "opc_da/engine/engine.h"

namespace orv::opcda {

class sOPCItem {
 public:
  explicit sOPCItem(sOPCNode* node);

  // Copies what a cloned group's item takes over (not the record of what was last sent).
  void Copy(sOPCItem& destination) const;

  // Reads the node (the first read of a node always goes to the device) and hands back a copy
  // of its value when `value` is given.
  void Read(sOPC& engine, DWORD source, VARIANT* value);
  void Write(sOPC& engine, const VARIANT& value);
  // One OPCITEMSTATE entry. Fails only when the value cannot be copied.
  HRESULT GetOPCItemState(sOPC& engine, DWORD source, OPCITEMSTATE& state);
  // One OPCITEMATTRIBUTES entry with task-memory strings; false when memory ran out (the entry
  // is then left with nothing allocated).
  bool GetOPCItemAttributes(OPCITEMATTRIBUTES& attributes) const;

  bool Readable() const { return (FOPCNode->dwAccessRights & OPC_READABLE) != 0; }
  bool Writable() const { return (FOPCNode->dwAccessRights & OPC_WRITEABLE) != 0; }

  sOPCNode* FOPCNode;
  std::string stAccessPath;
  com::ComString accessPathW;  // the client's own text, handed back by the enumerator
  bool bActive = false;
  OPCHANDLE hClient = 0;
  OPCHANDLE hServer = 0;
  VARTYPE vtRequestedDataType = VT_EMPTY;
  TDateTime FCallBackTime = 0;
  WORD FQuality;
  uint32_t FTag = 0;
};

// The node's time stamp as the UTC FILETIME clients get; equal stamps convert once.
class StampConverter {
 public:
  FILETIME operator()(TDateTime t);

 private:
  TDateTime last_ = -1;
  FILETIME ft_{};
};

}  // namespace orv::opcda
