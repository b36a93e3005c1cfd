#pragma once
// One client's position in the address space and what browsing from it finds.
#include <cstdint>
#include <string>
#include <vector>

#include "opc_da/engine/engine.h"

namespace orv::opcda {

// What BrowseOPCItemIDs selects with besides the kind of node.
struct BrowseFilters {
  std::string criteria;         // wildcard pattern (core/wildcard.h); empty: every name
  VARTYPE dataType = VT_EMPTY;  // leaves whose value can be had as this type; VT_EMPTY: any
  DWORD accessRights = 0;       // leaves sharing a right with this mask; 0: any
};

class sOPCBrowse {
 public:
  // False at the root; otherwise one level up.
  bool BrowseUp(const sOPC& engine);
  // Into the first branch child with that own name; false when there is none.
  bool BrowseDown(const sOPC& engine, const std::string& branch);
  // To the branch with that full item ID ("" is the root); false when there is none.
  bool BrowseTo(const sOPC& engine, const std::string& itemId);
  // OPC_BRANCH: own names of the branch children; OPC_LEAF: own names of the leaf children;
  // OPC_FLAT: full item IDs of every leaf below the position; anything else: none. The
  // criteria match the name relative to the position; the data-type and access-rights filters
  // select leaves only.
  std::vector<std::string> BrowseOPCItems(const sOPC& engine, DWORD filter, const BrowseFilters& filters = {}) const;
  // Full item ID of the last child with that own name; "?" when none.
  std::string GetItemID(const sOPC& engine, const std::string& name) const;

  uint32_t FParent = 0;
};

}  // namespace orv::opcda
