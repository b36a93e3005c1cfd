// opc_da_client: an OPC DA 2 client of our own that drives the server out of process, through
// our proxy/stub only. Exit 0 when every step gave what it should.
//   opc_da_client FOLDER          the whole tour; FOLDER is the server's folder, where a file
//                                 "shutdown.request" asks it to end (the last step)
//   opc_da_client FOLDER bench    OnDataChange callbacks per second for 1000 items at 100 ms
//   opc_da_client FOLDER window   the tour against Orvanta.exe: its main window is closed
//                                 instead (as a user would), which must send the request too
//   opc_da_client FOLDER menu     Orvanta.exe's register and unregister menu commands, then
//                                 its window closed
//   opc_da_client FOLDER release  reads the status item "Modem1_stat" of Orvanta.exe started by
//                                 COM, then lets go of the server (which must then end by itself)
//   opc_da_client FOLDER browse   flat browsing and the browse filters, then the server's memory
//                                 over thousands of ValidateItems and AddItems calls; then the
//                                 shutdown request as in the tour
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "opc_da/engine/interfaces.h"
#include "opc_da/opc/opc_da.h"
#include "platform/com/objects.h"
#include "platform/com/strings.h"
#include "windows_app/win32/ids.h"

using namespace orv::com;

namespace {

// Drives an OPC DA server in another process through COM and turns what it sees into printed lines
// and an exit code. main picks one mode; those that use COM interfaces begin with Connect, and
// most then build a group with AddGroup and AddItems. Check and CheckHr count failures in
// g_failures, which decides the result of every mode but the benchmark. Server callbacks land in
// Sink under its mutex, while the main thread sleeps in WaitFor until a condition on the recorded
// data holds. A sink must be advised before the calls whose callbacks it waits for, and asking the
// server to end comes last.
int g_failures = 0;

// A failure is counted and the run goes on, so one run shows every broken step. The flush keeps
// the lines already printed visible if a later step hangs.
void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++g_failures;
}

// Prints only failures. Any success code passes, S_FALSE included, so callers that need every item
// to succeed must look at the per-item errors too. True also means the call's output arrays may be
// read and freed.
bool CheckHr(HRESULT hr, const std::string& what) {
  if (FAILED(hr)) {
    std::printf("FAIL: %s (0x%08lX)\n", what.c_str(), static_cast<unsigned long>(hr));
    ++g_failures;
    return false;
  }
  return true;
}

// Callbacks arrive on COM's threads; the test thread waits for them.
class Sink final : public ComObject<IOPCDataCallback, IOPCShutdown> {
 public:
  // Auto-reset and initially unset: a signal that comes between WaitFor's check and its wait stays
  // set until that wait takes it, so no callback is missed.
  Sink() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Sink() override { CloseHandle(event_); }

  // `items` holds the client handles, which AddItems numbers from 1, so they serve as indexes into
  // `latest`. Only plain numbers are copied out; nothing of the caller's arrays is kept after the
  // return.
  STDMETHODIMP OnDataChange(DWORD transid, OPCHANDLE group, HRESULT, HRESULT, DWORD count, OPCHANDLE* items,
                            VARIANT* values, WORD* qualities, FILETIME* times, HRESULT*) override {
    std::lock_guard lock(mu_);
    ++dataChanges;
    lastDataTransaction = transid;
    lastGroup = group;
    for (DWORD i = 0; i < count; ++i) {
      // Grows to fit the handle: handle 5 makes six slots. Slot 0 stays unused with the handles
      // AddItems gives.
      if (items[i] >= latest.size()) latest.resize(items[i] + 1);
      Value& v = latest[items[i]];
      // Values of other types or of less than good quality leave the last good number in place, so
      // a short outage does not count as a change.
      if (values[i].vt == VT_R8 && qualities[i] == OPC_QUALITY_GOOD) {
        // The first sighting is no change: 230.0, 230.0, 231.5 for one item counts once.
        if (v.seen && v.number != values[i].dblVal) ++numericChanges;
        v.number = values[i].dblVal;
        v.seen = true;
      }
      // Stays true once set. The high half of a FILETIME is zero only for the first seven minutes
      // or so of 1601, so any real time passes.
      stamped = stamped || times[i].dwHighDateTime != 0;
    }
    SetEvent(event_);
    return S_OK;
  }
  STDMETHODIMP OnReadComplete(DWORD transid, OPCHANDLE, HRESULT, HRESULT masterError, DWORD count, OPCHANDLE*,
                              VARIANT*, WORD*, FILETIME*, HRESULT*) override {
    std::lock_guard lock(mu_);
    // Completions are kept in order of arrival, each with its transaction number, so a test can
    // tell which request was answered.
    reads.push_back({transid, masterError, count});
    SetEvent(event_);
    return S_OK;
  }
  STDMETHODIMP OnWriteComplete(DWORD transid, OPCHANDLE, HRESULT masterError, DWORD count, OPCHANDLE*,
                               HRESULT*) override {
    std::lock_guard lock(mu_);
    writes.push_back({transid, masterError, count});
    SetEvent(event_);
    return S_OK;
  }
  // Nothing is recorded: Tour judges a cancel by the read completion that must stay away.
  STDMETHODIMP OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
  STDMETHODIMP ShutdownRequest(LPCWSTR reason) override {
    std::lock_guard lock(mu_);
    shutdownReason = ToUtf8(reason);
    SetEvent(event_);
    return S_OK;
  }

  // Waits until `done` holds (checked after every callback) or `ms` passed.
  template <class Pred>
  bool WaitFor(Pred done, DWORD ms) {
    // The deadline is fixed once, so callbacks that wake the loop without fulfilling `done` do not
    // lengthen the wait.
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
      {
        // `done` runs with mu_ held, so it may read the fields freely but must not lock again. The
        // lock ends with this block; held during the wait, it would block the very callbacks
        // waited for.
        std::lock_guard lock(mu_);
        if (done()) return true;
      }
      const ULONGLONG now = GetTickCount64();
      // Tested before the subtraction below, which would otherwise wrap to a huge wait. After a
      // wait that times out, `done` still gets one last look.
      if (now >= end) return false;
      WaitForSingleObject(event_, static_cast<DWORD>(end - now));
    }
  }

  // The last good number of one client handle; `seen` tells a real 0 from a slot never filled.
  struct Value {
    double number = 0;
    bool seen = false;
  };
  struct Completion {
    DWORD transid;
    HRESULT masterError;
    DWORD count;
  };
  // Guards the recorded fields below, which COM's threads write and the main thread reads; the
  // event needs no lock.
  std::mutex mu_;
  HANDLE event_;
  int dataChanges = 0;
  int numericChanges = 0;
  bool stamped = false;
  DWORD lastDataTransaction = 0;
  OPCHANDLE lastGroup = 0;
  std::vector<Value> latest;
  std::vector<Completion> reads, writes;
  std::string shutdownReason;
};

// Drains an enumerator eight strings at a time; a null one gives an empty list. Ten strings come
// as 8, then 2, then 0, which ends the loop. The short batch returns S_FALSE, which SUCCEEDED
// accepts, so its strings are not lost.
std::vector<std::string> Strings(IEnumString* e) {
  std::vector<std::string> out;
  LPOLESTR s[8];
  ULONG got = 0;
  while (e && SUCCEEDED(e->Next(8, s, &got)) && got > 0) {
    for (ULONG i = 0; i < got; ++i) {
      out.push_back(ToUtf8(s[i]));
      // The enumerator allocates each string and the caller frees it, as COM's rule for output
      // strings has it.
      CoTaskMemFree(s[i]);
    }
  }
  return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  for (auto& x : v)
    if (x == s) return true;
  return false;
}

// Parallel lists: server[i] is the server's handle of ids[i]. AddItems appends to both for failed
// items as well, so the indexes stay aligned.
struct Items {
  std::vector<std::string> ids;
  std::vector<OPCHANDLE> server;
};

// Adds items with client handles 1..n; returns false when any failed.
bool AddItems(IOPCItemMgt* group, const std::vector<std::string>& ids, Items& out) {
  // Owns the wide strings that the definitions below only point to. It is filled completely before
  // any pointer is taken, since growing the vector could move the strings.
  std::vector<ComString> w;
  for (auto& id : ids) w.push_back(FromUtf8(id));
  std::vector<OPCITEMDEF> defs(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    defs[i] = OPCITEMDEF{};
    defs[i].szItemID = w[i].data();
    defs[i].szAccessPath = nullptr;
    defs[i].bActive = TRUE;
    defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
    defs[i].vtRequestedDataType = VT_EMPTY;
  }
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  const HRESULT hr = group->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors);
  // A failed call leaves no result arrays to read, so nothing is added to `out`.
  if (!CheckHr(hr, "AddItems")) return false;
  // S_FALSE means that the call worked but some item did not. The arrays are then valid, and each
  // item's own error is checked in the loop.
  bool all = hr == S_OK;
  for (size_t i = 0; i < ids.size(); ++i) {
    out.ids.push_back(ids[i]);
    out.server.push_back(results[i].hServer);
    all = all && errors[i] == S_OK;
  }
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
  return all;
}

// An active group at 100 ms with the given client handle; empty on failure.
ComPtr<IOPCItemMgt> AddGroup(IOPCServer* server, const wchar_t* name, OPCHANDLE client, OPCHANDLE& hGroup,
                             DWORD& rate) {
  // Stays empty when the call fails, which callers test. The server writes the rate it really
  // grants to `rate`; it may differ from the 100 ms asked for.
  ComPtr<IOPCItemMgt> group;
  CheckHr(server->AddGroup(name, TRUE, 100, client, nullptr, nullptr, 0, &hGroup, &rate, IID_IOPCItemMgt,
                           reinterpret_cast<LPUNKNOWN*>(group.Put())),
          "AddGroup");
  return group;
}

// The class is looked up by ProgID, as an ordinary client would, and compared with the expected
// one. When the lookup or the activation fails, the failure is counted and the pointer comes back
// empty, so every caller must test it before use.
ComPtr<IOPCServer> Connect() {
  CLSID clsid{};
  CheckHr(CLSIDFromProgID(L"Orvanta.OPCServer", &clsid), "CLSIDFromProgID");
  Check(IsEqualGUID(clsid, CLSID_OPCDataAccess20), "ProgID names the server's class");
  ComPtr<IOPCServer> server;
  // CLSCTX_LOCAL_SERVER admits only a server in a process of its own, so every call goes through
  // the marshalling code.
  CheckHr(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer, reinterpret_cast<void**>(server.Put())),
          "activate the server");
  return server;
}

// The meter branch and its leaves' item IDs.
std::vector<std::string> BrowseMeter(IOPCServer* server, std::string& branch) {
  // The browse position belongs to the server object and is shared by all its callers. This
  // function expects it at the root, goes down one branch and returns it to the root.
  auto browse = ComPtr<IOPCServer>(server).As<IOPCBrowseServerAddressSpace>();
  std::vector<std::string> ids;
  if (!browse) {
    Check(false, "IOPCBrowseServerAddressSpace");
    return ids;
  }
  OPCNAMESPACETYPE ns{};
  CheckHr(browse->QueryOrganization(&ns), "QueryOrganization");
  ComPtr<IEnumString> e;
  CheckHr(browse->BrowseOPCItemIDs(OPC_BRANCH, L"", VT_EMPTY, 0, e.Put()), "browse branches");
  auto branches = Strings(e.get());
  Check(!branches.empty(), "the root lists meter branches");
  CheckHr(browse->BrowseOPCItemIDs(OPC_LEAF, L"", VT_EMPTY, 0, e.Put()), "browse root leaves");
  Check(Contains(Strings(e.get()), "lifebit"), "the root lists lifebit");
  if (branches.empty()) return ids;
  // Only the first branch is explored; `branch` stays as the caller left it when there is none.
  branch = branches[0];
  const ComString wbranch = FromUtf8(branch);
  CheckHr(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, wbranch.c_str()), "browse down into " + branch);
  CheckHr(browse->BrowseOPCItemIDs(OPC_LEAF, L"", VT_EMPTY, 0, e.Put()), "browse the meter's leaves");
  auto leaves = Strings(e.get());
  Check(Contains(leaves, "Opros_DEV") && Contains(leaves, "Date_Last_opros"), "the meter lists its own items");
  // GetItemID resolves a leaf's name against the current position, so this must run before the
  // move back up.
  for (auto& leaf : leaves) {
    ComString w = FromUtf8(leaf);
    LPWSTR id = nullptr;
    if (SUCCEEDED(browse->GetItemID(w.data(), &id))) ids.push_back(ToUtf8(id));
    // A failed GetItemID leaves the pointer null, which CoTaskMemFree accepts.
    CoTaskMemFree(id);
  }
  // rfind with position 0 is a prefix test: for branch "Meter1", "Meter1.Opros_DEV" passes.
  Check(!ids.empty() && ids[0].rfind(branch + ".", 0) == 0, "item IDs are branch and leaf");
  CheckHr(browse->ChangeBrowsePosition(OPC_BROWSE_UP, L""), "browse up");
  return ids;
}

// The program's status counters of clients and groups read these numbers (within a fail-safe
// bound: the window refreshes them every half second).
void CheckCounters(int clients, int groups) {
  // Looked up once, so the window must exist already; without it the loop below runs out and the
  // check fails.
  HWND main = FindWindowW(orv::app::ids::kMainWindowClass, nullptr);
  auto text = [main](int id) {
    wchar_t buf[32] = L"";
    GetDlgItemTextW(main, id, buf, 32);
    return std::wstring(buf);
  };
  const std::wstring wantClients = std::to_wstring(clients), wantGroups = std::to_wstring(groups);
  bool ok = false;
  // Up to 200 looks 100 ms apart, about 20 seconds. Both counters must be right in the same look.
  for (int i = 0; i < 200 && !ok; ++i) {
    ok = main && text(orv::app::ids::kClientCount) == wantClients && text(orv::app::ids::kGroupCount) == wantGroups;
    if (!ok) Sleep(100);
  }
  Check(ok, "the window counts " + std::to_string(clients) + " client(s) and " + std::to_string(groups) + " group(s)");
}

// The program's latch command through OPC: the latch time item then reads the moment of it.
void CheckLatch(IOPCServer* server) {
  // A group of its own keeps these two items apart from the tour's. The server handles follow the
  // order of the names: server[0] is the command, server[1] the time.
  OPCHANDLE hGroup = 0;
  DWORD rate = 0;
  auto group = AddGroup(server, L"latch", 77, hGroup, rate);
  Items items;
  if (!group || !AddItems(group.get(), {"Command_To_FixPar", "TimeFixPar"}, items)) {
    Check(false, "latch items added");
    return;
  }
  auto sync = group.As<IOPCSyncIO>();
  VARIANT on;
  VariantInit(&on);
  on.vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1; a VT_BOOL should hold one of the two defined values.
  on.boolVal = VARIANT_TRUE;
  HRESULT* errors = nullptr;
  if (CheckHr(sync->Write(1, &items.server[0], &on, &errors), "write Command_To_FixPar")) CoTaskMemFree(errors);
  OPCITEMSTATE* states = nullptr;
  // Reads from the device, not the cache, which could still hold the value from before the write.
  if (CheckHr(sync->Read(OPC_DS_DEVICE, 1, &items.server[1], &states, &errors), "read TimeFixPar")) {
    // A VT_DATE counts days from 30 December 1899, so a date never set, being 0, fails the check.
    Check(errors[0] == S_OK && states[0].vDataValue.vt == VT_DATE && states[0].vDataValue.date > 0,
          "TimeFixPar reads the latch's time");
    VariantClear(&states[0].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
  }
  sync.Put();  // the group goes with our last reference
  group.Put();
  CheckHr(server->RemoveGroup(hGroup, FALSE), "remove the latch group");
}

// Asks the server to end: the host by its request file, the program by closing its window.
void AskServerToEnd(const std::string& folder, bool window) {
  if (!window) {
    // The temporary stream is closed at the end of this statement, so the request is on disk
    // before the function returns.
    std::ofstream(folder + "\\shutdown.request") << "1";
    return;
  }
  HWND main = FindWindowW(orv::app::ids::kMainWindowClass, nullptr);
  Check(main != nullptr, "the program's main window");
  // Posted, not sent: the call returns at once, and the caller can go on to wait for the shutdown
  // callback that the closing sets off.
  if (main) PostMessageW(main, WM_CLOSE, 0, 0);
}

// The steps build on each other: browsing supplies the item IDs, the added items supply the
// handles for reads and writes, and the advised sink collects the answers. Without a server or a
// group nothing further can be tried, so those two failures return at once; others are counted and
// the tour goes on.
int Tour(const std::string& folder, bool window) {
  auto server = Connect();
  if (!server) return 1;
  OPCSERVERSTATUS* st = nullptr;
  if (CheckHr(server->GetStatus(&st), "GetStatus")) {
    Check(st->dwServerState == OPC_STATUS_RUNNING && st->wMajorVersion == 1, "status: running, version 1");
    Check(ToUtf8(st->szVendorInfo).find("СЭТ-4") != std::string::npos, "status: vendor text");
    // The vendor text is an allocation of its own and must be freed before the structure that
    // points to it.
    CoTaskMemFree(st->szVendorInfo);
    CoTaskMemFree(st);
  }

  std::string branch;
  auto ids = BrowseMeter(server.get(), branch);
  // A leaf of the root, so BrowseMeter, which returns only the meter's leaves, does not include
  // it.
  ids.push_back("lifebit");

  auto sink = Sink::Make<Sink>();
  // Shutdown requests are advised on the server object, data callbacks further down on the group.
  // One sink serves both, so one WaitFor covers either kind.
  auto cpc = server.As<IConnectionPointContainer>();
  ComPtr<IConnectionPoint> shutdownPoint;
  DWORD shutdownCookie = 0;
  if (cpc && CheckHr(cpc->FindConnectionPoint(IID_IOPCShutdown, shutdownPoint.Put()), "shutdown point"))
    CheckHr(shutdownPoint->Advise(sink->Identity(), &shutdownCookie), "advise shutdown");

  OPCHANDLE hGroup = 0;
  DWORD rate = 0;
  auto group = AddGroup(server.get(), L"tour", 4242, hGroup, rate);
  if (!group) return 1;
  Check(rate == 100, "revised update rate");
  Items items;
  Check(AddItems(group.get(), ids, items), "every browsed item added");

  // Synchronous reads from the cache and the device.
  auto sync = group.As<IOPCSyncIO>();
  for (OPCDATASOURCE source : {OPC_DS_CACHE, OPC_DS_DEVICE}) {
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr = sync->Read(source, static_cast<DWORD>(items.server.size()), items.server.data(), &states, &errors);
    if (CheckHr(hr, "IOPCSyncIO::Read")) {
      bool ok = true;
      for (size_t i = 0; i < items.server.size(); ++i) {
        ok = ok && errors[i] == S_OK;
        // Frees what the value itself owns, such as a text's BSTR; freeing the array alone would
        // leave that behind.
        VariantClear(&states[i].vDataValue);
      }
      Check(ok, source == OPC_DS_CACHE ? "cache read of every item" : "device read of every item");
      CoTaskMemFree(states);
      CoTaskMemFree(errors);
    }
  }
  // A write that lets the meter be polled.
  OPCHANDLE dev = 0;
  for (size_t i = 0; i < items.ids.size(); ++i)
    if (items.ids[i] == branch + ".Opros_DEV") dev = items.server[i];
  VARIANT on;
  VariantInit(&on);
  on.vt = VT_BOOL;
  on.boolVal = VARIANT_TRUE;
  HRESULT* errors = nullptr;
  if (CheckHr(sync->Write(1, &dev, &on, &errors), "IOPCSyncIO::Write Opros_DEV")) {
    Check(errors[0] == S_OK, "write accepted");
    CoTaskMemFree(errors);
  }

  // Data changes with the simulator's moving values.
  auto groupCpc = group.As<IConnectionPointContainer>();
  ComPtr<IConnectionPoint> dataPoint;
  DWORD dataCookie = 0;
  if (groupCpc && CheckHr(groupCpc->FindConnectionPoint(IID_IOPCDataCallback, dataPoint.Put()), "data point"))
    CheckHr(dataPoint->Advise(sink->Identity(), &dataCookie), "advise data callback");
  Check(sink->WaitFor([&] { return sink->dataChanges > 0; }, 20000), "first OnDataChange");
  // The simulator's numbers must be seen to change twice, beyond each item's first value. That
  // takes longer than the first callback, hence the longer limit.
  Check(sink->WaitFor([&] { return sink->numericChanges >= 2; }, 60000), "values that the simulator moves arrive");
  Check(sink->lastGroup == 4242 && sink->stamped, "callbacks carry the group handle and time stamps");
  if (window) {
    // Must come before CheckLatch, which adds a second group for a while; at this point there is
    // just the tour's one.
    CheckCounters(1, 1);
    CheckLatch(server.get());
  }

  // Asynchronous requests.
  auto async = group.As<IOPCAsyncIO2>();
  DWORD cancel = 0;
  // `errors` tells only which items were accepted, so it is freed at once; the values come later
  // in OnReadComplete. Each request here has its own transaction number, by which its answer is
  // recognised.
  if (CheckHr(async->Read(static_cast<DWORD>(items.server.size()), items.server.data(), 101, &cancel, &errors),
              "IOPCAsyncIO2::Read"))
    CoTaskMemFree(errors);
  Check(sink->WaitFor([&] { return !sink->reads.empty(); }, 10000), "OnReadComplete");
  if (!sink->reads.empty()) Check(sink->reads[0].transid == 101, "read completion carries its transaction");
  if (CheckHr(async->Write(1, &dev, &on, 102, &cancel, &errors), "IOPCAsyncIO2::Write")) CoTaskMemFree(errors);
  Check(sink->WaitFor([&] { return !sink->writes.empty(); }, 10000), "OnWriteComplete");
  if (!sink->writes.empty()) Check(sink->writes[0].masterError == S_OK, "write completion: every entry written");
  // A refresh has no completion callback of its own: it comes as OnDataChange carrying the number
  // given here.
  CheckHr(async->Refresh2(OPC_DS_CACHE, 103, &cancel), "Refresh2");
  Check(sink->WaitFor([&] { return sink->lastDataTransaction == 103; }, 10000), "refresh arrives as OnDataChange");
  if (CheckHr(async->Read(1, &dev, 104, &cancel, &errors), "Read to cancel")) {
    CoTaskMemFree(errors);
    const HRESULT hr = async->Cancel2(cancel);
    // E_FAIL is accepted because the read may have finished before the cancel reached it. Only
    // after S_OK must the completion stay away.
    Check(hr == S_OK || hr == E_FAIL, "Cancel2");
    if (hr == S_OK) {
      // Gives a completion that should not come half a second to show itself; its absence cannot
      // be waited for with WaitFor.
      Sleep(500);
      std::lock_guard lock(sink->mu_);
      bool seen = false;
      for (auto& r : sink->reads) seen = seen || r.transid == 104;
      Check(!seen, "a cancelled read never completes");
    }
  }
  if (dataCookie) CheckHr(dataPoint->Unadvise(dataCookie), "unadvise data callback");
  HRESULT hrNoSink = async->Read(1, &dev, 105, &cancel, &errors);
  // The data callback was unadvised just above, so the server has nowhere to deliver a result and
  // must refuse the request. The shutdown advise does not count, being on another object.
  Check(hrNoSink == CONNECT_E_NOCONNECTION, "no sink, no asynchronous read");
  CheckHr(server->RemoveGroup(hGroup, FALSE), "RemoveGroup");

  // The server ends on request and tells its clients.
  AskServerToEnd(folder, window);
  // Works only while the shutdown sink is still advised, which is why that connection is kept to
  // the end.
  Check(sink->WaitFor([&] { return !sink->shutdownReason.empty(); }, 20000), "ShutdownRequest");
  Check(sink->shutdownReason == "Terminated by User.", "shutdown reason");
  return g_failures == 0 ? 0 : 1;
}

// Works on the running program's window and the registry, with no COM activation. It needs a
// machine where the ProgID is not registered yet, and leaves it unregistered when both commands
// work.
int MenuRegistration() {
  HWND main = nullptr;
  // Waits for the program to start: up to 600 looks 100 ms apart, about a minute.
  for (int i = 0; i < 600 && !(main = FindWindowW(orv::app::ids::kMainWindowClass, nullptr)); ++i) Sleep(100);
  Check(main != nullptr, "the program's main window");
  if (!main) return 1;
  CLSID clsid{};
  Check(FAILED(CLSIDFromProgID(L"Orvanta.OPCServer", &clsid)), "no ProgID before the register command");
  // SendMessageW returns only after the window has handled the command, so the registry can be
  // checked on the next line without waiting.
  SendMessageW(main, WM_COMMAND, orv::app::ids::kRegister, 0);
  Check(SUCCEEDED(CLSIDFromProgID(L"Orvanta.OPCServer", &clsid)) && IsEqualGUID(clsid, CLSID_OPCDataAccess20),
        "the register command registers the ProgID and its class");
  SendMessageW(main, WM_COMMAND, orv::app::ids::kUnregister, 0);
  Check(FAILED(CLSIDFromProgID(L"Orvanta.OPCServer", &clsid)), "the unregister command removes them");
  PostMessageW(main, WM_CLOSE, 0, 0);
  return g_failures == 0 ? 0 : 1;
}

int ReleaseOnly() {
  {
    // This inner block makes all interface pointers go before the function returns, so nothing of
    // ours keeps the server alive afterwards.
    auto server = Connect();
    if (!server) return 1;
    OPCHANDLE hGroup = 0;
    DWORD rate = 0;
    auto group = AddGroup(server.get(), L"modem", 1, hGroup, rate);
    if (!group) return 1;
    Items items;
    Check(AddItems(group.get(), {"Modem1_stat"}, items), "the modem's status item");
    if (!items.server.empty()) {
      OPCITEMSTATE* states = nullptr;
      HRESULT* errors = nullptr;
      auto sync = group.As<IOPCSyncIO>();
      if (CheckHr(sync->Read(OPC_DS_CACHE, 1, items.server.data(), &states, &errors), "read the status item")) {
        Check(errors[0] == S_OK && states[0].vDataValue.vt == VT_BSTR, "the status item reads as text");
        VariantClear(&states[0].vDataValue);
        CoTaskMemFree(states);
        CoTaskMemFree(errors);
      }
    }
    CheckHr(server->RemoveGroup(hGroup, FALSE), "RemoveGroup");
  }  // the last reference to the server goes here
  return g_failures == 0 ? 0 : 1;
}

// The server's private bytes (0 when it cannot be found).
SIZE_T ServerMemory(const wchar_t* exe) {
  // Walks a snapshot of all processes and compares names regardless of case. When several match,
  // the last one listed is measured, so only one server should be running.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD pid = 0;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (_wcsicmp(e.szExeFile, exe) == 0) pid = e.th32ProcessID;
  CloseHandle(snap);
  HANDLE process = pid ? OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid) : nullptr;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  SIZE_T bytes = 0;
  // The committed private memory. Unlike the working set, it does not fall when Windows trims or
  // pages out the process, so two readings can be compared.
  if (process && GetProcessMemoryInfo(process, &counters, sizeof counters)) bytes = counters.PagefileUsage;
  if (!bytes) std::printf("server process %lu: memory not readable (%lu)\n", pid, GetLastError());
  if (process) CloseHandle(process);
  return bytes;
}

std::vector<std::string> BrowseList(IOPCBrowseServerAddressSpace* browse, OPCBROWSETYPE type, const wchar_t* filter,
                                    VARTYPE vt, DWORD rights) {
  // Reports a failed browse once, then gives an empty list, since Strings accepts a null
  // enumerator. The caller's own check on the content will then usually fail too.
  ComPtr<IEnumString> e;
  CheckHr(browse->BrowseOPCItemIDs(type, filter, vt, rights, e.Put()), "BrowseOPCItemIDs");
  return Strings(e.get());
}

// Flat browsing and the browse filters as a client that browses flat meets them.
void CheckBrowseFilters(IOPCServer* server, std::vector<std::string>& flat) {
  auto browse = ComPtr<IOPCServer>(server).As<IOPCBrowseServerAddressSpace>();
  if (!browse) {
    Check(false, "IOPCBrowseServerAddressSpace");
    return;
  }
  // Flat browsing lists what lies below the current position, so the checks start from the root
  // whatever was browsed before.
  CheckHr(browse->ChangeBrowsePosition(OPC_BROWSE_TO, L""), "browse to the root");
  flat = BrowseList(browse.get(), OPC_FLAT, L"", VT_EMPTY, 0);
  Check(Contains(flat, "lifebit") && Contains(flat, "Meter1.Opros_DEV") && Contains(flat, "Meter1.Date_Last_opros"),
        "the flat list holds the root's and the meter's item IDs");
  Check(!Contains(flat, "Meter1"), "the flat list holds no branch");
  // Compares the whole list, so an extra match fails just as a missing one does.
  Check(BrowseList(browse.get(), OPC_LEAF, L"life*", VT_EMPTY, 0) == std::vector<std::string>{"lifebit"},
        "\"life*\" lists lifebit alone");
  Check(BrowseList(browse.get(), OPC_FLAT, L"meter1.opros_*", VT_EMPTY, 0) ==
            std::vector<std::string>{"Meter1.Opros_DEV"},
        "flat with a pattern, letters regardless of case");
  // Rights of 0 in the other calls mean no filter on access.
  auto writable = BrowseList(browse.get(), OPC_FLAT, L"", VT_EMPTY, OPC_WRITEABLE);
  Check(Contains(writable, "Meter1.Opros_DEV") && Contains(writable, "ZapretFixPar") && !Contains(writable, "lifebit") &&
            !Contains(writable, "Meter1.Date_Last_opros"),
        "the access-rights filter lists the writable items");
  auto dates = BrowseList(browse.get(), OPC_FLAT, L"*", VT_DATE, OPC_READABLE);
  auto texts = BrowseList(browse.get(), OPC_FLAT, L"*", VT_BSTR, 0);
  Check(Contains(dates, "TimeFixPar") && !Contains(dates, "Modem1_stat"), "the data-type filter: dates");
  Check(texts.size() == flat.size(), "every item can be had as text");
  CheckHr(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Meter1"), "browse down into Meter1");
  // From the root the pattern had to match the whole ID, as in "meter1.opros_*". Here it is
  // matched against the leaf's name, yet the result is still the full ID.
  auto below = BrowseList(browse.get(), OPC_FLAT, L"Opros*", VT_EMPTY, 0);
  Check(below == std::vector<std::string>{"Meter1.Opros_DEV"}, "flat below a branch: the pattern takes the leaf's name");
  CheckHr(browse->ChangeBrowsePosition(OPC_BROWSE_UP, L""), "browse up");
}

// The server's memory over many item definitions: what a call leaves behind grows linearly
// with the calls, so 2000 calls of 41 definitions show even a few bytes per definition.
void CheckItemDefinitionMemory(IOPCServer* server, const std::vector<std::string>& ids) {
  OPCHANDLE hGroup = 0;
  DWORD rate = 0;
  auto group = AddGroup(server, L"definitions", 5, hGroup, rate);
  if (!group || ids.empty()) return;
  // Repeats the IDs in turn when there are fewer than 41: with 30 of them, entry 30 is the first
  // ID again.
  std::vector<std::string> defs41;
  while (defs41.size() < 41) defs41.push_back(ids[defs41.size() % ids.size()]);
  std::vector<ComString> w;
  for (auto& id : defs41) w.push_back(FromUtf8(id));
  // Built once and reused by every call. A round passes only the first n entries, so 1 and 41
  // definitions come from the same array.
  std::vector<OPCITEMDEF> defs(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    defs[i] = OPCITEMDEF{};
    defs[i].szItemID = w[i].data();
    defs[i].bActive = TRUE;
    defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
  }
  // One call and its clean-up. Added items are removed again, so live items do not pile up and
  // pass for leaked definitions. ValidateItems adds nothing, so its results are just freed.
  auto round = [&](bool add, DWORD n) {
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr = add ? group->AddItems(n, defs.data(), &results, &errors)
                           : group->ValidateItems(n, defs.data(), FALSE, &results, &errors);
    if (FAILED(hr)) return false;
    std::vector<OPCHANDLE> handles;
    for (DWORD i = 0; i < n; ++i) handles.push_back(results[i].hServer);
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    if (add) {
      HRESULT* removed = nullptr;
      if (SUCCEEDED(group->RemoveItems(n, handles.data(), &removed))) CoTaskMemFree(removed);
    }
    return true;
  };
  // Even rounds add and odd ones validate, so both calls have run before the first measurement.
  for (int i = 0; i < 50; ++i) round(i % 2 == 0, 41);  // the heap settles first
  // As many calls with one definition as with 41: what the server's other work (polling, timers)
  // adds to its memory meanwhile falls on both alike; the difference is the definitions'.
  constexpr int kCalls = 4000;
  bool ok = true;
  // Measures growth over kCalls rounds, half of each kind. The subtraction is done in double
  // because the memory can also shrink, and an unsigned difference would wrap. The first failed
  // round ends this series and skips the next.
  auto grow = [&](DWORD n) {
    const SIZE_T before = ServerMemory(L"opc_da_host.exe");
    for (int i = 0; i < kCalls && ok; ++i) ok = round(i % 2 == 0, n);
    return static_cast<double>(ServerMemory(L"opc_da_host.exe")) - static_cast<double>(before);
  };
  const SIZE_T first = ServerMemory(L"opc_da_host.exe");
  const double grew1 = grow(1);
  const double grew41 = grow(41);
  const SIZE_T before = ServerMemory(L"opc_da_host.exe");
  Check(ok, "every ValidateItems and AddItems call answered");
  const double calls = kCalls;
  // Both series make 4000 calls, and the larger passes 40 more definitions in each: 160000 more in
  // all. If it grew by 1048576 bytes more than the smaller, that is about 6.6 bytes per
  // definition, while 48 bytes kept for each would show as 7680000.
  const double perDef = (grew41 - grew1) / (calls * 40.0);
  std::printf("memory: server %.1f MB before, %.1f MB after %.0f calls of 41 and of 1 definition: %.1f bytes per "
              "definition\n",
              first / 1048576.0, before / 1048576.0, calls, perDef);
  // Needed for the next check to mean anything: an unreadable process gives 0 every time, and the
  // difference of zeros would pass as no growth.
  Check(first > 0, "the server's memory can be read");
  // A server that keeps the definitions array alone keeps 48 bytes and more for each; the heap
  // grows in steps of about a megabyte, some six bytes either way here.
  Check(perDef < 24, "the server keeps nothing of the item definitions");
  group.Put();
  CheckHr(server->RemoveGroup(hGroup, FALSE), "remove the definitions group");
}

int BrowseAndDefinitions(const std::string& folder) {
  auto server = Connect();
  if (!server) return 1;
  std::vector<std::string> flat;
  // Must run first: it fills `flat`, from which the memory check takes its item IDs.
  CheckBrowseFilters(server.get(), flat);
  CheckItemDefinitionMemory(server.get(), flat);
  std::ofstream(folder + "\\shutdown.request") << "1";
  return g_failures == 0 ? 0 : 1;
}

int Bench(const std::string& folder) {
  auto server = Connect();
  if (!server) return 1;
  std::string branch;
  auto ids = BrowseMeter(server.get(), branch);
  ids.push_back("lifebit");
  // Cycles through the few real IDs until there are 1000 entries. The same ID is thus added many
  // times, each time with a client handle of its own.
  std::vector<std::string> many;
  while (many.size() < 1000) many.push_back(ids[many.size() % ids.size()]);
  OPCHANDLE hGroup = 0;
  DWORD rate = 0;
  auto group = AddGroup(server.get(), L"bench", 1, hGroup, rate);
  if (!group) return 1;
  Items items;
  AddItems(group.get(), many, items);
  auto sink = Sink::Make<Sink>();
  ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  group.As<IConnectionPointContainer>()->FindConnectionPoint(IID_IOPCDataCallback, point.Put());
  point->Advise(sink->Identity(), &cookie);
  // Lets the first callback pass before counting starts, so activation and the initial values do
  // not affect the rate.
  sink->WaitFor([&] { return sink->dataChanges > 0; }, 20000);
  const int before = sink->dataChanges;
  const ULONGLONG t0 = GetTickCount64();
  Sleep(10000);
  // Divides by the time measured, since Sleep may overrun: 95 callbacks in 10.0 s print as 9.50
  // per second.
  const double seconds = static_cast<double>(GetTickCount64() - t0) / 1000.0;
  const int n = sink->dataChanges - before;
  std::printf("bench: %d OnDataChange callbacks of a 1000-item group at 100 ms in %.1f s: %.2f per second\n", n,
              seconds, n / seconds);
  point->Unadvise(cookie);
  { std::ofstream(folder + "\\shutdown.request") << "1"; }
  // Success here means only that callbacks came during the measurement; failures counted in
  // g_failures do not change it.
  return n > 0 ? 0 : 1;
}

}  // namespace

// Returns 2 when the arguments or the COM start-up are at fault, 1 when a step failed and 0
// otherwise, so a script can tell a bad call from a bad server.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: opc_da_client FOLDER [bench|window|menu|release|browse]\n");
    return 2;
  }
  // In the multithreaded apartment, callbacks run on COM's own threads. The main thread can
  // therefore block in WaitFor or Sleep without pumping messages.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  // Applies to the whole process and has to precede the first interface that crosses a process
  // boundary; after that, COM has already settled on its defaults. It also governs the server's
  // calls back into the sink.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
                       EOAC_NONE, nullptr);
  const bool bench = argc > 2 && std::string(argv[2]) == "bench";
  const bool window = argc > 2 && std::string(argv[2]) == "window";
  const bool menu = argc > 2 && std::string(argv[2]) == "menu";
  const bool release = argc > 2 && std::string(argv[2]) == "release";
  const bool browse = argc > 2 && std::string(argv[2]) == "browse";
  // A mode word that matches none of the names falls through to the plain tour.
  const int rc = menu      ? MenuRegistration()
                 : release ? ReleaseOnly()
                 : bench   ? Bench(argv[1])
                 : browse  ? BrowseAndDefinitions(argv[1])
                           : Tour(argv[1], window);
  // Every interface pointer is local to the mode functions, so all have been released by now, as
  // they must be before COM is shut down.
  CoUninitialize();
  std::fflush(stdout);
  return rc;
}
