// Queued requests and subscriptions on our COM layer: real request and delivery threads, the
// playback tick driven by the test on a manual clock, and a sink that records every callback.
#include <condition_variable>
#include <mutex>

#include "core/tests/wait_until.h"
#include "opc_hda/server/tests/fixture.h"

namespace orv::hda::test {
namespace {

// Stands in for the client's callback object. The server calls it on delivery threads while the
// test thread waits and reads, so calls_ is touched only under mutex_. The methods copy what the
// tests need before returning and keep no pointer to the server's arrays.
class RecordingSink final : public com::ComObject<IOPCHDA_DataCallback> {
 public:
  // One callback. For reads, data changes and playback the three vectors are parallel, with one
  // element per item; most other kinds store just the number of entries in counts.
  struct Call {
    char kind;  // R read, D data change, P playback, A attribute, M modified, U update, C cancel
    DWORD id;   // transaction id (cancel id for C)
    std::vector<DWORD> counts;
    std::vector<HRESULT> errors;
    std::vector<FileTime> firstTimes;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can sort or index it while further deliveries arrive.
    return calls_;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mutex_);
    // True as soon as at least n calls have come, false after 30 seconds. Extra calls do not fail
    // it, so the tests compare the exact number afterwards.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= n; });
  }

  STDMETHODIMP OnDataChange(DWORD t, HRESULT, DWORD n, OPCHDA_ITEM* v, HRESULT* e) override { return Items('D', t, n, v, e); }
  STDMETHODIMP OnReadComplete(DWORD t, HRESULT, DWORD n, OPCHDA_ITEM* v, HRESULT* e) override { return Items('R', t, n, v, e); }
  STDMETHODIMP OnReadModifiedComplete(DWORD t, HRESULT, DWORD n, OPCHDA_MODIFIEDITEM*, HRESULT*) override {
    return Add({'M', t, {n}, {}, {}});
  }
  STDMETHODIMP OnReadAttributeComplete(DWORD t, HRESULT, OPCHANDLE, DWORD n, OPCHDA_ATTRIBUTE*, HRESULT* e) override {
    return Add({'A', t, {n}, std::vector<HRESULT>(e, e + n), {}});
  }
  STDMETHODIMP OnReadAnnotations(DWORD t, HRESULT, DWORD n, OPCHDA_ANNOTATION*, HRESULT*) override {
    return Add({'N', t, {n}, {}, {}});
  }
  STDMETHODIMP OnInsertAnnotations(DWORD t, HRESULT, DWORD n, OPCHANDLE*, HRESULT*) override {
    return Add({'I', t, {n}, {}, {}});
  }
  STDMETHODIMP OnPlayback(DWORD t, HRESULT, DWORD n, OPCHDA_ITEM** v, HRESULT* e) override {
    // Playback passes an array of pointers where Items expects contiguous items. The copies are
    // shallow and still point at the server's value arrays, which is enough because Items is done
    // with them before this method returns.
    std::vector<OPCHDA_ITEM> items;
    for (DWORD i = 0; i < n; ++i) items.push_back(*v[i]);
    return Items('P', t, n, items.data(), e);
  }
  STDMETHODIMP OnUpdateComplete(DWORD t, HRESULT, DWORD n, OPCHANDLE*, HRESULT* e) override {
    return Add({'U', t, {n}, std::vector<HRESULT>(e, e + n), {}});
  }
  STDMETHODIMP OnCancelComplete(DWORD id) override { return Add({'C', id, {}, {}, {}}); }

 private:
  HRESULT Items(char kind, DWORD t, DWORD n, OPCHDA_ITEM* v, HRESULT* e) {
    Call c{kind, t, {}, {}, {}};
    for (DWORD i = 0; i < n; ++i) {
      c.counts.push_back(v[i].dwCount);
      c.errors.push_back(e[i]);
      // An empty item has no first time stamp to read; 0 is recorded in its place.
      c.firstTimes.push_back(v[i].dwCount ? TicksOf(v[i].pftTimeStamps[0]) : 0);
    }
    return Add(std::move(c));
  }
  HRESULT Add(Call c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
    return S_OK;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// A server with its asynchronous interfaces fetched and, unless advise is false, the sink
// connected. Tests drive time through the clock and Tick, then wait on the sink for the
// deliveries.
struct AsyncFixture : ServerFixture {
  com::ComPtr<RecordingSink> sink = com::ComObject<IOPCHDA_DataCallback>::Make<RecordingSink>();
  com::ComPtr<IOPCHDA_AsyncRead> async;
  com::ComPtr<IOPCHDA_Playback> playback;
  DWORD cookie = 0;

  explicit AsyncFixture(bool advise = true) {
    async = server.As<IOPCHDA_AsyncRead>();
    playback = server.As<IOPCHDA_Playback>();
    // Without the connection the server has no client callback to call, so sink stays empty; one
    // test relies on that.
    if (!advise) return;
    com::ComPtr<IConnectionPoint> point;
    server.As<IConnectionPointContainer>()->FindConnectionPoint(IID_IOPCHDA_DataCallback, point.Put());
    point->Advise(sink.get(), &cookie);
  }
  // Waits until the historian has no request of this id left (delivered or dropped).
  bool Settled(DWORD id) {
    return orv::testing::WaitUntil([&] { return !Historian().CompleteTransaction(id, true); });
  }
  // Waits until the request thread has made the request a subscription.
  bool Subscribed() {
    // AdviseRaw and the playback calls only queue the request. A tick made before it is in the
    // playback list would find nothing to deliver, so tests wait here first.
    return orv::testing::WaitUntil([&] { return !Historian().PlaybackList().empty(); });
  }
};

// Follows one read of three handles, one of them unknown, through its rounds of at most ten values
// per item. Items with data left continue in the next round; finished ones drop out.
TEST(Async, ContinuationsInRoundsOfTen) {
  AsyncFixture f;
  OPCHDA_TIME s = TimeAt(At(0, 0)), e = TimeAt(At(1, 0));
  OPCHANDLE handles[3] = {f.day, f.few, 4242};
  DWORD cancel = 0;
  HRESULT* errors = nullptr;
  // S_FALSE reports the unknown handle, yet the other two are queued and a cancel id is handed
  // out.
  ASSERT_EQ(f.async->ReadRaw(77, &s, &e, 10, FALSE, 3, handles, &cancel, &errors), S_FALSE);
  EXPECT_EQ(errors[2], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errors);
  ASSERT_NE(cancel, 0u);
  // The day item has 60 values in the hour: six rounds for it, the 25 of the other in three.
  ASSERT_TRUE(f.sink->WaitFor(6));
  // The sink may see the last call before the historian has let go of the request, and the Cancel
  // at the end expects it to be gone.
  ASSERT_TRUE(f.Settled(cancel));
  const auto calls = f.sink->Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].counts, (std::vector<DWORD>{10, 10}));
  EXPECT_EQ(calls[0].errors, (std::vector<HRESULT>{OPC_S_MOREDATA, OPC_S_MOREDATA}));
  // The shorter item ends here: 25 values are 10, 10 and 5. Its third piece starts with value 21,
  // which is the one at 00:20 because the values lie a minute apart from 00:00.
  EXPECT_EQ(calls[2].counts, (std::vector<DWORD>{10, 5}));
  EXPECT_EQ(calls[2].firstTimes[1], At(0, 20));
  EXPECT_EQ(calls[5].counts, (std::vector<DWORD>{10}));
  // The last ten of 60 values use up the range exactly, and the item reports S_OK where earlier
  // rounds had OPC_S_MOREDATA.
  EXPECT_EQ(calls[5].errors, (std::vector<HRESULT>{S_OK}));
  for (const auto& c : calls) EXPECT_EQ(c.id, 77u);
  EXPECT_EQ(f.async->Cancel(cancel), E_FAIL);  // finished
}

TEST(Async, AReadWithoutANumberOfValuesIsDeliveredOnce) {
  AsyncFixture f;
  OPCHDA_TIME s = TimeAt(At(0, 0)), e = TimeAt(At(0, 0) + kTicksPerDay);
  OPCHANDLE handles[1] = {f.day};
  DWORD cancel = 0;
  HRESULT* errors = nullptr;
  // Zero values asked for means no limit per round, so there is nothing to continue.
  ASSERT_EQ(f.async->ReadRaw(1, &s, &e, 0, FALSE, 1, handles, &cancel, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(f.sink->WaitFor(1));
  ASSERT_TRUE(f.Settled(cancel));
  const auto calls = f.sink->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // One value a minute for 24 hours: 24 * 60 = 1440, all in a single callback.
  EXPECT_EQ(calls[0].counts[0], 1440u);
}

// Records the transactions delivered to it.
class RecordingCallback final : public TransactionCallback {
 public:
  void ProcessMessage(COpcHdaTransaction& t) override {
    std::lock_guard lock(mutex_);
    delivered_.push_back(t.cancelId);
    cv_.notify_all();
  }
  // Returns what has arrived even when the wait timed out, so a missing delivery shows up as a
  // difference in the compared list.
  std::vector<uint32_t> WaitFor(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return delivered_.size() >= n; });
    return delivered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint32_t> delivered_;
};

// Works on a historian directly, without a server object, so that the test can hold its lock and
// decide when the request thread may proceed.
TEST(Async, CancelBeforeTheRequestThreadRanDeliversNothing) {
  HistoryFolder f;
  COpcHdaHistorian h(f.Options());
  ASSERT_TRUE(h.Start());
  auto callback = std::make_shared<RecordingCallback>();
  const std::string ids[] = {kDayItem};
  // Builds a complete raw read with a cancel id of its own on each call; all of them report to the
  // same callback.
  auto request = [&] {
    auto t = std::make_unique<COpcHdaTransaction>();
    t->kind = kind::kReadRaw;
    t->cancelId = COpcHdaTransaction::NextCancelId();
    t->callback = callback;
    t->start = At(0, 0);
    t->end = At(1, 0);
    t->items = h.LookupItems(ids);
    t->clientHandles = {1};
    return t;
  };
  auto first = request();
  // The id is saved first because the transaction is moved into the queue and may no longer be
  // read afterwards.
  const uint32_t cancelled = first->cancelId;
  {
    // Holding the historian keeps the request thread from taking the request.
    std::lock_guard hold(h.Lock());
    ASSERT_TRUE(h.QueueTransaction(std::move(first), false));
    EXPECT_TRUE(h.CancelTransaction(cancelled));
  }
  EXPECT_FALSE(h.CancelTransaction(cancelled));  // gone already
  // That something was not delivered cannot be waited for. A second request gives the test a
  // definite event after which the first must have shown up.
  auto second = request();
  const uint32_t delivered = second->cancelId;
  ASSERT_TRUE(h.QueueTransaction(std::move(second), false));
  // The first would have come before the second.
  EXPECT_EQ(callback->WaitFor(1), std::vector<uint32_t>{delivered});
  // A continuation of a request that is no longer pending is refused.
  auto late = request();
  // This request was never queued as a new one, so its id is unknown to the historian, and the
  // true argument marks it as a continuation.
  EXPECT_FALSE(h.QueueTransaction(std::move(late), true));
}

TEST(Async, AClientWithoutACallbackGetsNothingAndNothingStaysPending) {
  AsyncFixture f(false);
  OPCHDA_TIME s = TimeAt(At(0, 0)), e = TimeAt(At(1, 0));
  OPCHANDLE handles[1] = {f.day};
  DWORD cancel = 0;
  HRESULT* errors = nullptr;
  // A missing callback is no reason to refuse the call: the read is accepted and gets a cancel id,
  // and is dropped later.
  ASSERT_EQ(f.async->ReadRaw(1, &s, &e, 10, FALSE, 1, handles, &cancel, &errors), S_OK);
  CoTaskMemFree(errors);
  EXPECT_TRUE(f.Settled(cancel));
  EXPECT_EQ(f.async->Cancel(cancel), E_FAIL);
  EXPECT_TRUE(f.sink->Calls().empty());
}

// The parts share one sink, so the call indices run on: the attribute read is call 0 and the
// update is call 1. The two refused requests in between add none.
TEST(Async, AttributesUpdatesAndAllUnknownHandles) {
  AsyncFixture f;
  OPCHDA_TIME s = TimeAt(At(0, 0)), e = TimeAt(At(1, 0));
  DWORD ids[2] = {OPCHDA_DESCRIPTION, 99};
  DWORD cancel = 0;
  HRESULT* errors = nullptr;
  // With its single handle unknown, ReadAttribute fails as a whole. ReadRaw below returns S_FALSE
  // in the same situation and puts the error in the array.
  EXPECT_EQ(f.async->ReadAttribute(1, &s, &e, 4242, 2, ids, &cancel, &errors), OPC_E_INVALIDHANDLE);
  ASSERT_EQ(f.async->ReadAttribute(5, &s, &e, f.day, 2, ids, &cancel, &errors), S_OK);
  EXPECT_EQ(errors[1], S_OK);  // the unknown attribute fails in the callback
  CoTaskMemFree(errors);
  ASSERT_TRUE(f.sink->WaitFor(1));
  auto calls = f.sink->Calls();
  EXPECT_EQ(calls[0].kind, 'A');
  EXPECT_TRUE(FAILED(calls[0].errors[1]));

  OPCHANDLE unknown[1] = {4242};
  ASSERT_EQ(f.async->ReadRaw(1, &s, &e, 10, FALSE, 1, unknown, &cancel, &errors), S_FALSE);
  // Nothing was left to queue, so no request exists; a cancel id of 0 says so.
  EXPECT_EQ(cancel, 0u);
  EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errors);

  auto update = f.server.As<IOPCHDA_AsyncUpdate>();
  OPCHANDLE handles[1] = {f.few};
  // Interval only packs ticks into a FILETIME; here the ticks are a moment, 02:00, and not a
  // length.
  FILETIME times[1] = {Interval(At(2, 0))};
  VARIANT values[1];
  VariantInit(&values[0]);
  values[0].vt = VT_R8;
  values[0].dblVal = 1;
  DWORD qualities[1] = {0xC0};
  ASSERT_EQ(update->Insert(6, 1, handles, times, values, qualities, &cancel, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(f.sink->WaitFor(2));
  calls = f.sink->Calls();
  EXPECT_EQ(calls[1].kind, 'U');
  EXPECT_EQ(calls[1].id, 6u);
}

// Hourly windows from 00:00, with the clock starting at 12:00. At first 00:00-01:00 up to
// 10:00-11:00 are closed, which makes eleven; the steps of the clock then close two more, giving
// 13 deliveries.
TEST(Async, AdviseRawCatchesUpThenDeliversEachClosedWindow) {
  AsyncFixture f;
  OPCHDA_TIME s = TimeAt(At(0, 0));
  OPCHANDLE handles[1] = {f.day};
  DWORD cancel = 0;
  HRESULT* errors = nullptr;
  ASSERT_EQ(f.async->AdviseRaw(9, &s, Interval(60 * kTicksPerMinute), 1, handles, &cancel, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(f.Subscribed());
  ASSERT_EQ(f.Historian().PlaybackList().size(), 1u);
  // Ten windows go out in this tick and the eleventh in the next, hence two ticks before the wait.
  f.Historian().Tick();  // 12:00: the eleven closed hours come back to back, ten per tick
  f.Historian().Tick();
  ASSERT_TRUE(f.sink->WaitFor(11));
  f.Historian().Tick();  // 12:00 still: 11:00-12:00 ends now, so it has not closed yet
  f.clock.Advance(std::chrono::minutes(1));
  f.Historian().Tick();  // 12:01: 11:00-12:00 has closed
  ASSERT_TRUE(f.sink->WaitFor(12));
  f.clock.Advance(std::chrono::minutes(59));
  f.Historian().Tick();  // 13:00: 12:00-13:00 ends now
  f.clock.Advance(std::chrono::minutes(1));
  f.Historian().Tick();  // 13:01: 12:00-13:00 has closed
  ASSERT_TRUE(f.sink->WaitFor(13));
  auto calls = f.sink->Calls();
  ASSERT_EQ(calls.size(), 13u);
  // Deliveries may overtake each other between threads. Every call has one item and each window
  // its own first time, so sorting by it restores the order.
  std::sort(calls.begin(), calls.end(), [](auto& a, auto& b) { return a.firstTimes[0] < b.firstTimes[0]; });
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(calls[i].kind, 'D');
    // A window holds 60 values, not 61: the one at its end belongs to the next window, whose first
    // time is that very hour.
    EXPECT_EQ(calls[i].counts[0], 60u);
    EXPECT_EQ(calls[i].firstTimes[0], At(i, 0));
  }
  // Cancelled between ticks: nothing more, and no OnCancelComplete for a live subscription.
  EXPECT_EQ(f.async->Cancel(cancel), S_OK);
  // The clock is now at 15:01, when 13:00-14:00 and 14:00-15:00 would both be due if the
  // subscription were still alive.
  f.clock.Advance(std::chrono::hours(2));
  f.Historian().Tick();
  EXPECT_EQ(f.sink->Calls().size(), 13u);
  EXPECT_TRUE(f.Historian().PlaybackList().empty());
}

// Shows that a window is read from the file when it closes, not when the subscription is made: the
// row is written while the window is open and must still be delivered.
TEST(Async, AdviseRawSeesRowsAppendedToTheFile) {
  AsyncFixture f;
  OPCHANDLE handles[1] = {0};
  {
    LPWSTR ids[1] = {com::TaskMemStringUtf8(kEmptyItem)};
    OPCHANDLE clients[1] = {5};
    OPCHANDLE* h = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(f.server->GetItemHandles(1, ids, clients, &h, &errors), S_OK);
    handles[0] = h[0];
    // The handles and errors were allocated by the server and the id string by the test; all three
    // come from the COM task allocator and are the caller's to free.
    CoTaskMemFree(h), CoTaskMemFree(errors), CoTaskMemFree(ids[0]);
  }
  OPCHDA_TIME s = TimeAt(At(12, 0));
  DWORD cancel = 0;
  HRESULT* errors = nullptr;
  // Windows of ten minutes from 12:00, so the first runs to 12:10.
  ASSERT_EQ(f.async->AdviseRaw(8, &s, Interval(10 * kTicksPerMinute), 1, handles, &cancel, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(f.Subscribed());
  f.clock.Advance(std::chrono::minutes(5));
  f.Historian().Tick();  // the window is still open
  f.folder.Write("M1_N_1_P_minus.csv", Rows(2, 12) + HdaRow(orv::CivilDateTime{2024, 5, 1, 12, 4}, "7", true) + "\r\n");
  // Five and six minutes bring the clock to 12:11, just past the end of the first window.
  f.clock.Advance(std::chrono::minutes(6));
  f.Historian().Tick();
  ASSERT_TRUE(f.sink->WaitFor(1));
  const auto calls = f.sink->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Two rows come from Rows(2, 12) and the third is the one written for 12:04.
  EXPECT_EQ(calls[0].counts[0], 3u);
  EXPECT_EQ(calls[0].firstTimes[0], At(12, 0));
  EXPECT_EQ(f.async->Cancel(cancel), S_OK);
}

TEST(Async, UpdateIntervalsAreRounded) {
  AsyncFixture f;
  OPCHDA_TIME s = TimeAt(At(0, 0));
  OPCHANDLE handles[2] = {f.day, 4242};
  DWORD cancel = 0;
  HRESULT* errors = nullptr;
  for (int64_t interval : {int64_t{0}, int64_t{15000000}}) {
    // Neither 0 nor 1.5 seconds (15,000,000 ticks) is kept as asked. OPC_S_UNSUPPORTEDRATE is a
    // success code and takes precedence over the S_FALSE that the unknown second handle would
    // otherwise give.
    ASSERT_EQ(f.async->AdviseRaw(1, &s, Interval(interval), 2, handles, &cancel, &errors), OPC_S_UNSUPPORTEDRATE);
    CoTaskMemFree(errors);
    // Succeeds because the subscription was made despite the changed rate; it also clears the way
    // for the next interval.
    EXPECT_EQ(f.async->Cancel(cancel), S_OK);
  }
}

TEST(Async, PlaybackEndsByItself) {
  AsyncFixture f;
  OPCHDA_TIME s = TimeAt(At(0, 0)), e = TimeAt(At(0, 30));
  OPCHANDLE handles[1] = {f.few};
  DWORD cancel = 0;
  HRESULT* errors = nullptr;
  // Each update covers 20 minutes of history and is due every second of clock time.
  ASSERT_EQ(f.playback->ReadRawWithUpdate(3, &s, &e, 0, Interval(20 * kTicksPerMinute), Interval(kTicksPerSecond), 1,
                                          handles, &cancel, &errors),
            S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(f.Subscribed());
  // Each round moves the clock by one update interval. Six rounds are more than the playback
  // needs, so a delivery after its end would show up in the count.
  for (int round = 0; round < 6; ++round) {
    f.Historian().Tick();
    f.clock.Advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(f.sink->WaitFor(3));
  ASSERT_TRUE(f.Settled(cancel));
  auto calls = f.sink->Calls();
  ASSERT_EQ(calls.size(), 3u);
  std::vector<DWORD> counts;
  for (const auto& c : calls) {
    ASSERT_EQ(c.kind, 'P');  // rounds overtaking each other are no cancel
    counts.push_back(c.counts[0]);
  }
  std::sort(counts.begin(), counts.end());
  // The item has 25 values from 00:00, a minute apart: 20 fall in the first 20 minutes, 5 in the
  // rest of the range, and a last delivery is empty.
  EXPECT_EQ(counts, (std::vector<DWORD>{0, 5, 20}));
  // The playback finished without being cancelled, so its id is no longer known and the playback
  // list is empty.
  EXPECT_EQ(f.playback->Cancel(cancel), E_FAIL);
  EXPECT_TRUE(f.Historian().PlaybackList().empty());
}

TEST(Async, ProcessedPlaybackEndsAtTheEndOfItsRange) {
  AsyncFixture f;
  OPCHDA_TIME s = TimeAt(At(0, 0)), e = TimeAt(At(3, 0));
  OPCHANDLE handles[1] = {f.day};
  DWORD aggregates[1] = {OPCHDA_AVERAGE};
  DWORD cancel = 0;
  HRESULT* errors = nullptr;
  // Hourly averages, two per update, over a range of three hours. The second update is therefore
  // cut short at 03:00 and carries one hour.
  ASSERT_EQ(f.playback->ReadProcessedWithUpdate(4, &s, &e, Interval(60 * kTicksPerMinute), 2,
                                                Interval(kTicksPerSecond), 1, handles, aggregates, &cancel, &errors),
            S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(f.Subscribed());
  // Five ticks for two expected deliveries, so that a playback running past its range would be
  // noticed.
  for (int round = 0; round < 5; ++round) {
    f.Historian().Tick();
    f.clock.Advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(f.sink->WaitFor(2));
  ASSERT_TRUE(f.Settled(cancel));
  EXPECT_EQ(f.sink->Calls().size(), 2u);  // 00:00-02:00, then 02:00-03:00
}

}  // namespace
}  // namespace orv::hda::test
