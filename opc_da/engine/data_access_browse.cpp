// The server object's browsing of the address space and its item properties.
#include "opc_da/engine/data_access.h"
#include "opc_da/engine/enumerators.h"
#include "opc_da/services/task_mem.h"

namespace orv::opcda {

STDMETHODIMP sOPCDataAccess::QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) {
  EngineLogf("sOPCDataAccess.QueryOrganization");
  if (!pNameSpaceType) return E_INVALIDARG;
  *pNameSpaceType = OPC_NS_HIERARCHIAL;
  return S_OK;
}

// Moves the one browse position this server object has, which BrowseOPCItemIDs and GetItemID then
// start from. A move therefore affects later calls by the same client but no other client's.
STDMETHODIMP sOPCDataAccess::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) {
  return Guarded("sOPCDataAccess.ChangeBrowsePosition", [&]() -> HRESULT {
    EngineLogf("sOPCDataAccess.ChangeBrowsePosition - %d - s", static_cast<int>(dwBrowseDirection));
    const sOPC& engine = Engine();
    const std::string text = com::ToUtf8(szString);
    switch (dwBrowseDirection) {
      // A failed step up or down gives E_FAIL, while an unknown full item ID gives E_INVALIDARG.
      // Stepping up at the root counts as failed.
      case OPC_BROWSE_UP: return FOPCBrowse.BrowseUp(engine) ? S_OK : E_FAIL;
      case OPC_BROWSE_DOWN: return FOPCBrowse.BrowseDown(engine, text) ? S_OK : E_FAIL;
      case OPC_BROWSE_TO: return FOPCBrowse.BrowseTo(engine, text) ? S_OK : E_INVALIDARG;
      // Other direction values are accepted and leave the position where it is.
      default: return S_OK;
    }
  });
}

// Gathers the matching names at the moment of the call and wraps them in an enumerator. Finding
// nothing is no error: the client gets an empty enumerator and S_OK.
STDMETHODIMP sOPCDataAccess::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                              VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                              LPENUMSTRING* ppIEnumString) {
  return Guarded("sOPCDataAccess.BrowseOPCItemIDs", [&]() -> HRESULT {
    EngineLogf("sOPCDataAccess.BrowseOPCItemIDs - %d", static_cast<int>(dwBrowseFilterType));
    if (!ppIEnumString) return E_INVALIDARG;
    *ppIEnumString = nullptr;
    BrowseFilters filters;
    filters.criteria = com::ToUtf8(szFilterCriteria);
    filters.dataType = vtDataTypeFilter;
    filters.accessRights = dwAccessRightsFilter;
    auto e = MakeStringEnumerator(FOPCBrowse.BrowseOPCItems(Engine(), dwBrowseFilterType, filters));
    if (!e) return E_OUTOFMEMORY;
    *ppIEnumString = e.Detach();
    return S_OK;
  });
}

// Turns a name seen while browsing into a full item ID, relative to the current position, so it
// must be called before the client moves on. The lookup's answer is passed on unchanged: the "?"
// for an unknown name also arrives with S_OK.
STDMETHODIMP sOPCDataAccess::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) {
  return Guarded("sOPCDataAccess.GetItemID", [&]() -> HRESULT {
    EngineLogf("sOPCDataAccess.GetItemID - %s", com::ToUtf8(szItemDataID).c_str());
    if (!szItemID) return E_INVALIDARG;
    *szItemID = com::TaskMemStringUtf8(FOPCBrowse.GetItemID(Engine(), com::ToUtf8(szItemDataID)));
    return *szItemID ? S_OK : E_OUTOFMEMORY;
  });
}

// The -1 makes GetOPCNode search by item ID text instead of by ident. A known item gives S_FALSE
// with a null enumerator, an unknown one E_UNEXPECTED.
STDMETHODIMP sOPCDataAccess::BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) {
  return Guarded("sOPCDataAccess.BrowseAccessPaths", [&]() -> HRESULT {
    if (ppIEnumString) *ppIEnumString = nullptr;
    // Nodes have no access paths.
    return Engine().GetOPCNode(com::ToUtf8(szItemID), -1) ? S_FALSE : E_UNEXPECTED;
  });
}

STDMETHODIMP sOPCDataAccess::QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                                      LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) {
  return Guarded("sOPCDataAccess.QueryAvailableProperties", [&]() -> HRESULT {
    // Each pointer is cleared on its own before all four are required, so a call that lacks one
    // still leaves the others defined. For a known item these zeros are also the final answer:
    // count 0, null arrays and S_OK.
    if (pdwCount) *pdwCount = 0;
    if (ppPropertyIDs) *ppPropertyIDs = nullptr;
    if (ppDescriptions) *ppDescriptions = nullptr;
    if (ppvtDataTypes) *ppvtDataTypes = nullptr;
    if (!pdwCount || !ppPropertyIDs || !ppDescriptions || !ppvtDataTypes) return E_INVALIDARG;
    // The program defines no item properties.
    return Engine().GetOPCNode(com::ToUtf8(szItemID), -1) ? S_OK : OPC_E_INVALIDITEMID;
  });
}

namespace {
// No property exists: every property asked for gets OPC_E_INVALID_PID and an empty entry
// (`Entry` is VARIANT for values, void* for item IDs).
template <class Entry, class Out>
HRESULT NoProperties(sOPC& engine, LPWSTR szItemID, DWORD dwCount, const DWORD* pdwPropertyIDs, Out** ppOut,
                     HRESULT** ppErrors) {
  if (ppOut) *ppOut = nullptr;
  if (ppErrors) *ppErrors = nullptr;
  // Both arrays are sized by dwCount, so a request for zero properties is refused before anything
  // is allocated.
  if (!ppOut || !ppErrors || dwCount == 0 || !pdwPropertyIDs) return E_INVALIDARG;
  if (!engine.GetOPCNode(com::ToUtf8(szItemID), -1)) return OPC_E_INVALIDITEMID;
  // Both allocations report into the same hr, so one check after them covers either failing, and
  // the one that succeeded is released.
  HRESULT hr = S_OK;
  Entry* entries = TaskMemArray<Entry>(dwCount, hr);
  HRESULT* errors = TaskMemArray<HRESULT>(dwCount, hr);
  if (FAILED(hr)) {
    TaskMemFree(entries);
    TaskMemFree(errors);
    return E_OUTOFMEMORY;
  }
  // Asking for 3 properties gives 3 errors and 3 empty entries in matching positions. S_FALSE then
  // tells the client to look at the error array.
  for (DWORD i = 0; i < dwCount; ++i) errors[i] = OPC_E_INVALID_PID;
  *ppOut = reinterpret_cast<Out*>(entries);
  *ppErrors = errors;
  return S_FALSE;
}
}  // namespace

STDMETHODIMP sOPCDataAccess::GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                               VARIANT** ppvData, HRESULT** ppErrors) {
  return Guarded("sOPCDataAccess.GetItemProperties", [&]() -> HRESULT {
    // Engine() is evaluated inside the guard, so a detached engine becomes E_UNEXPECTED.
    return NoProperties<VARIANT>(Engine(), szItemID, dwCount, pdwPropertyIDs, ppvData, ppErrors);
  });
}

STDMETHODIMP sOPCDataAccess::LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                           LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) {
  return Guarded("sOPCDataAccess.LookupItemIDs", [&]() -> HRESULT {
    // A pointer-sized entry stands for each item ID string; no strings are allocated, so the
    // client has only the two arrays to free.
    return NoProperties<void*>(Engine(), szItemID, dwCount, pdwPropertyIDs, ppszNewItemIDs, ppErrors);
  });
}

}  // namespace orv::opcda
