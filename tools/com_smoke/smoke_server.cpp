// A COM local server built from our sources: one class answering IOPCCommon, with IOPCShutdown
// and IOPCDataCallback connection points. Setting the client name makes it call both sinks.
// "/RegServer" and "/UnregServer" write and remove its class registration.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/com/objects.h"
#include "platform/com/strings.h"
#include "tools/com_smoke/smoke.h"

using namespace orv::com;

namespace {

// Set by the last SmokeServer to be destroyed; main blocks on it and then shuts the server down.
HANDLE g_done = nullptr;
std::atomic<long> g_objects{0};
// Turns true with the first object and never goes back, so after a timed-out wait main can tell
// "no client ever came" from "a client is still connected".
std::atomic<bool> g_served{false};

class SmokeServer final
    : public ComObject<IOPCCommon, IConnectionPointContainer, IOPCItemProperties, IOPCSyncIO> {
 public:
  SmokeServer() {
    ++g_objects;
    g_served = true;
  }
  ~SmokeServer() override {
    // Both points are emptied before the count drops, because main goes on to CoUninitialize as
    // soon as the event is set.
    shutdown_.Clear();
    data_.Clear();
    if (--g_objects == 0) SetEvent(g_done);
  }

  // Any locale is accepted and handed back by GetLocaleID; the error texts below do not depend on
  // it.
  STDMETHODIMP SetLocaleID(LCID id) override { locale_ = id; return S_OK; }
  STDMETHODIMP GetLocaleID(LCID* id) override {
    if (!id) return E_INVALIDARG;
    *id = locale_;
    return S_OK;
  }
  STDMETHODIMP QueryAvailableLocaleIDs(DWORD* count, LCID** ids) override {
    if (!count || !ids) return E_INVALIDARG;
    *ids = static_cast<LCID*>(CoTaskMemAlloc(sizeof(LCID)));
    if (!*ids) return E_OUTOFMEMORY;
    (*ids)[0] = 0x0409;
    *count = 1;
    return S_OK;
  }
  STDMETHODIMP GetErrorString(HRESULT error, LPWSTR* text) override {
    if (!text) return E_INVALIDARG;
    char buf[32];
    // The longest text is 16 characters and a terminator, so 32 bytes are enough: E_FAIL gives
    // "smoke 0x80004005".
    std::snprintf(buf, sizeof buf, "smoke 0x%08lX", static_cast<unsigned long>(error));
    *text = TaskMemStringUtf8(buf);
    return *text ? S_OK : E_OUTOFMEMORY;
  }
  // Calls back every sink: one data change and one shutdown request.
  STDMETHODIMP SetClientName(LPCWSTR) override {
    // A failing sink does not stop the loops, so the remaining sinks are still called. The last
    // failure becomes the result of the call.
    HRESULT result = S_OK;
    for (auto& sink : data_.Sinks()) {
      // The arrays stay ours during the callback. The double needs no cleanup, but the BSTR is
      // allocated again for each sink and freed by VariantClear after its call.
      VARIANT values[2];
      VariantInit(&values[0]);
      VariantInit(&values[1]);
      values[0].vt = VT_R8;
      values[0].dblVal = smoke::kNumber;
      values[1].vt = VT_BSTR;
      values[1].bstrVal = AllocBstrUtf8(smoke::kText);
      OPCHANDLE items[2] = {smoke::kItems[0], smoke::kItems[1]};
      WORD qualities[2] = {smoke::kQualities[0], smoke::kQualities[1]};
      HRESULT errors[2] = {smoke::kErrors[0], smoke::kErrors[1]};
      FILETIME times[2];
      GetSystemTimeAsFileTime(&times[0]);
      times[1] = times[0];
      // The downcast relies on data_ holding sinks of IOPCDataCallback, the interface it is
      // declared with; shutdown_ pairs with IOPCShutdown in the same way.
      const HRESULT hr = static_cast<IOPCDataCallback*>(sink.get())
                             ->OnDataChange(smoke::kTransaction, smoke::kGroup, S_FALSE, S_FALSE, 2, items, values,
                                            qualities, times, errors);
      if (FAILED(hr)) result = hr;
      VariantClear(&values[1]);
    }
    const ComString reason = FromUtf8(smoke::kShutdownReason);
    for (auto& sink : shutdown_.Sinks()) {
      const HRESULT hr = static_cast<IOPCShutdown*>(sink.get())->ShutdownRequest(reason.c_str());
      if (FAILED(hr)) result = hr;
    }
    return result;
  }

  // Arrays of strings and of values come back in task memory.
  STDMETHODIMP QueryAvailableProperties(LPWSTR, DWORD* count, DWORD** ids, LPWSTR** descriptions,
                                        VARTYPE** types) override {
    if (!count || !ids || !descriptions || !types) return E_INVALIDARG;
    *count = 2;
    *ids = static_cast<DWORD*>(CoTaskMemAlloc(2 * sizeof(DWORD)));
    *descriptions = static_cast<LPWSTR*>(CoTaskMemAlloc(2 * sizeof(LPWSTR)));
    *types = static_cast<VARTYPE*>(CoTaskMemAlloc(2 * sizeof(VARTYPE)));
    if (!*ids || !*descriptions || !*types) return E_OUTOFMEMORY;
    // The caller frees each description on its own and then the three arrays, so every string is a
    // separate task-memory block.
    for (int i = 0; i < 2; ++i) {
      (*ids)[i] = smoke::kPropertyIds[i];
      (*descriptions)[i] = TaskMemStringUtf8(smoke::kPropertyNames[i]);
      (*types)[i] = smoke::kPropertyTypes[i];
    }
    return S_OK;
  }
  STDMETHODIMP GetItemProperties(LPWSTR, DWORD, DWORD*, VARIANT**, HRESULT**) override { return E_NOTIMPL; }
  STDMETHODIMP LookupItemIDs(LPWSTR, DWORD, DWORD*, LPWSTR**, HRESULT**) override { return E_NOTIMPL; }

  STDMETHODIMP Read(OPCDATASOURCE, DWORD count, OPCHANDLE* handles, OPCITEMSTATE** states, HRESULT** errors) override {
    if (!handles || !states || !errors) return E_INVALIDARG;
    *states = static_cast<OPCITEMSTATE*>(CoTaskMemAlloc(count * sizeof(OPCITEMSTATE)));
    *errors = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
    if (!*states || !*errors) return E_OUTOFMEMORY;
    for (DWORD i = 0; i < count; ++i) {
      OPCITEMSTATE& s = (*states)[i];
      // Handle and value both follow from the server handle, so a client can check that the
      // results match its request: handle 7 gives client handle 107 and seven times kNumber.
      s.hClient = handles[i] + 100;
      GetSystemTimeAsFileTime(&s.ftTimeStamp);
      s.wQuality = OPC_QUALITY_GOOD;
      s.wReserved = 0;
      // CoTaskMemAlloc does not clear memory, so the VARIANT is initialised before its type and
      // value are set.
      VariantInit(&s.vDataValue);
      s.vDataValue.vt = VT_R8;
      s.vDataValue.dblVal = smoke::kNumber * handles[i];
      (*errors)[i] = S_OK;
    }
    return S_OK;
  }
  STDMETHODIMP Write(DWORD, OPCHANDLE*, VARIANT*, HRESULT**) override { return E_NOTIMPL; }

  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** out) override {
    if (!out) return E_POINTER;
    *out = MakeConnectionPointEnumerator({&shutdown_, &data_}).Detach();
    // Detach passes the enumerator's reference to the caller; a null pointer here means that no
    // enumerator could be made.
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    for (ConnectionPoint* p : {&shutdown_, &data_}) {
      if (IsEqualIID(riid, p->Iid())) {
        // The pointer handed out carries its own reference, which the caller releases.
        p->AddRef();
        *out = p;
        return S_OK;
      }
    }
    return CONNECT_E_NOCONNECTION;
  }

 private:
  LCID locale_ = 0;
  ConnectionPoint shutdown_{this, IID_IOPCShutdown, 1};
  ConnectionPoint data_{this, IID_IOPCDataCallback, 1};
};

class Factory final : public ComObject<IClassFactory> {
 public:
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto server = Make<SmokeServer>();
    if (!server) return E_OUTOFMEMORY;
    // QueryInterface takes the caller's reference, and the local pointer drops its own on return.
    // From then on the object lives as long as its client holds it.
    return server->QueryInterface(riid, ppv);
  }
  // Locks are accepted but not counted: live SmokeServer objects and the idle wait in main decide
  // when the process ends.
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

std::wstring ClsidKey() {
  wchar_t guid[64];
  StringFromGUID2(CLSID_OrvComSmoke, guid, 64);
  return std::wstring(L"CLSID\\") + guid;
}

int Register() {
  wchar_t path[MAX_PATH];
  if (!GetModuleFileNameW(nullptr, path, MAX_PATH)) return 1;
  // The quotes keep a path with spaces together as one program name when COM starts the command.
  const std::wstring command = std::wstring(L"\"") + path + L"\"";
  const std::wstring key = ClsidKey() + L"\\LocalServer32";
  const wchar_t name[] = L"Orvanta COM smoke server";
  // RegSetValueW creates the key if needed and sets its default value. Sizes are in bytes and
  // include the terminator, so sizeof fits the array and the command below needs (size + 1) * 2.
  if (RegSetValueW(HKEY_CLASSES_ROOT, ClsidKey().c_str(), REG_SZ, name, sizeof name) != ERROR_SUCCESS) return 1;
  return RegSetValueW(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, command.c_str(),
                      static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS ? 0 : 1;
}

int Unregister() {
  const LSTATUS s = RegDeleteTreeW(HKEY_CLASSES_ROOT, ClsidKey().c_str());
  // A key that is already gone counts as success, so unregistering can be repeated.
  return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND ? 0 : 1;
}

}  // namespace

// Exit codes: 0 done, 1 registration or its removal failed, 2 COM did not start, 3 the class
// object was refused, 4 no client came.
int main(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "";
  if (arg == "/RegServer" || arg == "-RegServer") return Register();
  if (arg == "/UnregServer" || arg == "-UnregServer") return Unregister();

  g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // In the multithreaded apartment calls arrive on COM's own threads, so this thread may block
  // without a message loop. That is also why the counters are atomic.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  // Process-wide security has to be set before COM first needs it, hence its place ahead of the
  // class registration.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
                       EOAC_NONE, nullptr);
  auto factory = ComObject<IClassFactory>::Make<Factory>();
  DWORD cookie = 0;
  HRESULT hr = CoRegisterClassObject(CLSID_OrvComSmoke, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  if (FAILED(hr)) {
    std::fprintf(stderr, "CoRegisterClassObject failed: 0x%08lX\n", static_cast<unsigned long>(hr));
    CoUninitialize();
    return 3;
  }
  // Ends when its last object goes, or when no client comes (a server nobody uses must not linger).
  bool idle = false;
  // Each wait lasts 20 seconds. With a client connected from second 5 to second 70, the waits
  // ending at 20, 40 and 60 just start again, and the event ends the loop at 70.
  while (WaitForSingleObject(g_done, 20000) != WAIT_OBJECT_0) {
    if (!g_served) {
      idle = true;
      break;
    }
  }
  // The class is revoked before the factory is dropped, so that no new activation reaches it
  // during shutdown.
  CoRevokeClassObject(cookie);
  factory = nullptr;
  CoUninitialize();
  return idle ? 4 : 0;
}
