#include "opc_da/engine/browse.h"

namespace orv::opcda {

bool sOPCBrowse::BrowseUp(const sOPC& engine) {
  if (FParent == 0) return false;
  const int i = engine.GetIndexOfNode(FParent);
  FParent = i < 0 ? 0 : engine.Nodes()[static_cast<std::size_t>(i)].Parent;
  return true;
}

bool sOPCBrowse::BrowseDown(const sOPC& engine, const std::string& branch) {
  for (const sOPCNode& n : engine.Nodes()) {
    if (n.NodeType == 0 && n.Parent == FParent && n.Ident != FParent && n.stItemDataID == branch) {
      FParent = n.Ident;
      return true;
    }
  }
  return false;
}

bool sOPCBrowse::BrowseTo(const sOPC& engine, const std::string& itemId) {
  if (itemId.empty()) {
    FParent = 0;
    return true;
  }
  for (const sOPCNode& n : engine.Nodes()) {
    if (n.NodeType == 0 && n.stItemID == itemId) {
      FParent = n.Ident;
      return true;
    }
  }
  return false;
}

std::vector<std::string> sOPCBrowse::BrowseOPCItems(const sOPC& engine, DWORD filter) const {
  std::vector<std::string> out;
  if (filter != OPC_BRANCH && filter != OPC_LEAF) return out;
  const int32_t wanted = filter == OPC_BRANCH ? 0 : 1;
  for (const sOPCNode& n : engine.Nodes()) {
    // A branch is not its own child, though its first leaf may share its number.
    if (n.Parent != FParent || n.NodeType != wanted || (wanted == 0 && n.Ident == FParent)) continue;
    EngineLogf("sOPCBrowse.BrowseOPCItems - %s", n.stItemDataID.c_str());
    out.push_back(n.stItemDataID);
  }
  return out;
}

std::string sOPCBrowse::GetItemID(const sOPC& engine, const std::string& name) const {
  std::string found = "?";
  for (const sOPCNode& n : engine.Nodes())
    if (n.Parent == FParent && n.stItemDataID == name && !(n.NodeType == 0 && n.Ident == FParent)) found = n.stItemID;
  return found;
}

}  // namespace orv::opcda
