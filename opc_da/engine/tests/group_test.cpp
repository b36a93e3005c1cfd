// Groups: update rates, state, items and their handles, cloning, the change check's pace.
#include "opc_da/engine/tests/fixture.h"

namespace orv::opcda::testing {
namespace {

// A requested rate under 100 ms is raised to 100 and a larger one is handed back unchanged: 50
// gives 100, 250 gives 250. The last case, 0xFFFFFFFF, guards the unsigned comparison: read as a
// signed number it would be -1 and end up at the floor.
TEST_F(EngineTest, UpdateRateHasAFloorOf100) {
  auto server = Connect();
  const struct {
    DWORD asked, revised;
  } cases[] = {{0, 100}, {50, 100}, {100, 100}, {250, 250}, {0xFFFFFFFF, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    DWORD revised = 0;
    auto g = AddGroup(server.get(), "g", true, c.asked, 1, nullptr, &revised);
    EXPECT_EQ(revised, c.revised) << c.asked;
  }
}

// A null pointer in SetState means "leave this setting alone", so each call here changes one
// setting and the rest must survive it.
TEST_F(EngineTest, SetStateAppliesOnlyWhatIsGiven) {
  auto server = Connect();
  OPCHANDLE hs = 0;
  auto g = AddGroup(server.get(), "g", true, 250, 9, &hs);
  auto state = g.As<IOPCGroupStateMgt>();
  BOOL active = FALSE;
  DWORD revised = 0;
  // No rate is passed in, yet the revised rate is still written: it reports the rate in force,
  // 250.
  ASSERT_EQ(state->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(revised, 250u);
  DWORD rate = 0, lcid = 1;
  // Starts at a value that is neither TRUE nor FALSE, so the check for 0 below fails if GetState
  // leaves the output unwritten.
  BOOL act = 5;
  LONG bias = 1;
  FLOAT dead = 1;
  OPCHANDLE client = 0, server_handle = 0;
  LPWSTR name = nullptr;
  ASSERT_EQ(state->GetState(&rate, &act, &name, &bias, &dead, &lcid, &client, &server_handle), S_OK);
  EXPECT_EQ(rate, 250u);
  EXPECT_EQ(act, 0);
  EXPECT_EQ(com::ToUtf8(name), "g");
  EXPECT_EQ(client, 9u);
  EXPECT_EQ(server_handle, hs);
  CoTaskMemFree(name);
  // 10 lies under the floor, so a later rate change is clamped just as at creation: 250 becomes
  // 100, not 10.
  DWORD fast = 10;
  ASSERT_EQ(state->SetState(&fast, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(revised, 100u);
}

// Each item call must judge every handle by itself. A handle the group does not own fails in its
// own entry with OPC_E_INVALIDHANDLE, and the call as a whole returns S_FALSE instead of an error.
TEST_F(EngineTest, HandlesOfOtherGroupsStaleOrZeroAreInvalidEverywhere) {
  auto server = Connect();
  auto g = AddGroup(server.get(), "g");
  auto other = AddGroup(server.get(), "o");
  auto mine = AddItems(g.get(), {"A", "B"});
  auto theirs = AddItems(other.get(), {"A"});
  HRESULT* errors = nullptr;
  // This handle was good until the removal below; afterwards the group must no longer accept it.
  OPCHANDLE stale = mine[1];
  ASSERT_EQ(g->RemoveItems(1, &stale, &errors), S_OK);
  CoTaskMemFree(errors);
  Advise(g.get());

  for (OPCHANDLE bad : {theirs[0], stale, OPCHANDLE{0}}) {
    // The good handle comes first and the bad one second, so the checks on index 1 show that the
    // error lands in the entry it belongs to.
    OPCHANDLE h[2] = {mine[0], bad};
    OPCHANDLE clients[2] = {5, 6};
    VARTYPE types[2] = {VT_I4, VT_I4};
    VARIANT values[2];
    VariantInit(&values[0]);
    VariantInit(&values[1]);
    OPCITEMSTATE* states = nullptr;
    DWORD cancel = 0;
    auto sync = g.As<IOPCSyncIO>();
    auto async = g.As<IOPCAsyncIO2>();
    // The calls share `errors`, which the loop below checks and frees after each one. Anything
    // else a call hands out has to be released inside its own lambda, as the synchronous read
    // does.
    const std::vector<std::function<HRESULT()>> calls = {
        [&] { return g->SetActiveState(2, h, TRUE, &errors); },
        [&] { return g->SetClientHandles(2, h, clients, &errors); },
        [&] { return g->SetDatatypes(2, h, types, &errors); },
        [&] { return sync->Write(2, h, values, &errors); },
        [&] {
          const HRESULT hr = sync->Read(OPC_DS_DEVICE, 2, h, &states, &errors);
          VariantClear(&states[0].vDataValue);
          CoTaskMemFree(states);
          return hr;
        },
    };
    for (const auto& call : calls) {
      EXPECT_EQ(call(), S_FALSE);
      EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
      CoTaskMemFree(errors);
    }
    // Asynchronous requests look at the handles when they run.
    ASSERT_EQ(async->Read(2, h, 3, &cancel, &errors), S_OK);
    CoTaskMemFree(errors);
    Run(50);
    // Searched from the back for the newest read, because the ticks may also bring data-change
    // callbacks into the same list.
    auto read = std::find_if(sink->calls.rbegin(), sink->calls.rend(), [](auto& c) { return c.kind == "read"; });
    ASSERT_NE(read, sink->calls.rend());
    EXPECT_EQ(read->masterError, S_FALSE);
    EXPECT_EQ(read->errors[1], OPC_E_INVALIDHANDLE);
    // No item was found for the handle, so there is no client handle to report and the entry
    // carries 0.
    EXPECT_EQ(read->handles[1], 0u);
    sink->calls.clear();
    // Only the bad handle is passed, so the good item stays in the group for the next round.
    EXPECT_EQ(g->RemoveItems(1, &bad, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
    CoTaskMemFree(errors);
  }
}

// Item ids are matched by exact case and full path: "a" does not find "A", and "P1" does not find
// "M1.P1". A failed entry gets server handle 0 while its neighbours are added normally.
TEST_F(EngineTest, UnknownItemIdsFailPerEntryAndValidationAddsNothing) {
  auto server = Connect();
  auto g = AddGroup(server.get(), "g");
  std::vector<HRESULT> errs;
  auto h = AddItems(g.get(), {"A", "a", "M1.P1", "P1"}, true, S_FALSE, &errs);
  EXPECT_EQ(errs, (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID, S_OK, OPC_E_UNKNOWNITEMID}));
  EXPECT_EQ(h[1], 0u);
  EXPECT_NE(h[0], h[2]);

  // Validation reports the type and access rights an item would have but gives it no server
  // handle. The enumeration that follows proves that "M1.Alarm" did not join the group.
  const com::ComString id = com::FromUtf8("M1.Alarm");
  OPCITEMDEF def{};
  def.szItemID = const_cast<LPWSTR>(id.c_str());
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  ASSERT_EQ(g->ValidateItems(1, &def, FALSE, &results, &errors), S_OK);
  EXPECT_EQ(results[0].hServer, 0u);
  EXPECT_EQ(results[0].vtCanonicalDataType, VT_BOOL);
  EXPECT_EQ(results[0].dwAccessRights, OPC_READABLE);
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
  ComPtr<IUnknown> e;
  ASSERT_EQ(g->CreateEnumerator(IID_IEnumOPCItemAttributes, e.Put()), S_OK);
  auto items = e.As<IEnumOPCItemAttributes>();
  OPCITEMATTRIBUTES* attrs = nullptr;
  ULONG got = 0;
  // Asking for 10 when only 2 exist returns S_FALSE with the 2 delivered. The caller owns the
  // strings in each entry as well as the array, so the strings have to be freed first.
  EXPECT_EQ(items->Next(10, &attrs, &got), S_FALSE);
  EXPECT_EQ(got, 2u);  // A and M1.P1 only
  for (ULONG i = 0; i < got; ++i) {
    CoTaskMemFree(attrs[i].szAccessPath);
    CoTaskMemFree(attrs[i].szItemID);
  }
  CoTaskMemFree(attrs);
}

TEST_F(EngineTest, OutOfMemoryInAddItemsHandsOutAndAddsNothing) {
  if (!kAllocatorCanFail) GTEST_SKIP() << "the system's allocator cannot be made to fail";
  auto server = Connect();
  auto g = AddGroup(server.get(), "g");
  // AddItems hands out two arrays, results and errors. With 0 allocations allowed the first one
  // fails; with 1 the second fails, and the first must then be freed again, which the block count
  // in TearDown verifies.
  for (long ok : {0L, 1L}) {
    com::FailTaskMemAfter(ok);
    AddItems(g.get(), {"A"}, true, E_OUTOFMEMORY);
    com::FailTaskMemAfter(-1);
  }
  // An empty group answers with S_FALSE and no enumerator, which shows that neither failed attempt
  // left an item behind.
  ComPtr<IUnknown> e;
  EXPECT_EQ(g->CreateEnumerator(IID_IEnumOPCItemAttributes, e.Put()), S_FALSE);
  EXPECT_FALSE(e);
}

// The check needs more than the rate to have passed, not just as much: with 50 ms ticks, 50 and
// 100 are too early and 150 is the first that qualifies.
TEST_F(EngineTest, ChangesAreCheckedAtTheFirstTickAfterTheRatePassed) {
  auto server = Connect();
  auto g = AddGroup(server.get(), "g", true, 100);
  auto h = AddItems(g.get(), {"A"});
  Advise(g.get());
  int ticks = 0;
  // The limit of 100 ticks makes the test fail instead of hang if no callback ever comes.
  while (sink->calls.empty() && ticks < 100) {
    ++ticks;
    data.value[1] = ticks;  // a new value every tick
    Run(50);
  }
  EXPECT_EQ(ticks, 3);  // more than 100 ms: the third 50 ms tick
  sink->calls.clear();
  // The value changes on all three ticks but one callback arrives, so the waiting time starts over
  // after a check and the changes in between are merged.
  for (int i = 0; i < 3; ++i) {
    data.value[1] += 1;
    Run(50);
  }
  EXPECT_EQ(sink->calls.size(), 1u);
}

// Items that are added count as not yet sent. No value in `data` is touched here, so the second
// callback can only be due to the items being new, not to a change.
TEST_F(EngineTest, EmptiedGroupSendsEveryItemAgainOnceRefilled) {
  auto server = Connect();
  auto g = AddGroup(server.get(), "g");
  auto h = AddItems(g.get(), {"A", "B"});
  Advise(g.get());
  Run(200);
  ASSERT_EQ(sink->calls.size(), 1u);
  HRESULT* errors = nullptr;
  ASSERT_EQ(g->RemoveItems(2, h.data(), &errors), S_OK);
  CoTaskMemFree(errors);
  Run(1000);
  EXPECT_EQ(sink->calls.size(), 1u);
  AddItems(g.get(), {"A", "B"});
  Run(200);
  ASSERT_EQ(sink->calls.size(), 2u);
  EXPECT_EQ(sink->calls[1].handles.size(), 2u);
}

TEST_F(EngineTest, ClonesAreInactiveCopiesThatSendEverythingOnceActivated) {
  auto server = Connect();
  auto g = AddGroup(server.get(), "g", true, 300, 5);
  auto h = AddItems(g.get(), {"A", "M1.P1"});
  Run(400);  // the source has sent its items already
  auto state = g.As<IOPCGroupStateMgt>();
  const com::ComString name = com::FromUtf8("g");
  ComPtr<IUnknown> clone;
  // Refused although groups do have this interface. The refused attempt must not leave a group
  // behind either, or the next clone would find "g_1" taken.
  EXPECT_EQ(state->CloneGroup(name.c_str(), IID_IOPCSyncIO, clone.Put()), E_NOINTERFACE);
  EXPECT_FALSE(clone);
  ASSERT_EQ(state->CloneGroup(name.c_str(), IID_IUnknown, clone.Put()), S_OK);
  auto cs = clone.As<IOPCGroupStateMgt>();
  DWORD rate = 0;
  BOOL active = TRUE;
  LPWSTR cname = nullptr;
  OPCHANDLE client = 0;
  cs->GetState(&rate, &active, &cname, nullptr, nullptr, nullptr, &client, nullptr);
  EXPECT_EQ(com::ToUtf8(cname), "g_1");
  EXPECT_EQ(rate, 300u);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(client, 5u);
  CoTaskMemFree(cname);
  // The sink is connected to the clone, not to its source, so callbacks counted from here on are
  // the clone's own. While it is inactive, 1000 ms pass without one.
  Advise(clone.get());
  Run(1000);
  EXPECT_TRUE(sink->calls.empty());
  active = TRUE;
  cs->SetState(nullptr, nullptr, &active, nullptr, nullptr, nullptr, nullptr);
  // 400 ms is past the clone's rate of 300, so one check falls due. It sends both items under the
  // client handles 1 and 2 copied from the source.
  Run(400);
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(sink->calls[0].handles, (std::vector<OPCHANDLE>{1, 2}));
}

TEST_F(EngineTest, AGroupOfTwentyThousandItemsIsRefreshedWhole) {
  auto server = Connect();
  auto g = AddGroup(server.get(), "big");
  // The same id is used throughout: duplicates are allowed and each becomes an item of its own.
  // The whole set has to arrive in a single callback, not split into several.
  std::vector<std::string> ids(20000, "A");
  AddItems(g.get(), ids);
  Advise(g.get());
  Run(200);
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(sink->calls[0].handles.size(), 20000u);
}

}  // namespace
}  // namespace orv::opcda::testing
