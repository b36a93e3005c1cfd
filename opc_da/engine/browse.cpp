#include "opc_da/engine/browse.h"

#include "core/wildcard.h"
#include "platform/com/strings.h"
#include "platform/com/variant.h"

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

namespace {

// True when a value of the leaf's own type can be handed to a client as `wanted`.
bool DeliverableAs(VARTYPE own, VARTYPE wanted) {
  if (wanted == VT_EMPTY || wanted == own) return true;
  com::Variant sample;
  if (own == VT_BSTR) {
    sample->vt = VT_BSTR;
    sample->bstrVal = com::AllocBstrUtf8("");
  } else {
    sample->vt = VT_R8;  // zero of every numeric, Boolean and date type
    if (FAILED(com::ChangeVariantType(sample.get(), sample.get(), own))) return false;
  }
  com::Variant out;
  return SUCCEEDED(com::ChangeVariantType(out.get(), sample.get(), wanted));
}

// True when the branch `ancestor` (0: the root) lies on the way from `node` up to the root.
bool Below(const sOPC& engine, const sOPCNode& node, uint32_t ancestor) {
  uint32_t up = node.Parent;
  for (std::size_t steps = 0; steps <= engine.NodeCount(); ++steps) {
    if (up == ancestor) return true;
    if (up == 0) return false;
    const int i = engine.GetIndexOfNode(up);
    if (i < 0) return false;
    up = engine.Nodes()[static_cast<std::size_t>(i)].Parent;
  }
  return false;
}

}  // namespace

std::vector<std::string> sOPCBrowse::BrowseOPCItems(const sOPC& engine, DWORD filter, const BrowseFilters& filters) const {
  std::vector<std::string> out;
  if (filter != OPC_BRANCH && filter != OPC_LEAF && filter != OPC_FLAT) return out;
  const int32_t wanted = filter == OPC_BRANCH ? 0 : 1;
  // Item IDs below a branch begin with the branch's own ID and ".".
  std::string prefix;
  if (FParent != 0) {
    const int i = engine.GetIndexOfNode(FParent);
    if (i >= 0) prefix = engine.Nodes()[static_cast<std::size_t>(i)].stItemID + ".";
  }
  for (const sOPCNode& n : engine.Nodes()) {
    if (n.NodeType != wanted) continue;
    if (filter == OPC_FLAT) {
      if (!Below(engine, n, FParent)) continue;
      // A branch is not its own child, though its first leaf may share its number.
    } else if (n.Parent != FParent || (wanted == 0 && n.Ident == FParent)) {
      continue;
    }
    if (wanted == 1) {
      if (!DeliverableAs(n.vtCanonicalDataType, filters.dataType)) continue;
      if (filters.accessRights != 0 && (n.dwAccessRights & filters.accessRights) == 0) continue;
    }
    const std::string& listed = filter == OPC_FLAT ? n.stItemID : n.stItemDataID;
    if (!filters.criteria.empty()) {
      const bool relative = filter == OPC_FLAT && !prefix.empty() && listed.rfind(prefix, 0) == 0;
      if (!WildcardMatch(relative ? std::string_view(listed).substr(prefix.size()) : std::string_view(listed),
                         filters.criteria))
        continue;
    }
    EngineLogf("sOPCBrowse.BrowseOPCItems - %s", listed.c_str());
    out.push_back(listed);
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
