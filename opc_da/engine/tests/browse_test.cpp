// Browsing the address space, item properties and both enumerators.
#include "opc_da/engine/enumerators.h"
#include "opc_da/engine/tests/fixture.h"

namespace orv::opcda::testing {
namespace {

// Fixture with one connected server. The browse position is kept in that server, so a move in a
// test affects the lists and item IDs asked for after it.
class BrowseTest : public EngineTest {
 protected:
  void SetUp() override { server = Connect(); }
  void TearDown() override {
    server = nullptr;
    EngineTest::TearDown();
  }
  std::vector<std::string> List(OPCBROWSETYPE type, const char* criteria = nullptr, VARTYPE vt = VT_EMPTY,
                                DWORD rights = 0) {
    ComPtr<IEnumString> e;
    const com::ComString w = com::FromUtf8(criteria ? criteria : "");
    EXPECT_EQ(server->BrowseOPCItemIDs(type, criteria ? w.c_str() : nullptr, vt, rights, e.Put()), S_OK);
    std::vector<std::string> out;
    LPOLESTR s[4];
    ULONG got = 0;
    // The result code is dropped because a last short batch answers S_FALSE yet still carries
    // strings. Seven names arrive as 4, then 3, and the call that returns 0 ends the loop.
    while (e->Next(4, s, &got), got > 0) {
      for (ULONG i = 0; i < got; ++i) {
        out.push_back(com::ToUtf8(s[i]));
        CoTaskMemFree(s[i]);
      }
    }
    return out;
  }
  HRESULT Move(OPCBROWSEDIRECTION d, const char* to) {
    const com::ComString w = com::FromUtf8(to);
    return server->ChangeBrowsePosition(d, w.c_str());
  }
  // GetItemID succeeds even for a name it cannot find and hands back "?", so callers compare the
  // text rather than the HRESULT.
  std::string ItemId(const char* name) {
    com::ComString w = com::FromUtf8(name);
    LPWSTR id = nullptr;
    EXPECT_EQ(server->GetItemID(w.data(), &id), S_OK);
    std::string out = com::ToUtf8(id);
    CoTaskMemFree(id);
    return out;
  }
  ComPtr<sOPCDataAccess> server;
};

TEST_F(BrowseTest, PositionsAndWhatEachOneLists) {
  EXPECT_EQ(List(OPC_BRANCH), (std::vector<std::string>{"M1", "M2"}));
  EXPECT_EQ(List(OPC_LEAF), (std::vector<std::string>{"A", "B", "W"}));
  EXPECT_EQ(List(OPC_FLAT), (std::vector<std::string>{"A", "B", "W", "M1.Alarm", "M1.P1", "M1.P2", "M2.P1"}));
  EXPECT_TRUE(List(static_cast<OPCBROWSETYPE>(4)).empty());
  EXPECT_EQ(Move(OPC_BROWSE_UP, ""), E_FAIL);
  EXPECT_EQ(Move(OPC_BROWSE_DOWN, "A"), E_FAIL);
  EXPECT_EQ(Move(OPC_BROWSE_TO, ""), S_OK);
  EXPECT_EQ(server->ChangeBrowsePosition(OPC_BROWSE_TO, nullptr), S_OK);
  EXPECT_EQ(ItemId("zz"), "?");

  ASSERT_EQ(Move(OPC_BROWSE_DOWN, "M1"), S_OK);
  EXPECT_TRUE(List(OPC_BRANCH).empty());
  EXPECT_EQ(List(OPC_LEAF), (std::vector<std::string>{"Alarm", "P1", "P2"}));
  EXPECT_EQ(List(OPC_FLAT), (std::vector<std::string>{"M1.Alarm", "M1.P1", "M1.P2"}));
  EXPECT_EQ(ItemId("P1"), "M1.P1");
  // Names resolve against the current position only: A exists at the root, but from M1 it is
  // unknown.
  EXPECT_EQ(ItemId("A"), "?");
  ASSERT_EQ(Move(OPC_BROWSE_UP, ""), S_OK);
  EXPECT_EQ(List(OPC_BRANCH), (std::vector<std::string>{"M1", "M2"}));

  ASSERT_EQ(Move(OPC_BROWSE_TO, "M2"), S_OK);
  EXPECT_EQ(ItemId("P1"), "M2.P1");
  EXPECT_EQ(Move(OPC_BROWSE_TO, "M1.P1"), E_INVALIDARG);  // a leaf is no position
  // An unknown direction is accepted and changes nothing: P1 still resolves below M2 on the next
  // line.
  EXPECT_EQ(Move(static_cast<OPCBROWSEDIRECTION>(9), "x"), S_OK);
  EXPECT_EQ(ItemId("P1"), "M2.P1");

  OPCNAMESPACETYPE ns{};
  EXPECT_EQ(server->QueryOrganization(&ns), S_OK);
  EXPECT_EQ(ns, OPC_NS_HIERARCHIAL);
  ComPtr<IEnumString> paths;
  const com::ComString known = com::FromUtf8("M1.P1"), unknown = com::FromUtf8("M9.P1");
  // A known item has no access paths to list, hence S_FALSE; an unknown ID is an error and leaves
  // the pointer null.
  EXPECT_EQ(server->BrowseAccessPaths(known.c_str(), paths.Put()), S_FALSE);
  EXPECT_EQ(server->BrowseAccessPaths(unknown.c_str(), paths.Put()), E_UNEXPECTED);
  EXPECT_FALSE(paths);
}

// The filter criteria, data-type and access-rights filters, alone and together, at the root and
// below a branch; flat lists match the name relative to the position.
TEST_F(BrowseTest, FiltersSelectWhatIsListed) {
  using V = std::vector<std::string>;
  // `position` is moved to first, and `want` is in listing order, so a row checks order as well as
  // selection. VT_EMPTY or rights of 0 switches that filter off.
  struct Case {
    const char* position;
    OPCBROWSETYPE type;
    const char* criteria;
    VARTYPE vt;
    DWORD rights;
    V want;
  };
  const DWORD r = OPC_READABLE, w = OPC_WRITEABLE;
  // Filters combine by "and". At the root, "M1.*" with write access matches three names by pattern
  // but keeps only M1.P2, the one that is writeable. With r | w a leaf passes if it has either
  // right, so read-only B and write-only W both stay.
  const Case cases[] = {
      {"", OPC_LEAF, "", VT_EMPTY, 0, {"A", "B", "W"}},
      {"", OPC_LEAF, "a", VT_EMPTY, 0, {"A"}},  // letters regardless of case
      {"", OPC_LEAF, "[!a]", VT_EMPTY, 0, {"B", "W"}},
      {"", OPC_LEAF, "*", VT_EMPTY, w, {"A", "W"}},
      {"", OPC_LEAF, nullptr, VT_EMPTY, r, {"A", "B"}},
      {"", OPC_LEAF, nullptr, VT_EMPTY, r | w, {"A", "B", "W"}},  // any right in common
      {"", OPC_BRANCH, "M#", VT_EMPTY, 0, {"M1", "M2"}},
      {"", OPC_BRANCH, "*1", VT_EMPTY, w, {"M1"}},  // branches have no rights to filter by
      {"", OPC_BRANCH, "X*", VT_EMPTY, 0, {}},
      {"", OPC_FLAT, "M?.P1", VT_EMPTY, 0, {"M1.P1", "M2.P1"}},
      {"", OPC_FLAT, "*alarm", VT_EMPTY, 0, {"M1.Alarm"}},
      {"", OPC_FLAT, "M1.*", VT_EMPTY, w, {"M1.P2"}},
      {"", OPC_FLAT, nullptr, VT_BOOL, 0, {"A", "B", "W", "M1.Alarm", "M1.P1", "M1.P2", "M2.P1"}},
      {"", OPC_FLAT, nullptr, VT_R8, r, {"A", "B", "M1.Alarm", "M1.P1", "M1.P2", "M2.P1"}},
      {"", OPC_FLAT, nullptr, VT_BSTR, 0, {"A", "B", "W", "M1.Alarm", "M1.P1", "M1.P2", "M2.P1"}},
      {"", OPC_FLAT, nullptr, VT_UNKNOWN, 0, {}},  // no value is deliverable as an interface
      {"M1", OPC_FLAT, "P*", VT_EMPTY, 0, {"M1.P1", "M1.P2"}},
      {"M1", OPC_FLAT, "M1.P*", VT_EMPTY, 0, {}},
      {"M1", OPC_LEAF, "p#", VT_EMPTY, w, {"P2"}},
      {"M2", OPC_FLAT, nullptr, VT_EMPTY, w, {}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Move(OPC_BROWSE_TO, c.position), S_OK);
    EXPECT_EQ(List(c.type, c.criteria, c.vt, c.rights), c.want)
        << "at '" << c.position << "' type " << c.type << " criteria " << (c.criteria ? c.criteria : "(null)")
        << " vt " << c.vt << " rights " << c.rights;
  }
}

// A text leaf is deliverable only as text; numbers and Booleans also as text.
TEST(BrowseTypes, TextLeavesMatchTextFiltersOnly) {
  // Works on its own engine and a bare browse object, without a server, so the leaf types can be
  // chosen here; InitAddressSpace has to be called by hand.
  sOPC engine;
  engine.FOnInitAddressSpace = [&] {
    engine.AddLeaf(0, 5, "Modem1_stat", VT_BSTR, OPC_READABLE | OPC_WRITEABLE);
    engine.AddLeaf(0, 4, "lifebit", VT_INT, OPC_READABLE);
    engine.AddLeaf(0, 1, "TimeFixPar", VT_DATE, OPC_READABLE);
  };
  engine.InitAddressSpace();
  sOPCBrowse browse;
  auto list = [&](VARTYPE vt) { return browse.BrowseOPCItems(engine, OPC_FLAT, {"", vt, 0}); };
  // Results follow the order of adding, not the idents 5, 4, 1. A VT_BSTR filter keeps all three
  // leaves; the filters below drop only the text leaf.
  EXPECT_EQ(list(VT_BSTR), (std::vector<std::string>{"Modem1_stat", "lifebit", "TimeFixPar"}));
  EXPECT_EQ(list(VT_R8), (std::vector<std::string>{"lifebit", "TimeFixPar"}));
  EXPECT_EQ(list(VT_DATE), (std::vector<std::string>{"lifebit", "TimeFixPar"}));
  EXPECT_EQ(list(VT_INT), (std::vector<std::string>{"lifebit", "TimeFixPar"}));
}

TEST_F(BrowseTest, NoPropertyExistsAndEachAskedForIsReportedSo) {
  com::ComString leaf = com::FromUtf8("M1.P1"), typo = com::FromUtf8("M1.P9");
  // Starts at 5 so that the 0 checked below must have been written by the call.
  DWORD count = 5;
  DWORD* ids = nullptr;
  LPWSTR* names = nullptr;
  VARTYPE* types = nullptr;
  EXPECT_EQ(server->QueryAvailableProperties(leaf.data(), &count, &ids, &names, &types), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(server->QueryAvailableProperties(typo.data(), &count, &ids, &names, &types), OPC_E_INVALIDITEMID);

  DWORD pids[2] = {1, 2};
  VARIANT* values = nullptr;
  HRESULT* errors = nullptr;
  // S_FALSE means the arrays were built although entries failed, so the caller still has to free
  // them. An empty VARIANT owns nothing, so freeing the two arrays is enough.
  ASSERT_EQ(server->GetItemProperties(leaf.data(), 2, pids, &values, &errors), S_FALSE);
  EXPECT_EQ(values[1].vt, VT_EMPTY);
  EXPECT_EQ(errors[0], OPC_E_INVALID_PID);
  EXPECT_EQ(errors[1], OPC_E_INVALID_PID);
  CoTaskMemFree(values);
  CoTaskMemFree(errors);
  EXPECT_EQ(server->GetItemProperties(typo.data(), 2, pids, &values, &errors), OPC_E_INVALIDITEMID);

  LPWSTR* newIds = nullptr;
  EXPECT_EQ(server->LookupItemIDs(leaf.data(), 0, pids, &newIds, &errors), E_INVALIDARG);
  ASSERT_EQ(server->LookupItemIDs(leaf.data(), 2, pids, &newIds, &errors), S_FALSE);
  EXPECT_EQ(newIds[0], nullptr);
  EXPECT_EQ(errors[1], OPC_E_INVALID_PID);
  CoTaskMemFree(newIds);
  CoTaskMemFree(errors);
  if (kAllocatorCanFail) {
    // An allocation budget of 1 cannot cover both result arrays, so the call has to fail as a
    // whole and hand back null; -1 lifts the limit again for later tests.
    com::FailTaskMemAfter(1);
    EXPECT_EQ(server->LookupItemIDs(leaf.data(), 2, pids, &newIds, &errors), E_OUTOFMEMORY);
    EXPECT_EQ(newIds, nullptr);
    com::FailTaskMemAfter(-1);
  }
}

TEST_F(BrowseTest, StringEnumeratorEnds) {
  auto e = MakeStringEnumerator(std::vector<std::string>{"a", "b", "c", "d", "e"});
  LPOLESTR s[3] = {};
  ULONG got = 9;
  // Frees what each call handed out. `got` starts at 9, beyond the three slots, so Next has to
  // write it or this loop would run past the array.
  auto take = [&](ULONG celt) {
    const HRESULT hr = e->Next(celt, s, &got);
    for (ULONG i = 0; i < got; ++i) CoTaskMemFree(s[i]);
    return hr;
  };
  // Five strings taken in threes give 3, 2 and 0; only the full batch answers S_OK.
  EXPECT_EQ(take(3), S_OK);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(take(3), S_FALSE);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(take(3), S_FALSE);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(take(0), kNothingRequested);
  ASSERT_EQ(e->Reset(), S_OK);
  // The first skip leaves only "e"; the second runs into the end and stops there, so nothing is
  // left to take.
  EXPECT_EQ(e->Skip(4), S_OK);
  EXPECT_EQ(e->Skip(4), S_FALSE);
  EXPECT_EQ(take(1), S_FALSE);
  e->Reset();
  // One string may be asked for without a count; more may not.
  ASSERT_EQ(e->Next(1, s, nullptr), S_OK);
  EXPECT_EQ(com::ToUtf8(s[0]), "a");
  CoTaskMemFree(s[0]);
  EXPECT_EQ(e->Next(2, s, nullptr), E_INVALIDARG);
  ComPtr<IEnumString> clone;
  // The clone begins at the first string even though e has already handed out "a".
  ASSERT_EQ(e->Clone(clone.Put()), S_OK);
  e = nullptr;  // the list lives on with the clone
  ASSERT_EQ(clone->Next(1, s, &got), S_OK);
  EXPECT_EQ(com::ToUtf8(s[0]), "a");
  CoTaskMemFree(s[0]);
  if (kAllocatorCanFail) {
    com::FailTaskMemAfter(1);
    // A failure part of the way must not leave strings behind a count of 0, since the caller would
    // not know to free them.
    EXPECT_EQ(clone->Next(3, s, &got), E_OUTOFMEMORY);
    EXPECT_EQ(got, 0u);
    com::FailTaskMemAfter(-1);
  }
}

TEST_F(BrowseTest, ItemEnumeratorWalksTheLiveListAndAllocatesOnlyWhatItReturns) {
  auto g = AddGroup(server.get(), "g");
  auto h = AddItems(g.get(), {"A", "B", "M1.Alarm", "M2.P1"});
  ComPtr<IUnknown> unk;
  ASSERT_EQ(g->CreateEnumerator(IID_IEnumOPCItemAttributes, unk.Put()), S_OK);
  auto e = unk.As<IEnumOPCItemAttributes>();
  g = nullptr;  // the enumerator keeps the group
  OPCITEMATTRIBUTES* a = nullptr;
  ULONG got = 0;
  EXPECT_EQ(e->Next(0, &a, &got), kNothingRequested);
  // A huge count is no error, and the array has to be sized by the four items left rather than by
  // the request.
  ASSERT_EQ(e->Next(0x7FFFFFFF, &a, &got), S_FALSE);
  ASSERT_EQ(got, 4u);
  EXPECT_EQ(com::ToUtf8(a[2].szItemID), "M1.Alarm");
  EXPECT_EQ(a[2].vtCanonicalDataType, VT_BOOL);
  EXPECT_EQ(a[2].bActive, -1);
  EXPECT_EQ(a[2].hClient, 3u);
  EXPECT_EQ(a[2].hServer, h[2]);
  EXPECT_EQ(a[2].vEUInfo.vt, VT_I4);
  EXPECT_EQ(a[2].dwEUType, OPC_NOENUM);
  for (ULONG i = 0; i < got; ++i) {
    CoTaskMemFree(a[i].szAccessPath);
    CoTaskMemFree(a[i].szItemID);
  }
  CoTaskMemFree(a);
  EXPECT_EQ(e->Next(10, &a, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(a, nullptr);
  e->Reset();
  if (kAllocatorCanFail) {
    // Four entries need one array and two strings each, 9 blocks in all, so a budget of 3 runs out
    // part of the way. The call has to undo what it began and return a null pointer.
    com::FailTaskMemAfter(3);
    EXPECT_EQ(e->Next(4, &a, &got), E_OUTOFMEMORY);
    EXPECT_EQ(a, nullptr);
    com::FailTaskMemAfter(-1);
  }
}

}  // namespace
}  // namespace orv::opcda::testing
