/*
 * Carries out one queued read, write or refresh for a group and reports the outcome to the
 * client's data callback. ProcessRequest picks the path by mode; that path lets Init allocate
 * parallel result arrays, fills them slot by slot, makes at most one callback and has Done release
 * them. Reads and writes work from handles and values copied in beforehand, while a refresh picks
 * its items from the group itself. dwCount ties the arrays together, so it must keep the value
 * Init saw until Done has run.
 */
#include "opc_da/engine/async_io.h"

#include <stdexcept>

#include "opc_da/engine/group.h"
#include "opc_da/services/engine_log.h"
#include "opc_da/services/task_mem.h"

namespace orv::opcda {

sOPCAsyncIO2::sOPCAsyncIO2(sOPCGroup& group, OPCMode mode, DWORD source, DWORD count, DWORD transactionId,
                           DWORD cancelId)
    : pdwCancelID(cancelId),
      OPCGroup(group),
      OPCMode_(mode),
      dwTransactionID(transactionId),
      dwCount(count),
      DataSource(source) {}

sOPCAsyncIO2::~sOPCAsyncIO2() { Done(); }

void sOPCAsyncIO2::Copy_phServer(const OPCHANDLE* handles) { hServer.assign(handles, handles + dwCount); }

// VariantCopy duplicates strings and arrays as well, so the stored values outlive the caller's
// own. Slot i belongs to hServer[i], and copying stops at the first failure.
bool sOPCAsyncIO2::Copy_pItemValues(const VARIANT* values) {
  ItemValues.resize(dwCount);
  for (DWORD i = 0; i < dwCount; ++i)
    if (FAILED(VariantCopy(ItemValues[i].get(), const_cast<VARIANT*>(&values[i])))) return false;
  return true;
}

bool sOPCAsyncIO2::Init() {
  HRESULT hr = S_OK;
  mClientID = TaskMemArray<DWORD>(dwCount, hr);
  mError = TaskMemArray<HRESULT>(dwCount, hr);
  // A write reports only handles and errors, so its value, quality and time arrays stay null and
  // MasterQuality must not be called for it.
  if (OPCMode_ != OPCMode::omWrite) {
    mVariant = TaskMemArray<VARIANT>(dwCount, hr);
    mQuality = static_cast<WORD*>(TaskMemAlloc(dwCount, TaskMemKind::Quality, hr));
    mTime = TaskMemArray<FILETIME>(dwCount, hr);
  }
  if (FAILED(hr)) {
    Done();
    return false;
  }
  return true;
}

void sOPCAsyncIO2::Done() {
  // Values can own strings or arrays, so they are cleared before the block that holds them is
  // freed.
  if (mVariant)
    for (DWORD i = 0; i < dwCount; ++i) VariantClear(&mVariant[i]);
  TaskMemFree(mClientID);
  TaskMemFree(mVariant);
  TaskMemFree(mQuality);
  TaskMemFree(mTime);
  TaskMemFree(mError);
  // Null pointers let Done run a second time, as it does from the destructor, without freeing a
  // block twice.
  mClientID = nullptr;
  mVariant = nullptr;
  mQuality = nullptr;
  mTime = nullptr;
  mError = nullptr;
}

void sOPCAsyncIO2::ProcessRequest(bool enable) {
  // The flag is tested only here, so setting it later does not stop work already begun. With
  // enable false the items are still read or written; only the callback is left out.
  if (FCancelFlag) return;
  switch (OPCMode_) {
    case OPCMode::omRead: Read(enable); break;
    case OPCMode::omWrite: Write(enable); break;
    case OPCMode::omRefresh:
    case OPCMode::omTimerRefresh: Refresh(enable); break;
  }
}

// The comparison is exact: a quality of 216 (good, local override) differs from 192 (good) and
// makes the result S_FALSE for the whole set.
HRESULT sOPCAsyncIO2::MasterQuality() const {
  for (DWORD i = 0; i < dwCount; ++i)
    if (mQuality[i] != OPC_QUALITY_GOOD) return S_FALSE;
  return S_OK;
}

void sOPCAsyncIO2::Read(bool enable) {
  try {
    if (!Init()) return;
    sOPC& engine = OPCGroup.Engine();
    StampConverter stamp;
    bool anyRead = false, anyFailed = false;
    for (DWORD i = 0; i < dwCount; ++i) {
      sOPCItem* item = OPCGroup.FindItem(hServer[i]);
      if (!item) {
        mQuality[i] = OPC_QUALITY_BAD;
        mError[i] = OPC_E_INVALIDHANDLE;
      } else if (!item->bActive) {
        mQuality[i] = OPC_QUALITY_OUT_OF_SERVICE;
        mError[i] = E_FAIL;
      } else if (item->Readable()) {
        item->Read(engine, OPC_DS_DEVICE, &mVariant[i]);
        mClientID[i] = item->hClient;
        mQuality[i] = item->FQuality;
        mTime[i] = stamp(item->FOPCNode->LastUpdate);
        mError[i] = S_OK;
        anyRead = true;
        // Success skips the anyFailed line below. One good item and one unknown handle thus give
        // S_OK and OPC_E_INVALIDHANDLE, with S_FALSE as the overall error.
        continue;
      } else {
        mQuality[i] = OPC_QUALITY_BAD;
        mError[i] = OPC_E_BADRIGHTS;
      }
      anyFailed = true;
    }
    if (enable && OPCGroup.DataCallback()) {
      OPCGroup.MarkDataSent();
      if (anyRead) {
        com::ComPtr<IOPCDataCallback> sink(OPCGroup.DataCallback());
        sink->OnReadComplete(dwTransactionID, OPCGroup.ClientGroup(), MasterQuality(), anyFailed ? S_FALSE : S_OK,
                             dwCount, mClientID, mVariant, mQuality, mTime, mError);
      }
    }
  } catch (const std::exception& e) {
    WriteEngineException("sOPCAsyncIO2.Read", e);
  }
  Done();
}

void sOPCAsyncIO2::Write(bool enable) {
  try {
    if (!Init()) return;
    sOPC& engine = OPCGroup.Engine();
    bool anyWritten = false, anyFailed = false;
    for (DWORD i = 0; i < dwCount; ++i) {
      sOPCItem* item = OPCGroup.FindItem(hServer[i]);
      if (!item) {
        mError[i] = OPC_E_INVALIDHANDLE;
      } else if (!item->bActive) {
        mError[i] = E_FAIL;
      } else if (!item->Writable()) {
        mError[i] = OPC_E_BADRIGHTS;
      } else {
        mClientID[i] = item->hClient;
        // ItemValues runs parallel to hServer, so Copy_pItemValues must have succeeded before a
        // write is processed.
        item->Write(engine, *ItemValues[i].get());
        mError[i] = S_OK;
        anyWritten = true;
        continue;
      }
      anyFailed = true;
    }
    if (enable && OPCGroup.DataCallback()) {
      OPCGroup.MarkDataSent();
      if (anyWritten) {
        com::ComPtr<IOPCDataCallback> sink(OPCGroup.DataCallback());
        sink->OnWriteComplete(dwTransactionID, OPCGroup.ClientGroup(), anyFailed ? S_FALSE : S_OK, dwCount, mClientID,
                              mError);
      }
    }
  } catch (const std::exception& e) {
    WriteEngineException("sOPCAsyncIO2.Write", e);
  }
  Done();
}

void sOPCAsyncIO2::Refresh(bool enable) {
  // The arrays are built without any outgoing call; the client is called only after, so a
  // client that changes the group inside the callback cannot disturb the pass over the items.
  struct LockFlag {
    explicit LockFlag(sOPCGroup& g) : g_(g) { g_.FOPCLock = true; }
    // Clearing the flag in the destructor covers the early returns and exceptions too, and the
    // scope ends before the client is called.
    ~LockFlag() { g_.FOPCLock = false; }
    sOPCGroup& g_;
  };
  try {
    sOPC& engine = OPCGroup.Engine();
    auto& items = OPCGroup.Items();
    const bool timer = OPCMode_ == OPCMode::omTimerRefresh;
    // FTag is 0 for items left out, 1 for candidates and 2 for items to send; each refresh sets it
    // afresh.
    for (auto& item : items) item->FTag = item->bActive && item->Readable() ? 1 : 0;
    if (timer || DataSource == OPC_DS_DEVICE)
      for (auto& item : items)
        if (item->FTag == 1) item->Read(engine, OPC_DS_DEVICE, nullptr);
    {
      LockFlag lock(OPCGroup);
      DWORD count = 0;
      for (auto& item : items) {
        // A timer refresh sends only items whose node time differs from the one last reported; a
        // client refresh sends every candidate. With tags 1, 0, 1 and only the first changed, the
        // tags become 2, 0, 1 and count is 1.
        if (item->FTag == 1 && (!timer || item->FCallBackTime != item->FOPCNode->LastUpdate)) {
          item->FTag = 2;
          ++count;
        }
      }
      if (count == 0) return;
      // Set before Init, which sizes the arrays by it.
      dwCount = count;
      if (!Init()) return;
      StampConverter stamp;
      DWORD n = 0;
      for (auto& item : items) {
        if (item->FTag != 2) continue;
        sOPCNode& node = *item->FOPCNode;
        // Only the timer path records the time, so a client refresh does not hide a change from
        // the next timer refresh.
        if (timer) item->FCallBackTime = node.LastUpdate;
        item->Read(engine, OPC_DS_CACHE, &mVariant[n]);
        mQuality[n] = item->FQuality;
        mTime[n] = stamp(node.LastUpdate);
        mClientID[n] = item->hClient;
        mError[n] = S_OK;
        ++n;
      }
    }
    if (enable && OPCGroup.DataCallback()) {
      OPCGroup.MarkDataSent();
      com::ComPtr<IOPCDataCallback> sink(OPCGroup.DataCallback());
      // Transaction 0 tells the client that the data comes from its subscription and not from a
      // refresh it asked for.
      sink->OnDataChange(timer ? 0 : dwTransactionID, OPCGroup.ClientGroup(), MasterQuality(), S_OK, dwCount,
                         mClientID, mVariant, mQuality, mTime, mError);
    }
  } catch (const std::exception& e) {
    WriteEngineException("sOPCAsyncIO2.Refresh", e);
  }
  Done();
}

}  // namespace orv::opcda
