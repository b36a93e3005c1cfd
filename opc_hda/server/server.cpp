// The server object's lifetime, its common interfaces and IOPCHDA_Server.
#include "opc_hda/server/server.h"

#include <cstring>

#include "opc_hda/engine/catalogue.h"
#include "opc_hda/engine/relative_time.h"
#include "opc_hda/server/browser.h"
#include "opc_hda/server/convert.h"
#include "opc_hda/server/module.h"
#include "opc_hda/server/server_callback.h"
#include "platform/com/messages.h"

namespace orv::hda {

// The binary form of the default `clsid` string in ServerIdentity; the two must change together.
const CLSID CLSID_OpcHdaServer = {0x6A5EEDEC, 0x1509, 0x4627, {0x99, 0x7F, 0x99, 0x3C, 0xCB, 0x65, 0xAB, 0x7F}};

namespace {

// Server handles are 32-bit numbers from one process-wide counter, never addresses.
OPCHANDLE NextServerHandle() {
  // Zero is skipped when the counter wraps, because GetItemHandles returns 0 as the handle of an
  // unknown item.
  static std::atomic<uint32_t> counter{0};
  uint32_t h = ++counter;
  while (h == 0) h = ++counter;
  return h;
}

// One of the two fixed catalogues as the arrays a client gets; `types` only for attributes.
template <class Row>
HRESULT ListCatalogue(std::span<const Row> rows, DWORD* count, DWORD** ids, LPWSTR** names, LPWSTR** descriptions,
                      VARTYPE** types) {
  // A row type with a `type` member needs a non-null `types`, since the loop writes through it
  // unchecked. Rows without that member compile to no such write, which is why aggregates can pass
  // null.
  const size_t n = rows.size();
  *ids = TaskArray<DWORD>(n);
  *names = TaskArray<LPWSTR>(n);
  *descriptions = TaskArray<LPWSTR>(n);
  if (types) *types = TaskArray<VARTYPE>(n);
  bool ok = *ids && *names && *descriptions && (!types || *types);
  for (size_t i = 0; ok && i < n; ++i) {
    (*ids)[i] = rows[i].id;
    if constexpr (requires { rows[i].type; }) (*types)[i] = rows[i].type;
    (*names)[i] = com::TaskMemStringUtf8(rows[i].name);
    (*descriptions)[i] = com::TaskMemStringUtf8(rows[i].description);
    ok = (*names)[i] && (*descriptions)[i];
  }
  if (!ok) {
    // Frees all n slots, not only those filled so far, and so depends on TaskArray returning
    // zeroed memory; CoTaskMemFree ignores null. The outputs are then nulled so that the client
    // cannot free them again.
    for (size_t i = 0; i < n; ++i) {
      if (*names) CoTaskMemFree((*names)[i]);
      if (*descriptions) CoTaskMemFree((*descriptions)[i]);
    }
    CoTaskMemFree(*ids);
    CoTaskMemFree(*names);
    CoTaskMemFree(*descriptions);
    *ids = nullptr, *names = nullptr, *descriptions = nullptr;
    if (types) {
      CoTaskMemFree(*types);
      *types = nullptr;
    }
    *count = 0;
    return E_OUTOFMEMORY;
  }
  *count = static_cast<DWORD>(n);
  return S_OK;
}

}  // namespace

COpcHdaServer::COpcHdaServer() : shutdown_(this, IID_IOPCShutdown, 1), data_(this, IID_IOPCHDA_DataCallback, 1) {}

// Clears both connection points while the rest of the object still exists, before member
// destruction begins.
COpcHdaServer::~COpcHdaServer() {
  shutdown_.Clear();
  data_.Clear();
}

// The new object starts with one reference of its own. On success QueryInterface adds the
// client's, and the Release below leaves exactly that one; on failure the same Release drops the
// count to zero and runs the full teardown, so no separate clean-up path is needed.
HRESULT COpcHdaServer::CreateInstance(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  auto* server = new (std::nothrow) COpcHdaServer();
  if (!server) return E_OUTOFMEMORY;
  HRESULT hr = E_FAIL;
  // Set before the attempt, not after it, because a failed acquire also counts and Release must
  // give it back.
  server->acquired_ = true;
  if (OpcHdaAcquireHistorian()) {
    server->historian_ = OpcHdaGetHistorian();
    hr = server->Initialize();
  }
  if (SUCCEEDED(hr)) hr = server->QueryInterface(riid, ppv);
  server->Release();  // the construction reference; a failure ends the object here
  return hr;
}

// Two references to one callback: `callback_` is dropped by Uninitialize, while `keeper_` holds
// the object until Release has asked it to detach.
HRESULT COpcHdaServer::Initialize() {
  std::lock_guard lock(lock_);
  callback_ = std::make_shared<Callback>(this, historian_);
  keeper_ = callback_;
  return S_OK;
}

// The outstanding ids are swapped out under the lock and cancelled after it is released, so this
// server's lock is not held while the historian cancels. Needs the historian alive, so it has to
// run before OpcHdaReleaseHistorian.
void COpcHdaServer::Uninitialize() {
  std::vector<uint32_t> outstanding;
  {
    std::lock_guard lock(lock_);
    handles_.clear();
    outstanding.swap(outstanding_);
    callback_.reset();
  }
  if (historian_)
    for (uint32_t id : outstanding) historian_->CancelTransaction(id);
}

// Each interface has its own base subobject, so the casts matter: they adjust the pointer to the
// right one. IUnknown always resolves through IOPCCommon, because COM clients compare IUnknown
// pointers to tell whether two interfaces belong to the same object.
STDMETHODIMP COpcHdaServer::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOPCCommon)) *ppv = static_cast<IOPCCommon*>(this);
  else if (IsEqualIID(riid, IID_IConnectionPointContainer)) *ppv = static_cast<IConnectionPointContainer*>(this);
  else if (IsEqualIID(riid, IID_IOPCHDA_Server)) *ppv = static_cast<IOPCHDA_Server*>(this);
  else if (IsEqualIID(riid, IID_IOPCHDA_SyncRead)) *ppv = static_cast<IOPCHDA_SyncRead*>(this);
  else if (IsEqualIID(riid, IID_IOPCHDA_SyncUpdate)) *ppv = static_cast<IOPCHDA_SyncUpdate*>(this);
  else if (IsEqualIID(riid, IID_IOPCHDA_SyncAnnotations)) *ppv = static_cast<IOPCHDA_SyncAnnotations*>(this);
  else if (IsEqualIID(riid, IID_IOPCHDA_AsyncRead)) *ppv = static_cast<IOPCHDA_AsyncRead*>(this);
  else if (IsEqualIID(riid, IID_IOPCHDA_AsyncUpdate)) *ppv = static_cast<IOPCHDA_AsyncUpdate*>(this);
  else if (IsEqualIID(riid, IID_IOPCHDA_AsyncAnnotations)) *ppv = static_cast<IOPCHDA_AsyncAnnotations*>(this);
  else if (IsEqualIID(riid, IID_IOPCHDA_Playback)) *ppv = static_cast<IOPCHDA_Playback*>(this);
  if (!*ppv) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) COpcHdaServer::AddRef() { return static_cast<ULONG>(++refs_); }

STDMETHODIMP_(ULONG) COpcHdaServer::Release() {
  const long left = --refs_;
  if (left != 0) return static_cast<ULONG>(left);
  // The last client reference: uninitialise and let the historian go; the object itself goes
  // once no delivery is using it.
  Uninitialize();
  // Moved into a local so that the callback outlives `delete this`; left as a member, it could be
  // destroyed with the object while Detach's result is still being acted on. When Detach returns
  // false the object is not deleted here.
  std::shared_ptr<Callback> keeper = std::move(keeper_);
  if (acquired_) OpcHdaReleaseHistorian();
  if (!keeper || keeper->Detach()) delete this;
  return 0;
}

// ---- IOPCCommon --------------------------------------------------------------------------------

STDMETHODIMP COpcHdaServer::SetLocaleID(LCID id) {
  // Accepts two more than QueryAvailableLocaleIDs lists: 1024 and 2048, which FindErrorText maps
  // to the user's and the system's language. A refused id leaves the current locale unchanged.
  switch (id) {
    case 0: case 9: case 127: case 1024: case 1033: case 2048: break;
    default: return E_INVALIDARG;
  }
  std::lock_guard lock(lock_);
  locale_ = id;
  return S_OK;
}

STDMETHODIMP COpcHdaServer::GetLocaleID(LCID* id) {
  if (!id) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  *id = locale_;
  return S_OK;
}

STDMETHODIMP COpcHdaServer::QueryAvailableLocaleIDs(DWORD* count, LCID** ids) {
  if (!count || !ids) return E_INVALIDARG;
  *ids = TaskArray<LCID>(4);
  if (!*ids) return E_OUTOFMEMORY;
  const LCID list[4] = {1033, 9, 0, 127};
  std::memcpy(*ids, list, sizeof list);
  *count = 4;
  return S_OK;
}

std::optional<std::string> MessageTablesText(HRESULT code, uint16_t language) {
  return com::MessageTableText("orv_opc_ps.dll", code, language);
}

// Tries languages in order until the source has a text. Locale 1024 tries the user's language,
// then 1024 itself, then US English; 2048 does the same with the system's language. Locale 9 tries
// 9, then 0x0409. Locale 1033 is 0x0409 already, so it gets one try, as do 0 and 127, which both
// ask for language 0.
std::optional<std::string> FindErrorText(HRESULT code, LCID locale, const ErrorTextSource& source,
                                         uint16_t userLanguage, uint16_t systemLanguage) {
  constexpr uint16_t kUsEnglish = 0x0409;
  const uint16_t language = locale == 127    ? 0
                            : locale == 1024 ? userLanguage
                            : locale == 2048 ? systemLanguage
                                             : static_cast<uint16_t>(locale & 0xFFFF);
  std::optional<std::string> text = source(code, language);
  if (!text && (locale == 1024 || locale == 2048)) {
    text = source(code, static_cast<uint16_t>(locale));
    if (!text) text = source(code, kUsEnglish);
  } else if (!text && (locale & 0x3FF) == 9 && language != kUsEnglish) {
    text = source(code, kUsEnglish);
  }
  if (text)
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return text;
}

// The locale is copied under the lock and the message tables are searched without it. A code with
// no text gives E_INVALIDARG, which keeps it apart from running out of memory.
STDMETHODIMP COpcHdaServer::GetErrorString(HRESULT code, LPWSTR* text) {
  if (!text) return E_INVALIDARG;
  *text = nullptr;
  LCID locale = 0;
  {
    std::lock_guard lock(lock_);
    locale = locale_;
  }
  const std::optional<std::string> found =
      FindErrorText(code, locale, MessageTablesText, com::UserDefaultLanguage(), com::SystemDefaultLanguage());
  if (!found) return E_INVALIDARG;
  *text = com::TaskMemStringUtf8(*found);
  return *text ? S_OK : E_OUTOFMEMORY;
}

// The name is accepted and not kept.
STDMETHODIMP COpcHdaServer::SetClientName(LPCWSTR) { return S_OK; }

// ---- IConnectionPointContainer -----------------------------------------------------------------

STDMETHODIMP COpcHdaServer::EnumConnectionPoints(IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  *out = com::MakeConnectionPointEnumerator({&shutdown_, &data_}).Detach();
  return *out ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP COpcHdaServer::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (com::ConnectionPoint* p : {&shutdown_, &data_}) {
    if (IsEqualIID(riid, p->Iid())) {
      // The client gets its own reference, as COM requires of a returned interface pointer.
      p->AddRef();
      *out = p;
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

// ---- IOPCHDA_Server ----------------------------------------------------------------------------

STDMETHODIMP COpcHdaServer::GetItemAttributes(DWORD* count, DWORD** ids, LPWSTR** names, LPWSTR** descriptions,
                                              VARTYPE** types) {
  if (!count || !ids || !names || !descriptions || !types) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  return ListCatalogue(OpcHdaListAttributes(), count, ids, names, descriptions, types);
}

STDMETHODIMP COpcHdaServer::GetAggregates(DWORD* count, DWORD** ids, LPWSTR** names, LPWSTR** descriptions) {
  if (!count || !ids || !names || !descriptions) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  return ListCatalogue(OpcHdaListAggregates(), count, ids, names, descriptions, nullptr);
}

STDMETHODIMP COpcHdaServer::GetHistorianStatus(OPCHDA_SERVERSTATUS* status, FILETIME** now, FILETIME** start,
                                               WORD* major, WORD* minor, WORD* build, DWORD* maxValues,
                                               LPWSTR* statusString, LPWSTR* vendor) {
  if (!status || !now || !start || !major || !minor || !build || !maxValues || !statusString || !vendor)
    return E_INVALIDARG;
  // Without a historian the default status is reported: state down, both times zero and vendor
  // "Unknown".
  const HistorianStatus s = historian_ ? historian_->GetStatus() : HistorianStatus{};
  *now = TaskArray<FILETIME>(1);
  *start = TaskArray<FILETIME>(1);
  *vendor = com::TaskMemStringUtf8(s.version.vendor);
  // All three allocations are checked before the plain outputs are written, so a failed call
  // leaves status, version numbers and limits untouched.
  if (!*now || !*start || !*vendor) {
    CoTaskMemFree(*now);
    CoTaskMemFree(*start);
    CoTaskMemFree(*vendor);
    *now = *start = nullptr;
    *vendor = nullptr;
    return E_OUTOFMEMORY;
  }
  **now = FileTimeStruct(s.now);
  **start = FileTimeStruct(s.startTime);
  *status = static_cast<OPCHDA_SERVERSTATUS>(s.state);
  *major = s.version.major;
  *minor = s.version.minor;
  *build = s.version.build;
  *maxValues = kMaxReturnValues;
  *statusString = nullptr;
  return S_OK;
}

// Unknown IDs do not fail the call: they get handle 0 and their own error, and the result becomes
// S_FALSE. An ID given twice gets two separate handles, each with its own client handle, and each
// needs its own release.
STDMETHODIMP COpcHdaServer::GetItemHandles(DWORD count, LPWSTR* ids, OPCHANDLE* clients, OPCHANDLE** servers,
                                           HRESULT** errors) {
  if (count == 0 || !ids || !clients || !errors || !servers) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  std::vector<std::string> names(count);
  for (DWORD i = 0; i < count; ++i) names[i] = com::ToUtf8(ids[i]);
  const std::vector<COpcHdaItem*> items = historian_->LookupItems(names);
  *servers = TaskArray<OPCHANDLE>(count);
  *errors = TaskArray<HRESULT>(count);
  if (!*servers || !*errors) {
    CoTaskMemFree(*servers);
    CoTaskMemFree(*errors);
    *servers = nullptr;
    *errors = nullptr;
    return E_OUTOFMEMORY;
  }
  HRESULT hr = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    if (!items[i]) {
      (*servers)[i] = 0;
      (*errors)[i] = OPC_E_UNKNOWNITEMID;
      hr = S_FALSE;
      continue;
    }
    // The counter can wrap in a long-running process, so a number this server still has in use is
    // passed over.
    OPCHANDLE h = NextServerHandle();
    while (handles_.count(h)) h = NextServerHandle();
    handles_[h] = HandleRecord{clients[i], items[i]};
    (*servers)[i] = h;
    (*errors)[i] = S_OK;
  }
  return hr;
}

// Handles are erased one at a time, so the same handle listed twice gives S_OK for the first entry
// and OPC_E_INVALIDHANDLE for the second.
STDMETHODIMP COpcHdaServer::ReleaseItemHandles(DWORD count, OPCHANDLE* servers, HRESULT** errors) {
  if (count == 0 || !servers || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  *errors = TaskArray<HRESULT>(count);
  if (!*errors) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    const bool found = handles_.erase(servers[i]) > 0;
    (*errors)[i] = found ? S_OK : OPC_E_INVALIDHANDLE;
    if (!found) hr = S_FALSE;
  }
  return hr;
}

// Uses the same lookup as GetItemHandles, so the two agree on which IDs exist, but creates no
// handles.
STDMETHODIMP COpcHdaServer::ValidateItemIDs(DWORD count, LPWSTR* ids, HRESULT** errors) {
  if (count == 0 || !ids || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  std::vector<std::string> names(count);
  for (DWORD i = 0; i < count; ++i) names[i] = com::ToUtf8(ids[i]);
  const std::vector<COpcHdaItem*> items = historian_->LookupItems(names);
  *errors = TaskArray<HRESULT>(count);
  if (!*errors) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    (*errors)[i] = items[i] ? S_OK : OPC_E_UNKNOWNITEMID;
    if (!items[i]) hr = S_FALSE;
  }
  return hr;
}

STDMETHODIMP COpcHdaServer::CreateBrowse(DWORD count, DWORD* attrIds, OPCHDA_OPERATORCODES* operators,
                                         VARIANT* values, IOPCHDA_Browser** browser, HRESULT** errors) {
  if (!browser || !errors) return E_INVALIDARG;
  if (count > 0 && (!attrIds || !operators || !values)) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  *browser = nullptr;
  std::vector<BrowseFilterRequest> requests(count);
  // Conversion results are kept aside rather than returned at once, so that one bad value fails
  // only its own filter and the others are still built.
  std::vector<int32_t> conversion(count, S_OK);
  for (DWORD i = 0; i < count; ++i) {
    requests[i].attributeId = attrIds[i];
    requests[i].op = static_cast<uint32_t>(operators[i]);
    conversion[i] = FromVariant(values[i], requests[i].value);
  }
  std::vector<BrowseFilter> filters = OpcHdaBuildBrowseFilters(requests);
  *errors = TaskArray<HRESULT>(count);
  if (!*errors) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  // An error the filter builder already reported wins; the conversion failure is used only where
  // the builder saw nothing wrong. Any result other than S_OK, success codes included, turns the
  // call into S_FALSE.
  for (DWORD i = 0; i < count; ++i) {
    // A value of a type the engine cannot hold cannot be converted either.
    if (FAILED(conversion[i]) && SUCCEEDED(filters[i].error)) filters[i].error = OPC_E_INVALIDDATATYPE;
    (*errors)[i] = filters[i].error;
    if (filters[i].error != S_OK) hr = S_FALSE;
  }
  com::ComPtr<COpcHdaBrowser> made = COpcHdaBrowser::Make(historian_, std::move(filters));
  if (made) made->QueryInterface(IID_IOPCHDA_Browser, reinterpret_cast<void**>(browser));
  return hr;
}

// Takes no lock, so the caller must hold `lock_`. The record comes back as a copy and stays usable
// after the handle is released.
std::optional<COpcHdaServer::HandleRecord> COpcHdaServer::LookupHandle(OPCHANDLE h) {
  auto it = handles_.find(h);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

// Resolves a client time in place. A zero FILETIME comes back as 1 and a text that resolves to 0
// as nullopt, so a returned time is never 0.
std::optional<FileTime> COpcHdaServer::ResolveTime(OPCHDA_TIME* t) {
  if (!t->bString) {
    const FileTime v = TicksOf(t->ftTime);
    return v == 0 ? 1 : v;
  }
  HdaTime h{true, com::ToUtf8(t->szTime), 0};
  const FileTime v = OpcHdaResolveTime(h, historian_->GetClock());
  // A text that does not parse is an error of the call, never time 0.
  if (v == 0) return std::nullopt;
  // The text is freed and replaced by the time it resolved to, so the caller's structure now holds
  // the absolute time that was used. The pointer is nulled because the structure still belongs to
  // the caller, who might free it again. On the failure path above, the text is left as it was.
  CoTaskMemFree(t->szTime);
  t->szTime = nullptr;
  t->bString = FALSE;
  t->ftTime = FileTimeStruct(v);
  return v;
}

}  // namespace orv::hda
