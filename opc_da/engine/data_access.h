#pragma once
// The server object: one per client connection. The client's entry point for groups, status,
// error texts, locale, browsing, item properties and the shutdown connection point.
#include <string>
#include <vector>

#include "opc_da/engine/browse.h"
#include "opc_da/engine/engine.h"
#include "opc_da/engine/handles.h"
#include "opc_da/engine/interfaces.h"

namespace orv::opcda {

class sOPCGroup;

// The vendor text of GetStatus.
extern const char* const kVendorInfo;

class sOPCDataAccess final
    : public com::ComObject<IOPCItemProperties, IConnectionPointContainer, IPersistFile, IOPCBrowseServerAddressSpace,
                            IOPCServerPublicGroups, IOPCCommon, IOPCServer, IOPCDataAccess20, ISupportErrorInfo,
                            IProvideClassInfo> {
 public:
  explicit sOPCDataAccess(sOPC& engine);
  ~sOPCDataAccess() override;

  // IOPCServer
  STDMETHODIMP AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                        LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                        DWORD* pRevisedUpdateRate, REFIID riid, LPUNKNOWN* ppUnk) override;
  STDMETHODIMP GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override;
  STDMETHODIMP GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
  STDMETHODIMP GetStatus(OPCSERVERSTATUS** ppServerStatus) override;
  STDMETHODIMP RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
  STDMETHODIMP CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override;

  // IOPCCommon
  STDMETHODIMP SetLocaleID(LCID dwLcid) override;
  STDMETHODIMP GetLocaleID(LCID* pdwLcid) override;
  STDMETHODIMP QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) override;
  STDMETHODIMP GetErrorString(HRESULT dwError, LPWSTR* ppString) override;
  STDMETHODIMP SetClientName(LPCWSTR szName) override;

  // IOPCServerPublicGroups
  STDMETHODIMP GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
  STDMETHODIMP RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) override;

  // IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // IPersistFile
  STDMETHODIMP GetClassID(CLSID* pClassID) override;
  STDMETHODIMP IsDirty() override;
  STDMETHODIMP Load(LPCOLESTR pszFileName, DWORD dwMode) override;
  STDMETHODIMP Save(LPCOLESTR pszFileName, BOOL fRemember) override;
  STDMETHODIMP SaveCompleted(LPCOLESTR pszFileName) override;
  STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName) override;

  // IOPCBrowseServerAddressSpace
  STDMETHODIMP QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override;
  STDMETHODIMP ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override;
  STDMETHODIMP BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria, VARTYPE vtDataTypeFilter,
                                DWORD dwAccessRightsFilter, LPENUMSTRING* ppIEnumString) override;
  STDMETHODIMP GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override;
  STDMETHODIMP BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) override;

  // IOPCItemProperties
  STDMETHODIMP QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                        LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) override;
  STDMETHODIMP GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, VARIANT** ppvData,
                                 HRESULT** ppErrors) override;
  STDMETHODIMP LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, LPWSTR** ppszNewItemIDs,
                             HRESULT** ppErrors) override;

  // IDispatch (the default interface has no members of its own)
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
  STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                      VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
  // ISupportErrorInfo
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;
  // IProvideClassInfo
  STDMETHODIMP GetClassInfo(ITypeInfo** ppTI) override;

  // Engine side.
  // Sends the client the shutdown request; true when it was sent.
  bool ShutDown();
  void DetachEngine() { engine_ = nullptr; }
  // Number of groups with that public flag.
  int GroupCount(bool publicGroups) const;
  // Names of the groups: scope 2 all, 0 private, 1 public.
  std::vector<com::ComString> GroupNames(int scope) const;
  // The first group of that name and its position, or nullptr and -1.
  sOPCGroup* FindGroup(const com::ComString& name, int* position = nullptr) const;
  // A new group of this server object, appended to its list with its handle.
  com::ComPtr<sOPCGroup> CreateGroup();
  HRESULT ChangeGroupToPublic(const com::ComString& name);
  // The requested name, or the first free "<name>_<n>"; false when all 9998 are taken.
  bool GenerateUniqueGroupName(const com::ComString& requested, com::ComString& out) const;
  // A group (in the list or not) is going away.
  void ForgetGroup(sOPCGroup* group);

  TDateTime FLastDataUpdateToClient = 0;
  TDateTime FStartTime = 0;

 protected:
  void* FindInterface(REFIID riid) override;

 private:
  sOPC& Engine() const;
  HRESULT QueryGroup(sOPCGroup* group, REFIID riid, LPUNKNOWN* ppUnk);
  void OnConnect(IUnknown* sink, bool connecting);

  sOPC* engine_;
  unsigned number_;
  sOPCBrowse FOPCBrowse;
  std::vector<com::ComPtr<sOPCGroup>> FOPCGroup;
  std::vector<sOPCGroup*> allGroups_;  // every live group made by this object, in the list or not
  HandleTable<sOPCGroup> groupHandles_;
  LCID FLcid = 0;
  std::string FClientName;
  com::ConnectionPoint FShutdown;
  com::ComPtr<IUnknown> FClientIUnknown;
};

// Makes server objects for COM. Activations are refused with a retry code until the engine
// was started, so a client never waits on the thread that is still starting up.
class sOPCDataAccessFactory final : public com::ComObject<IClassFactory> {
 public:
  explicit sOPCDataAccessFactory(sOPC& engine) : engine_(engine) {}
  STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
  STDMETHODIMP LockServer(BOOL fLock) override;
  long Locks() const { return locks_; }

 private:
  sOPC& engine_;
  long locks_ = 0;
};

}  // namespace orv::opcda
