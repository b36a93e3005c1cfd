// Client of the smoke server, in a process of its own: activates it through COM, makes one call
// to it and takes its callbacks on two connection points. All of it crosses our proxy/stub.
//   smoke_client          the path must work: exit 0 when every step gave what it should
//   smoke_client absent   the proxy/stub is not registered: exit 0 when activation fails
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/com/objects.h"
#include "platform/com/strings.h"
#include "tools/com_smoke/smoke.h"

using namespace orv::com;

namespace {

// Failed checks so far, counted from Run and from the sink's callbacks alike; Run turns a count
// above zero into exit code 1.
int g_failures = 0;

void Check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++g_failures;
}

// Prints only failures, unlike Check. The result tells the caller whether the output pointers may
// be used. S_FALSE passes, since FAILED is true for negative codes only.
bool CheckHr(HRESULT hr, const char* what) {
  if (FAILED(hr)) {
    std::printf("FAIL: %s (0x%08lX)\n", what, static_cast<unsigned long>(hr));
    ++g_failures;
    return false;
  }
  return true;
}

class Sink final : public ComObject<IOPCDataCallback, IOPCShutdown> {
 public:
  STDMETHODIMP OnDataChange(DWORD transid, OPCHANDLE group, HRESULT quality, HRESULT error, DWORD count,
                            OPCHANDLE* items, VARIANT* values, WORD* qualities, FILETIME* times,
                            HRESULT* errors) override {
    ++data_changes;
    Check(transid == smoke::kTransaction && group == smoke::kGroup, "data change: transaction and group");
    // S_FALSE rather than S_OK, because the second item carries a bad quality and an error.
    Check(quality == S_FALSE && error == S_FALSE, "data change: master quality and error");
    // Guards the indexing below. S_OK goes back even on a mismatch: the failure is recorded in
    // g_failures, not reported to the server.
    if (count != 2) {
      Check(false, "data change: two items");
      return S_OK;
    }
    Check(items[0] == smoke::kItems[0] && items[1] == smoke::kItems[1], "data change: client handles");
    Check(values[0].vt == VT_R8 && values[0].dblVal == smoke::kNumber, "data change: number value");
    Check(values[1].vt == VT_BSTR && ToUtf8(values[1].bstrVal) == smoke::kText, "data change: text value");
    Check(qualities[0] == smoke::kQualities[0] && qualities[1] == smoke::kQualities[1], "data change: qualities");
    Check(errors[0] == smoke::kErrors[0] && errors[1] == smoke::kErrors[1], "data change: errors");
    // One step of the high half is 2^32 times 100 ns, about 429 seconds, so a present-day time
    // never has zero there, while an unset one does.
    Check(times[0].dwHighDateTime != 0, "data change: time stamps");
    return S_OK;
  }
  STDMETHODIMP OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                              HRESULT*) override {
    // Run starts no asynchronous read, write or cancel; these methods only complete the interface.
    return E_NOTIMPL;
  }
  STDMETHODIMP OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return E_NOTIMPL; }
  STDMETHODIMP OnCancelComplete(DWORD, OPCHANDLE) override { return E_NOTIMPL; }
  STDMETHODIMP ShutdownRequest(LPCWSTR reason) override {
    ++shutdowns;
    Check(ToUtf8(reason) == smoke::kShutdownReason, "shutdown request: reason");
    return S_OK;
  }
  int data_changes = 0;
  int shutdowns = 0;
};

// Advises `sink` on the point of `iid`; 0 on failure.
DWORD Advise(IConnectionPointContainer* cpc, REFIID iid, IUnknown* sink, ComPtr<IConnectionPoint>& point) {
  DWORD cookie = 0;
  // The point goes back through `point` because Unadvise must later be called on it with this
  // cookie.
  if (CheckHr(cpc->FindConnectionPoint(iid, point.Put()), "find connection point"))
    CheckHr(point->Advise(sink, &cookie), "advise");
  return cookie;
}

// Tests one activated server through several interfaces, then its callbacks. A failed check is
// counted and the run goes on; only a failed activation or a missing connection point container
// ends it at once, as the later steps depend on them.
int Run() {
  ComPtr<IOPCCommon> server;
  HRESULT hr = CoCreateInstance(CLSID_OrvComSmoke, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCCommon,
                                reinterpret_cast<void**>(server.Put()));
  if (!CheckHr(hr, "activate the local server for IOPCCommon")) return 1;

  // Client to server: calls whose answers come back in task memory.
  LPWSTR text = nullptr;
  if (CheckHr(server->GetErrorString(E_FAIL, &text), "GetErrorString")) {
    // E_FAIL is 0x80004005, so the expected text also shows that the argument reached the server
    // intact.
    Check(ToUtf8(text) == "smoke 0x80004005", ("GetErrorString: text '" + ToUtf8(text) + "'").c_str());
    CoTaskMemFree(text);
  }

  LCID lcid = 0;
  CheckHr(server->SetLocaleID(0x0419), "SetLocaleID");
  CheckHr(server->GetLocaleID(&lcid), "GetLocaleID");
  // `lcid` starts at 0, so a failed GetLocaleID cannot pass for the value set just before.
  Check(lcid == 0x0419, "GetLocaleID: value");
  DWORD n = 0;
  LCID* ids = nullptr;
  CheckHr(server->QueryAvailableLocaleIDs(&n, &ids), "QueryAvailableLocaleIDs");
  Check(n == 1 && ids && ids[0] == 0x0409, "QueryAvailableLocaleIDs: values");
  // CoTaskMemFree accepts null, so a failed query needs no guard here.
  CoTaskMemFree(ids);

  if (auto props = server.As<IOPCItemProperties>()) {
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* names = nullptr;
    VARTYPE* types = nullptr;
    OLECHAR item[] = OLESTR("item");
    if (CheckHr(props->QueryAvailableProperties(item, &count, &ids, &names, &types), "QueryAvailableProperties")) {
      Check(count == 2 && ids && names && types, "QueryAvailableProperties: two entries");
      for (DWORD i = 0; i < count && ids && names && types; ++i) {
        Check(ids[i] == smoke::kPropertyIds[i] && types[i] == smoke::kPropertyTypes[i], "property id and type");
        Check(ToUtf8(names[i]) == smoke::kPropertyNames[i], "property description");
        // Each description is a task memory block of its own and must go before the array that
        // points to it.
        CoTaskMemFree(names[i]);
      }
      CoTaskMemFree(ids);
      CoTaskMemFree(names);
      CoTaskMemFree(types);
    }
  } else {
    Check(false, "IOPCItemProperties");
  }

  if (auto io = server.As<IOPCSyncIO>()) {
    OPCHANDLE handles[2] = {1, 2};
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    if (CheckHr(io->Read(OPC_DS_DEVICE, 2, handles, &states, &errors), "IOPCSyncIO::Read")) {
      for (int i = 0; i < 2; ++i) {
        // Expected answers derive from the handles: 1 and 2 give client handles 101 and 102, and
        // values 230.5 and 461. Multiplying by 1 or 2 is exact in binary, so comparing doubles
        // with == holds.
        Check(states[i].hClient == handles[i] + 100 && states[i].wQuality == OPC_QUALITY_GOOD && errors[i] == S_OK,
              "read: handle, quality, error");
        Check(states[i].vDataValue.vt == VT_R8 && states[i].vDataValue.dblVal == smoke::kNumber * handles[i],
              "read: value");
        // Releases what the VARIANT may own; freeing the array alone would not.
        VariantClear(&states[i].vDataValue);
      }
      CoTaskMemFree(states);
      CoTaskMemFree(errors);
    }
  } else {
    Check(false, "IOPCSyncIO");
  }

  // Server to client: callbacks on two connection points.
  auto sink = Sink::Make<Sink>();
  auto cpc = server.As<IConnectionPointContainer>();
  if (!cpc) {
    Check(false, "IConnectionPointContainer");
    return 1;
  }
  ComPtr<IConnectionPoint> data_point, shutdown_point;
  const DWORD data_cookie = Advise(cpc.get(), IID_IOPCDataCallback, sink->Identity(), data_point);
  const DWORD shutdown_cookie = Advise(cpc.get(), IID_IOPCShutdown, sink->Identity(), shutdown_point);
  // This call sets off the callbacks, so both Advise calls must come first. The counts are read as
  // soon as it returns, so the server has to call back before it answers.
  CheckHr(server->SetClientName(OLESTR("smoke client")), "SetClientName (calls back)");
  Check(sink->data_changes == 1, "one data change received");
  Check(sink->shutdowns == 1, "one shutdown request received");
  // A zero cookie means that advising failed, so there is nothing to undo and the point may be
  // null.
  if (data_cookie) CheckHr(data_point->Unadvise(data_cookie), "unadvise data callback");
  if (shutdown_cookie) CheckHr(shutdown_point->Unadvise(shutdown_cookie), "unadvise shutdown");
  return g_failures == 0 ? 0 : 1;
}

int RunWithoutProxy() {
  ComPtr<IOPCCommon> server;
  const HRESULT hr = CoCreateInstance(CLSID_OrvComSmoke, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCCommon,
                                      reinterpret_cast<void**>(server.Put()));
  std::printf("activation without proxy/stub: 0x%08lX\n", static_cast<unsigned long>(hr));
  // Success here is a failed activation, but not for an unknown class: REGDB_E_CLASSNOTREG gives
  // 1, since it would say nothing about the proxy/stub. E_NOINTERFACE, for example, gives 0.
  return FAILED(hr) && hr != REGDB_E_CLASSNOTREG ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool absent = argc > 1 && std::string(argv[1]) == "absent";
  // In the multithreaded apartment callbacks arrive on COM's own threads, so Run needs no message
  // loop. Exit code 2 sets a failed COM start apart from failed checks.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  // Must precede the first activation, or COM settles the process's security by its defaults.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
                       EOAC_NONE, nullptr);
  // The interface pointers are locals of these functions, so they are released before
  // CoUninitialize.
  const int rc = absent ? RunWithoutProxy() : Run();
  CoUninitialize();
  std::fflush(stdout);
  return rc;
}
