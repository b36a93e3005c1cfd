// The engine singleton: building the address space, item IDs, node lookup, read and write
// callbacks, shutdown of the connected clients.
#include <filesystem>
#include <stdexcept>

#include "opc_da/engine/tests/fixture.h"
#include "opc_da/services/engine_log.h"
#include "platform/files.h"

namespace orv::opcda::testing {
namespace {

// The address space is built while the client connects, so the builder has to be cleared before
// Connect. One leaf then stands in for it, and its item ID is the plain name without a branch
// prefix.
TEST_F(EngineTest, WithoutBuilderOneFallbackLeafWhoseIdIsItsName) {
  engine.FOnInitAddressSpace = nullptr;
  auto server = Connect();
  ASSERT_EQ(engine.NodeCount(), 1u);
  EXPECT_EQ(engine.Node(0).stItemID, "No address space defined!");
  EXPECT_EQ(engine.Node(0).Ident, 1u);
  EXPECT_EQ(engine.Node(0).dwAccessRights, OPC_READABLE | OPC_WRITEABLE);
}

TEST_F(EngineTest, FailingBuilderKeepsWhatItAddedAndRunsOnce) {
  int runs = 0;
  engine.FOnInitAddressSpace = [&] {
    ++runs;
    engine.AddLeaf(0, 1, "x", VT_R8, OPC_READABLE);
    engine.AddLeaf(0, 2, "y", VT_R8, OPC_READABLE);
    engine.AddLeaf(0, 3, "z", VT_R8, OPC_READABLE);
    // Throws after three leaves, so the count of 4 below is x, y and z plus one error leaf, which
    // is added last and has index 3.
    throw std::runtime_error("broken meter list");
  };
  auto first = Connect();
  // A failed build counts as done: the second client gets the same nodes and the builder is not
  // retried.
  auto second = Connect();
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(engine.NodeCount(), 4u);
  EXPECT_EQ(engine.Node(3).stItemID, "No address space defined (Exception)!");
  EXPECT_NE(engine.GetOPCNode("z", -1), nullptr);
}

TEST_F(EngineTest, ItemIdsJoinBranchAndLeafAndLookupIsExact) {
  auto server = Connect();
  ASSERT_NE(engine.GetOPCNode("M1.Alarm", -1), nullptr);  // same Ident as its branch
  EXPECT_EQ(engine.GetOPCNode("M1.Alarm", -1)->Ident, 1400u);
  EXPECT_EQ(engine.GetOPCNode("M2.P1", -1)->Ident, 2801u);
  // Lookup is case-sensitive, unlike the browse filters, and needs the full ID: P1 alone names no
  // node, because no browse position is applied here.
  EXPECT_EQ(engine.GetOPCNode("m1.p1", -1), nullptr);
  EXPECT_EQ(engine.GetOPCNode("P1", -1), nullptr);
  // By number the first node wins: the branch, added before its leaves.
  EXPECT_EQ(engine.GetOPCNode("", 1400)->NodeType, 0);
  EXPECT_EQ(engine.GetIndexOfNode(99), -1);
}

TEST_F(EngineTest, ReadCallbackFailurePutsTheNodeOutOfServiceWithAFreshStamp) {
  auto server = Connect();
  sOPCNode& node = *engine.GetOPCNode("A", -1);
  data.value[1] = 5;
  engine.ItemRead(node, "", VT_R8);
  EXPECT_EQ(node.Quality, OPC_QUALITY_GOOD);
  engine.FOnRead = [](sOPCNode&, const std::string&, VARTYPE) { throw std::runtime_error("store gone"); };
  // Moves the clock so that the stamp of the failed read differs from that of the good one;
  // otherwise the last check would pass even if the failure left LastUpdate alone.
  clock.Advance(1s);
  engine.ItemRead(node, "", VT_R8);
  EXPECT_EQ(node.Quality, OPC_QUALITY_OUT_OF_SERVICE);
  EXPECT_EQ(node.CurrentValue->vt, VT_EMPTY);
  EXPECT_DOUBLE_EQ(node.LastUpdate, clock.NowLocal());
}

TEST_F(EngineTest, WriteWithoutCallbackStoresTheValueAndAFailingCallbackIsSwallowed) {
  auto server = Connect();
  sOPCNode& node = *engine.GetOPCNode("A", -1);
  com::Variant v(42.0);
  // With no FOnWrite set, ItemWrite itself puts the value and the stamp into the node.
  engine.ItemWrite(node, *v.get(), "", VT_R8);
  EXPECT_DOUBLE_EQ(node.CurrentValue->dblVal, 42.0);
  EXPECT_DOUBLE_EQ(node.LastUpdate, clock.NowLocal());
  engine.FOnWrite = [](sOPCNode&, const VARIANT&, const std::string&, VARTYPE) { throw std::runtime_error("no"); };
  // No assertion follows: an exception leaving this call would fail the test.
  engine.ItemWrite(node, *v.get(), "", VT_R8);
}

TEST_F(EngineTest, ShutDownReachesAdvisedClientsOnlyAndCountsServersAndGroups) {
  auto a = Connect();
  auto b = Connect();
  EXPECT_EQ(engine.GetServerCount(), 2);
  auto g1 = AddGroup(a.get(), "g");
  auto g2 = AddGroup(b.get(), "g");
  auto g3 = AddGroup(b.get(), "h");
  // Groups are counted across servers, and two servers may each have a group named g.
  EXPECT_EQ(engine.GetGroupCount(), 3);

  ComPtr<IConnectionPoint> pa, pb;
  DWORD ca = 0, cb = 0;
  auto other = com::ComObject<IOPCDataCallback>::Make<RecordingSink>();
  ASSERT_EQ(a->FindConnectionPoint(IID_IOPCShutdown, pa.Put()), S_OK);
  ASSERT_EQ(pa->Advise(sink->Identity(), &ca), S_OK);
  ASSERT_EQ(b->FindConnectionPoint(IID_IOPCShutdown, pb.Put()), S_OK);
  ASSERT_EQ(pb->Advise(other->Identity(), &cb), S_OK);
  ASSERT_EQ(pb->Unadvise(cb), S_OK);  // forgotten: it gets nothing

  // A client that lets go of its server inside the request must not break the walk.
  sink->during = [&] { a = nullptr; };
  engine.ShutDown();
  EXPECT_EQ(sink->shutdowns, std::vector<std::string>{"Terminated by User."});
  EXPECT_TRUE(other->shutdowns.empty());
}

TEST_F(EngineTest, LastServerGoneIsReported) {
  int ended = 0;
  engine.OnLastServerReleased = [&] { ++ended; };
  auto a = Connect();
  auto b = Connect();
  // Only the drop from one server to none is reported: going from two to one leaves `ended` at 0.
  a = nullptr;
  EXPECT_EQ(ended, 0);
  b = nullptr;
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(engine.GetServerCount(), 0);
}

}  // namespace
}  // namespace orv::opcda::testing

namespace orv::opcda::testing {
namespace {

// The process-wide engine ends at program exit while clients may still hold objects: their
// calls must fail cleanly, with the engine log naming the method.
TEST(EngineEnd, ObjectsOutlivingTheEngineAnswerUnexpectedAndLogIt) {
  // The tick count makes the directory name differ between runs, so a log from another run is not
  // read by mistake.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("orv_opcda_engine_end_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const auto log = dir / "OPCLog.txt";
  std::filesystem::remove(log);
  ManualClock clock;
  // Held by pointer so that it can be destroyed in mid-test while the server and group live on.
  auto engine = std::make_unique<sOPC>(clock);
  engine->Start();
  auto server = com::ComObject<IOPCServer>::Make<sOPCDataAccess>(*engine);
  ComPtr<IOPCItemMgt> group;
  OPCHANDLE h = 0;
  DWORD rate = 0;
  ASSERT_EQ(server->AddGroup(OLESTR("g"), TRUE, 100, 1, nullptr, nullptr, 0, &h, &rate, IID_IOPCItemMgt,
                             reinterpret_cast<LPUNKNOWN*>(group.Put())),
            S_OK);
  // No builder is set, so the fallback leaf is the only item that can be added.
  OPCITEMDEF fallback{};
  fallback.szItemID = const_cast<LPWSTR>(OLESTR("No address space defined!"));
  fallback.bActive = TRUE;
  OPCITEMRESULT* added = nullptr;
  HRESULT* addErrors = nullptr;
  ASSERT_EQ(group->AddItems(1, &fallback, &added, &addErrors), S_OK);
  OPCHANDLE handle = added[0].hServer;
  CoTaskMemFree(added);
  CoTaskMemFree(addErrors);
  // From here on the server and group outlive the engine. Their link to it must have been cut, or
  // the calls below would reach a destroyed object.
  engine.reset();
  // Counted after the set-up blocks were freed, so a later difference can come only from the calls
  // below.
  const long blocks = com::LiveTaskMemBlocks();
  OpenEngineLog(log.string(), clock);
  OPCITEMDEF def{};
  def.szItemID = const_cast<LPWSTR>(OLESTR("A"));
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  EXPECT_EQ(group->AddItems(1, &def, &results, &errors), E_UNEXPECTED);
  EXPECT_EQ(results, nullptr);
  EXPECT_EQ(errors, nullptr);
  ComPtr<IUnknown> g2;
  EXPECT_EQ(server->AddGroup(OLESTR("h"), TRUE, 100, 1, nullptr, nullptr, 0, &h, &rate, IID_IOPCItemMgt, g2.Put()),
            E_UNEXPECTED);
  OPCITEMSTATE* states = nullptr;
  // The handle was given while the engine lived, so the error comes from the missing engine and
  // not from an unknown item.
  EXPECT_EQ(group.As<IOPCSyncIO>()->Read(OPC_DS_CACHE, 1, &handle, &states, &errors), E_UNEXPECTED);
  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(group.As<IOPCSyncIO>()->Write(1, &handle, &value, &errors), E_UNEXPECTED);
  OPCSERVERSTATUS* status = nullptr;
  EXPECT_EQ(server->GetStatus(&status), E_UNEXPECTED);
  ComPtr<IUnknown> items;
  // Creating the enumerator needs no engine and succeeds; it is Next that fails and must leave the
  // pointer null.
  ASSERT_EQ(group->CreateEnumerator(IID_IEnumOPCItemAttributes, items.Put()), S_OK);
  OPCITEMATTRIBUTES* attributes = nullptr;
  ULONG got = 0;
  EXPECT_EQ(items.As<IEnumOPCItemAttributes>()->Next(1, &attributes, &got), E_UNEXPECTED);
  EXPECT_EQ(attributes, nullptr);
  items = nullptr;
  EXPECT_EQ(com::LiveTaskMemBlocks(), blocks) << "nothing allocated for a failing call may stay";
  CloseEngineLog();
  const auto text = platform::ReadWholeFile(log);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("sOPCGroup.AddItems - Exception"), std::string::npos);
  EXPECT_NE(text->find("sOPCDataAccess.AddGroup - Exception"), std::string::npos);
  // Destruction without an engine has to work too, so both objects are released here, inside the
  // test.
  group = nullptr;
  server = nullptr;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orv::opcda::testing
