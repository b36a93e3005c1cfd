#pragma once
// The server object of one client connection: every OPC HDA interface, the client's item
// handles, and the delivery of its queued requests to the client's IOPCHDA_DataCallback.
// All history work goes to the process-wide historian.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "opc_da/opc/opc_hda.h"
#include "opc_hda/server/historian.h"
#include "platform/com/objects.h"

namespace orv::hda {

// The class this server is registered as.
extern const CLSID CLSID_OpcHdaServer;

// Where GetErrorString finds the text of a code in exactly one language.
using ErrorTextSource = std::function<std::optional<std::string>(HRESULT code, uint16_t language)>;
// The proxy/stub DLL's message table when the DLL is loaded in the process, then the system's.
std::optional<std::string> MessageTablesText(HRESULT code, uint16_t language);
// The text of `code` for the client's `locale` as GetErrorString gives it: 127 asks the neutral
// language, 1024 the user's and 2048 the system's default language; what those do not find is
// asked as 1024 or 2048 itself and then in US English, and any English locale (primary language
// 9) falls back to US English. A trailing line end is cut. Nothing when no text exists.
std::optional<std::string> FindErrorText(HRESULT code, LCID locale, const ErrorTextSource& source,
                                         uint16_t userLanguage, uint16_t systemLanguage);

class COpcHdaServer final : public IOPCCommon,
                            public IConnectionPointContainer,
                            public IOPCHDA_Server,
                            public IOPCHDA_SyncRead,
                            public IOPCHDA_SyncUpdate,
                            public IOPCHDA_SyncAnnotations,
                            public IOPCHDA_AsyncRead,
                            public IOPCHDA_AsyncUpdate,
                            public IOPCHDA_AsyncAnnotations,
                            public IOPCHDA_Playback {
 public:
  // The class factory's creation function: acquires the historian, initialises, and answers
  // `riid`. E_FAIL when the historian cannot start.
  static HRESULT CreateInstance(REFIID riid, void** ppv);

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IOPCCommon
  STDMETHODIMP SetLocaleID(LCID dwLcid) override;
  STDMETHODIMP GetLocaleID(LCID* pdwLcid) override;
  STDMETHODIMP QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) override;
  STDMETHODIMP GetErrorString(HRESULT dwError, LPWSTR* ppString) override;
  STDMETHODIMP SetClientName(LPCWSTR szName) override;

  // IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // IOPCHDA_Server
  STDMETHODIMP GetItemAttributes(DWORD* pdwCount, DWORD** ppdwAttrID, LPWSTR** ppszAttrName, LPWSTR** ppszAttrDesc,
                                 VARTYPE** ppvtAttrDataType) override;
  STDMETHODIMP GetAggregates(DWORD* pdwCount, DWORD** ppdwAggrID, LPWSTR** ppszAggrName,
                             LPWSTR** ppszAggrDesc) override;
  STDMETHODIMP GetHistorianStatus(OPCHDA_SERVERSTATUS* pwStatus, FILETIME** pftCurrentTime, FILETIME** pftStartTime,
                                  WORD* pwMajorVersion, WORD* pwMinorVersion, WORD* pwBuildNumber,
                                  DWORD* pdwMaxReturnValues, LPWSTR* ppszStatusString,
                                  LPWSTR* ppszVendorInfo) override;
  STDMETHODIMP GetItemHandles(DWORD dwCount, LPWSTR* pszItemID, OPCHANDLE* phClient, OPCHANDLE** pphServer,
                              HRESULT** ppErrors) override;
  STDMETHODIMP ReleaseItemHandles(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;
  STDMETHODIMP ValidateItemIDs(DWORD dwCount, LPWSTR* pszItemID, HRESULT** ppErrors) override;
  STDMETHODIMP CreateBrowse(DWORD dwCount, DWORD* pdwAttrID, OPCHDA_OPERATORCODES* pOperator, VARIANT* vFilter,
                            IOPCHDA_Browser** pphBrowser, HRESULT** ppErrors) override;

  // IOPCHDA_SyncRead
  STDMETHODIMP ReadRaw(OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, DWORD dwNumValues, BOOL bBounds,
                       DWORD dwNumItems, OPCHANDLE* phServer, OPCHDA_ITEM** ppItemValues, HRESULT** ppErrors) override;
  STDMETHODIMP ReadProcessed(OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, FILETIME ftResampleInterval,
                             DWORD dwNumItems, OPCHANDLE* phServer, DWORD* haAggregate, OPCHDA_ITEM** ppItemValues,
                             HRESULT** ppErrors) override;
  STDMETHODIMP ReadAtTime(DWORD dwNumTimeStamps, FILETIME* ftTimeStamps, DWORD dwNumItems, OPCHANDLE* phServer,
                          OPCHDA_ITEM** ppItemValues, HRESULT** ppErrors) override;
  STDMETHODIMP ReadModified(OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, DWORD dwNumValues, DWORD dwNumItems,
                            OPCHANDLE* phServer, OPCHDA_MODIFIEDITEM** ppItemValues, HRESULT** ppErrors) override;
  STDMETHODIMP ReadAttribute(OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, OPCHANDLE hServer,
                             DWORD dwNumAttributes, DWORD* pdwAttributeIDs, OPCHDA_ATTRIBUTE** ppAttributeValues,
                             HRESULT** ppErrors) override;

  // IOPCHDA_SyncUpdate and IOPCHDA_AsyncUpdate
  STDMETHODIMP QueryCapabilities(OPCHDA_UPDATECAPABILITIES* pCapabilities) override;
  STDMETHODIMP Insert(DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps, VARIANT* vDataValues,
                      DWORD* pdwQualities, HRESULT** ppErrors) override;
  STDMETHODIMP Replace(DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps, VARIANT* vDataValues,
                       DWORD* pdwQualities, HRESULT** ppErrors) override;
  STDMETHODIMP InsertReplace(DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps, VARIANT* vDataValues,
                             DWORD* pdwQualities, HRESULT** ppErrors) override;
  STDMETHODIMP DeleteRaw(OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, DWORD dwNumItems, OPCHANDLE* phServer,
                         HRESULT** ppErrors) override;
  STDMETHODIMP DeleteAtTime(DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps,
                            HRESULT** ppErrors) override;

  // IOPCHDA_SyncAnnotations and IOPCHDA_AsyncAnnotations
  STDMETHODIMP QueryCapabilities(OPCHDA_ANNOTATIONCAPABILITIES* pCapabilities) override;
  STDMETHODIMP Read(OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, DWORD dwNumItems, OPCHANDLE* phServer,
                    OPCHDA_ANNOTATION** ppAnnotationValues, HRESULT** ppErrors) override;
  STDMETHODIMP Insert(DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps,
                      OPCHDA_ANNOTATION* pAnnotationValues, HRESULT** ppErrors) override;

  // IOPCHDA_AsyncRead
  STDMETHODIMP ReadRaw(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, DWORD dwNumValues,
                       BOOL bBounds, DWORD dwNumItems, OPCHANDLE* phServer, DWORD* pdwCancelID,
                       HRESULT** ppErrors) override;
  STDMETHODIMP AdviseRaw(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, FILETIME ftUpdateInterval,
                         DWORD dwNumItems, OPCHANDLE* phServer, DWORD* pdwCancelID, HRESULT** ppErrors) override;
  STDMETHODIMP ReadProcessed(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime,
                             FILETIME ftResampleInterval, DWORD dwNumItems, OPCHANDLE* phServer, DWORD* haAggregate,
                             DWORD* pdwCancelID, HRESULT** ppErrors) override;
  STDMETHODIMP AdviseProcessed(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, FILETIME ftResampleInterval,
                               DWORD dwNumItems, OPCHANDLE* phServer, DWORD* haAggregate, DWORD dwNumIntervals,
                               DWORD* pdwCancelID, HRESULT** ppErrors) override;
  STDMETHODIMP ReadAtTime(DWORD dwTransactionID, DWORD dwNumTimeStamps, FILETIME* ftTimeStamps, DWORD dwNumItems,
                          OPCHANDLE* phServer, DWORD* pdwCancelID, HRESULT** ppErrors) override;
  STDMETHODIMP ReadModified(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime,
                            DWORD dwNumValues, DWORD dwNumItems, OPCHANDLE* phServer, DWORD* pdwCancelID,
                            HRESULT** ppErrors) override;
  STDMETHODIMP ReadAttribute(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime,
                             OPCHANDLE hServer, DWORD dwNumAttributes, DWORD* dwAttributeIDs, DWORD* pdwCancelID,
                             HRESULT** ppErrors) override;
  // One body behind the Cancel of all four asynchronous interfaces.
  STDMETHODIMP Cancel(DWORD dwCancelID) override;

  // IOPCHDA_AsyncUpdate
  STDMETHODIMP Insert(DWORD dwTransactionID, DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps,
                      VARIANT* vDataValues, DWORD* pdwQualities, DWORD* pdwCancelID, HRESULT** ppErrors) override;
  STDMETHODIMP Replace(DWORD dwTransactionID, DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps,
                       VARIANT* vDataValues, DWORD* pdwQualities, DWORD* pdwCancelID, HRESULT** ppErrors) override;
  STDMETHODIMP InsertReplace(DWORD dwTransactionID, DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps,
                             VARIANT* vDataValues, DWORD* pdwQualities, DWORD* pdwCancelID,
                             HRESULT** ppErrors) override;
  STDMETHODIMP DeleteRaw(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, DWORD dwNumItems,
                         OPCHANDLE* phServer, DWORD* pdwCancelID, HRESULT** ppErrors) override;
  STDMETHODIMP DeleteAtTime(DWORD dwTransactionID, DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps,
                            DWORD* pdwCancelID, HRESULT** ppErrors) override;

  // IOPCHDA_AsyncAnnotations
  STDMETHODIMP Read(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, DWORD dwNumItems,
                    OPCHANDLE* phServer, DWORD* pdwCancelID, HRESULT** ppErrors) override;
  STDMETHODIMP Insert(DWORD dwTransactionID, DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps,
                      OPCHDA_ANNOTATION* pAnnotationValues, DWORD* pdwCancelID, HRESULT** ppErrors) override;

  // IOPCHDA_Playback
  STDMETHODIMP ReadRawWithUpdate(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime,
                                 DWORD dwNumValues, FILETIME ftUpdateDuration, FILETIME ftUpdateInterval,
                                 DWORD dwNumItems, OPCHANDLE* phServer, DWORD* pdwCancelID,
                                 HRESULT** ppErrors) override;
  STDMETHODIMP ReadProcessedWithUpdate(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime,
                                       FILETIME ftResampleInterval, DWORD dwNumIntervals, FILETIME ftUpdateInterval,
                                       DWORD dwNumItems, OPCHANDLE* phServer, DWORD* haAggregate, DWORD* pdwCancelID,
                                       HRESULT** ppErrors) override;

  // Delivery of a finished transaction (pool thread).
  void OnTransactionComplete(COpcHdaTransaction& t, COpcHdaHistorian& historian);

 private:
  class Callback;
  struct HandleRecord {
    OPCHANDLE client = 0;
    COpcHdaItem* item = nullptr;
  };
  // What the asynchronous methods share: handle lookup into a new transaction, queueing.
  struct Queued {
    std::unique_ptr<COpcHdaTransaction> t;
    std::vector<DWORD> known;  // request positions of the known handles
  };

  COpcHdaServer();
  ~COpcHdaServer();
  HRESULT Initialize();
  void Uninitialize();
  IUnknown* Identity() { return static_cast<IOPCCommon*>(this); }

  std::optional<HandleRecord> LookupHandle(OPCHANDLE h);
  // Resolves a client time; nullopt for a text that does not parse.
  std::optional<FileTime> ResolveTime(OPCHDA_TIME* t);
  // Both times resolved, then the raw rule.
  HRESULT ResolveRaw(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues, FileTime& start, FileTime& end);
  // One result and one error per handle; `work(record, result)` for each known handle.
  template <class T, class Work>
  HRESULT EachHandle(DWORD count, OPCHANDLE* handles, T** values, HRESULT** errors, Work work);
  // Checks, makes and queues a request over a time window under the raw rule.
  HRESULT QueueWindowRequest(uint32_t kind, DWORD txn, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues,
                             bool bounds, DWORD count, OPCHANDLE* handles, DWORD* cancelId, HRESULT** errors);
  HRESULT UpdateCommon(uint32_t editType, DWORD count, OPCHANDLE* handles, FILETIME* times, VARIANT* values,
                       DWORD* qualities, HRESULT** errors);
  // Steps 4 to 7 of every asynchronous request; `fill(t, position, record)` copies the per-item
  // arguments of one known handle.
  template <class Fill>
  HRESULT QueueRequest(std::unique_ptr<COpcHdaTransaction> t, DWORD txn, DWORD count, OPCHANDLE* handles,
                       DWORD* cancelId, HRESULT** errors, HRESULT success, Fill fill);
  HRESULT AsyncUpdateCommon(uint32_t kind, DWORD txn, DWORD count, OPCHANDLE* handles, FILETIME* times,
                            VARIANT* values, DWORD* qualities, DWORD* cancelId, HRESULT** errors);
  bool QueueContinuation(const COpcHdaTransaction& done);

  std::atomic<long> refs_{1};
  COpcHdaHistorian* historian_ = nullptr;
  bool acquired_ = false;
  std::recursive_mutex lock_;
  LCID locale_ = 2048;
  std::map<OPCHANDLE, HandleRecord> handles_;
  std::vector<uint32_t> outstanding_;
  std::shared_ptr<Callback> callback_;
  std::shared_ptr<Callback> keeper_;  // the callback, kept even after uninitialise
  com::ConnectionPoint shutdown_;
  com::ConnectionPoint data_;
};

}  // namespace orv::hda
