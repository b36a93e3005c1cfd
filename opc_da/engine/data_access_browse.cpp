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

STDMETHODIMP sOPCDataAccess::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) {
  return Guarded("sOPCDataAccess.ChangeBrowsePosition", [&]() -> HRESULT {
    EngineLogf("sOPCDataAccess.ChangeBrowsePosition - %d - s", static_cast<int>(dwBrowseDirection));
    const sOPC& engine = Engine();
    const std::string text = com::ToUtf8(szString);
    switch (dwBrowseDirection) {
      case OPC_BROWSE_UP: return FOPCBrowse.BrowseUp(engine) ? S_OK : E_FAIL;
      case OPC_BROWSE_DOWN: return FOPCBrowse.BrowseDown(engine, text) ? S_OK : E_FAIL;
      case OPC_BROWSE_TO: return FOPCBrowse.BrowseTo(engine, text) ? S_OK : E_INVALIDARG;
      default: return S_OK;
    }
  });
}

STDMETHODIMP sOPCDataAccess::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR, VARTYPE, DWORD,
                                              LPENUMSTRING* ppIEnumString) {
  return Guarded("sOPCDataAccess.BrowseOPCItemIDs", [&]() -> HRESULT {
    EngineLogf("sOPCDataAccess.BrowseOPCItemIDs - %d", static_cast<int>(dwBrowseFilterType));
    if (!ppIEnumString) return E_INVALIDARG;
    *ppIEnumString = nullptr;
    auto e = MakeStringEnumerator(FOPCBrowse.BrowseOPCItems(Engine(), dwBrowseFilterType));
    if (!e) return E_OUTOFMEMORY;
    *ppIEnumString = e.Detach();
    return S_OK;
  });
}

STDMETHODIMP sOPCDataAccess::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) {
  return Guarded("sOPCDataAccess.GetItemID", [&]() -> HRESULT {
    EngineLogf("sOPCDataAccess.GetItemID - %s", com::ToUtf8(szItemDataID).c_str());
    if (!szItemID) return E_INVALIDARG;
    *szItemID = com::TaskMemStringUtf8(FOPCBrowse.GetItemID(Engine(), com::ToUtf8(szItemDataID)));
    return *szItemID ? S_OK : E_OUTOFMEMORY;
  });
}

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
    if (pdwCount) *pdwCount = 0;
    if (ppPropertyIDs) *ppPropertyIDs = nullptr;
    if (ppDescriptions) *ppDescriptions = nullptr;
    if (ppvtDataTypes) *ppvtDataTypes = nullptr;
    if (!pdwCount || !ppPropertyIDs || !ppDescriptions || !ppvtDataTypes) return E_INVALIDARG;
    // The program defines no item properties.
    return Engine().GetOPCNode(com::ToUtf8(szItemID), -1) ? S_OK : OPC_E_INVALIDITEMID;
  });
}

STDMETHODIMP sOPCDataAccess::GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                               VARIANT** ppvData, HRESULT** ppErrors) {
  return Guarded("sOPCDataAccess.GetItemProperties", [&]() -> HRESULT {
    if (ppvData) *ppvData = nullptr;
    if (ppErrors) *ppErrors = nullptr;
    if (!ppvData || !ppErrors || dwCount == 0 || !pdwPropertyIDs) return E_INVALIDARG;
    if (!Engine().GetOPCNode(com::ToUtf8(szItemID), -1)) return OPC_E_INVALIDITEMID;
    HRESULT hr = S_OK;
    VARIANT* values = TaskMemArray<VARIANT>(dwCount, hr);
    HRESULT* errors = TaskMemArray<HRESULT>(dwCount, hr);
    if (FAILED(hr)) {
      TaskMemFree(values);
      TaskMemFree(errors);
      return E_OUTOFMEMORY;
    }
    // No property exists: each one asked for is reported as such (values stay empty).
    for (DWORD i = 0; i < dwCount; ++i) errors[i] = OPC_E_INVALID_PID;
    *ppvData = values;
    *ppErrors = errors;
    return S_FALSE;
  });
}

STDMETHODIMP sOPCDataAccess::LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                           LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) {
  return Guarded("sOPCDataAccess.LookupItemIDs", [&]() -> HRESULT {
    if (ppszNewItemIDs) *ppszNewItemIDs = nullptr;
    if (ppErrors) *ppErrors = nullptr;
    if (!ppszNewItemIDs || !ppErrors || dwCount == 0 || !pdwPropertyIDs) return E_INVALIDARG;
    if (!Engine().GetOPCNode(com::ToUtf8(szItemID), -1)) return OPC_E_INVALIDITEMID;
    HRESULT hr = S_OK;
    auto** ids = reinterpret_cast<LPWSTR*>(TaskMemArray<void*>(dwCount, hr));
    HRESULT* errors = TaskMemArray<HRESULT>(dwCount, hr);
    if (FAILED(hr)) {
      TaskMemFree(ids);
      TaskMemFree(errors);
      return E_OUTOFMEMORY;
    }
    for (DWORD i = 0; i < dwCount; ++i) errors[i] = OPC_E_INVALID_PID;
    *ppszNewItemIDs = ids;
    *ppErrors = errors;
    return S_FALSE;
  });
}

}  // namespace orv::opcda
