#pragma once
// A queued asynchronous request of a group (read, write, client refresh) and the timer refresh
// that produces data-change callbacks. Requests run at the group's next tick.
#include <vector>

#include "opc_da/engine/engine.h"

namespace orv::opcda {

class sOPCGroup;

enum class OPCMode { omRead = 0, omWrite = 1, omRefresh = 2, omTimerRefresh = 3 };

class sOPCAsyncIO2 {
 public:
  sOPCAsyncIO2(sOPCGroup& group, OPCMode mode, DWORD source, DWORD count, DWORD transactionId, DWORD cancelId);
  ~sOPCAsyncIO2();
  sOPCAsyncIO2(const sOPCAsyncIO2&) = delete;
  sOPCAsyncIO2& operator=(const sOPCAsyncIO2&) = delete;

  // Runs the request with the group's callback switch (nothing when it was cancelled).
  void ProcessRequest(bool enable);
  void Copy_phServer(const OPCHANDLE* handles);
  // False when a value cannot be copied.
  bool Copy_pItemValues(const VARIANT* values);

  DWORD pdwCancelID;
  bool FCancelFlag = false;
  OPCMode Mode() const { return OPCMode_; }

 private:
  bool Init();
  void Done();
  void Read(bool enable);
  void Write(bool enable);
  void Refresh(bool enable);
  HRESULT MasterQuality() const;

  OPCHANDLE* mClientID = nullptr;
  VARIANT* mVariant = nullptr;
  WORD* mQuality = nullptr;
  FILETIME* mTime = nullptr;
  HRESULT* mError = nullptr;
  sOPCGroup& OPCGroup;
  OPCMode OPCMode_;
  DWORD dwTransactionID;
  DWORD dwCount;
  DWORD DataSource;
  std::vector<OPCHANDLE> hServer;
  std::vector<com::Variant> ItemValues;
};

}  // namespace orv::opcda
