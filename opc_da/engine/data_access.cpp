/*
 * Implements the object each OPC client talks to: it keeps the client's groups and answers status,
 * error-text, locale and shutdown calls, and a class factory makes one object per activation. A
 * group made by AddGroup sits in three places: FOPCGroup holds a counted reference, groupHandles_
 * maps its server handle, and allGroups_ remembers it without a reference until ForgetGroup. Calls
 * that need the engine go through Engine(), which throws once the engine has detached itself, so
 * they run inside Guarded and turn that into an HRESULT. Outputs are cleared before the work that
 * can fail, and whatever is handed to the client carries its own reference or task memory.
 */
#include "opc_da/engine/data_access.h"

#include <algorithm>
#include <cstdio>

#include "opc_da/engine/enumerators.h"
#include "opc_da/engine/group.h"
#include "opc_da/services/engine_log.h"
#include "opc_da/services/task_mem.h"
#include "opc_da/services/time_convert.h"

namespace orv::opcda {

// Kept as UTF-8 and converted for each GetStatus call, so the source must stay in that encoding
// for the Cyrillic meter names to come out right.
const char* const kVendorInfo =
    "Orvanta OPC DA 2 server for electricity meters СЭТ-4, ПСЧ-4ТМ and ПСЧ-3ТМ.05М; made by the Orvanta developers";

namespace {
// Raised once per server object and never lowered, so the create and destroy lines of one object
// can be paired in the log.
unsigned g_serverNumber = 0;
constexpr int kMaxNameSuffix = 9998;
// "Call again later": an activation that arrives before the program finished starting.
constexpr HRESULT kRetryLater = static_cast<HRESULT>(0x8001010AL);

// The format must take exactly one int. The code is printed as signed decimal, so E_FAIL
// (0x80004005) under "Error %d" reads "Error -2147467259". The string is task memory that the
// client frees.
HRESULT ErrorText(const char* format, HRESULT code, LPWSTR* ppString) {
  if (!ppString) return E_INVALIDARG;
  char buf[64];
  std::snprintf(buf, sizeof buf, format, static_cast<int>(code));
  *ppString = com::TaskMemStringUtf8(buf);
  return *ppString ? S_OK : E_OUTOFMEMORY;
}
}  // namespace

// The address space is built when the first server object is made. Registration with the engine
// comes last: if an earlier step throws, the destructor does not run, and a pointer registered
// before that would stay in the engine's list.
sOPCDataAccess::sOPCDataAccess(sOPC& engine)
    : engine_(&engine),
      number_(++g_serverNumber),
      FShutdown(static_cast<IConnectionPointContainer*>(this), IID_IOPCShutdown, 1,
                [this](IUnknown* sink, bool connecting) { OnConnect(sink, connecting); }) {
  EngineLogf("sOPCDataAccess.Initialize - %u", number_);
  FStartTime = engine.Now();
  engine.InitAddressSpace();
  engine.AddDataAccessServer(this);
}

sOPCDataAccess::~sOPCDataAccess() {
  EngineLogf("sOPCDataAccess.Destroy - %u", number_);
  // Groups the client still holds must not reach this object any more.
  for (auto* g : allGroups_) g->DetachServer();
  // The references are dropped only after every group was detached, so a group destroyed by this
  // clear no longer has a server to call back into.
  allGroups_.clear();
  FOPCGroup.clear();
  FClientIUnknown = nullptr;
  FShutdown.Clear();
  // Null when the engine ended first and called DetachEngine. Otherwise this may be the last
  // server object, which makes the engine raise OnLastServerReleased.
  if (engine_) engine_->RemoveDataAccessServer(this);
}

sOPC& sOPCDataAccess::Engine() const {
  // Callers sit inside Guarded, so a client that outlives the engine gets E_UNEXPECTED instead of
  // an exception crossing the COM boundary.
  if (!engine_) throw std::logic_error("the engine has ended");
  return *engine_;
}

// IDispatch and IPersist are only bases of interfaces in the ComObject list, not entries in it, so
// they are answered here. Each cast picks the one interface that derives from the base asked for.
void* sOPCDataAccess::FindInterface(REFIID riid) {
  if (IsEqualIID(riid, IID_IDispatch)) return static_cast<IOPCDataAccess20*>(this);
  if (IsEqualIID(riid, IID_IPersist)) return static_cast<IPersistFile*>(this);
  return ComObject::FindInterface(riid);
}

void sOPCDataAccess::OnConnect(IUnknown* sink, bool connecting) {
  EngineLogf("sOPCDataAccess.ConnectEvent - %d", connecting ? 1 : 0);
  // A sink that unadvised is forgotten: the client may have released it.
  FClientIUnknown = connecting ? com::ComPtr<IUnknown>(sink) : nullptr;
}

// True means that the request was made; the sink's own result is not looked at. False means that
// no sink is connected or that it lacks IOPCShutdown.
bool sOPCDataAccess::ShutDown() {
  if (!FClientIUnknown) return false;
  // This local reference keeps the sink alive during the call, even if the client unadvises from
  // inside it and OnConnect clears FClientIUnknown.
  auto sink = FClientIUnknown.As<IOPCShutdown>();
  if (!sink) return false;
  const com::ComString reason = com::FromUtf8("Terminated by User.");
  sink->ShutdownRequest(reason.c_str());
  return true;
}

// ---- Groups -----------------------------------------------------------------------------

int sOPCDataAccess::GroupCount(bool publicGroups) const {
  return static_cast<int>(std::count_if(FOPCGroup.begin(), FOPCGroup.end(),
                                        [&](const auto& g) { return g->IsPublic() == publicGroups; }));
}

// The names are copies, so an enumerator built from them does not follow groups added or removed
// later. A scope other than 0, 1 or 2 gives an empty list.
std::vector<com::ComString> sOPCDataAccess::GroupNames(int scope) const {
  std::vector<com::ComString> names;
  for (const auto& g : FOPCGroup)
    if (scope == 2 || (scope == 0 && !g->IsPublic()) || (scope == 1 && g->IsPublic())) names.push_back(g->Name());
  return names;
}

// The pointer carries no reference of its own; it is good only while the list keeps the group.
sOPCGroup* sOPCDataAccess::FindGroup(const com::ComString& name, int* position) const {
  for (std::size_t i = 0; i < FOPCGroup.size(); ++i) {
    if (FOPCGroup[i]->Name() == name) {
      if (position) *position = static_cast<int>(i);
      return FOPCGroup[i].get();
    }
  }
  if (position) *position = -1;
  return nullptr;
}

// The handle is drawn with the engine's counter rather than one of this object, so all server
// objects number their groups from the same source. The group has no name or settings until the
// caller runs Init.
com::ComPtr<sOPCGroup> sOPCDataAccess::CreateGroup() {
  auto group = ComObject::Make<sOPCGroup>(Engine(), this);
  if (!group) return group;
  group->hServerGroup = groupHandles_.Add(group.get(), Engine().groupHandleCounter);
  allGroups_.push_back(group.get());
  FOPCGroup.push_back(group);
  return group;
}

// Drops only the uncounted pointer. FOPCGroup and the handle table are cleaned by RemoveGroup,
// since a group removed there may live on through references the client holds.
void sOPCDataAccess::ForgetGroup(sOPCGroup* group) { std::erase(allGroups_, group); }

HRESULT sOPCDataAccess::ChangeGroupToPublic(const com::ComString& name) {
  for (auto& g : FOPCGroup) {
    if (g->Name() == name) {
      g->SetPublic();
      return S_OK;
    }
  }
  return E_FAIL;
}

// Compares against the groups of this object only, so two clients can each have a group of the
// same name.
bool sOPCDataAccess::GenerateUniqueGroupName(const com::ComString& requested, com::ComString& out) const {
  if (!FindGroup(requested)) {
    out = requested;
    return true;
  }
  // With "Fast" and "Fast_1" taken, n = 1 is refused and n = 2 gives "Fast_2". An empty name
  // follows the same path: the first stays empty and the next becomes "_1".
  for (int n = 1; n <= kMaxNameSuffix; ++n) {
    com::ComString candidate = requested + com::FromUtf8("_" + std::to_string(n));
    if (!FindGroup(candidate)) {
      out = std::move(candidate);
      return true;
    }
  }
  return false;
}

// On success QueryInterface has added the reference that the client must release.
HRESULT sOPCDataAccess::QueryGroup(sOPCGroup* group, REFIID riid, LPUNKNOWN* ppUnk) {
  return group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
}

// ---- IOPCServer -------------------------------------------------------------------------

STDMETHODIMP sOPCDataAccess::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                                      OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                                      OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                                      LPUNKNOWN* ppUnk) {
  return Guarded("sOPCDataAccess.AddGroup", [&]() -> HRESULT {
    const com::ComString requested = szName ? com::ComString(szName) : com::ComString();
    EngineLogf("sOPCDataAccess.AddGroup - %s", com::ToUtf8(requested).c_str());
    // Every output that was supplied is cleared before the check, so a refused call leaves no
    // stale handle or pointer behind.
    if (phServerGroup) *phServerGroup = 0;
    if (pRevisedUpdateRate) *pRevisedUpdateRate = 0;
    if (ppUnk) *ppUnk = nullptr;
    if (!ppUnk || !phServerGroup || !pRevisedUpdateRate) return E_INVALIDARG;
    com::ComString name;
    // Must run before CreateGroup, because it searches the list that the new group joins.
    if (!GenerateUniqueGroupName(requested, name)) return OPC_E_DUPLICATENAME;
    com::ComPtr<sOPCGroup> group = CreateGroup();
    if (!group) return E_OUTOFMEMORY;
    group->Init(name.c_str(), bActive, dwRequestedUpdateRate, hClientGroup, pTimeBias, pPercentDeadband, dwLCID);
    // Handed back as the interface asked for: COM marshals the pointer as that one.
    const HRESULT hr = QueryGroup(group.get(), riid, ppUnk);
    // The client got no pointer, so the group must not stay listed or reachable by handle. The
    // local reference keeps it alive after the erase, which is why its handle can still be read on
    // the next line.
    if (FAILED(hr)) {
      std::erase_if(FOPCGroup, [&](const auto& p) { return p.get() == group.get(); });
      groupHandles_.Remove(group->hServerGroup);
      return hr;
    }
    *phServerGroup = group->hServerGroup;
    *pRevisedUpdateRate = group->UpdateRate();
    return S_OK;
  });
}

STDMETHODIMP sOPCDataAccess::GetErrorString(HRESULT dwError, LCID, LPWSTR* ppString) {
  EngineLogf("sOPCDataAccess.GetErrorString 1 - %d", static_cast<int>(dwError));
  if (ppString) *ppString = nullptr;
  return ErrorText("Error %d", dwError, ppString);
}

STDMETHODIMP sOPCDataAccess::GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
  return Guarded("sOPCDataAccess.GetGroupByName", [&]() -> HRESULT {
    if (!ppUnk) return E_INVALIDARG;
    *ppUnk = nullptr;
    // A null name is looked up as the empty name. Private and public groups are searched alike.
    sOPCGroup* g = FindGroup(szName ? com::ComString(szName) : com::ComString());
    if (!g) return E_INVALIDARG;
    return QueryGroup(g, riid, ppUnk);
  });
}

STDMETHODIMP sOPCDataAccess::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
  return Guarded("sOPCDataAccess.GetStatus", [&]() -> HRESULT {
    if (!ppServerStatus) return E_INVALIDARG;
    *ppServerStatus = nullptr;
    const TDateTime now = Engine().Now();
    HRESULT hr = S_OK;
    // The structure and its vendor string are two separate task memory blocks, both the client's
    // to free. The output is set only once both exist, so a failure hands out nothing half filled.
    OPCSERVERSTATUS* st = TaskMemArray<OPCSERVERSTATUS>(1, hr);
    if (!st) return E_OUTOFMEMORY;
    st->szVendorInfo = com::TaskMemStringUtf8(kVendorInfo);
    if (!st->szVendorInfo) {
      // The structure has not reached the client yet, so it has to be freed here.
      TaskMemFree(st);
      return E_OUTOFMEMORY;
    }
    LocalDateTimeToFileTime(st->ftStartTime, FStartTime);
    LocalDateTimeToFileTime(st->ftCurrentTime, now);
    LocalDateTimeToFileTime(st->ftLastUpdateTime, FLastDataUpdateToClient);
    st->dwServerState = OPC_STATUS_RUNNING;
    // Counts the listed groups, private and public; one that was removed but is still held by the
    // client is not included.
    st->dwGroupCount = static_cast<DWORD>(FOPCGroup.size());
    st->dwBandWidth = 0xFFFFFFFF;
    st->wMajorVersion = 1;
    st->wMinorVersion = 1;
    st->wBuildNumber = 1;
    *ppServerStatus = st;
    return S_OK;
  });
}

// The force flag is ignored. A handle not in the table changes nothing and still gives S_OK.
STDMETHODIMP sOPCDataAccess::RemoveGroup(OPCHANDLE hServerGroup, BOOL) {
  return Guarded("sOPCDataAccess.RemoveGroup", [&]() -> HRESULT {
    EngineLogf("sOPCDataAccess.RemoveGroup - %u", static_cast<unsigned>(hServerGroup));
    if (sOPCGroup* g = groupHandles_.Find(hServerGroup)) {
      groupHandles_.Remove(hServerGroup);
      // Last: the list may hold the group's last reference.
      std::erase_if(FOPCGroup, [g](const auto& p) { return p.get() == g; });
    }
    return S_OK;
  });
}

STDMETHODIMP sOPCDataAccess::CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) {
  return Guarded("sOPCDataAccess.CreateGroupEnumerator", [&]() -> HRESULT {
    EngineLogf("sOPCDataAccess.CreateGroupEnumerator - %d", static_cast<int>(dwScope));
    if (!ppUnk) return E_INVALIDARG;
    *ppUnk = nullptr;
    // Scopes not named below, the private ones among them, stay at 0 and list the private groups.
    // The numbers are those GroupNames expects.
    int scope = 0;
    if (dwScope == OPC_ENUM_PUBLIC_CONNECTIONS || dwScope == OPC_ENUM_PUBLIC) scope = 1;
    if (dwScope == OPC_ENUM_ALL_CONNECTIONS || dwScope == OPC_ENUM_ALL) scope = 2;
    // This reference ends with the call; the client's comes from QueryInterface. When the
    // interface is refused, the enumerator goes away here.
    auto e = MakeStringEnumerator(GroupNames(scope));
    if (!e) return E_OUTOFMEMORY;
    // Only a string enumerator exists; asked for another interface COM would marshal it wrongly.
    return e->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
  });
}

// ---- IOPCCommon -------------------------------------------------------------------------

STDMETHODIMP sOPCDataAccess::SetLocaleID(LCID dwLcid) {
  // Any value is accepted and given back by GetLocaleID; the error texts here do not depend on it.
  FLcid = dwLcid;
  return S_OK;
}

STDMETHODIMP sOPCDataAccess::GetLocaleID(LCID* pdwLcid) {
  if (!pdwLcid) return E_INVALIDARG;
  *pdwLcid = FLcid;
  return S_OK;
}

STDMETHODIMP sOPCDataAccess::QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) {
  // Nothing to offer; the outputs are still written, since unwritten ones cross as garbage.
  if (pdwCount) *pdwCount = 0;
  if (pdwLcid) *pdwLcid = nullptr;
  return S_FALSE;
}

STDMETHODIMP sOPCDataAccess::GetErrorString(HRESULT dwError, LPWSTR* ppString) {
  EngineLogf("sOPCDataAccess.GetErrorString 2 - %d", static_cast<int>(dwError));
  if (ppString) *ppString = nullptr;
  return ErrorText("Data Access Error %d ", dwError, ppString);
}

STDMETHODIMP sOPCDataAccess::SetClientName(LPCWSTR szName) {
  FClientName = com::ToUtf8(szName);
  return S_OK;
}

// ---- IOPCServerPublicGroups -------------------------------------------------------------

STDMETHODIMP sOPCDataAccess::GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
  const HRESULT hr = GetGroupByName(szName, riid, ppUnk);
  // GetGroupByName uses this code both for a null output pointer and for a name that no group has,
  // so the log line covers either case.
  if (hr == E_INVALIDARG) EngineLogf("sOPCDataAccess.GetPublicGroupByName - Invalid Argument");
  return hr;
}

STDMETHODIMP sOPCDataAccess::RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) {
  return RemoveGroup(hServerGroup, bForce);
}

// ---- IConnectionPointContainer ----------------------------------------------------------

STDMETHODIMP sOPCDataAccess::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  if (ppEnum) *ppEnum = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP sOPCDataAccess::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_INVALIDARG;
  *ppCP = nullptr;
  if (!IsEqualIID(riid, IID_IOPCShutdown)) return E_NOINTERFACE;
  // The connection point is a member handed out as a plain pointer, so the reference that the
  // client will release is added by hand.
  FShutdown.AddRef();
  *ppCP = &FShutdown;
  return S_OK;
}

// ---- IPersistFile: not implemented; outputs are written all the same ----------------------

STDMETHODIMP sOPCDataAccess::GetClassID(CLSID* pClassID) {
  EngineLogf("sOPCDataAccess.GetClassID - not implemented");
  if (pClassID) *pClassID = GUID{};
  return S_FALSE;
}
STDMETHODIMP sOPCDataAccess::IsDirty() {
  EngineLogf("sOPCDataAccess.IsDirty - not implemented");
  return S_FALSE;
}
STDMETHODIMP sOPCDataAccess::Load(LPCOLESTR, DWORD) {
  EngineLogf("sOPCDataAccess.Load - not implemented");
  return S_FALSE;
}
STDMETHODIMP sOPCDataAccess::Save(LPCOLESTR, BOOL) {
  EngineLogf("sOPCDataAccess.Save - not implemented");
  return S_FALSE;
}
STDMETHODIMP sOPCDataAccess::SaveCompleted(LPCOLESTR) {
  EngineLogf("sOPCDataAccess.SaveCompleted - not implemented");
  return S_FALSE;
}
STDMETHODIMP sOPCDataAccess::GetCurFile(LPOLESTR* ppszFileName) {
  EngineLogf("sOPCDataAccess.GetCurFile - not implemented");
  if (ppszFileName) *ppszFileName = nullptr;
  return S_FALSE;
}

// ---- IDispatch, ISupportErrorInfo, IProvideClassInfo --------------------------------------

STDMETHODIMP sOPCDataAccess::GetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo) return E_INVALIDARG;
  *pctinfo = 0;
  return S_OK;
}
STDMETHODIMP sOPCDataAccess::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo) *ppTInfo = nullptr;
  return E_NOTIMPL;
}
STDMETHODIMP sOPCDataAccess::GetIDsOfNames(REFIID, LPOLESTR*, UINT cNames, LCID, DISPID* rgDispId) {
  // -1 is DISPID_UNKNOWN; each requested name is marked, because the default interface has no
  // members to resolve.
  if (rgDispId)
    for (UINT i = 0; i < cNames; ++i) rgDispId[i] = -1;
  return DISP_E_UNKNOWNNAME;
}
STDMETHODIMP sOPCDataAccess::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
  return DISP_E_MEMBERNOTFOUND;
}
STDMETHODIMP sOPCDataAccess::InterfaceSupportsErrorInfo(REFIID) { return S_FALSE; }
STDMETHODIMP sOPCDataAccess::GetClassInfo(ITypeInfo** ppTI) {
  if (!ppTI) return E_POINTER;
  *ppTI = nullptr;
  // Tests engine_ directly instead of calling Engine(), since this method is not wrapped in
  // Guarded and a throw would leave through COM.
  if (!engine_ || !engine_->ClassTypeInfo) return E_NOTIMPL;
  return engine_->ClassTypeInfo(CLSID_OPCDataAccess20, ppTI);
}

// ---- Class factory ----------------------------------------------------------------------

STDMETHODIMP sOPCDataAccessFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  // Checked before anything is built, because the constructor sets up the address space and
  // registers with the engine.
  if (!engine_.CanStart()) return kRetryLater;
  return Guarded("sOPCDataAccessFactory.CreateInstance", [&]() -> HRESULT {
    // The local reference is dropped on return. If the interface asked for is missing, the new
    // server object is destroyed at once, and its destructor takes it off the engine's list again.
    auto server = ComObject::Make<sOPCDataAccess>(engine_);
    if (!server) return E_OUTOFMEMORY;
    return server->QueryInterface(riid, ppv);
  });
}

STDMETHODIMP sOPCDataAccessFactory::LockServer(BOOL fLock) {
  // Only counts; the value is read through Locks(), and each TRUE needs a matching FALSE to bring
  // it back.
  locks_ += fLock ? 1 : -1;
  return S_OK;
}

}  // namespace orv::opcda
