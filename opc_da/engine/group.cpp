/*
 * Implements an OPC group: a list of items that a client fills, reads and writes, and that reports
 * data back through the client's callback. Synchronous calls do their work at once, while
 * asynchronous reads, writes and refreshes only queue a request. The group's tick, driven by the
 * engine, later empties that queue and then runs the periodic refresh when the update rate has
 * elapsed. Items point into the engine's nodes, so code that reaches them first checks that the
 * engine still exists. Calls on several items share two helpers that give each entry its own error
 * code.
 */
#include "opc_da/engine/group.h"

#include <algorithm>
#include <unordered_set>

#include "opc_da/engine/data_access.h"
#include "opc_da/engine/enumerators.h"
#include "opc_da/services/engine_log.h"
#include "opc_da/services/task_mem.h"

namespace orv::opcda {

namespace {
// In milliseconds: two of the host's 50 ms ticks.
constexpr DWORD kMinUpdateRate = 100;

// Frees the blocks of a call that is failing and clears the caller's pointers.
template <class A, class B>
void FreeBoth(A** a, B** b) {
  TaskMemFree(*a);
  TaskMemFree(*b);
  *a = nullptr;
  *b = nullptr;
}
}  // namespace

// The engine gets a bare pointer to this group, not a reference, so the destructor has to take it
// back. The connection point reports through OnConnect when a client's sink comes or goes.
sOPCGroup::sOPCGroup(sOPC& engine, sOPCDataAccess* server)
    : engine_(&engine),
      FDataAccess(server),
      FConnectionPoint(static_cast<IConnectionPointContainer*>(this), IID_IOPCDataCallback, 1,
                       [this](IUnknown* sink, bool connecting) { OnConnect(sink, connecting); }),
      FTimer(false, engine.Counter()) {
  EngineLogf("sOPCGroup.Create");
  engine.AddGroupTimer(this);
}

sOPCGroup::~sOPCGroup() {
  EngineLogf("sOPCGroup.Destroy");
  // Both pointers are tested because the engine or the server object may be gone before a group
  // that a client still holds.
  if (engine_) engine_->RemoveGroupTimer(this);
  if (FDataAccess) FDataAccess->ForgetGroup(this);
  FDataCallback = nullptr;
  FConnectionPoint.Clear();
}

// Throws rather than returning null, so callers need no test of their own but must run inside
// Guarded, which makes E_UNEXPECTED of it. Timer runs outside Guarded and therefore tests
// `engine_` itself.
sOPC& sOPCGroup::Engine() const {
  if (!engine_) throw std::logic_error("the engine has ended");
  return *engine_;
}

void sOPCGroup::Init(const OLECHAR* szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                     const LONG* pTimeBias, const FLOAT* pPercentDeadband, DWORD dwLCID) {
  FName = szName ? com::ComString(szName) : com::ComString();
  FActive = bActive != 0;
  SetUpdateRate(dwRequestedUpdateRate);
  FClientGroup = hClientGroup;
  // The time bias and deadband are optional: a null pointer leaves the field as it is.
  if (pTimeBias) FTimeBias = *pTimeBias;
  if (pPercentDeadband) FPercentDeadband = *pPercentDeadband;
  FLCID = dwLCID;
}

// Raises rates that are too low instead of refusing them: 0 or 20 becomes 100, 250 stays 250. It
// also enables the tick; until the first call Timer returns at once, so a group that is still
// being set up sends nothing.
void sOPCGroup::SetUpdateRate(DWORD rate) {
  FRequestedUpdateRate = rate < kMinUpdateRate ? kMinUpdateRate : rate;
  timerEnabled_ = true;
}

void sOPCGroup::MarkDataSent() {
  // During a tick Now() is the time taken at the tick's start, so groups served in the same tick
  // record the same time.
  if (FDataAccess && engine_) FDataAccess->FLastDataUpdateToClient = engine_->Now();
}

void sOPCGroup::OnConnect(IUnknown* sink, bool connecting) {
  // A sink that unadvised is forgotten: the client may have released it.
  FDataCallback = nullptr;
  // The sink is asked for the callback interface. If it has none, `FDataCallback` stays null and
  // asynchronous calls answer CONNECT_E_NOCONNECTION.
  if (connecting && sink)
    sink->QueryInterface(IID_IOPCDataCallback, reinterpret_cast<void**>(FDataCallback.Put()));
}

// One tick of the group: first the queued requests in the order they came, then the periodic
// refresh if it is due.
void sOPCGroup::Timer() {
  if (!timerEnabled_ || !engine_) return;
  // The guard belongs to the engine, not to the group. A callback can let another tick in on the
  // same thread, and that tick must return without touching any queue.
  bool& guard = engine_->TickGuard();
  if (guard) return;
  guard = true;
  // Resets the guard on each way out, exceptions included; a guard left set would stop the ticks
  // of all groups. It is declared before `self`, so it is destroyed after it: if `self` held the
  // last reference, the group dies while the guard is still set. That is why the struct refers to
  // the engine's flag and to nothing in the group.
  struct Clear {
    bool& g;
    ~Clear() { g = false; }
  } clear{guard};
  // A client may release this group inside a callback: hold it until the tick is over.
  com::ComPtr<sOPCGroup> self(this);
  while (!AsyncIOList.empty()) {
    // The request leaves the queue before it runs. One that throws is therefore logged and not
    // repeated, and a client that calls back into the group can append to the queue without
    // disturbing this loop; what it appends is processed in the same tick.
    std::unique_ptr<sOPCAsyncIO2> request = std::move(AsyncIOList.front());
    AsyncIOList.pop_front();
    try {
      request->ProcessRequest(CallBackEnabled);
    } catch (const std::exception& e) {
      WriteEngineException("sOPCGroup.Timer 1", e);
    }
  }
  // The timer runs only while the group has items. The comparison is strict: at a rate of 250 with
  // a tick every 50 ms, a reading of exactly 250 is not yet due and the refresh comes with the
  // next tick, at about 300.
  if (FTimer.isRunning() && FTimer.msTime() > static_cast<double>(FRequestedUpdateRate)) {
    // Restarted before the refresh and even for an inactive group, so the next period counts from
    // this tick and a slow refresh does not add its own duration to it.
    FTimer.Start();
    if (FActive && !FOPCItemList.empty()) {
      try {
        // This request lives on the stack and never enters the queue. It has no transaction or
        // cancel ID, so Cancel2 cannot find it.
        sOPCAsyncIO2 refresh(*this, OPCMode::omTimerRefresh, OPC_DS_DEVICE, 0, 0, 0);
        refresh.ProcessRequest(CallBackEnabled);
      } catch (const std::exception& e) {
        WriteEngineException("sOPCGroup.Timer 2", e);
      }
    }
  }
}

// The list owns the item and the handle table keeps only the bare pointer, which stays valid when
// the list grows because the item itself does not move. Callers fill in the remaining fields.
sOPCItem* sOPCGroup::AddItem(sOPCNode* node) {
  // The first item starts the refresh period; RemoveItems stops it when the last one goes.
  if (FOPCItemList.empty()) FTimer.Start();
  auto item = std::make_unique<sOPCItem>(node);
  sOPCItem* raw = item.get();
  FOPCItemList.push_back(std::move(item));
  // The handle number is drawn from the engine's counter, which the items of all groups share.
  raw->hServer = itemHandles_.Add(raw, Engine().itemHandleCounter);
  return raw;
}

// ---- IOPCItemMgt ------------------------------------------------------------------------

template <class Known>
HRESULT sOPCGroup::ForEachItemDef(const char* name, DWORD dwCount, const OPCITEMDEF* pItemArray,
                                  OPCITEMRESULT** ppResults, HRESULT** ppErrors, Known known) {
  return Guarded(name, [&]() -> HRESULT {
    EngineLogf("%s - %u", name, static_cast<unsigned>(dwCount));
    // The caller's pointers are cleared before the arguments are judged, so a refused call leaves
    // no stale pointer that the client might free.
    if (ppResults) *ppResults = nullptr;
    if (ppErrors) *ppErrors = nullptr;
    if (!ppResults || !ppErrors || dwCount == 0 || !pItemArray) return E_INVALIDARG;
    sOPC& engine = Engine();
    HRESULT hr = S_OK;
    OPCITEMRESULT* results = TaskMemArray<OPCITEMRESULT>(dwCount, hr);
    HRESULT* errors = TaskMemArray<HRESULT>(dwCount, hr);
    // `hr` collects the outcome of both allocations. Either one may have succeeded, so both blocks
    // go to FreeBoth.
    if (FAILED(hr)) {
      FreeBoth(&results, &errors);
      return E_OUTOFMEMORY;
    }
    bool failed = false;
    for (DWORD i = 0; i < dwCount; ++i) {
      // Ident -1 makes the engine search by the full item ID, which must match exactly.
      sOPCNode* node = engine.GetOPCNode(com::ToUtf8(pItemArray[i].szItemID), -1);
      if (!node) {
        errors[i] = OPC_E_UNKNOWNITEMID;
        failed = true;
        continue;
      }
      known(*node, pItemArray[i], results[i]);
      results[i].vtCanonicalDataType = node->vtCanonicalDataType;
      results[i].dwAccessRights = node->dwAccessRights;
      errors[i] = S_OK;
    }
    *ppResults = results;
    *ppErrors = errors;
    return failed ? S_FALSE : S_OK;
  });
}

STDMETHODIMP sOPCGroup::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                                 HRESULT** ppErrors) {
  return ForEachItemDef("sOPCGroup.AddItems", dwCount, pItemArray, ppAddResults, ppErrors,
                        [&](sOPCNode& node, const OPCITEMDEF& def, OPCITEMRESULT& result) {
                          sOPCItem* item = AddItem(&node);
                          // The path is kept twice: in wide characters as the client sent it, and
                          // in UTF-8.
                          item->accessPathW = def.szAccessPath ? com::ComString(def.szAccessPath) : com::ComString();
                          item->stAccessPath = com::ToUtf8(item->accessPathW);
                          item->bActive = def.bActive != 0;
                          item->hClient = def.hClient;
                          item->vtRequestedDataType = def.vtRequestedDataType;
                          result.hServer = item->hServer;
                        });
}

STDMETHODIMP sOPCGroup::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL, OPCITEMRESULT** ppValidationResults,
                                      HRESULT** ppErrors) {
  // Validation does the same lookup with an empty `known`: no item is created and no server handle
  // is filled in.
  return ForEachItemDef("sOPCGroup.ValidateItems", dwCount, pItemArray, ppValidationResults, ppErrors,
                        [](sOPCNode&, const OPCITEMDEF&, OPCITEMRESULT&) {});
}

template <class Apply>
HRESULT sOPCGroup::ForEachHandle(const char* name, DWORD dwCount, const OPCHANDLE* phServer, HRESULT** ppErrors,
                                 Apply apply) {
  return Guarded(name, [&]() -> HRESULT {
    EngineLogf("%s - %u", name, static_cast<unsigned>(dwCount));
    if (ppErrors) *ppErrors = nullptr;
    if (!ppErrors || dwCount == 0 || !phServer) return E_INVALIDARG;
    Engine();  // items point into the engine's nodes: nothing is touched once it has ended
    HRESULT hr = S_OK;
    HRESULT* errors = TaskMemArray<HRESULT>(dwCount, hr);
    if (!errors) return E_OUTOFMEMORY;
    bool failed = false;
    try {
      for (DWORD i = 0; i < dwCount; ++i) {
        sOPCItem* item = FindItem(phServer[i]);
        if (!item) {
          errors[i] = OPC_E_INVALIDHANDLE;
          failed = true;
          continue;
        }
        errors[i] = apply(*item, i);
        failed = failed || errors[i] != S_OK;
      }
    } catch (...) {
      TaskMemFree(errors);  // the caller gets nothing from a failed call
      throw;
    }
    *ppErrors = errors;
    return failed ? S_FALSE : S_OK;
  });
}

STDMETHODIMP sOPCGroup::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
  std::unordered_set<sOPCItem*> gone;
  const HRESULT hr = ForEachHandle("sOPCGroup.RemoveItems", dwCount, phServer, ppErrors, [&](sOPCItem& item, DWORD) {
    // The handle is withdrawn at once but the item is only noted, so items stay alive until the
    // loop over the handles has ended.
    itemHandles_.Remove(item.hServer);
    gone.insert(&item);
    return S_OK;
  });
  // Runs whatever `hr` is: if the loop broke off, the items whose handles were already withdrawn
  // still have to leave the list.
  if (!gone.empty()) {
    std::erase_if(FOPCItemList, [&](const std::unique_ptr<sOPCItem>& it) { return gone.count(it.get()) != 0; });
    if (FOPCItemList.empty()) FTimer.Stop();
  }
  return hr;
}

STDMETHODIMP sOPCGroup::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) {
  return ForEachHandle("sOPCGroup.SetActiveState", dwCount, phServer, ppErrors,
                       [&](sOPCItem& item, DWORD) { item.bActive = bActive != 0; return S_OK; });
}

STDMETHODIMP sOPCGroup::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient, HRESULT** ppErrors) {
  // ForEachHandle knows nothing of this second array, so it is checked here, and the error pointer
  // is cleared just as the helper would do.
  if (!phClient) {
    if (ppErrors) *ppErrors = nullptr;
    return E_INVALIDARG;
  }
  return ForEachHandle("sOPCGroup.SetClientHandles", dwCount, phServer, ppErrors,
                       [&](sOPCItem& item, DWORD i) { item.hClient = phClient[i]; return S_OK; });
}

STDMETHODIMP sOPCGroup::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                     HRESULT** ppErrors) {
  if (!pRequestedDatatypes) {
    if (ppErrors) *ppErrors = nullptr;
    return E_INVALIDARG;
  }
  return ForEachHandle("sOPCGroup.SetDatatypes", dwCount, phServer, ppErrors,
                       [&](sOPCItem& item, DWORD i) { item.vtRequestedDataType = pRequestedDatatypes[i]; return S_OK; });
}

STDMETHODIMP sOPCGroup::CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) {
  return Guarded("sOPCGroup.CreateEnumerator", [&]() -> HRESULT {
    if (!ppUnk) return E_INVALIDARG;
    *ppUnk = nullptr;
    // An empty group yields a null pointer with S_FALSE, which is a success code, so a client has
    // to test for it before using the pointer.
    if (FOPCItemList.empty()) return S_FALSE;
    auto e = MakeItemEnumerator(com::ComPtr<sOPCGroup>(this));
    if (!e) return E_OUTOFMEMORY;
    // Handed back as the interface asked for: COM marshals the pointer as that one.
    return e->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
  });
}

// ---- IOPCGroupStateMgt ------------------------------------------------------------------

STDMETHODIMP sOPCGroup::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                                 FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                                 OPCHANDLE* phServerGroup) {
  return Guarded("sOPCGroup.GetState", [&]() -> HRESULT {
    // The name comes first because it is the only step that can fail; when memory runs out, the
    // other outputs have not been written.
    if (ppName) {
      *ppName = com::TaskMemString(FName);
      if (!*ppName) return E_OUTOFMEMORY;
    }
    if (pUpdateRate) *pUpdateRate = FRequestedUpdateRate;
    if (pActive) *pActive = FActive ? -1 : 0;
    if (pTimeBias) *pTimeBias = FTimeBias;
    if (pPercentDeadband) *pPercentDeadband = FPercentDeadband;
    if (pLCID) *pLCID = FLCID;
    if (phClientGroup) *phClientGroup = FClientGroup;
    if (phServerGroup) *phServerGroup = hServerGroup;
    return S_OK;
  });
}

STDMETHODIMP sOPCGroup::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                                 LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) {
  return Guarded("sOPCGroup.SetState", [&]() -> HRESULT {
    // A null pointer means "leave unchanged" for each of these settings.
    if (pRequestedUpdateRate) SetUpdateRate(*pRequestedUpdateRate);
    if (pActive) FActive = *pActive != 0;
    if (pTimeBias) FTimeBias = *pTimeBias;
    if (pPercentDeadband) FPercentDeadband = *pPercentDeadband;
    if (pLCID) FLCID = *pLCID;
    if (phClientGroup) FClientGroup = *phClientGroup;
    // Reported after the rate was set, so the client sees the value in force: asking for 50
    // returns 100. It is filled in even when no new rate was requested.
    if (pRevisedUpdateRate) *pRevisedUpdateRate = FRequestedUpdateRate;
    return S_OK;
  });
}

STDMETHODIMP sOPCGroup::SetName(LPCWSTR szName) {
  return Guarded("sOPCGroup.SetName", [&]() -> HRESULT {
    FName = szName ? com::ComString(szName) : com::ComString();
    return S_OK;
  });
}

STDMETHODIMP sOPCGroup::CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
  return Guarded("sOPCGroup.CloneGroup", [&]() -> HRESULT {
    if (!ppUnk) return E_INVALIDARG;
    *ppUnk = nullptr;
    if (!IsEqualIID(riid, IID_IOPCItemMgt) && !IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    if (!FDataAccess) return E_FAIL;
    com::ComString name;
    // The name is settled before the group is created, so a duplicate leaves nothing to undo.
    if (!FDataAccess->GenerateUniqueGroupName(szName ? com::ComString(szName) : com::ComString(), name))
      return OPC_E_DUPLICATENAME;
    com::ComPtr<sOPCGroup> clone = FDataAccess->CreateGroup();
    if (!clone) return E_OUTOFMEMORY;
    clone->FName = name;
    // The copy starts inactive, whatever the state of the source, so it sends no periodic data
    // until the client activates it.
    clone->FActive = false;
    clone->SetUpdateRate(FRequestedUpdateRate);
    clone->FClientGroup = FClientGroup;
    clone->FTimeBias = FTimeBias;
    clone->FPercentDeadband = FPercentDeadband;
    clone->FLCID = FLCID;
    clone->CallBackEnabled = CallBackEnabled;
    // AddItem gives each copy its own server handle and starts the new group's timer with the
    // first one. Both items point to the same node.
    for (auto& item : FOPCItemList) item->Copy(*clone->AddItem(item->FOPCNode));
    return clone->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
  });
}

// ---- IOPCPublicGroupStateMgt ------------------------------------------------------------

STDMETHODIMP sOPCGroup::GetState(BOOL* pPublic) {
  if (!pPublic) return E_INVALIDARG;
  *pPublic = FPublicGroupFlag ? -1 : 0;
  return S_OK;
}

STDMETHODIMP sOPCGroup::MoveToPublic() {
  return Guarded("sOPCGroup.MoveToPublic", [&]() -> HRESULT {
    if (FPublicGroupFlag || !FDataAccess) return E_FAIL;
    const HRESULT hr = FDataAccess->ChangeGroupToPublic(FName);
    // The flag is set only when the server object agreed, so a refused move can be tried again.
    // After a success, further calls return E_FAIL.
    if (hr == S_OK) FPublicGroupFlag = true;
    return hr;
  });
}

// ---- IConnectionPointContainer ----------------------------------------------------------

STDMETHODIMP sOPCGroup::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  EngineLogf("sOPCGroup.EnumConnectionPoints - not implemented");
  if (ppEnum) *ppEnum = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP sOPCGroup::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_INVALIDARG;
  *ppCP = nullptr;
  if (!IsEqualIID(riid, IID_IOPCDataCallback)) return E_NOINTERFACE;
  // The connection point is a member of the group, and the pointer handed out carries a reference
  // that the client must release.
  FConnectionPoint.AddRef();
  *ppCP = &FConnectionPoint;
  return S_OK;
}

// ---- IOPCSyncIO -------------------------------------------------------------------------

STDMETHODIMP sOPCGroup::Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                             HRESULT** ppErrors) {
  return Guarded("sOPCGroup.Read", [&]() -> HRESULT {
    EngineLogf("sOPCGroup.Read - %d - %u", static_cast<int>(dwSource), static_cast<unsigned>(dwCount));
    if (ppItemValues) *ppItemValues = nullptr;
    if (ppErrors) *ppErrors = nullptr;
    if (!ppItemValues || !ppErrors || dwCount == 0 || !phServer) return E_INVALIDARG;
    sOPC& engine = Engine();
    HRESULT hr = S_OK;
    OPCITEMSTATE* states = TaskMemArray<OPCITEMSTATE>(dwCount, hr);
    HRESULT* errors = TaskMemArray<HRESULT>(dwCount, hr);
    if (FAILED(hr)) {
      FreeBoth(&states, &errors);
      return E_OUTOFMEMORY;
    }
    bool failed = false;
    for (DWORD i = 0; i < dwCount; ++i) {
      sOPCItem* item = FindItem(phServer[i]);
      if (!item) {
        errors[i] = OPC_E_INVALIDHANDLE;
        failed = true;
      } else if (!item->Readable()) {
        states[i].wQuality = OPC_QUALITY_BAD;
        errors[i] = OPC_E_BADRIGHTS;
        failed = true;
      } else {
        // An inactive group still reads from the device. Only a cache read is turned away, with
        // quality "out of service" but error S_OK, so it does not make the result S_FALSE.
        if (dwSource == OPC_DS_DEVICE || FActive) {
          item->GetOPCItemState(engine, dwSource, states[i]);
          if (FDataAccess) FDataAccess->FLastDataUpdateToClient = engine.Now();
        } else {
          states[i].wQuality = OPC_QUALITY_OUT_OF_SERVICE;
        }
        errors[i] = S_OK;
      }
    }
    *ppItemValues = states;
    *ppErrors = errors;
    return failed ? S_FALSE : S_OK;
  });
}

STDMETHODIMP sOPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) {
  if (!pItemValues) {
    if (ppErrors) *ppErrors = nullptr;
    return E_INVALIDARG;
  }
  return ForEachHandle("sOPCGroup.Write", dwCount, phServer, ppErrors, [&](sOPCItem& item, DWORD i) {
    // A refused item gets its error code and the remaining values are still written.
    if (!item.Writable()) return OPC_E_BADRIGHTS;
    item.Write(Engine(), pItemValues[i]);
    return S_OK;
  });
}

// ---- IOPCAsyncIO2 -----------------------------------------------------------------------

namespace {
// The next cancel ID not held by a queued request (never 0).
template <class Queue>
DWORD NextCancelId(DWORD& counter, const Queue& queue) {
  for (;;) {
    if (++counter == 0) continue;
    bool used = false;
    for (auto& r : queue) used = used || r->pdwCancelID == counter;
    if (!used) return counter;
  }
}
}  // namespace

STDMETHODIMP sOPCGroup::Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                             HRESULT** ppErrors) {
  return Guarded("sOPCGroup.Read", [&]() -> HRESULT {
    EngineLogf("sOPCGroup.Read - %u", static_cast<unsigned>(dwCount));
    if (ppErrors) *ppErrors = nullptr;
    if (pdwCancelID) *pdwCancelID = 0;
    // Without a callback the result could never be delivered, so this is tested before the
    // arguments.
    if (!FDataCallback) return CONNECT_E_NOCONNECTION;
    if (dwCount == 0 || dwTransactionID == 0 || !phServer || !pdwCancelID || !ppErrors) return E_INVALIDARG;
    HRESULT hr = S_OK;
    HRESULT* errors = TaskMemArray<HRESULT>(dwCount, hr);
    if (!errors) return E_OUTOFMEMORY;
    auto request = std::make_unique<sOPCAsyncIO2>(*this, OPCMode::omRead, OPC_DS_DEVICE, dwCount, dwTransactionID,
                                                  NextCancelId(nextCancelId_, AsyncIOList));
    // The request keeps its own copy of the handles, because it runs in a later tick when the
    // client's array may be gone.
    request->Copy_phServer(phServer);
    *pdwCancelID = request->pdwCancelID;
    AsyncIOList.push_back(std::move(request));
    *ppErrors = errors;
    return S_OK;
  });
}

STDMETHODIMP sOPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                              DWORD* pdwCancelID, HRESULT** ppErrors) {
  return Guarded("sOPCGroup.Write", [&]() -> HRESULT {
    EngineLogf("sOPCGroup.Write - %u", static_cast<unsigned>(dwCount));
    if (ppErrors) *ppErrors = nullptr;
    if (pdwCancelID) *pdwCancelID = 0;
    if (!FDataCallback) return CONNECT_E_NOCONNECTION;
    if (dwCount == 0 || dwTransactionID == 0 || !phServer || !pItemValues || !pdwCancelID || !ppErrors)
      return E_INVALIDARG;
    auto request = std::make_unique<sOPCAsyncIO2>(*this, OPCMode::omWrite, OPC_DS_DEVICE, dwCount, dwTransactionID,
                                                  NextCancelId(nextCancelId_, AsyncIOList));
    request->Copy_phServer(phServer);
    // The values are copied before the error array is allocated, so a failure here has only the
    // request to drop, which its unique_ptr does.
    if (!request->Copy_pItemValues(pItemValues)) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    HRESULT* errors = TaskMemArray<HRESULT>(dwCount, hr);
    if (!errors) return E_OUTOFMEMORY;
    *pdwCancelID = request->pdwCancelID;
    AsyncIOList.push_back(std::move(request));
    *ppErrors = errors;
    return S_OK;
  });
}

STDMETHODIMP sOPCGroup::Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) {
  return Guarded("sOPCGroup.Refresh2", [&]() -> HRESULT {
    EngineLogf("sOPCGroup.Refresh2 - %d", static_cast<int>(dwSource));
    if (pdwCancelID) *pdwCancelID = 0;
    if (!FDataCallback) return CONNECT_E_NOCONNECTION;
    if (dwTransactionID == 0 || !pdwCancelID) return E_INVALIDARG;
    const bool anyActive =
        std::any_of(FOPCItemList.begin(), FOPCItemList.end(), [](const auto& it) { return it->bActive; });
    // A refresh needs an active group with at least one active item; otherwise nothing is queued
    // and no cancel ID is given.
    if (!FActive || !anyActive) return E_FAIL;
    auto request = std::make_unique<sOPCAsyncIO2>(*this, OPCMode::omRefresh, dwSource, 0, dwTransactionID,
                                                  NextCancelId(nextCancelId_, AsyncIOList));
    *pdwCancelID = request->pdwCancelID;
    AsyncIOList.push_back(std::move(request));
    return S_OK;
  });
}

STDMETHODIMP sOPCGroup::Cancel2(DWORD dwCancelID) {
  EngineLogf("sOPCGroup.Cancel2 - %u", static_cast<unsigned>(dwCancelID));
  for (auto& r : AsyncIOList) {
    if (r->pdwCancelID == dwCancelID && !r->FCancelFlag) {
      // The request is only marked and stays in the queue, keeping its ID taken, until the next
      // tick removes it. A second cancel of the same ID returns E_FAIL, as does one that comes
      // after the tick has taken the request out.
      r->FCancelFlag = true;
      return S_OK;
    }
  }
  return E_FAIL;
}

STDMETHODIMP sOPCGroup::SetEnable(BOOL bEnable) {
  // The flag is read when a request is processed, not when it is queued, so a change also applies
  // to requests that are already waiting.
  CallBackEnabled = bEnable != 0;
  return S_OK;
}

STDMETHODIMP sOPCGroup::GetEnable(BOOL* pbEnable) {
  if (!pbEnable) return E_INVALIDARG;
  *pbEnable = CallBackEnabled ? -1 : 0;
  return S_OK;
}

}  // namespace orv::opcda
