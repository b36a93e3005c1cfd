// Items: synchronous and asynchronous reads and writes, refreshes, cancelling and the rules of
// what a data-change callback carries.
#include "opc_da/engine/tests/fixture.h"

namespace orv::opcda::testing {
namespace {

// `n` numbers of value `v` as a client writes them.
std::vector<VARIANT> Numbers(std::size_t n, double v) {
  // A VT_R8 variant owns no memory, so callers may drop the vector without clearing its elements.
  std::vector<VARIANT> out(n);
  for (auto& x : out) {
    VariantInit(&x);
    x.vt = VT_R8;
    x.dblVal = v;
  }
  return out;
}

// Gives each test a connected server and one active group with rate 100 and client handle 77,
// already split into its synchronous and asynchronous interfaces. No sink is connected yet; tests
// that expect callbacks call Advise themselves.
class IoTest : public EngineTest {
 protected:
  void SetUp() override {
    server = Connect();
    group = AddGroup(server.get(), "g", true, 100, 77);
    sync = group.As<IOPCSyncIO>();
    async = group.As<IOPCAsyncIO2>();
  }
  // The members' destructors run only after TearDown, so the interfaces are released by hand
  // first. Otherwise any task memory they still held would be counted as left behind by the base
  // class.
  void TearDown() override {
    sync = nullptr;
    async = nullptr;
    group = nullptr;
    server = nullptr;
    EngineTest::TearDown();
  }
  // Reads synchronously; returns (values, qualities, errors) and the call's result.
  HRESULT SyncRead(OPCDATASOURCE source, std::vector<OPCHANDLE> h, std::vector<double>& values,
                   std::vector<WORD>& qualities, std::vector<HRESULT>& errors) {
    // The results are appended, so callers clear their vectors before reading again. When the call
    // hands out no states, the loop is skipped and the vectors stay as they were.
    OPCITEMSTATE* states = nullptr;
    HRESULT* errs = nullptr;
    const HRESULT hr = sync->Read(source, static_cast<DWORD>(h.size()), h.data(), &states, &errs);
    for (std::size_t i = 0; states && i < h.size(); ++i) {
      values.push_back(states[i].vDataValue.vt == VT_R8 ? states[i].vDataValue.dblVal : -1);
      qualities.push_back(states[i].wQuality);
      errors.push_back(errs[i]);
      // Freeing the array does not release what a VARIANT in it owns, so each value is cleared
      // first.
      VariantClear(&states[i].vDataValue);
    }
    CoTaskMemFree(states);
    CoTaskMemFree(errs);
    return hr;
  }
  // Frees the per-entry errors unseen, because a bad handle is reported in the callback. The
  // cancel id is passed on even when the call fails; it is then 0 unless the engine wrote
  // something else.
  HRESULT AsyncRead(std::vector<OPCHANDLE> h, DWORD transaction, DWORD* cancel = nullptr) {
    DWORD c = 0;
    HRESULT* errs = nullptr;
    const HRESULT hr = async->Read(static_cast<DWORD>(h.size()), h.data(), transaction, &c, &errs);
    CoTaskMemFree(errs);
    if (cancel) *cancel = c;
    return hr;
  }
  // Returns copies, so the result stays valid when the sink records more calls or its list is
  // cleared.
  std::vector<RecordedCall> Calls(const char* kind) {
    std::vector<RecordedCall> out;
    for (auto& c : sink->calls)
      if (c.kind == kind) out.push_back(c);
    return out;
  }

  ComPtr<sOPCDataAccess> server;
  ComPtr<IOPCItemMgt> group;
  ComPtr<IOPCSyncIO> sync;
  ComPtr<IOPCAsyncIO2> async;
};

// No tick has run before the first read, so the cache holds nothing yet and 12.5 can only have
// come from the device.
TEST_F(IoTest, FirstCacheReadGoesToTheDeviceAndInactiveGroupsGiveOutOfService) {
  auto h = AddItems(group.get(), {"A"});
  data.value[1] = 12.5;
  std::vector<double> v;
  std::vector<WORD> q;
  std::vector<HRESULT> e;
  ASSERT_EQ(SyncRead(OPC_DS_CACHE, h, v, q, e), S_OK);
  EXPECT_EQ(v[0], 12.5);
  EXPECT_EQ(q[0], OPC_QUALITY_GOOD);

  BOOL inactive = FALSE;
  group.As<IOPCGroupStateMgt>()->SetState(nullptr, nullptr, &inactive, nullptr, nullptr, nullptr, nullptr);
  // The value changes while the group is inactive. The cache read reports out of service as a
  // quality, with no error in the entry, whereas the device read ignores the group's state and
  // fetches 13.
  data.value[1] = 13;
  v.clear(), q.clear(), e.clear();
  ASSERT_EQ(SyncRead(OPC_DS_CACHE, h, v, q, e), S_OK);
  EXPECT_EQ(q[0], OPC_QUALITY_OUT_OF_SERVICE);
  EXPECT_EQ(e[0], S_OK);
  v.clear(), q.clear(), e.clear();
  ASSERT_EQ(SyncRead(OPC_DS_DEVICE, h, v, q, e), S_OK);
  EXPECT_EQ(v[0], 13);
  EXPECT_EQ(q[0], OPC_QUALITY_GOOD);
}

// "A" can be read and written, "W" only written and "B" only read. Reading therefore fails in
// entry 1 and writing in entry 2, and in both cases the other entries are still carried out.
TEST_F(IoTest, AccessRightsAreEnforcedPerEntry) {
  auto h = AddItems(group.get(), {"A", "W", "B"});
  std::vector<double> v;
  std::vector<WORD> q;
  std::vector<HRESULT> e;
  EXPECT_EQ(SyncRead(OPC_DS_DEVICE, h, v, q, e), S_FALSE);
  EXPECT_EQ(e, (std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS, S_OK}));
  EXPECT_EQ(q[1], OPC_QUALITY_BAD);

  auto values = Numbers(3, 7);
  HRESULT* errs = nullptr;
  EXPECT_EQ(sync->Write(3, h.data(), values.data(), &errs), S_FALSE);
  EXPECT_EQ(errs[0], S_OK);
  EXPECT_EQ(errs[1], S_OK);
  EXPECT_EQ(errs[2], OPC_E_BADRIGHTS);
  CoTaskMemFree(errs);
  // The group may not read "W", so the node itself is inspected to prove that the write arrived.
  EXPECT_EQ(engine.GetOPCNode("W", -1)->CurrentValue->dblVal, 7);
}

TEST_F(IoTest, AsynchronousReadReportsEachEntryInOneCallback) {
  auto h = AddItems(group.get(), {"A"});
  DWORD cancel = 0;
  // Without a sink the request is refused outright. Once one is connected, transaction 0 and an
  // empty list are still invalid; 0 is also the id that ordinary data changes carry.
  EXPECT_EQ(AsyncRead({h[0], 999999}, 5), CONNECT_E_NOCONNECTION);
  Advise(group.get());
  EXPECT_EQ(AsyncRead({h[0]}, 0), E_INVALIDARG);
  EXPECT_EQ(AsyncRead({}, 5), E_INVALIDARG);
  data.value[1] = 3;
  // The unknown handle does not fail the request. It is found out when the request is served, so
  // the callback has S_OK and OPC_E_INVALIDHANDLE side by side, and client handle 0 for the second
  // entry.
  ASSERT_EQ(AsyncRead({h[0], 999999}, 5, &cancel), S_OK);
  EXPECT_NE(cancel, 0u);
  EXPECT_TRUE(sink->calls.empty());  // served at the next tick
  Run(50);
  auto reads = Calls("read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].transid, 5u);
  EXPECT_EQ(reads[0].group, 77u);
  EXPECT_EQ(reads[0].masterError, S_FALSE);
  EXPECT_EQ(reads[0].errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
  EXPECT_EQ(reads[0].handles, (std::vector<OPCHANDLE>{1, 0}));
  EXPECT_EQ(Num(reads[0].values[0]), 3);
}

// Requests for inactive items are accepted with S_OK, but no callback follows, so a client must
// not wait for one. Refresh2 differs: with no active item to send it fails at once.
TEST_F(IoTest, InactiveItemsAreNeitherReadNorWrittenAndCauseNoCallback) {
  auto h = AddItems(group.get(), {"A", "M1.P2"}, false);
  Advise(group.get());
  ASSERT_EQ(AsyncRead(h, 9), S_OK);
  auto values = Numbers(2, 0);
  DWORD cancel = 0;
  HRESULT* errs = nullptr;
  ASSERT_EQ(async->Write(2, h.data(), values.data(), 10, &cancel, &errs), S_OK);
  CoTaskMemFree(errs);
  EXPECT_EQ(async->Refresh2(OPC_DS_CACHE, 11, &cancel), E_FAIL);
  Run(500);
  EXPECT_TRUE(sink->calls.empty());
}

// Here the group is inactive but its items are active. Requests the client makes explicitly are
// still served at the next tick; refreshes are refused and data changes stay silent.
TEST_F(IoTest, InactiveGroupStillServesQueuedRequestsButRefusesRefresh) {
  auto h = AddItems(group.get(), {"A", "M1.P2"});
  Advise(group.get());
  BOOL inactive = FALSE;
  group.As<IOPCGroupStateMgt>()->SetState(nullptr, nullptr, &inactive, nullptr, nullptr, nullptr, nullptr);
  DWORD cancel = 0;
  EXPECT_EQ(async->Refresh2(OPC_DS_CACHE, 11, &cancel), E_FAIL);
  auto values = Numbers(2, 4);
  HRESULT* errs = nullptr;
  ASSERT_EQ(async->Write(2, h.data(), values.data(), 12, &cancel, &errs), S_OK);
  CoTaskMemFree(errs);
  ASSERT_EQ(AsyncRead(h, 13), S_OK);
  Run(50);
  auto writes = Calls("write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].transid, 12u);
  EXPECT_EQ(writes[0].masterError, S_OK);
  EXPECT_EQ(Calls("read").size(), 1u);
  EXPECT_TRUE(Calls("data").empty());
}

// A cancel id works once: cancelling again, using an unknown id and cancelling a served request
// all give E_FAIL. The read and the refresh have separate ids, so dropping one leaves the other in
// the queue.
TEST_F(IoTest, CancelledRequestsNeverCallBack) {
  auto h = AddItems(group.get(), {"A"});
  Advise(group.get());
  DWORD cancel = 0, refresh_cancel = 0;
  ASSERT_EQ(AsyncRead(h, 21, &cancel), S_OK);
  ASSERT_EQ(async->Refresh2(OPC_DS_DEVICE, 22, &refresh_cancel), S_OK);
  EXPECT_NE(cancel, refresh_cancel);
  EXPECT_EQ(async->Cancel2(cancel), S_OK);
  EXPECT_EQ(async->Cancel2(cancel), E_FAIL);
  EXPECT_EQ(async->Cancel2(12345), E_FAIL);
  Run(50);
  EXPECT_TRUE(Calls("read").empty());
  auto data_calls = Calls("data");
  // A refresh arrives as a data-change callback and is told apart by its transaction id. After one
  // 50 ms tick the first regular check is not yet due, so this single call must be the refresh.
  ASSERT_EQ(data_calls.size(), 1u);
  EXPECT_EQ(data_calls[0].transid, 22u);
  EXPECT_EQ(async->Cancel2(refresh_cancel), E_FAIL);  // already served
}

// Client handles 1 and 2 both stand for node "A", handle 3 for "B". A change of "A" must therefore
// send 1 and 2 together and leave 3 out.
TEST_F(IoTest, DataChangesCarryOnlyChangedItemsAndEveryItemOfANode) {
  auto h = AddItems(group.get(), {"A", "A", "B"});
  Advise(group.get());
  data.value[1] = 1;
  data.value[2] = 2;
  // Three ticks are needed for a check at rate 100, so 150 ms gives exactly one. The first check
  // sends all items, as none has been sent before.
  Run(150);
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(sink->calls[0].transid, 0u);
  EXPECT_EQ(sink->calls[0].handles, (std::vector<OPCHANDLE>{1, 2, 3}));
  EXPECT_EQ(sink->calls[0].masterQuality, S_OK);
  Run(500);
  EXPECT_EQ(sink->calls.size(), 1u);  // nothing changed
  data.value[1] = 5;
  Run(150);
  ASSERT_EQ(sink->calls.size(), 2u);
  EXPECT_EQ(sink->calls[1].handles, (std::vector<OPCHANDLE>{1, 2}));
  EXPECT_EQ(Num(sink->calls[1].values[0]), 5);
  // The time sent is that of the node's last update, not of the callback. The node keeps local
  // time, so it is converted before comparing.
  FILETIME stamp;
  LocalDateTimeToFileTime(stamp, engine.GetOPCNode("A", -1)->LastUpdate);
  EXPECT_EQ(sink->calls[1].times[0], FileTimeTicks(stamp));
  // A change of quality alone counts as a change. One entry that is not good is enough to turn the
  // master quality into S_FALSE.
  data.quality[2] = OPC_QUALITY_BAD;
  Run(150);
  ASSERT_EQ(sink->calls.size(), 3u);
  EXPECT_EQ(sink->calls[2].handles, (std::vector<OPCHANDLE>{3}));
  EXPECT_EQ(sink->calls[2].masterQuality, S_FALSE);
}

// Checks go on while callbacks are disabled and note the value 8 as seen. Enabling them again
// therefore sends nothing until the value moves once more, to 9.
TEST_F(IoTest, ChangesWhileCallbacksAreOffAreNotSentLater) {
  auto h = AddItems(group.get(), {"A"});
  Advise(group.get());
  Run(150);
  ASSERT_EQ(sink->calls.size(), 1u);
  ASSERT_EQ(async->SetEnable(FALSE), S_OK);
  BOOL enabled = TRUE;
  ASSERT_EQ(async->GetEnable(&enabled), S_OK);
  EXPECT_EQ(enabled, 0);
  data.value[1] = 8;
  Run(300);
  async->SetEnable(TRUE);
  Run(300);
  EXPECT_EQ(sink->calls.size(), 1u);
  data.value[1] = 9;
  Run(150);
  EXPECT_EQ(sink->calls.size(), 2u);
}

// The write-only "W" is left out of the refresh, so only client handle 1 arrives. The quiet 300 ms
// afterwards show that a refresh does not make the item look changed to the regular check.
TEST_F(IoTest, RefreshSendsEveryActiveReadableItemWithoutTouchingChangeRecords) {
  auto h = AddItems(group.get(), {"A", "W"});
  Advise(group.get());
  Run(150);
  ASSERT_EQ(sink->calls.size(), 1u);
  DWORD cancel = 0;
  ASSERT_EQ(async->Refresh2(OPC_DS_CACHE, 31, &cancel), S_OK);
  Run(50);
  ASSERT_EQ(sink->calls.size(), 2u);
  EXPECT_EQ(sink->calls[1].transid, 31u);
  EXPECT_EQ(sink->calls[1].handles, (std::vector<OPCHANDLE>{1}));
  Run(300);
  EXPECT_EQ(sink->calls.size(), 2u);
}

// After Unadvise the group behaves as if no sink had ever been connected: changes are not sent,
// and an asynchronous read is refused right away.
TEST_F(IoTest, AnUnadvisedSinkIsForgotten) {
  auto h = AddItems(group.get(), {"A"});
  Advise(group.get());
  Run(150);
  ASSERT_EQ(sink->calls.size(), 1u);
  ASSERT_EQ(point->Unadvise(cookie), S_OK);
  data.value[1] = 2;
  Run(300);
  EXPECT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(AsyncRead(h, 3), CONNECT_E_NOCONNECTION);
}

TEST_F(IoTest, ClientReleasingEverythingInsideACallbackIsSafe) {
  auto h = AddItems(group.get(), {"A", "B"});
  auto other = AddGroup(server.get(), "o");
  AddItems(other.get(), {"A"});
  Advise(group.get());
  // Runs while the engine is still delivering the callback and drops the client's last references
  // to both groups and the server. The engine has to keep what it is using alive until the call
  // returns, and must cope with groups vanishing during its tick.
  sink->during = [&] {
    HRESULT* errs = nullptr;
    group->RemoveItems(2, h.data(), &errs);
    CoTaskMemFree(errs);
    static_cast<IOPCServer*>(server.get())->RemoveGroup(1, FALSE);
    static_cast<IOPCServer*>(server.get())->RemoveGroup(2, FALSE);
    sync = nullptr;
    async = nullptr;
    group = nullptr;
    other = nullptr;
    server = nullptr;
    point = nullptr;
  };
  Run(150);
  EXPECT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(engine.GetServerCount(), 0);
  Run(300);
  EXPECT_EQ(sink->calls.size(), 1u);
}

TEST_F(IoTest, RefreshArraysThatCannotBeAllocatedLeaveNothingAndCallNobody) {
  if (!kAllocatorCanFail) GTEST_SKIP() << "the system's allocator cannot be made to fail";
  AddItems(group.get(), {"A"});
  Advise(group.get());
  // Set only after the items and the sink are in place. Two allocations succeed and the third
  // fails, so the callback's arrays are left half built; they must be freed and the sink not
  // called.
  com::FailTaskMemAfter(2);
  Run(150);
  com::FailTaskMemAfter(-1);
  EXPECT_TRUE(sink->calls.empty());
}

}  // namespace
}  // namespace orv::opcda::testing
