// Main-thread cost of one timer refresh of an active group whose every value changed: the read
// callbacks of the program's address space over the value store, the change check, the callback
// arrays and one OnDataChange to an in-process sink. Reports the cost per changed item in CPU
// time of the refreshing thread, so that other work on the machine does not count.
//
//   opc_da_refresh_bench [items...]      (default 1000 10000)
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "opc_da/address_space/address_space.h"
#include "opc_da/engine/data_access.h"
#include "opc_da/engine/group.h"

using namespace orv;
using namespace orv::opcda;
using namespace std::chrono_literals;

namespace {

// CPU time of the calling thread, in microseconds.
double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // For example, 2 s and 500000 ns give 2000500 microseconds.
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Counts the items and calls that arrive through OnDataChange; the other methods only satisfy the
// interface. The arrays are not freed here, since the engine releases them after the callback
// returns.
class CountingSink final : public com::ComObject<IOPCDataCallback> {
 public:
  STDMETHODIMP OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                            HRESULT*) override {
    items += count;
    ++calls;
    return S_OK;
  }
  STDMETHODIMP OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                              HRESULT*) override {
    return S_OK;
  }
  STDMETHODIMP OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
  STDMETHODIMP OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
  long items = 0, calls = 0;
};

// Builds a fresh address space, server and group, then repeats the same round: change every value,
// advance the clock, time one tick. Setup and value writing stay outside the timed span.
void Run(int itemCount) {
  Tables t;
  // Each meter gets 1300 parameters, so 1000 items use 2 meters (2600 parameters) and 10000 use 11
  // (14300), leaving a surplus for the selection below.
  const int meters = itemCount / 1000 + 1;
  t.MeterCount = meters;
  t.SizeMeterTables(meters);
  for (int m = 1; m <= meters; ++m) {
    TSET4TM& meter = t.SET4TM_Array[static_cast<size_t>(m)];
    meter.Name = "M" + std::to_string(m);
    for (int p = 1; p <= 1300; ++p) {
      // Raised before it is used as the index, because the parameter list, like the meters, is
      // filled from 1.
      ++meter.Kol_Params;
      meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(meter.Kol_Params)] = p;
    }
  }
  t.SizeStoreForPolling();
  ManualClock clock;
  clock.SetLocal(EncodeDateTime({2026, 3, 2, 10, 0, 0, 0}));
  sOPC engine(clock);
  ProgramAddressSpace space(engine, t, nullptr);
  space.Attach();
  engine.Start();
  auto server = com::ComObject<IOPCServer>::Make<sOPCDataAccess>(engine);

  std::vector<com::ComString> ids;
  std::vector<int32_t> stores;
  for (const sOPCNode& n : engine.Nodes()) {
    // Keeps only leaves of type VT_R8 numbered 1400 or higher. Their Ident doubles as the index
    // into the value store, so ids and stores must grow together.
    if (n.NodeType != 1 || n.vtCanonicalDataType != VT_R8 || n.Ident < 1400) continue;
    ids.push_back(com::FromUtf8(n.stItemID));
    stores.push_back(static_cast<int32_t>(n.Ident));
    if (static_cast<int>(ids.size()) == itemCount) break;
  }
  com::ComPtr<IOPCItemMgt> group;
  OPCHANDLE h = 0;
  DWORD rate = 0;
  server->AddGroup(OLESTR("bench"), TRUE, 100, 1, nullptr, nullptr, 0, &h, &rate, IID_IOPCItemMgt,
                   reinterpret_cast<LPUNKNOWN*>(group.Put()));
  std::vector<OPCITEMDEF> defs(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    defs[i] = OPCITEMDEF{};
    // Points into the strings held by ids, which must therefore stay alive and unchanged until
    // AddItems returns.
    defs[i].szItemID = ids[i].data();
    defs[i].bActive = TRUE;
    defs[i].hClient = static_cast<OPCHANDLE>(i);
  }
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  group->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors);
  // Under COM rules the caller frees the arrays that AddItems allocated.
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
  auto sink = com::ComObject<IOPCDataCallback>::Make<CountingSink>();
  com::ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  group.As<IConnectionPointContainer>()->FindConnectionPoint(IID_IOPCDataCallback, point.Put());
  point->Advise(sink->Identity(), &cookie);

  // Fewer rounds for large groups keep the run short: 50 rounds of 10000 items send 500000 values,
  // 300 rounds of 1000 send 300000.
  const int rounds = itemCount >= 10000 ? 50 : 300;
  double total = 0;
  long sent = 0;
  // Runs rounds + 1 times, since round 0 is a warm-up that is not counted.
  for (int r = 0; r <= rounds; ++r) {
    {
      // The inner block ends the writer's lifetime before the tick reads the store.
      ValueStore::Writer w(t.store);
      // Adding r makes every value differ from the round before: item 1400 goes 1.4, 2.4, 3.4.
      for (int32_t item : stores) w.SetValue(item, r + item * 0.001);
    }
    // 150 ms exceeds the 100 ms update rate requested for the group, so that each tick finds it
    // due.
    clock.Advance(150ms);
    const long before = sink->items;
    const double t0 = ThreadCpuMicros();
    engine.TickGroups();
    const double t1 = ThreadCpuMicros();
    if (r == 0) continue;  // the first refresh also makes the nodes' first values
    total += t1 - t0;
    sent += sink->items - before;
  }
  // A total of 30000 us over 300 refreshes of 1000 items prints 100 us per refresh and 0.1 us per
  // item. The test on sent avoids dividing by zero when nothing arrived.
  std::printf("group of %zu items: %.1f us CPU per refresh, %.3f us CPU per changed item (%ld items sent in %d refreshes)\n",
              ids.size(), total / rounds, sent ? total / static_cast<double>(sent) : 0.0, sent, rounds);
  point->Unadvise(cookie);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000};
  for (int n : sizes) Run(n);
  return 0;
}
