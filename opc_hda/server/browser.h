/*
 * Pairs a plain historian pointer with per-browser state, so that several browsers can stand at
 * different places in one shared tree. The interface calls use wide COM strings, while the
 * position is kept as a std::string.
 */
#pragma once
// IOPCHDA_Browser: a client's position in the historian's tree of item IDs and its filters.
#include <mutex>
#include <string>
#include <vector>

#include "opc_da/opc/opc_hda.h"
#include "opc_hda/server/historian.h"
#include "platform/com/objects.h"


namespace orv::hda {

class COpcHdaBrowser final : public com::ComObject<IOPCHDA_Browser> {
 public:
  static com::ComPtr<COpcHdaBrowser> Make(COpcHdaHistorian* historian, std::vector<BrowseFilter> filters);
  COpcHdaBrowser(COpcHdaHistorian* historian, std::vector<BrowseFilter> filters)
      : historian_(historian), filters_(std::move(filters)) {}
  ~COpcHdaBrowser() override;

  STDMETHODIMP GetEnum(OPCHDA_BROWSETYPE dwBrowseType, LPENUMSTRING* ppIEnumString) override;
  STDMETHODIMP ChangeBrowsePosition(OPCHDA_BROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override;
  STDMETHODIMP GetItemID(LPCWSTR szNode, LPWSTR* pszItemID) override;
  STDMETHODIMP GetBranchPosition(LPWSTR* pszBranchPos) override;

 private:
  // A plain pointer takes no reference, so the historian must outlive its use here.
  COpcHdaHistorian* historian_;
  std::vector<BrowseFilter> filters_;
  std::mutex mutex_;
  std::string position_;
};

}  // namespace orv::hda
