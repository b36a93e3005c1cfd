#pragma once
// A group: the client's unit of subscription, with its items, its update rate, its queue of
// asynchronous requests and its one data-change callback.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "opc_da/engine/async_io.h"
#include "opc_da/engine/engine.h"
#include "opc_da/engine/handles.h"
#include "opc_da/engine/interfaces.h"
#include "opc_da/engine/item.h"

namespace orv::opcda {

class sOPCDataAccess;

class sOPCGroup final : public com::ComObject<IOPCAsyncIO2, IConnectionPointContainer, IOPCSyncIO,
                                              IOPCPublicGroupStateMgt, IOPCGroupStateMgt, IOPCItemMgt, IOPCGroup> {
 public:
  sOPCGroup(sOPC& engine, sOPCDataAccess* server);
  ~sOPCGroup() override;

  void Init(const OLECHAR* szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
            const LONG* pTimeBias, const FLOAT* pPercentDeadband, DWORD dwLCID);
  void SetUpdateRate(DWORD rate);
  // One tick of the 50 ms timer: queued requests, then the change check once per update period.
  void Timer();

  // IOPCItemMgt
  STDMETHODIMP AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                        HRESULT** ppErrors) override;
  STDMETHODIMP ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                             OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override;
  STDMETHODIMP RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;
  STDMETHODIMP SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) override;
  STDMETHODIMP SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient, HRESULT** ppErrors) override;
  STDMETHODIMP SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                            HRESULT** ppErrors) override;
  STDMETHODIMP CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override;

  // IOPCGroupStateMgt
  STDMETHODIMP GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias, FLOAT* pPercentDeadband,
                        DWORD* pLCID, OPCHANDLE* phClientGroup, OPCHANDLE* phServerGroup) override;
  STDMETHODIMP SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                        FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) override;
  STDMETHODIMP SetName(LPCWSTR szName) override;
  STDMETHODIMP CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;

  // IOPCPublicGroupStateMgt
  STDMETHODIMP GetState(BOOL* pPublic) override;
  STDMETHODIMP MoveToPublic() override;

  // IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // IOPCSyncIO
  STDMETHODIMP Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                    HRESULT** ppErrors) override;
  STDMETHODIMP Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) override;

  // IOPCAsyncIO2
  STDMETHODIMP Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                    HRESULT** ppErrors) override;
  STDMETHODIMP Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                     DWORD* pdwCancelID, HRESULT** ppErrors) override;
  STDMETHODIMP Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override;
  STDMETHODIMP Cancel2(DWORD dwCancelID) override;
  STDMETHODIMP SetEnable(BOOL bEnable) override;
  STDMETHODIMP GetEnable(BOOL* pbEnable) override;

  // Engine side.
  sOPC& Engine() const;
  sOPCDataAccess* Server() const { return FDataAccess; }
  void DetachEngine() { engine_ = nullptr; }
  void DetachServer() { FDataAccess = nullptr; }
  sOPCItem* FindItem(OPCHANDLE h) const { return itemHandles_.Find(h); }
  std::vector<std::unique_ptr<sOPCItem>>& Items() { return FOPCItemList; }
  // The client's callback interface, or nullptr.
  IOPCDataCallback* DataCallback() const { return FDataCallback.get(); }
  // The server's record of the last data sent to its client.
  void MarkDataSent();
  const com::ComString& Name() const { return FName; }
  bool IsPublic() const { return FPublicGroupFlag; }
  void SetPublic() { FPublicGroupFlag = true; }
  bool Active() const { return FActive; }
  DWORD UpdateRate() const { return FRequestedUpdateRate; }
  OPCHANDLE ClientGroup() const { return FClientGroup; }
  OPCHANDLE hServerGroup = 0;  // given by the server object
  bool FOPCLock = false;       // set while a refresh builds its arrays

 private:
  // Adds an item bound to `node`; returns it.
  sOPCItem* AddItem(sOPCNode* node);
  // Looks up each definition's node; `known` handles the ones found, the others get
  // OPC_E_UNKNOWNITEMID.
  template <class Known>
  HRESULT ForEachItemDef(const char* name, DWORD dwCount, const OPCITEMDEF* pItemArray, OPCITEMRESULT** ppResults,
                         HRESULT** ppErrors, Known known);
  // Runs `apply` for each valid handle, OPC_E_INVALIDHANDLE for the others.
  template <class Apply>
  HRESULT ForEachHandle(const char* name, DWORD dwCount, const OPCHANDLE* phServer, HRESULT** ppErrors, Apply apply);
  void OnConnect(IUnknown* sink, bool connecting);

  sOPC* engine_;
  com::ComString FName;
  bool FActive = false;
  DWORD FRequestedUpdateRate = 0;
  OPCHANDLE FClientGroup = 0;
  LONG FTimeBias = 0;
  FLOAT FPercentDeadband = 0;
  DWORD FLCID = 0;
  sOPCDataAccess* FDataAccess;
  bool FPublicGroupFlag = false;
  std::vector<std::unique_ptr<sOPCItem>> FOPCItemList;
  HandleTable<sOPCItem> itemHandles_;
  std::deque<std::unique_ptr<sOPCAsyncIO2>> AsyncIOList;
  DWORD nextCancelId_ = 0;
  bool CallBackEnabled = true;
  com::ConnectionPoint FConnectionPoint;
  com::ComPtr<IOPCDataCallback> FDataCallback;
  bool timerEnabled_ = false;
  sTimer FTimer;
};

}  // namespace orv::opcda
