// Test client of the OPC HDA server, out of process through our proxy/stub.
//   hda_client write <folder>   writes a configuration and history files as the system does
//   hda_client run <folder>     connects by ProgID and checks every kind of request
//   hda_client bench [<folder>] times synchronous reads of one day (in process with a folder)
//   hda_client messages <proxy/stub DLL>
//                               the DLL's message table through the server's text lookup
//   hda_client wrapped <CLSID> served|absent
//                               creates another class: read through it, or refused while the
//                               server runs for its own class
// Exit code 0 when everything held; each failed check prints a line.
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/archives/hda_config_xml.h"
#include "core/archives/hda_csv.h"
#include "core/catalogue.h"
#include "core/meter.h"
#include "opc_da/opc/opc_hda.h"
#include "opc_hda/server/module.h"
#include "opc_hda/server/server.h"
#include "platform/com/objects.h"

using namespace orv::com;

namespace {

// A failed check adds one and the run goes on, so a single run can report several failures. The
// count decides the verdict and the exit code.
int g_failures = 0;
// The do/while(0) wrapper makes the macro a single statement, so it can follow an if without
// braces, as it often does below.
#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      std::printf("FAILED line %d: %s\n", __LINE__, #cond);               \
      ++g_failures;                                                       \
    }                                                                     \
  } while (0)
// Compares with one exact code, because S_FALSE also counts as success and the calls below must
// tell it from S_OK. The expression is evaluated once, as it is usually a call with side effects.
#define CHECK_HR(hr, expected)                                                                          \
  do {                                                                                                  \
    const HRESULT got_ = (hr);                                                                          \
    if (got_ != (expected)) {                                                                           \
      std::printf("FAILED line %d: %s gave 0x%08lX\n", __LINE__, #hr, static_cast<unsigned long>(got_)); \
      ++g_failures;                                                                                     \
    }                                                                                                   \
  } while (0)

// 2024-05-01 00:00 UTC.
constexpr ULONGLONG kDay = 133589952000000000ULL;
// FILETIME counts units of 100 ns: 60 s * 10,000,000 = 600,000,000.
constexpr ULONGLONG kMinute = 600000000ULL;

// Splits the 64-bit count into the two halves of a FILETIME; the cast to DWORD keeps the low 32
// bits. Ticks joins them again.
FILETIME Ft(ULONGLONG t) { return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)}; }
ULONGLONG Ticks(const FILETIME& f) { return (ULONGLONG{f.dwHighDateTime} << 32) | f.dwLowDateTime; }
// Zero initialisation leaves bString false, which makes the server take ftTime and not a time
// text.
OPCHDA_TIME At(ULONGLONG t) {
  OPCHDA_TIME h{};
  h.ftTime = Ft(t);
  return h;
}

int Write(const std::filesystem::path& dir) {
  std::vector<orv::TSET4TM> meters(3);
  // Of the three meters this one alone gets a name and has its first profile switched on; the item
  // names used below start with "M1".
  meters[1].Name = "M1";
  meters[1].ReadProfil1_HDA = true;
  orv::Catalogue catalogue{};
  // The streams are opened as binary so that the "\r\n" written with each row is not turned into
  // "\r\r\n" on Windows. This one is a temporary, closed at the end of the statement.
  std::ofstream(dir / orv::kHdaConfigFileName, std::ios::binary) << orv::BuildHdaConfigXml(meters, 1, catalogue);
  orv::ArchivePlaces places;
  places.hdaDir = dir;
  // A day of one-minute values, and 25 values for continuations.
  std::ofstream day(orv::HdaProfileFile(places, "M1", 1, "P_plus"), std::ios::binary);
  // The values run from 100 to 159 and start again each hour. The checks in SyncReads rest on
  // this: the maximum of an hour is 159, and minute 90 holds 100 + 30 = 130.
  for (int m = 0; m < 1440; ++m)
    day << orv::HdaRow(orv::CivilDateTime{2024, 5, 1, m / 60, m % 60}, std::to_string(100 + m % 60), true) << "\r\n";
  std::ofstream few(orv::HdaProfileFile(places, "M1", 1, "Q_plus"), std::ios::binary);
  // Values 1 to 25 at minutes 0 to 24. No file is written for P_minus, so that item starts without
  // history until Async appends a row.
  for (int m = 0; m < 25; ++m) few << orv::HdaRow(orv::CivilDateTime{2024, 5, 1, 0, m}, std::to_string(m + 1), true) << "\r\n";
  return 0;
}

// Turns each callback into an Event that the test thread can wait for. Callbacks arrive on COM's
// threads, so the list is guarded by the mutex. The arrays passed in are valid only during the
// call, which is why the numbers are copied out.
class Sink final : public ComObject<IOPCHDA_DataCallback> {
 public:
  struct Event {
    char kind;  // R read, D data change, P playback, A attribute, C cancel, U update
    DWORD txn;
    std::vector<DWORD> counts;
    std::vector<HRESULT> errors;
  };
  std::vector<Event> events;
  std::mutex mutex;
  std::condition_variable changed;

  // Counts events of any kind, including those that came before the call, and returns false when
  // time runs out first.
  bool WaitFor(size_t n, int seconds = 60) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return events.size() >= n; });
  }
  // The first event of this kind and transaction; kind 0 when none came in time.
  Event WaitForOne(char kind, DWORD txn, int seconds) {
    std::unique_lock lock(mutex);
    Event found{0, 0, {}, {}};
    changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
      // The whole list is searched on each wake-up, so it does not matter in which order the
      // callbacks arrived or whether this one came before the wait began.
      for (const Event& e : events)
        if (e.kind == kind && e.txn == txn) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  // The events of this kind and transaction once `n` of them came (fewer when time ran out).
  std::vector<Event> WaitForEach(char kind, DWORD txn, size_t n, int seconds = 60) {
    std::unique_lock lock(mutex);
    std::vector<Event> found;
    changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
      // The predicate runs again on each wake-up, so the list is rebuilt from scratch; otherwise
      // earlier matches would be added twice.
      found.clear();
      for (const Event& e : events)
        if (e.kind == kind && e.txn == txn) found.push_back(e);
      return found.size() >= n;
    });
    return found;
  }
  void Add(Event e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
    changed.notify_all();
  }
  // Shared by data changes and completed reads, which bring the same parallel arrays of items and
  // errors.
  void Items(char kind, DWORD txn, DWORD n, const OPCHDA_ITEM* items, const HRESULT* errors) {
    Event e{kind, txn, {}, {}};
    for (DWORD i = 0; i < n; ++i) {
      e.counts.push_back(items[i].dwCount);
      e.errors.push_back(errors[i]);
    }
    Add(std::move(e));
  }

  STDMETHODIMP OnDataChange(DWORD txn, HRESULT, DWORD n, OPCHDA_ITEM* items, HRESULT* errors) override {
    Items('D', txn, n, items, errors);
    return S_OK;
  }
  STDMETHODIMP OnReadComplete(DWORD txn, HRESULT, DWORD n, OPCHDA_ITEM* items, HRESULT* errors) override {
    Items('R', txn, n, items, errors);
    return S_OK;
  }
  // Modified values: per item its count, or ~0 when a value came without its user.
  STDMETHODIMP OnReadModifiedComplete(DWORD txn, HRESULT, DWORD n, OPCHDA_MODIFIEDITEM* items, HRESULT* errors) override {
    Event e{'M', txn, {}, {}};
    for (DWORD i = 0; i < n; ++i) {
      DWORD count = items[i].dwCount;
      // One value without a user spoils the whole item: three values with the second user missing
      // give ~0 and not 3, and the check in EveryAsyncMethod then fails.
      for (DWORD k = 0; k < items[i].dwCount; ++k)
        if (!items[i].szUser || !items[i].szUser[k]) count = ~0u;
      e.counts.push_back(count);
      e.errors.push_back(errors[i]);
    }
    Add(std::move(e));
    return S_OK;
  }
  STDMETHODIMP OnReadAttributeComplete(DWORD txn, HRESULT, OPCHANDLE, DWORD n, OPCHDA_ATTRIBUTE*, HRESULT*) override {
    Add({'A', txn, {n}, {}});
    return S_OK;
  }
  // Annotations: per item the number of them whose text reads "meter sealed" or "seal checked".
  STDMETHODIMP OnReadAnnotations(DWORD txn, HRESULT, DWORD n, OPCHDA_ANNOTATION* items, HRESULT* errors) override {
    Event e{'N', txn, {}, {}};
    for (DWORD i = 0; i < n; ++i) {
      DWORD known = 0;
      // The array of texts is tested before each use, so an item without annotations simply counts
      // 0.
      for (DWORD k = 0; items[i].szAnnotation && k < items[i].dwNumValues; ++k) {
        const wchar_t* t = items[i].szAnnotation[k];
        if (t && (lstrcmpW(t, L"meter sealed") == 0 || lstrcmpW(t, L"seal checked") == 0)) ++known;
      }
      e.counts.push_back(known);
      e.errors.push_back(errors[i]);
    }
    Add(std::move(e));
    return S_OK;
  }
  STDMETHODIMP OnInsertAnnotations(DWORD txn, HRESULT, DWORD n, OPCHANDLE*, HRESULT*) override {
    Add({'I', txn, {n}, {}});
    return S_OK;
  }
  STDMETHODIMP OnPlayback(DWORD txn, HRESULT, DWORD n, OPCHDA_ITEM** items, HRESULT* errors) override {
    Event e{'P', txn, {}, {}};
    for (DWORD i = 0; i < n; ++i) {
      // Playback delivers an array of pointers to items, where the read callbacks deliver the
      // items themselves.
      e.counts.push_back(items[i]->dwCount);
      e.errors.push_back(errors[i]);
    }
    Add(std::move(e));
    return S_OK;
  }
  STDMETHODIMP OnUpdateComplete(DWORD txn, HRESULT, DWORD n, OPCHANDLE*, HRESULT*) override {
    Add({'U', txn, {n}, {}});
    return S_OK;
  }
  STDMETHODIMP OnCancelComplete(DWORD id) override {
    // This callback brings a cancel id and no transaction id, so for kind C the txn field holds
    // the cancel id.
    Add({'C', id, {}, {}});
    return S_OK;
  }
};

// Frees from the inside out: the arrays of each item, then the array of items. Each VARIANT is
// cleared before the memory that holds it goes, or its string would be lost. Here n is the number
// of items asked for, not the number of values.
void FreeItems(OPCHDA_ITEM* items, DWORD n) {
  for (DWORD i = 0; i < n; ++i) {
    CoTaskMemFree(items[i].pftTimeStamps);
    CoTaskMemFree(items[i].pdwQualities);
    for (DWORD k = 0; k < items[i].dwCount; ++k) VariantClear(&items[i].pvDataValues[k]);
    CoTaskMemFree(items[i].pvDataValues);
  }
  CoTaskMemFree(items);
}

// Finds the class through its ProgID and asks for a local server, so the calls cross a process
// boundary and go through the proxy/stub. The pointer comes back empty when either step fails.
ComPtr<IOPCHDA_Server> Connect() {
  CLSID clsid;
  ComPtr<IOPCHDA_Server> server;
  if (FAILED(CLSIDFromProgID(L"OPCHDA.Histavon.1", &clsid))) return server;
  const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCHDA_Server,
                                      reinterpret_cast<void**>(server.Put()));
  if (FAILED(hr)) std::printf("CoCreateInstance: 0x%08lX\n", static_cast<unsigned long>(hr));
  return server;
}

// Looks for the program by its file name, ignoring case, so any running instance counts, whoever
// started it.
bool ServerRunning() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless dwSize is set beforehand.
  e.dwSize = sizeof e;
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (lstrcmpiW(e.szExeFile, L"Histavon.exe") == 0) found = true;
  CloseHandle(snap);
  return found;
}

// Bounded: 20 s, only a fail-safe.
bool WaitServerGone() {
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    Sleep(100);
    gone = !ServerRunning();
  }
  return gone;
}

// The two profile items: a day of values and 25 values.
struct Handles {
  // day is P_plus with 1440 values, few is Q_plus with 25, and empty is P_minus, which has no
  // history yet. A handle stays 0 when the server did not give one.
  OPCHANDLE day = 0, few = 0, empty = 0;
};
// The folder of the server and its history files.
std::filesystem::path g_folder;

Handles GetHandles(const ComPtr<IOPCHDA_Server>& server) {
  LPWSTR ids[3] = {const_cast<LPWSTR>(L"M1/_N_1_P_plus"), const_cast<LPWSTR>(L"M1/_N_1_Q_plus"),
                   const_cast<LPWSTR>(L"M1/none")};
  OPCHANDLE clients[3] = {1, 2, 3};
  OPCHANDLE* servers = nullptr;
  HRESULT* errors = nullptr;
  // Two names exist and the third does not, so the call succeeds in part: S_FALSE, with a separate
  // code for each item and handle 0 for the unknown one.
  CHECK_HR(server->GetItemHandles(3, ids, clients, &servers, &errors), S_FALSE);
  Handles h;
  if (servers && errors) {
    CHECK(errors[0] == S_OK && errors[1] == S_OK && errors[2] == OPC_E_UNKNOWNITEMID);
    CHECK(servers[0] != 0 && servers[1] != 0 && servers[2] == 0);
    h = {servers[0], servers[1]};
  }
  CoTaskMemFree(servers);
  CoTaskMemFree(errors);
  LPWSTR empty[1] = {const_cast<LPWSTR>(L"M1/_N_1_P_minus")};
  OPCHANDLE client[1] = {4};
  // P_minus is asked for on its own, so a server without it leaves h.empty at 0 and does not
  // disturb the checks above.
  if (server->GetItemHandles(1, empty, client, &servers, &errors) == S_OK) h.empty = servers[0];
  CoTaskMemFree(servers);
  CoTaskMemFree(errors);
  HRESULT* valid = nullptr;
  // The same three names once more, this time only validated: the unknown one again makes the
  // result S_FALSE.
  CHECK_HR(server->ValidateItemIDs(3, ids, &valid), S_FALSE);
  if (valid) CHECK(valid[0] == S_OK && valid[2] == OPC_E_UNKNOWNITEMID);
  CoTaskMemFree(valid);
  return h;
}

// Runs the synchronous reads against the values laid down by Write. The results are in task memory
// and belong to the caller, so each read is followed by its frees before the pointers are used
// again.
void SyncReads(const ComPtr<IOPCHDA_Server>& server, const Handles& h) {
  auto read = server.As<IOPCHDA_SyncRead>();
  CHECK(read);
  if (!read) return;
  // The range ends at midnight of the next day. The last row is at minute 1439, so the count is
  // 1440 however the end itself is treated.
  OPCHDA_TIME s = At(kDay), e = At(kDay + 1440 * kMinute);
  OPCHDA_ITEM* items = nullptr;
  HRESULT* errors = nullptr;
  OPCHANDLE one[1] = {h.day};
  // A limit of 0 asks for all values in the range, so the whole day is expected in one answer.
  CHECK_HR(read->ReadRaw(&s, &e, 0, FALSE, 1, one, &items, &errors), S_OK);
  if (items) CHECK(items[0].dwCount == 1440);
  if (items && errors && items[0].dwCount != 1440)
    std::printf("ReadRaw: 0x%08lX, %lu values\n", static_cast<unsigned long>(errors[0]),
                static_cast<unsigned long>(items[0].dwCount));
  FreeItems(items, 1);
  CoTaskMemFree(errors);

  // Several aggregates over one day in hours.
  OPCHANDLE three[3] = {h.day, h.day, h.day};
  DWORD aggregates[3] = {OPCHDA_AVERAGE, OPCHDA_MAXIMUM, OPCHDA_COUNT};
  // A day cut into 60-minute intervals gives 24 results for each aggregate. The same item is
  // passed three times because handles and aggregates are matched by position.
  CHECK_HR(read->ReadProcessed(&s, &e, Ft(60 * kMinute), 3, three, aggregates, &items, &errors), S_OK);
  if (items) {
    CHECK(items[0].dwCount == 24 && items[1].dwCount == 24 && items[2].dwCount == 24);
    // The first hour holds 100 to 159, so its maximum is 159.
    CHECK(items[1].pvDataValues[0].vt == VT_R8 && items[1].pvDataValues[0].dblVal == 159.0);
    CHECK(items[1].haAggregate == OPCHDA_MAXIMUM);
  }
  FreeItems(items, 3);
  CoTaskMemFree(errors);

  // Minutes 90 and 91 fall into the second hour: 100 + 90 % 60 = 130 for the first, 131 for the
  // second.
  FILETIME times[2] = {Ft(kDay + 90 * kMinute), Ft(kDay + 91 * kMinute)};
  CHECK_HR(read->ReadAtTime(2, times, 1, one, &items, &errors), S_OK);
  if (items) CHECK(items[0].dwCount == 2 && items[0].pvDataValues[0].dblVal == 130.0);
  FreeItems(items, 1);
  CoTaskMemFree(errors);

  // The second attribute id is unknown on purpose: the call has to report S_FALSE and still
  // deliver the first attribute.
  DWORD attributes[2] = {OPCHDA_DESCRIPTION, 99};
  OPCHDA_ATTRIBUTE* values = nullptr;
  OPCHDA_TIME now{};
  now.bString = TRUE;
  // The time is passed in and out, so its text has to be in task memory, where the marshalling
  // code may free or replace it. Eight bytes hold exactly "NOW" and its terminator.
  now.szTime = static_cast<LPWSTR>(CoTaskMemAlloc(8));
  lstrcpyW(now.szTime, L"NOW");
  OPCHDA_TIME none{};
  CHECK_HR(read->ReadAttribute(&now, &none, h.day, 2, attributes, &values, &errors), S_FALSE);
  CHECK(!now.bString && Ticks(now.ftTime) > kDay);  // the text comes back as the time it gave
  if (values && errors) {
    CHECK(SUCCEEDED(errors[0]) && values[0].dwNumValues >= 1 && values[0].vAttributeValues[0].vt == VT_BSTR);
    CHECK(errors[1] == OPC_E_INVALIDATTRID || FAILED(errors[1]));
    // Both entries are walked, including the refused one; its value count bounds the loop over its
    // values.
    for (int i = 0; i < 2; ++i) {
      CoTaskMemFree(values[i].ftTimeStamps);
      for (DWORD k = 0; k < values[i].dwNumValues; ++k) VariantClear(&values[i].vAttributeValues[k]);
      CoTaskMemFree(values[i].vAttributeValues);
    }
  }
  CoTaskMemFree(values);
  CoTaskMemFree(errors);
  CoTaskMemFree(now.szTime);

  // A relative time that does not parse is an error of the call.
  OPCHDA_TIME bad{};
  bad.bString = TRUE;
  // Seven wide characters with the terminator take 14 of the 16 bytes. The failed call hands back
  // no arrays, so the text is all there is to free.
  bad.szTime = static_cast<LPWSTR>(CoTaskMemAlloc(16));
  lstrcpyW(bad.szTime, L"now-1d");
  CHECK_HR(read->ReadRaw(&bad, &e, 10, FALSE, 1, one, &items, &errors), E_INVALIDARG);
  CoTaskMemFree(bad.szTime);
}

void Browse(const ComPtr<IOPCHDA_Server>& server) {
  ComPtr<IOPCHDA_Browser> browser;
  HRESULT* errors = nullptr;
  // Across the process boundary the filter arrays are reference pointers: never null, even empty.
  DWORD noIds[1] = {0};
  OPCHDA_OPERATORCODES noOperators[1] = {OPCHDA_EQUAL};
  VARIANT noValues[1];
  VariantInit(&noValues[0]);
  CHECK_HR(server->CreateBrowse(0, noIds, noOperators, noValues, browser.Put(), &errors), S_OK);
  CoTaskMemFree(errors);
  if (!browser) return;
  ComPtr<IEnumString> names;
  CHECK_HR(browser->GetEnum(OPCHDA_FLAT, names.Put()), S_OK);
  ULONG count = 0;
  if (names) {
    LPOLESTR name = nullptr;
    // Next may be called without a fetched count only because it is asked for one name at a time.
    // Every name belongs to the caller.
    while (names->Next(1, &name, nullptr) == S_OK) {
      ++count;
      CoTaskMemFree(name);
    }
  }
  // A flat browse lists the items of all levels together; the configuration made by Write is
  // expected to give four.
  CHECK(count == 4);
  // Moving down into the meter's branch must be reflected in the position read back.
  CHECK_HR(browser->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, L"M1"), S_OK);
  LPWSTR position = nullptr;
  CHECK_HR(browser->GetBranchPosition(&position), S_OK);
  CHECK(position && lstrcmpW(position, L"M1") == 0);
  CoTaskMemFree(position);
}

void EveryAsyncMethod(const ComPtr<IOPCHDA_Server>& server, const Handles& h, Sink* sink);

// Drives one sink through reads, a playback and subscriptions in a fixed order. The first two
// parts count every event and clear the list afterwards, so nothing else may be running then. Once
// subscriptions start, events are picked out by kind and transaction.
void Async(const ComPtr<IOPCHDA_Server>& server, const Handles& h) {
  auto sink = ComObject<IOPCHDA_DataCallback>::Make<Sink>();
  auto container = server.As<IConnectionPointContainer>();
  ComPtr<IConnectionPoint> point;
  CHECK(container && SUCCEEDED(container->FindConnectionPoint(IID_IOPCHDA_DataCallback, point.Put())));
  DWORD cookie = 0;
  CHECK(point && SUCCEEDED(point->Advise(sink.get(), &cookie)));
  auto async = server.As<IOPCHDA_AsyncRead>();
  auto playback = server.As<IOPCHDA_Playback>();
  CHECK(async && playback);
  // Without a cookie no callback would ever come, and each wait below would run to its time limit.
  if (!async || !playback || !cookie) return;

  // 25 values in rounds of 10: three callbacks with the same transaction id.
  OPCHDA_TIME s = At(kDay), e = At(kDay + 1440 * kMinute);
  // The calls below pass a count of 1, so both names the 25-value item and both + 1 the full day.
  OPCHANDLE both[2] = {h.few, h.day};
  DWORD cancel = 0;
  HRESULT* errors = nullptr;
  CHECK_HR(async->ReadRaw(41, &s, &e, 10, FALSE, 1, both, &cancel, &errors), S_OK);
  CoTaskMemFree(errors);
  CHECK(sink->WaitFor(3));
  {
    std::lock_guard lock(sink->mutex);
    CHECK(sink->events.size() == 3);
    if (sink->events.size() == 3) {
      // The first round is full and says that more data follows; the third brings the 5 values
      // left over and plain S_OK.
      CHECK(sink->events[0].counts[0] == 10 && sink->events[0].errors[0] == OPC_S_MOREDATA);
      CHECK(sink->events[2].counts[0] == 5 && sink->events[2].errors[0] == S_OK && sink->events[2].txn == 41);
    }
    sink->events.clear();
  }
  CHECK_HR(async->Cancel(cancel), E_FAIL);  // finished already

  // Playback of the first 30 minutes in 20-minute windows ends by itself.
  OPCHDA_TIME ps = At(kDay), pe = At(kDay + 30 * kMinute);
  // The 25 values end at minute 24. The first window, minutes 0 to 19, brings 20 values, the
  // second the remaining 5, and a third, empty callback closes the playback. 10000000 units of 100
  // ns are one second between updates.
  CHECK_HR(playback->ReadRawWithUpdate(42, &ps, &pe, 0, Ft(20 * kMinute), Ft(10000000), 1, both, &cancel, &errors),
           S_OK);
  CoTaskMemFree(errors);
  CHECK(sink->WaitFor(3));
  // Longer than the one-second update interval, so that an unwanted fourth callback would show up
  // in the exact count below.
  Sleep(1500);
  {
    std::lock_guard lock(sink->mutex);
    CHECK(sink->events.size() == 3);
    if (sink->events.size() == 3) {
      CHECK(sink->events[0].kind == 'P' && sink->events[0].counts[0] == 20);
      CHECK(sink->events[1].counts[0] == 5 && sink->events[2].counts[0] == 0);
    }
    sink->events.clear();
  }
  CHECK_HR(playback->Cancel(cancel), E_FAIL);  // ended by itself

  // AdviseRaw on the current minute of an item nobody has read; a row appended to its file
  // while the window is open comes in the window's OnDataChange. Rows have whole minutes, so
  // the window is the current minute (a minute about to end is skipped).
  SYSTEMTIME now{};
  GetSystemTime(&now);
  if (now.wSecond >= 45) {
    // Sleeps to about one second past the next full minute: at second 50 that is 11 s. At least
    // some 15 s of the minute are then left to subscribe and append.
    Sleep((61 - now.wSecond) * 1000);
    GetSystemTime(&now);
  }
  // Cut to the whole minute, the start matches the time that the appended row will carry.
  now.wSecond = now.wMilliseconds = 0;
  FILETIME minute{};
  SystemTimeToFileTime(&now, &minute);
  OPCHDA_TIME ms{};
  ms.ftTime = minute;
  OPCHANDLE empty[1] = {h.empty};
  CHECK_HR(async->AdviseRaw(44, &ms, Ft(kMinute), 1, empty, &cancel, &errors), S_OK);
  CoTaskMemFree(errors);
  {
    // Append mode creates the file when it does not exist. The block closes the stream, so the row
    // is written out before the wait begins. The folder has to be the one the server reads, given
    // on the command line.
    std::ofstream append(g_folder / "M1_N_1_P_minus.csv", std::ios::binary | std::ios::app);
    append << orv::HdaRow(orv::CivilDateTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute}, "42", true) << "\r\n";
  }
  // The window closes at the end of the current minute, so the wait has to be longer than a
  // minute.
  const Sink::Event change = sink->WaitForOne('D', 44, 120);
  CHECK(change.kind == 'D' && change.counts.size() == 1 && change.counts[0] == 1);
  if (change.kind == 'D' && !change.counts.empty())
    std::printf("appended row: %lu values, 0x%08lX\n", static_cast<unsigned long>(change.counts[0]),
                static_cast<unsigned long>(change.errors[0]));
  // A subscription runs until it is cancelled, so here Cancel succeeds, while it failed for the
  // read and the playback that had already ended.
  CHECK_HR(async->Cancel(cancel), S_OK);
  // A round still in delivery may yet end as OnCancelComplete, so the next subscription's windows
  // are told apart by their transaction.
  // AdviseRaw from the start of the history: closed windows arrive back to back.
  OPCHDA_TIME as = At(kDay);
  CHECK_HR(async->AdviseRaw(43, &as, Ft(60 * kMinute), 1, both + 1, &cancel, &errors), S_OK);
  CoTaskMemFree(errors);
  // One-hour windows over a full day make 24 with data, the first holding 60 values. More may
  // follow, as the subscription goes on past that day, hence "at least 24".
  const std::vector<Sink::Event> windows = sink->WaitForEach('D', 43, 24);
  CHECK(windows.size() >= 24);
  CHECK_HR(async->Cancel(cancel), S_OK);
  if (!windows.empty()) CHECK(windows[0].counts[0] == 60);
  // Rounds of the cancelled subscription that were already in delivery come as OnCancelComplete;
  // the later callbacks are told apart by their transaction ids.

  EveryAsyncMethod(server, h, sink.get());
  // The sink stays connected until EveryAsyncMethod is done, as that function waits on the same
  // sink.
  point->Unadvise(cookie);
}

// Every further method once across the process boundary with real arguments.
void EveryMethod(const ComPtr<IOPCHDA_Server>& server, const Handles& h) {
  DWORD count = 0, *ids = nullptr;
  LPWSTR *names = nullptr, *descriptions = nullptr;
  VARTYPE* types = nullptr;
  CHECK_HR(server->GetItemAttributes(&count, &ids, &names, &descriptions, &types), S_OK);
  // Spot checks at positions 2 and 19: name and type have to stay in step with the ids when the
  // arrays cross the process boundary.
  CHECK(count == 20 && names && lstrcmpW(names[2], L"Eng Units") == 0 && types[19] == VT_BOOL);
  // Each string is a block of its own and goes before the array that points to it.
  for (DWORD i = 0; names && i < count; ++i) CoTaskMemFree(names[i]), CoTaskMemFree(descriptions[i]);
  CoTaskMemFree(ids), CoTaskMemFree(names), CoTaskMemFree(descriptions), CoTaskMemFree(types);
  CHECK_HR(server->GetAggregates(&count, &ids, &names, &descriptions), S_OK);
  // Bench relies on the same 24 aggregates when it asks for ids 1 to 24.
  CHECK(count == 24 && ids && ids[23] == OPCHDA_ANNOTATIONS);
  for (DWORD i = 0; names && i < count; ++i) CoTaskMemFree(names[i]), CoTaskMemFree(descriptions[i]);
  CoTaskMemFree(ids), CoTaskMemFree(names), CoTaskMemFree(descriptions);

  auto common = server.As<IOPCCommon>();
  CHECK(common);
  if (common) {
    // 1049 is Russian and has to be refused; 1033, US English, is accepted and is also the first
    // locale listed.
    CHECK_HR(common->SetLocaleID(1049), E_INVALIDARG);
    CHECK_HR(common->SetLocaleID(1033), S_OK);
    LCID* locales = nullptr;
    CHECK_HR(common->QueryAvailableLocaleIDs(&count, &locales), S_OK);
    CHECK(count == 4 && locales && locales[0] == 1033);
    CoTaskMemFree(locales);
    // The texts come from the proxy/stub's message table in the server's process.
    struct Expected {
      LCID locale;
      HRESULT code;
      HRESULT result;
      const char* text;
    };
    // Each row gives a locale, a code, the result expected and the text. A null text means that no
    // string may come back, as for the last code, which has no message.
    const Expected expected[] = {
        {1033, OPC_S_NODATA, S_OK, "There is no data within the specified parameters."},
        {1033, OPC_W_NOFILTER, S_OK, "The server does not support this filter."},
        {1033, OPC_E_INVALIDHANDLE, S_OK, "The value of the handle is invalid."},
        {9, OPC_E_MAXEXCEEDED, S_OK, "The maximum number of values requested exceeds the server's limit."},
        {1033, static_cast<HRESULT>(0xC0049999), E_INVALIDARG, nullptr},
    };
    for (const Expected& e : expected) {
      LPWSTR text = nullptr;
      // The locale is kept by the server object and used by GetErrorString, so it is set before
      // each lookup.
      CHECK_HR(common->SetLocaleID(e.locale), S_OK);
      CHECK_HR(common->GetErrorString(e.code, &text), e.result);
      const std::string got = text ? ToUtf8(text) : std::string();
      if (e.text && got != e.text) std::printf("error text of 0x%08lX: \"%s\"\n", static_cast<unsigned long>(e.code), got.c_str());
      CHECK(e.text ? got == e.text : text == nullptr);
      CoTaskMemFree(text);
    }
    CHECK_HR(common->SetLocaleID(1033), S_OK);
    CHECK_HR(common->SetClientName(L"hda_client"), S_OK);
  }

  OPCHANDLE few[1] = {h.few};
  // Minute 120 lies well past the 25 rows of this item, so the edits do not touch any value
  // written by Write.
  FILETIME at[1] = {Ft(kDay + 120 * kMinute)};
  VARIANT value[1];
  VariantInit(&value[0]);
  value[0].vt = VT_R8;
  value[0].dblVal = 7.5;
  DWORD quality[1] = {0xC0};
  HRESULT* errors = nullptr;
  auto update = server.As<IOPCHDA_SyncUpdate>();
  CHECK(update);
  if (update) {
    OPCHDA_UPDATECAPABILITIES caps{};
    CHECK_HR(update->QueryCapabilities(&caps), S_OK);
    // Five bits, one for each kind of edit: insert, replace, insert or replace, delete raw and
    // delete at time.
    CHECK(caps == 0x1F);
    // The three methods share one signature, so they can be called through member pointers. The
    // order matters: Insert creates the value that Replace then needs.
    for (auto call : {&IOPCHDA_SyncUpdate::Insert, &IOPCHDA_SyncUpdate::Replace, &IOPCHDA_SyncUpdate::InsertReplace}) {
      CHECK(SUCCEEDED((update.get()->*call)(1, few, at, value, quality, &errors)));
      CoTaskMemFree(errors);
    }
    // Takes the inserted value away again. Async runs later and reads the whole day of this item,
    // and a 26th value would upset its rounds of 10, 10 and 5.
    CHECK(SUCCEEDED(update->DeleteAtTime(1, few, at, &errors)));
    CoTaskMemFree(errors);
    OPCHDA_TIME s = At(kDay + 100 * kMinute), e = At(kDay + 110 * kMinute);
    // There are no values between minutes 100 and 110, so any success code is accepted here.
    CHECK(SUCCEEDED(update->DeleteRaw(&s, &e, 1, few, &errors)));
    CoTaskMemFree(errors);
  }
  // Records with arrays of strings inside: the edits above come back as modified values, each
  // with its user, and an annotation inserted here comes back with its text and user.
  auto read = server.As<IOPCHDA_SyncRead>();
  CHECK(read);
  if (read) {
    OPCHDA_TIME s = At(kDay), e = At(kDay + 1440 * kMinute);
    OPCHDA_MODIFIEDITEM* modified = nullptr;
    CHECK_HR(read->ReadModified(&s, &e, 0, 1, few, &modified, &errors), S_OK);
    if (modified && errors) {
      const OPCHDA_MODIFIEDITEM& m = modified[0];
      std::printf("ReadModified: 0x%08lX, %lu values\n", static_cast<unsigned long>(errors[0]),
                  static_cast<unsigned long>(m.dwCount));
      // The four edits at minute 120 (three writes and the deletion) leave at least four modified
      // values.
      CHECK(errors[0] == S_OK && m.dwCount >= 4 && m.szUser && m.pEditType && m.pvDataValues);
      for (DWORD k = 0; m.szUser && k < m.dwCount; ++k) {
        CHECK(m.szUser[k] != nullptr);
        // All edits wrote 7.5, so a double read back has to be 7.5. An entry of another type is
        // left unchecked.
        if (m.pvDataValues[k].vt == VT_R8) CHECK(m.pvDataValues[k].dblVal == 7.5);
        CoTaskMemFree(m.szUser[k]);
        VariantClear(&m.pvDataValues[k]);
      }
      if (m.dwCount >= 1) CHECK(m.pEditType[0] == OPCHDA_INSERT || m.pEditType[0] == OPCHDA_REPLACE);
      // The record has six arrays besides its strings and VARIANTs; each is freed separately
      // before the record itself.
      CoTaskMemFree(m.pftTimeStamps), CoTaskMemFree(m.pdwQualities), CoTaskMemFree(m.pvDataValues);
      CoTaskMemFree(m.pftModificationTime), CoTaskMemFree(m.pEditType), CoTaskMemFree(m.szUser);
    }
    CoTaskMemFree(modified);
    CoTaskMemFree(errors);
    // Cleared after the free so that a later test of errors cannot see the old pointer.
    errors = nullptr;
  }
  auto notes = server.As<IOPCHDA_SyncAnnotations>();
  CHECK(notes);
  if (notes) {
    OPCHDA_ANNOTATIONCAPABILITIES caps{};
    CHECK_HR(notes->QueryCapabilities(&caps), S_OK);
    CHECK(caps == (OPCHDA_READANNOTATIONCAP | OPCHDA_INSERTANNOTATIONCAP));
    FILETIME noteAt[1] = {Ft(kDay + 5 * kMinute)};
    LPWSTR text[2] = {const_cast<LPWSTR>(L"meter sealed"), const_cast<LPWSTR>(L"seal checked")};
    LPWSTR users[2] = {const_cast<LPWSTR>(L"alice"), const_cast<LPWSTR>(L"bob")};
    // Both notes belong to minute 5 and differ in the time they were made, minutes 6 and 7, so the
    // check below can tell the two time arrays apart.
    FILETIME stamps[2] = {noteAt[0], noteAt[0]};
    FILETIME made[2] = {Ft(kDay + 6 * kMinute), Ft(kDay + 7 * kMinute)};
    OPCHDA_ANNOTATION in[1]{};
    // 2 is the client handle that GetHandles gave to this item.
    in[0].hClient = 2;
    in[0].dwNumValues = 2;
    in[0].ftTimeStamps = stamps;
    in[0].szAnnotation = text;
    in[0].ftAnnotationTime = made;
    in[0].szUser = users;
    CHECK_HR(notes->Insert(1, few, noteAt, in, &errors), S_OK);
    if (errors) CHECK(errors[0] == S_OK);
    CoTaskMemFree(errors);
    errors = nullptr;
    OPCHDA_TIME s = At(kDay), e = At(kDay + 60 * kMinute);
    OPCHDA_ANNOTATION* out = nullptr;
    CHECK_HR(notes->Read(&s, &e, 1, few, &out, &errors), S_OK);
    if (out && errors) {
      const OPCHDA_ANNOTATION& a = out[0];
      // Exactly two are expected, which holds because the third note, at minute 8, is inserted
      // later by EveryAsyncMethod.
      CHECK(errors[0] == S_OK && a.dwNumValues == 2 && a.szAnnotation && a.szUser);
      if (a.dwNumValues == 2 && a.szAnnotation && a.szUser) {
        CHECK(a.szAnnotation[0] && lstrcmpW(a.szAnnotation[0], L"meter sealed") == 0);
        CHECK(a.szAnnotation[1] && lstrcmpW(a.szAnnotation[1], L"seal checked") == 0);
        CHECK(a.szUser[0] && lstrcmpW(a.szUser[0], L"alice") == 0);
        CHECK(a.szUser[1] && lstrcmpW(a.szUser[1], L"bob") == 0);
        CHECK(Ticks(a.ftTimeStamps[0]) == kDay + 5 * kMinute && Ticks(a.ftAnnotationTime[1]) == kDay + 7 * kMinute);
      }
      for (DWORD k = 0; a.szAnnotation && a.szUser && k < a.dwNumValues; ++k)
        CoTaskMemFree(a.szAnnotation[k]), CoTaskMemFree(a.szUser[k]);
      CoTaskMemFree(a.ftTimeStamps), CoTaskMemFree(a.szAnnotation), CoTaskMemFree(a.ftAnnotationTime);
      CoTaskMemFree(a.szUser);
    }
    CoTaskMemFree(out);
    CoTaskMemFree(errors);
    errors = nullptr;
  }
}

// The asynchronous methods not driven elsewhere: each must come back in its callback.
void EveryAsyncMethod(const ComPtr<IOPCHDA_Server>& server, const Handles& h, Sink* sink) {
  auto async = server.As<IOPCHDA_AsyncRead>();
  auto update = server.As<IOPCHDA_AsyncUpdate>();
  auto annotations = server.As<IOPCHDA_AsyncAnnotations>();
  auto playback = server.As<IOPCHDA_Playback>();
  CHECK(async && update && annotations && playback);
  if (!async || !update || !annotations || !playback) return;
  OPCHANDLE day[1] = {h.day}, few[1] = {h.few};
  DWORD aggregate[1] = {OPCHDA_AVERAGE};
  DWORD cancel = 0;
  HRESULT* errors = nullptr;
  struct Expect {
    char kind;
    DWORD txn;
  };
  std::vector<Expect> expected;
  // The request is an argument, so it has already filled errors when this body runs. The array is
  // freed and the pointer cleared for the next request.
  auto done = [&](HRESULT hr, char kind, DWORD txn) {
    CHECK(SUCCEEDED(hr));
    CoTaskMemFree(errors);
    errors = nullptr;
    expected.push_back({kind, txn});
  };
  OPCHDA_TIME s = At(kDay), e = At(kDay + 60 * kMinute);
  done(async->ReadProcessed(51, &s, &e, Ft(10 * kMinute), 1, day, aggregate, &cancel, &errors), 'R', 51);
  FILETIME times[2] = {Ft(kDay + 10 * kMinute), Ft(kDay + 11 * kMinute)};
  done(async->ReadAtTime(52, 2, times, 1, day, &cancel, &errors), 'R', 52);
  DWORD attributes[2] = {OPCHDA_ENG_UNITS, OPCHDA_STEPPED};
  OPCHDA_TIME now = At(kDay), none = At(0);
  done(async->ReadAttribute(54, &now, &none, h.day, 2, attributes, &cancel, &errors), 'A', 54);
  VARIANT value[1];
  VariantInit(&value[0]);
  value[0].vt = VT_R8;
  value[0].dblVal = 3;
  DWORD quality[1] = {0xC0};
  FILETIME at[1] = {Ft(kDay + 200 * kMinute)};
  // The five updates share kind U and are told apart by transaction. The sink keeps no error codes
  // for them, so what is checked is that each is accepted and reported back.
  done(update->Insert(55, 1, few, at, value, quality, &cancel, &errors), 'U', 55);
  done(update->Replace(56, 1, few, at, value, quality, &cancel, &errors), 'U', 56);
  done(update->InsertReplace(57, 1, few, at, value, quality, &cancel, &errors), 'U', 57);
  done(update->DeleteAtTime(58, 1, few, at, &cancel, &errors), 'U', 58);
  OPCHDA_TIME ds = At(kDay + 300 * kMinute), de = At(kDay + 301 * kMinute);
  done(update->DeleteRaw(59, &ds, &de, 1, few, &cancel, &errors), 'U', 59);
  // Records with arrays of strings inside, delivered to this process's sink.
  OPCHDA_TIME ms = At(kDay), me = At(kDay + 1440 * kMinute);
  done(async->ReadModified(64, &ms, &me, 0, 1, few, &cancel, &errors), 'M', 64);
  FILETIME noteAt[1] = {Ft(kDay + 8 * kMinute)};
  LPWSTR text[1] = {const_cast<LPWSTR>(L"seal checked")};
  LPWSTR users[1] = {const_cast<LPWSTR>(L"carol")};
  FILETIME made[1] = {Ft(kDay + 9 * kMinute)};
  OPCHDA_ANNOTATION note[1]{};
  note[0].dwNumValues = 1;
  note[0].ftTimeStamps = noteAt;
  note[0].szAnnotation = text;
  note[0].ftAnnotationTime = made;
  note[0].szUser = users;
  done(annotations->Insert(65, 1, few, noteAt, note, &cancel, &errors), 'I', 65);
  OPCHDA_TIME ns = At(kDay), ne = At(kDay + 60 * kMinute);
  done(annotations->Read(66, &ns, &ne, 1, few, &cancel, &errors), 'N', 66);
  OPCHDA_TIME ps = At(kDay), pe = At(kDay + 120 * kMinute);
  // Two 30-minute intervals per update cover an hour, so the two hours need two updates, one
  // second apart.
  done(playback->ReadProcessedWithUpdate(62, &ps, &pe, Ft(30 * kMinute), 2, Ft(10000000), 1, day, aggregate, &cancel,
                                         &errors),
       'P', 62);
  // A window that closes within seconds (no history there: a callback with no-data values).
  FILETIME nowFt{};
  GetSystemTimeAsFileTime(&nowFt);
  // The start lies 50 s back, so a one-minute interval closes about 10 s from now.
  OPCHDA_TIME as = At(Ticks(nowFt) - 50 * 10000000ULL);
  // This subscription is started last on purpose: cancel keeps its id for the Cancel call at the
  // end.
  CHECK_HR(async->AdviseProcessed(63, &as, Ft(kMinute), 1, day, aggregate, 1, &cancel, &errors), S_OK);
  CoTaskMemFree(errors);
  expected.push_back({'D', 63});
  for (const Expect& x : expected) {
    // The sink keeps every event, so a callback that came while an earlier one was awaited is
    // found at once.
    const Sink::Event got = sink->WaitForOne(x.kind, x.txn, 60);
    if (got.kind != x.kind) std::printf("no callback '%c' for transaction %lu\n", x.kind, static_cast<unsigned long>(x.txn));
    CHECK(got.kind == x.kind);
    if (got.kind == 'M') {
      // At least four come from the synchronous edits in EveryMethod; ~0 would mean that a value
      // arrived without its user.
      CHECK(got.counts.size() == 1 && got.counts[0] >= 4 && got.counts[0] != ~0u && got.errors[0] == S_OK);
      if (!got.counts.empty()) std::printf("OnReadModifiedComplete: %lu values\n", static_cast<unsigned long>(got.counts[0]));
    }
    // The asynchronous read of annotations may be carried out before the asynchronous inserts
    // queued beside it: here only its arrival across the process boundary is certain.
    if (got.kind == 'N') CHECK(got.counts.size() == 1);
  }
  // The id is that of the processed subscription, still running because nothing else ends it.
  CHECK_HR(async->Cancel(cancel), S_OK);
  // An id that was never handed out has to be refused.
  CHECK_HR(async->Cancel(0xFFFFFF), E_FAIL);
}

// Returns 2 when COM does not start, 1 when a check failed or the server could not be reached, and
// 0 otherwise.
int Run() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  {
    // The inner block releases every interface before the wait for the server's end and before
    // CoUninitialize; a pointer still held would keep the server alive.
    auto server = Connect();
    CHECK(server);
    if (!server) {
      CoUninitialize();
      return 1;
    }
    OPCHDA_SERVERSTATUS status{};
    FILETIME *now = nullptr, *start = nullptr;
    WORD major = 0, minor = 0, build = 0;
    DWORD maxValues = 0;
    LPWSTR text = nullptr, vendor = nullptr;
    // The times and texts come back in task memory and are freed one by one below.
    CHECK_HR(server->GetHistorianStatus(&status, &now, &start, &major, &minor, &build, &maxValues, &text, &vendor),
             S_OK);
    CHECK(status == OPCHDA_UP && maxValues == 200000 && major == 1 && build == 507);
    CHECK(vendor && lstrcmpW(vendor, L"OPC HDA Histavon") == 0);
    CoTaskMemFree(now);
    CoTaskMemFree(start);
    CoTaskMemFree(text);
    CoTaskMemFree(vendor);

    Browse(server);
    const Handles h = GetHandles(server);
    SyncReads(server, h);
    // Comes before Async, which expects these edits in the modified values and the 25 rows of
    // Q_plus unchanged.
    EveryMethod(server, h);
    Async(server, h);

    // A second client at once shares the historian; handles stay per client.
    auto second = Connect();
    CHECK(second);
    if (second) {
      HRESULT* errors = nullptr;
      OPCHANDLE foreign[1] = {h.day};
      // The handle was given to the first client, so the second must not be able to release it:
      // S_FALSE reports the refused item.
      CHECK_HR(second->ReleaseItemHandles(1, foreign, &errors), S_FALSE);
      CoTaskMemFree(errors);
    }
  }
  // Both gone: the server process ends by itself.
  CHECK(WaitServerGone());
  CoUninitialize();
  std::printf("%s (%d failed checks)\n", g_failures ? "FAILED" : "passed", g_failures);
  return g_failures ? 1 : 0;
}

// A class the server serves in wrapper mode only.
// The message table of the proxy/stub DLL, loaded here, through the server's lookup: Russian for
// a user who reads Russian, English otherwise, a trailing line end cut, and no text for a code
// the table does not hold.
void CheckMessageTable(const char* proxyDll) {
  // The DLL has to stay loaded until the last lookup, because the texts are read from its message
  // table.
  HMODULE ps = LoadLibraryA(proxyDll);
  CHECK(ps != nullptr);
  if (!ps) return;
  using orv::hda::FindErrorText;
  using orv::hda::MessageTablesText;
  // Passed in place of the machine's own languages, so the result does not depend on where the
  // test runs. 1024 stands for the user's default locale and so gives Russian; 2048, the system's
  // default, gives English.
  constexpr uint16_t kRussian = 0x0419, kEnglish = 0x0409;
  CHECK(FindErrorText(OPC_S_NODATA, 1024, MessageTablesText, kRussian, kEnglish) ==
        std::optional<std::string>("В заданных пределах нет данных."));
  CHECK(FindErrorText(OPC_S_NODATA, 2048, MessageTablesText, kRussian, kEnglish) ==
        std::optional<std::string>("There is no data within the specified parameters."));
  CHECK(FindErrorText(OPC_E_UNKNOWNITEMID, 1024, MessageTablesText, kRussian, kEnglish) ==
        std::optional<std::string>("Идентификатор элемента не определен в адресном пространстве сервера."));
  // A language the table lacks falls back to US English for the user's default locale.
  CHECK(FindErrorText(OPC_E_INVALIDDATATYPE, 1024, MessageTablesText, 0x0407, kEnglish) ==
        std::optional<std::string>("The supplied value for the attribute is not a correct data type."));
  CHECK(!FindErrorText(static_cast<HRESULT>(0xC0049999), 1033, MessageTablesText, kRussian, kEnglish));
  // Every result code of the servers has both texts.
  const HRESULT codes[] = {OPC_E_INVALIDHANDLE, OPC_E_BADTYPE, OPC_E_PUBLIC, OPC_E_BADRIGHTS, OPC_E_UNKNOWNITEMID,
                           OPC_E_INVALIDITEMID, OPC_E_INVALIDFILTER, OPC_E_UNKNOWNPATH, OPC_E_RANGE,
                           OPC_E_DUPLICATENAME, OPC_S_UNSUPPORTEDRATE, OPC_S_CLAMP, OPC_S_INUSE,
                           OPC_E_INVALIDCONFIGFILE, OPC_E_NOTFOUND, OPC_E_INVALID_PID, OPC_E_MAXEXCEEDED,
                           OPC_S_NODATA, OPC_S_MOREDATA, OPC_E_INVALIDAGGREGATE, OPC_S_CURRENTVALUE,
                           OPC_S_EXTRADATA, OPC_W_NOFILTER, OPC_E_UNKNOWNATTRID, OPC_E_NOT_AVAIL,
                           OPC_E_INVALIDDATATYPE, OPC_E_DATAEXISTS, OPC_E_INVALIDATTRID, OPC_E_NODATAEXISTS,
                           OPC_S_INSERTED, OPC_S_REPLACED};
  for (HRESULT code : codes) {
    // Asks for each language directly, without the fallback that would hide a missing Russian text
    // behind the English one.
    const bool both = MessageTablesText(code, kEnglish) && MessageTablesText(code, kRussian);
    if (!both) std::printf("no English or Russian text for 0x%08lX\n", static_cast<unsigned long>(code));
    CHECK(both);
  }
  FreeLibrary(ps);
}

// With served true, the class must be created and answer like the server's own class; with false,
// its creation must fail.
int Wrapped(const char* clsidText, bool served) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  {
    CLSID clsid;
    CHECK_HR(CLSIDFromString(FromUtf8(clsidText).c_str(), &clsid), S_OK);
    // Not served: the server is up for its own class, still the other one is refused.
    auto own = served ? ComPtr<IOPCHDA_Server>() : Connect();
    // The refusal proves something only if the server is really running, so a failed Connect
    // counts as a failure too.
    CHECK(served || own);
    ComPtr<IOPCHDA_Server> server;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCHDA_Server,
                                        reinterpret_cast<void**>(server.Put()));
    std::printf("CoCreateInstance %s: 0x%08lX\n", clsidText, static_cast<unsigned long>(hr));
    CHECK(SUCCEEDED(hr) == served);
    if (server) {
      // Runs the same handle checks through the other class, which therefore has to offer the same
      // M1 items.
      const Handles h = GetHandles(server);
      auto read = server.As<IOPCHDA_SyncRead>();
      CHECK(read);
      OPCHDA_TIME s = At(kDay), e = At(kDay + 1440 * kMinute);
      OPCHDA_ITEM* items = nullptr;
      HRESULT* errors = nullptr;
      OPCHANDLE one[1] = {h.day};
      if (read) CHECK_HR(read->ReadRaw(&s, &e, 0, FALSE, 1, one, &items, &errors), S_OK);
      if (items) CHECK(items[0].dwCount == 1440);
      if (items) FreeItems(items, 1);
      CoTaskMemFree(errors);
    }
  }
  // Both server pointers went with the block above, so the process is expected to end by itself
  // here as well.
  CHECK(WaitServerGone());
  CoUninitialize();
  std::printf("%s (%d failed checks)\n", g_failures ? "FAILED" : "passed", g_failures);
  return g_failures ? 1 : 0;
}

// The same reads against a server object in this process, on the same files.
ComPtr<IOPCHDA_Server> InProcess(const std::filesystem::path& folder) {
  // The host is set before the server object is created, so that the historian is built on the
  // given folder. The lambda holds its own copy of the path, because it outlives this function.
  orv::hda::OpcHdaSetHistorianHost(orv::hda::HistorianHost{
      [folder] {
        orv::hda::HistorianOptions o;
        o.configFile = folder / "Histavon.config.xml";
        o.dataFolder = folder;
        return std::make_unique<orv::hda::COpcHdaHistorian>(std::move(o));
      },
      {}});
  ComPtr<IOPCHDA_Server> server;
  orv::hda::COpcHdaServer::CreateInstance(IID_IOPCHDA_Server, reinterpret_cast<void**>(server.Put()));
  return server;
}

int Bench(const char* folder) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  {
    // The same reads run in this process with a folder and through the proxy/stub without one;
    // comparing the two shows what crossing the process boundary costs.
    auto server = folder ? InProcess(folder) : Connect();
    if (!server) return 1;
    const Handles h = GetHandles(server);
    auto read = server.As<IOPCHDA_SyncRead>();
    OPCHANDLE all[24];
    DWORD aggregates[24];
    for (DWORD i = 0; i < 24; ++i) {
      all[i] = h.day;
      // Aggregate ids run from 1 to 24, all asked of the same day item.
      aggregates[i] = i + 1;
    }
    constexpr int kRounds = 50;
    auto time = [&](auto&& call) {
      // One call outside the measurement takes up the cost of a first read; the result is the
      // average of the 50 calls after it, in milliseconds.
      call();
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kRounds; ++i) call();
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kRounds;
    };
    const double status = time([&] {
      OPCHDA_SERVERSTATUS st;
      FILETIME *now = nullptr, *start = nullptr;
      WORD a, b, c;
      DWORD m;
      LPWSTR text = nullptr, vendor = nullptr;
      server->GetHistorianStatus(&st, &now, &start, &a, &b, &c, &m, &text, &vendor);
      // The frees are part of the timed call here and in the reads below, so the figures include
      // releasing the results.
      CoTaskMemFree(now), CoTaskMemFree(start), CoTaskMemFree(text), CoTaskMemFree(vendor);
    });
    const double raw = time([&] {
      OPCHDA_TIME s = At(kDay), e = At(kDay + 1440 * kMinute);
      OPCHDA_ITEM* items = nullptr;
      HRESULT* errors = nullptr;
      read->ReadRaw(&s, &e, 0, FALSE, 1, all, &items, &errors);
      FreeItems(items, 1);
      CoTaskMemFree(errors);
    });
    const double processed = time([&] {
      OPCHDA_TIME s = At(kDay), e = At(kDay + 1440 * kMinute);
      OPCHDA_ITEM* items = nullptr;
      HRESULT* errors = nullptr;
      // One-minute intervals over a day for 24 aggregates make 24 * 1440 = 34,560 values in a
      // single answer.
      read->ReadProcessed(&s, &e, Ft(kMinute), 24, all, aggregates, &items, &errors);
      FreeItems(items, 24);
      CoTaskMemFree(errors);
    });
    std::printf("%s: GetHistorianStatus %.2f ms, ReadRaw of 1440 values %.2f ms, ReadProcessed of 24 aggregates x 1440 intervals %.2f ms\n",
                folder ? "in process" : "out of process", status, raw, processed);
  }
  CoUninitialize();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments the checks run. Any mode not taken by a branch below also ends in Run.
  const std::string mode = argc > 1 ? argv[1] : "run";
  if (mode == "write" && argc > 2) return Write(argv[2]);
  if (mode == "bench") return Bench(argc > 2 ? argv[2] : nullptr);
  if (mode == "wrapped" && argc > 3) return Wrapped(argv[2], std::string(argv[3]) == "served");
  if (mode == "messages" && argc > 2) {
    CheckMessageTable(argv[2]);
    return g_failures == 0 ? 0 : 1;
  }
  // Async appends its row to a file in this folder; left empty, the path would be relative to the
  // current directory.
  if (argc > 2) g_folder = argv[2];
  return Run();
}
