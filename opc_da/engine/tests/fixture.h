#pragma once
// A small engine on a manual clock, a recording client sink and helpers that free what the
// engine hands out, so each test can also prove that no task memory is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "opc_da/engine/data_access.h"
#include "opc_da/engine/group.h"
#include "opc_da/engine/tests/recording_sink.h"
#include "opc_da/services/time_convert.h"

namespace orv::opcda::testing {

using com::ComPtr;
using namespace std::chrono_literals;

// Only our own COM layer (Linux) can be told to fail allocations; the system's cannot.
#ifdef _WIN32
inline constexpr bool kAllocatorCanFail = false;
#else
inline constexpr bool kAllocatorCanFail = true;
#endif

// Program data behind the test address space: a number and a quality per Ident; the read
// callback copies them into the node and stamps it when either changed.
struct TestData {
  std::map<uint32_t, double> value;
  std::map<uint32_t, WORD> quality;
  int reads = 0;
};

class EngineTest : public ::testing::Test {
 protected:
  // Root: leaves "A" (1, rw), "B" (2, read only), "W" (3, write only); branch "M1" (1400) with
  // leaves "M1.Alarm" (1400, bool), "M1.P1" (1401), "M1.P2" (1402); branch "M2" (2800) with "M2.P1" (2801).
  EngineTest() {
    clock.SetLocal(EncodeDateTime({2026, 3, 2, 10, 0, 0, 0}));
    engine.FOnInitAddressSpace = [this] {
      engine.AddLeaf(0, 1, "A", VT_R8, OPC_READABLE | OPC_WRITEABLE);
      engine.AddLeaf(0, 2, "B", VT_R8, OPC_READABLE);
      engine.AddLeaf(0, 3, "W", VT_R8, OPC_WRITEABLE);
      engine.AddBranch(0, 1400, "M1");
      engine.AddLeaf(1400, 1400, "Alarm", VT_BOOL, OPC_READABLE);
      engine.AddLeaf(1400, 1401, "P1", VT_R8, OPC_READABLE);
      engine.AddLeaf(1400, 1402, "P2", VT_R8, OPC_READABLE | OPC_WRITEABLE);
      engine.AddBranch(0, 2800, "M2");
      engine.AddLeaf(2800, 2801, "P1", VT_R8, OPC_READABLE);
    };
    engine.FOnRead = [this](sOPCNode& n, const std::string&, VARTYPE) {
      ++data.reads;
      const double v = data.value[n.Ident];
      const WORD q = data.quality.count(n.Ident) ? data.quality[n.Ident] : OPC_QUALITY_GOOD;
      if (n.CurrentValue->vt == VT_R8 && n.CurrentValue->dblVal == v && n.Quality == q) return;
      VariantClear(n.CurrentValue.get());
      n.CurrentValue->vt = VT_R8;
      n.CurrentValue->dblVal = v;
      n.Quality = q;
      n.LastUpdate = engine.Now();
    };
    blocks_ = com::LiveTaskMemBlocks();
    bstrs_ = com::LiveBstrs();
  }
  ~EngineTest() override {
    com::FailTaskMemAfter(-1);
  }
  void TearDown() override {
    sink = nullptr;
    EXPECT_EQ(com::LiveTaskMemBlocks(), blocks_) << "task memory left behind";
  }

  ComPtr<sOPCDataAccess> Connect() {
    engine.Start();
    return com::ComObject<IOPCServer>::Make<sOPCDataAccess>(engine);
  }

  // Adds a group; the group's server handle goes to *hServer when given.
  ComPtr<IOPCItemMgt> AddGroup(sOPCDataAccess* server, const char* name, bool active = true, DWORD rate = 100,
                               OPCHANDLE client = 77, OPCHANDLE* hServer = nullptr, DWORD* revised = nullptr) {
    ComPtr<IOPCItemMgt> group;
    OPCHANDLE h = 0;
    DWORD r = 0;
    const com::ComString n = com::FromUtf8(name);
    EXPECT_EQ(server->AddGroup(n.c_str(), active, rate, client, nullptr, nullptr, 0, &h, &r, IID_IOPCItemMgt,
                               reinterpret_cast<LPUNKNOWN*>(group.Put())),
              S_OK);
    if (hServer) *hServer = h;
    if (revised) *revised = r;
    return group;
  }

  // Adds items (client handles 1, 2, ...); returns their server handles (0 for failures).
  std::vector<OPCHANDLE> AddItems(IOPCItemMgt* group, const std::vector<std::string>& ids, bool active = true,
                                  HRESULT expected = S_OK, std::vector<HRESULT>* errs = nullptr) {
    std::vector<com::ComString> w;
    for (auto& id : ids) w.push_back(com::FromUtf8(id));
    std::vector<OPCITEMDEF> defs(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      defs[i] = OPCITEMDEF{};
      defs[i].szItemID = w[i].data();
      defs[i].bActive = active;
      defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
      defs[i].vtRequestedDataType = VT_R8;
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    EXPECT_EQ(group->AddItems(static_cast<DWORD>(ids.size()), defs.data(), &results, &errors), expected);
    std::vector<OPCHANDLE> handles;
    for (std::size_t i = 0; results && i < ids.size(); ++i) {
      handles.push_back(results[i].hServer);
      if (errs) errs->push_back(errors[i]);
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return handles;
  }

  void Advise(IUnknown* group) {
    auto cpc = ComPtr<IUnknown>(group).As<IConnectionPointContainer>();
    ASSERT_TRUE(cpc);
    ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, point.Put()), S_OK);
    ASSERT_EQ(point->Advise(sink->Identity(), &cookie), S_OK);
  }

  // Lets `ms` pass in 50 ms ticks.
  void Run(int ms) {
    for (int t = 0; t < ms; t += 50) {
      clock.Advance(50ms);
      engine.TickGroups();
    }
  }

  ManualClock clock;
  sOPC engine{clock};
  TestData data;
  ComPtr<RecordingSink> sink = com::ComObject<IOPCDataCallback>::Make<RecordingSink>();
  ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;

 private:
  long blocks_ = 0;
  long bstrs_ = 0;
};

inline double Num(const com::Variant& v) { return v->vt == VT_R8 ? v->dblVal : -999; }

}  // namespace orv::opcda::testing
