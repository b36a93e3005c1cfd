// The server object: group names, status, error texts, enumerating groups, connection points,
// activation, and what happens to groups when their server goes.
#include "opc_da/engine/enumerators.h"
#include "opc_da/engine/tests/fixture.h"

namespace orv::opcda::testing {
namespace {

// Fetches one name at a time until Next returns something other than S_OK. A null or unsuitable
// object gives an empty list, and each string is the caller's to free.
std::vector<std::string> Names(IUnknown* unk) {
  std::vector<std::string> out;
  auto e = ComPtr<IUnknown>(unk).As<IEnumString>();
  LPOLESTR s = nullptr;
  ULONG got = 0;
  while (e && e->Next(1, &s, &got) == S_OK) {
    out.push_back(com::ToUtf8(s));
    CoTaskMemFree(s);
  }
  return out;
}

// Asks GetState for the name only; the null pointers skip the other outputs. The object must be a
// group, since the interface is used without a check.
std::string GroupName(IUnknown* group) {
  auto state = ComPtr<IUnknown>(group).As<IOPCGroupStateMgt>();
  LPWSTR name = nullptr;
  state->GetState(nullptr, nullptr, &name, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::string out = com::ToUtf8(name);
  CoTaskMemFree(name);
  return out;
}

TEST_F(EngineTest, TakenGroupNamesGetTheFirstFreeSuffix) {
  auto server = Connect();
  OPCHANDLE h1 = 0;
  auto g = AddGroup(server.get(), "G");
  auto g1 = AddGroup(server.get(), "G", true, 100, 1, &h1);
  auto g2 = AddGroup(server.get(), "G");
  EXPECT_EQ(GroupName(g.get()), "G");
  EXPECT_EQ(GroupName(g1.get()), "G_1");
  EXPECT_EQ(GroupName(g2.get()), "G_2");
  // Frees "G_1" while "G_2" is still taken. The next group has to fill the gap and become "G_1",
  // not "G_3".
  ASSERT_EQ(server->RemoveGroup(h1, FALSE), S_OK);
  EXPECT_EQ(GroupName(AddGroup(server.get(), "G").get()), "G_1");
  // An empty name follows the same rule, so the second one becomes "_1".
  auto e1 = AddGroup(server.get(), "");
  EXPECT_EQ(GroupName(AddGroup(server.get(), "").get()), "_1");
  // A removed or unknown handle is no error.
  EXPECT_EQ(server->RemoveGroup(h1, FALSE), S_OK);
  EXPECT_EQ(server->RemoveGroup(0, TRUE), S_OK);
}

// GetErrorString exists in both interfaces with different parameters and different texts, so the
// casts choose which one is tested. The code 0xC0040007 is shown as a signed 32-bit number:
// 3221487623 - 4294967296 = -1073479673. The trailing space in the second text is part of what is
// expected.
TEST_F(EngineTest, ErrorStringsShowTheCodeAsSignedDecimal) {
  auto server = Connect();
  LPWSTR text = nullptr;
  ASSERT_EQ(static_cast<IOPCServer*>(server.get())->GetErrorString(OPC_E_UNKNOWNITEMID, 0x409, &text), S_OK);
  EXPECT_EQ(com::ToUtf8(text), "Error -1073479673");
  CoTaskMemFree(text);
  ASSERT_EQ(static_cast<IOPCCommon*>(server.get())->GetErrorString(OPC_E_UNKNOWNITEMID, &text), S_OK);
  EXPECT_EQ(com::ToUtf8(text), "Data Access Error -1073479673 ");
  CoTaskMemFree(text);
}

TEST_F(EngineTest, GroupEnumeratorListsTheScopeAskedFor) {
  auto server = Connect();
  auto priv = AddGroup(server.get(), "priv");
  auto pub = AddGroup(server.get(), "pub");
  // A group becomes public only once; moving it a second time fails.
  ASSERT_EQ(pub.As<IOPCPublicGroupStateMgt>()->MoveToPublic(), S_OK);
  EXPECT_EQ(pub.As<IOPCPublicGroupStateMgt>()->MoveToPublic(), E_FAIL);
  // Scopes 1 to 3 and 4 to 6 give the same answers in the same order: private, public, both.
  // Values outside that range, 0 and 7, are treated as private instead of being refused.
  const struct {
    DWORD scope;
    std::vector<std::string> names;
  } cases[] = {{1, {"priv"}}, {4, {"priv"}}, {2, {"pub"}}, {5, {"pub"}}, {3, {"priv", "pub"}},
               {6, {"priv", "pub"}}, {0, {"priv"}}, {7, {"priv"}}};
  for (const auto& c : cases) {
    ComPtr<IUnknown> e;
    ASSERT_EQ(server->CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(c.scope), IID_IEnumString, e.Put()), S_OK);
    EXPECT_EQ(Names(e.get()), c.names) << "scope " << c.scope;
  }
  // Only strings are offered: another interface would cross the process boundary wrongly.
  ComPtr<IUnknown> e;
  EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IOPCItemMgt, e.Put()), E_NOINTERFACE);
  EXPECT_FALSE(e);
}

TEST_F(EngineTest, StatusRightAfterConnecting) {
  auto server = Connect();
  OPCSERVERSTATUS* st = nullptr;
  ASSERT_EQ(server->GetStatus(&st), S_OK);
  // Nothing has been sent to a client yet, so the last update time is zero. The start time can be
  // compared exactly because the manual clock has not moved since Connect.
  EXPECT_EQ(FileTimeTicks(st->ftLastUpdateTime), 0u);
  FILETIME now;
  LocalDateTimeToFileTime(now, clock.NowLocal());
  EXPECT_EQ(FileTimeTicks(st->ftStartTime), FileTimeTicks(now));
  EXPECT_EQ(st->dwServerState, OPC_STATUS_RUNNING);
  EXPECT_EQ(st->dwBandWidth, 0xFFFFFFFFu);
  EXPECT_EQ(st->wMajorVersion, 1);
  EXPECT_EQ(st->wMinorVersion, 1);
  EXPECT_EQ(st->wBuildNumber, 1);
  EXPECT_NE(com::ToUtf8(st->szVendorInfo).find("ПСЧ-3ТМ.05М"), std::string::npos);
  // The vendor text is a block of its own and has to be freed before the structure that points to
  // it.
  CoTaskMemFree(st->szVendorInfo);
  CoTaskMemFree(st);
  EXPECT_EQ(server->GetStatus(nullptr), E_INVALIDARG);
  // Out of memory at either block: nothing handed out, nothing left behind.
  for (long ok : {0L, 1L}) {
    if (!kAllocatorCanFail) break;
    com::FailTaskMemAfter(ok);
    // Starts as a non-null dummy, so the null check below proves that the failing call cleared it.
    // The two rounds fail the first and then the second allocation.
    st = reinterpret_cast<OPCSERVERSTATUS*>(1);
    EXPECT_EQ(server->GetStatus(&st), E_OUTOFMEMORY);
    EXPECT_EQ(st, nullptr);
    com::FailTaskMemAfter(-1);
  }
}

TEST_F(EngineTest, LocalesConnectionPointsAndPersistenceWriteEveryOutput) {
  auto server = Connect();
  EXPECT_EQ(server->SetLocaleID(0x419), S_OK);
  LCID lcid = 0;
  EXPECT_EQ(server->GetLocaleID(&lcid), S_OK);
  EXPECT_EQ(lcid, 0x419u);
  // The outputs are filled with junk beforehand, here and for the class id and file name below. A
  // method that returns S_FALSE without writing them would be caught, and a client would otherwise
  // free or follow a garbage pointer.
  DWORD count = 99;
  LCID* ids = reinterpret_cast<LCID*>(1);
  EXPECT_EQ(server->QueryAvailableLocaleIDs(&count, &ids), S_FALSE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ids, nullptr);

  ComPtr<IConnectionPoint> cp;
  // The data callback belongs to groups; the server object itself only offers the shutdown
  // connection point.
  EXPECT_EQ(server->FindConnectionPoint(IID_IOPCDataCallback, cp.Put()), E_NOINTERFACE);
  EXPECT_EQ(server->FindConnectionPoint(IID_IOPCShutdown, nullptr), E_INVALIDARG);
  EXPECT_EQ(server->FindConnectionPoint(IID_IOPCShutdown, cp.Put()), S_OK);
  ComPtr<IEnumConnectionPoints> ecp;
  EXPECT_EQ(server->EnumConnectionPoints(ecp.Put()), E_NOTIMPL);

  auto file = server.As<IPersistFile>();
  ASSERT_TRUE(file);
  EXPECT_TRUE(server.As<IPersist>());
  EXPECT_TRUE(server.As<IDispatch>());
  EXPECT_TRUE(server.As<IOPCDataAccess20>());
  // Starts as a real class id, so comparing with the all-zero GUID shows that it was overwritten.
  CLSID id = CLSID_OPCGroup;
  EXPECT_EQ(file->GetClassID(&id), S_FALSE);
  EXPECT_EQ(id, GUID{});
  LPOLESTR cur = reinterpret_cast<LPOLESTR>(1);
  EXPECT_EQ(file->GetCurFile(&cur), S_FALSE);
  EXPECT_EQ(cur, nullptr);
  EXPECT_EQ(file->IsDirty(), S_FALSE);
}

TEST_F(EngineTest, AddGroupHandsBackTheInterfaceAskedFor) {
  auto server = Connect();
  ComPtr<IUnknown> unk;
  OPCHANDLE h = 0;
  DWORD rate = 0;
  const com::ComString name = com::FromUtf8("io");
  ASSERT_EQ(server->AddGroup(name.c_str(), TRUE, 500, 1, nullptr, nullptr, 0, &h, &rate, IID_IOPCSyncIO, unk.Put()),
            S_OK);
  // Detach and Adopt pass the one reference on without counting it again. The cast relies on
  // AddGroup having returned the IOPCSyncIO pointer itself, which the next check confirms.
  auto sync = ComPtr<IOPCSyncIO>::Adopt(static_cast<IOPCSyncIO*>(unk.Detach()));
  EXPECT_EQ(sync.get(), sync.As<IOPCSyncIO>().get());
  EXPECT_EQ(rate, 500u);
  EXPECT_NE(h, 0u);

  // An interface the group lacks: nothing created, outputs cleared.
  EXPECT_EQ(server->AddGroup(name.c_str(), TRUE, 500, 1, nullptr, nullptr, 0, &h, &rate, IID_IOPCServer, unk.Put()),
            E_NOINTERFACE);
  EXPECT_FALSE(unk);
  EXPECT_EQ(h, 0u);
  // Still only the first group: the refused one was not kept. `h` held a valid handle before that
  // call, so its 0 was written by it.
  EXPECT_EQ(engine.GetGroupCount(), 1);

  // Found by name as any interface it has.
  ComPtr<IUnknown> found;
  EXPECT_EQ(server->GetGroupByName(name.c_str(), IID_IOPCGroupStateMgt, found.Put()), S_OK);
  const com::ComString missing = com::FromUtf8("nope");
  // `found` still holds the group from the lookup above, so its being null afterwards shows that a
  // failed lookup clears the output.
  EXPECT_EQ(server->GetPublicGroupByName(missing.c_str(), IID_IUnknown, found.Put()), E_INVALIDARG);
  EXPECT_FALSE(found);
}

TEST_F(EngineTest, ActivationsWaitForStartWithoutBlocking) {
  auto factory = com::ComObject<IClassFactory>::Make<sOPCDataAccessFactory>(engine);
  ComPtr<IOPCServer> server;
  // Before Start the factory returns an error immediately instead of waiting, and no server is
  // counted. The same call succeeds once the engine runs, so a client can simply try again.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IOPCServer, reinterpret_cast<void**>(server.Put())),
            static_cast<HRESULT>(0x8001010AL));
  EXPECT_EQ(engine.GetServerCount(), 0);
  engine.Start();
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IOPCServer, reinterpret_cast<void**>(server.Put())), S_OK);
  EXPECT_EQ(engine.GetServerCount(), 1);
  ComPtr<IUnknown> outer;
  // A non-null outer object asks for aggregation, which is refused even though the engine is
  // running.
  EXPECT_EQ(factory->CreateInstance(server.get(), IID_IOPCServer, reinterpret_cast<void**>(outer.Put())),
            CLASS_E_NOAGGREGATION);
}

TEST_F(EngineTest, GroupOutlivingItsServerKeepsWorkingAndTouchesNoFreedServer) {
  auto server = Connect();
  auto group = AddGroup(server.get(), "g");
  auto items = AddItems(group.get(), {"A"});
  Advise(group.get());
  data.value[1] = 1;
  // This drops the last reference to the server while the group is still held. Its items and its
  // sink must go on working, so the group cannot depend on the server for its ticks.
  server = nullptr;  // the client let the server go first
  EXPECT_EQ(engine.GetServerCount(), 0);
  Run(200);
  ASSERT_EQ(sink->calls.size(), 1u);
  const com::ComString name = com::FromUtf8("c");
  ComPtr<IUnknown> clone;
  // Cloning and going public need the server, so with the server gone they return E_FAIL and must
  // not follow a pointer to it.
  EXPECT_EQ(group.As<IOPCGroupStateMgt>()->CloneGroup(name.c_str(), IID_IUnknown, clone.Put()), E_FAIL);
  EXPECT_EQ(group.As<IOPCPublicGroupStateMgt>()->MoveToPublic(), E_FAIL);
}

}  // namespace
}  // namespace orv::opcda::testing
