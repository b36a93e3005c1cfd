#pragma once
// One client's position in the address space and what browsing from it finds.
#include <cstdint>
#include <string>
#include <vector>

#include "opc_da/engine/engine.h"

namespace orv::opcda {

class sOPCBrowse {
 public:
  // False at the root; otherwise one level up.
  bool BrowseUp(const sOPC& engine);
  // Into the first branch child with that own name; false when there is none.
  bool BrowseDown(const sOPC& engine, const std::string& branch);
  // To the branch with that full item ID ("" is the root); false when there is none.
  bool BrowseTo(const sOPC& engine, const std::string& itemId);
  // Own names of the children: filter 1 branches, 2 leaves, anything else none.
  std::vector<std::string> BrowseOPCItems(const sOPC& engine, DWORD filter) const;
  // Full item ID of the last child with that own name; "?" when none.
  std::string GetItemID(const sOPC& engine, const std::string& name) const;

  uint32_t FParent = 0;
};

}  // namespace orv::opcda
