// The asynchronous and playback requests of the server object, Cancel, and the delivery of
// finished requests to the client's IOPCHDA_DataCallback.
#include "opc_hda/server/convert.h"
#include "opc_hda/server/request_rules.h"
#include "opc_hda/server/server.h"
#include "opc_hda/server/server_callback.h"

namespace orv::hda {

namespace {

// Update intervals run in whole seconds; 0 would give windows of no length, so it becomes the
// subscription tick. Either change is reported with OPC_S_UNSUPPORTEDRATE.
int64_t RoundInterval(int64_t v, HRESULT& success) {
  if (v == 0) {
    success = OPC_S_UNSUPPORTEDRATE;
    return kSubscriptionTick;
  }
  // The interval is rounded up, not to the nearest second: 2.5 s divides to 2 and becomes 3 s.
  // Exact multiples skip this branch, so adding 1 does not lengthen them. Negative values are
  // refused by the callers before they get here.
  if (v % kTicksPerSecond != 0) {
    success = OPC_S_UNSUPPORTEDRATE;
    return (v / kTicksPerSecond + 1) * kTicksPerSecond;
  }
  return v;
}

std::unique_ptr<COpcHdaTransaction> NewTransaction(uint32_t k) {
  auto t = std::make_unique<COpcHdaTransaction>();
  t->kind = k;
  return t;
}

// Values an item delivered in this round (what a continuation skips).
size_t Delivered(const COpcHdaTransaction& t, size_t i) {
  // Modified reads keep their values in their own list, so they are counted there. An item with no
  // entry in the list counts as having delivered nothing.
  if (t.kind == kind::kReadModified) return i < t.modified.size() ? t.modified[i].size() : 0;
  return i < t.results.size() ? t.results[i].size() : 0;
}

// Tells whether item i needs another round. At least one delivered value is required because the
// next round advances by the number delivered; with none, it would ask for the same data again.
// Kinds other than raw and modified reads do not continue this way, even when an item reports
// OPC_S_MOREDATA.
bool Continues(const COpcHdaTransaction& t, size_t i) {
  return t.errors[i] == OPC_S_MOREDATA && Delivered(t, i) > 0 &&
         (t.kind == kind::kReadRaw || t.kind == kind::kReadModified);
}

}  // namespace

// Serves raw and modified reads, raw deletes and annotation reads, which differ here only in kind,
// value count and bounds.
HRESULT COpcHdaServer::QueueWindowRequest(uint32_t k, DWORD txn, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime,
                                          DWORD numValues, bool bounds, DWORD count, OPCHANDLE* handles,
                                          DWORD* cancelId, HRESULT** errors) {
  // The two output pointers must be checked here because QueueRequest writes through them without
  // a test. A null handle array is let through: QueueRequest then reports each position as an
  // unknown handle.
  if (count == 0 || !startTime || !endTime || !cancelId || !errors) return E_INVALIDARG;
  // Held until the request is queued and recorded, since QueueRequest relies on its caller for the
  // lock.
  std::lock_guard lock(lock_);
  FileTime start = 0, end = 0;
  // A refused time window returns before the cancel ID and the error array are touched.
  const HRESULT hr = ResolveRaw(startTime, endTime, numValues, start, end);
  if (FAILED(hr)) return hr;
  auto t = NewTransaction(k);
  t->start = start;
  t->end = end;
  t->numValues = numValues;
  t->bounds = bounds;
  // A window request has no arguments per item, so the fill step does nothing.
  return QueueRequest(std::move(t), txn, count, handles, cancelId, errors, S_OK, [](auto&, DWORD) {});
}

// Turns the client's handles into the items of the transaction and queues it; the caller must hold
// lock_ and have checked cancelId and errors. Unknown handles are left out, so positions in the
// transaction can differ from those in the request. With three handles of which the second is
// unknown, the transaction has two items, the error array reads S_OK, OPC_E_INVALIDHANDLE, S_OK,
// and the call returns S_FALSE if no other success code was given.
template <class Fill>
HRESULT COpcHdaServer::QueueRequest(std::unique_ptr<COpcHdaTransaction> t, DWORD txn, DWORD count,
                                    OPCHANDLE* handles, DWORD* cancelId, HRESULT** errors, HRESULT success, Fill fill) {
  *cancelId = 0;
  *errors = TaskArray<HRESULT>(count);
  if (!*errors) return E_OUTOFMEMORY;
  bool anyUnknown = false;
  for (DWORD i = 0; i < count; ++i) {
    auto h = handles ? LookupHandle(handles[i]) : std::nullopt;
    if (!h) {
      (*errors)[i] = OPC_E_INVALIDHANDLE;
      anyUnknown = true;
      continue;
    }
    (*errors)[i] = S_OK;
    t->items.push_back(h->item);
    t->clientHandles.push_back(h->client);
    // Runs once for each known handle, right after its item is added, so lists filled here stay
    // parallel to the items. The index passed is the position in the request, which is the one
    // that fits the client's arrays.
    fill(*t, i);
  }
  // With no known handle nothing is queued: the cancel ID stays 0, and the client still receives
  // the error array that tells why.
  if (t->items.empty()) return S_FALSE;
  t->clientTransactionId = txn;
  t->cancelId = COpcHdaTransaction::NextCancelId();
  t->callback = callback_;
  // Sized by the known items, not by the request's count, because delivery walks errors and items
  // with the same index.
  t->errors.assign(t->items.size(), S_OK);
  // Copied now because the transaction is moved away in the next call.
  const uint32_t id = t->cancelId;
  if (!historian_->QueueTransaction(std::move(t), false)) {
    // A failing COM call must not leave memory for the client to free, so the array is released
    // and the pointer cleared.
    CoTaskMemFree(*errors);
    *errors = nullptr;
    return E_FAIL;
  }
  // Recording after queueing works because lock_ is still held: OnTransactionComplete takes the
  // same lock before it looks for the ID, so a fast pool thread waits until the entry exists.
  outstanding_.push_back(id);
  *cancelId = id;
  // A changed update rate takes precedence over S_FALSE. A client that gets OPC_S_UNSUPPORTEDRATE
  // must still look through the error array for unknown handles.
  if (success != S_OK) return success;
  return anyUnknown ? S_FALSE : S_OK;
}

STDMETHODIMP COpcHdaServer::ReadRaw(DWORD txn, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues,
                                    BOOL bounds, DWORD count, OPCHANDLE* handles, DWORD* cancelId,
                                    HRESULT** errors) {
  return QueueWindowRequest(kind::kReadRaw, txn, startTime, endTime, numValues, bounds != FALSE, count, handles,
                            cancelId, errors);
}

STDMETHODIMP COpcHdaServer::AdviseRaw(DWORD txn, OPCHDA_TIME* startTime, FILETIME interval, DWORD count,
                                      OPCHANDLE* handles, DWORD* cancelId, HRESULT** errors) {
  if (!startTime || count == 0 || !cancelId || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  const auto start = ResolveTime(startTime);
  // FILETIME has no sign, so a value with the top bit set becomes negative in the cast and is
  // refused before it can reach the rounding.
  if (!start || static_cast<int64_t>(TicksOf(interval)) < 0) return E_INVALIDARG;
  HRESULT success = S_OK;
  auto t = NewTransaction(kind::kAdviseRaw);
  t->updateInterval = RoundInterval(TicksOf(interval), success);
  t->start = *start;
  // The first window uses the rounded interval: a start of 12:00:00 with 2.5 s asked gives a
  // window up to 12:00:03, and the call reports the changed rate.
  t->end = *start + t->updateInterval;
  return QueueRequest(std::move(t), txn, count, handles, cancelId, errors, success, [](auto&, DWORD) {});
}

STDMETHODIMP COpcHdaServer::ReadProcessed(DWORD txn, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime,
                                          FILETIME interval, DWORD count, OPCHANDLE* handles, DWORD* aggregates,
                                          DWORD* cancelId, HRESULT** errors) {
  if (!startTime || !endTime || count == 0 || !cancelId || !aggregates || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  const auto start = ResolveTime(startTime), end = ResolveTime(endTime);
  if (!start || !end) return E_INVALIDARG;
  // The rule is applied before a transaction is made, so a refused request leaves the outputs
  // untouched.
  if (HRESULT hr = ProcessedRule(*start, *end, TicksOf(interval)); FAILED(hr)) return hr;
  auto t = NewTransaction(kind::kReadProcessed);
  t->start = *start;
  t->end = *end;
  t->resampleInterval = TicksOf(interval);
  // The aggregate is taken by request position, so it stays with its item when an earlier handle
  // is unknown: aggregates 1, 2, 3 with the second handle unknown are stored as 1, 3. Capturing by
  // reference is enough because the fill step runs before QueueRequest returns.
  return QueueRequest(std::move(t), txn, count, handles, cancelId, errors, S_OK,
                      [&](COpcHdaTransaction& x, DWORD i) { x.aggregates.push_back(aggregates[i]); });
}

STDMETHODIMP COpcHdaServer::AdviseProcessed(DWORD txn, OPCHDA_TIME* startTime, FILETIME interval, DWORD count,
                                            OPCHANDLE* handles, DWORD* aggregates, DWORD numIntervals,
                                            DWORD* cancelId, HRESULT** errors) {
  if (!startTime || count == 0 || !cancelId || !aggregates || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  const auto start = ResolveTime(startTime);
  if (!start) return E_INVALIDARG;
  const int64_t resample = TicksOf(interval);
  // The client gives no end time, so it is derived from the number of intervals: 6 intervals of 10
  // s make a window of 60 s.
  const FileTime end = *start + static_cast<int64_t>(numIntervals) * resample;
  if (HRESULT hr = ProcessedRule(*start, end, resample); FAILED(hr)) return hr;
  auto t = NewTransaction(kind::kAdviseProcessed);
  t->start = *start;
  t->end = end;
  t->resampleInterval = resample;
  // The subscription advances by the length of its window. Unlike AdviseRaw, the length is not
  // rounded to whole seconds.
  t->updateInterval = end - *start;
  return QueueRequest(std::move(t), txn, count, handles, cancelId, errors, S_OK,
                      [&](COpcHdaTransaction& x, DWORD i) { x.aggregates.push_back(aggregates[i]); });
}

STDMETHODIMP COpcHdaServer::ReadAtTime(DWORD txn, DWORD numTimes, FILETIME* times, DWORD count, OPCHANDLE* handles,
                                       DWORD* cancelId, HRESULT** errors) {
  if (numTimes == 0 || count == 0 || !times || !cancelId || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  auto t = NewTransaction(kind::kReadAtTime);
  // These time stamps apply to all items of the request, whereas the update kinds store one time
  // per item. They are copied because the client's array is only guaranteed to exist during this
  // call.
  for (DWORD i = 0; i < numTimes; ++i) t->times.push_back(TicksOf(times[i]));
  return QueueRequest(std::move(t), txn, count, handles, cancelId, errors, S_OK, [](auto&, DWORD) {});
}

STDMETHODIMP COpcHdaServer::ReadModified(DWORD txn, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues,
                                         DWORD count, OPCHANDLE* handles, DWORD* cancelId, HRESULT** errors) {
  return QueueWindowRequest(kind::kReadModified, txn, startTime, endTime, numValues, false, count, handles, cancelId,
                            errors);
}

// Reads several attributes of one item, so the errors are counted per attribute and not per
// handle. That is why it queues the transaction itself instead of going through QueueRequest.
STDMETHODIMP COpcHdaServer::ReadAttribute(DWORD txn, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, OPCHANDLE handle,
                                          DWORD numAttributes, DWORD* attributeIds, DWORD* cancelId,
                                          HRESULT** errors) {
  if (!startTime || !endTime || numAttributes == 0 || !attributeIds || !cancelId || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  const auto start = ResolveTime(startTime), end = ResolveTime(endTime);
  if (!start || !end) return E_INVALIDARG;
  *cancelId = 0;
  *errors = nullptr;
  auto h = LookupHandle(handle);
  // With a single handle there is no partial success: an unknown one fails the whole call, with
  // the cancel ID at 0 and no error array.
  if (!h) return OPC_E_INVALIDHANDLE;
  auto t = NewTransaction(kind::kReadAttribute);
  t->start = *start;
  t->end = *end;
  t->items = {h->item};
  t->clientHandles = {h->client};
  t->attributeIds.assign(attributeIds, attributeIds + numAttributes);
  t->clientTransactionId = txn;
  t->cancelId = COpcHdaTransaction::NextCancelId();
  t->callback = callback_;
  const uint32_t id = t->cancelId;
  *errors = TaskArray<HRESULT>(numAttributes);
  if (!*errors) return E_OUTOFMEMORY;
  if (!historian_->QueueTransaction(std::move(t), false)) {
    CoTaskMemFree(*errors);
    *errors = nullptr;
    return E_FAIL;
  }
  // As in QueueRequest, the lock held since the start of the call keeps delivery from looking for
  // this ID before it is recorded.
  outstanding_.push_back(id);
  *cancelId = id;
  return S_OK;
}

// The ID is dropped from the outstanding list whether or not the historian still knows it; the
// result depends on the historian alone. A missing historian gives E_FAIL.
STDMETHODIMP COpcHdaServer::Cancel(DWORD cancelId) {
  std::lock_guard lock(lock_);
  auto it = std::find(outstanding_.begin(), outstanding_.end(), cancelId);
  if (it != outstanding_.end()) outstanding_.erase(it);
  return historian_ && historian_->CancelTransaction(cancelId) ? S_OK : E_FAIL;
}

// Each request position is one edit with its own handle, time, value and quality, so a handle
// given twice makes two entries. The callers check the arrays first, because nothing here tests
// times or qualities.
HRESULT COpcHdaServer::AsyncUpdateCommon(uint32_t k, DWORD txn, DWORD count, OPCHANDLE* handles, FILETIME* times,
                                         VARIANT* values, DWORD* qualities, DWORD* cancelId, HRESULT** errors) {
  std::lock_guard lock(lock_);
  auto t = NewTransaction(k);
  std::vector<DWORD> refused;
  HRESULT hr = QueueRequest(std::move(t), txn, count, handles, cancelId, errors, S_OK,
                            [&](COpcHdaTransaction& x, DWORD i) {
                              x.times.push_back(TicksOf(times[i]));
                              // Deleting by time passes neither values nor qualities, so the step
                              // must end before either array is read.
                              if (!values) return;
                              Variant v;
                              // A value the engine cannot hold is stored as empty: the update
                              // then fails for that entry in the callback.
                              if (FAILED(FromVariant(values[i], v))) v = std::monostate{};
                              // A value is added even when its conversion failed; leaving it out
                              // would shift later values against their times and items.
                              x.values.push_back(std::move(v));
                              x.qualities.push_back(qualities[i]);
                            });
  return hr;
}

STDMETHODIMP COpcHdaServer::Insert(DWORD txn, DWORD count, OPCHANDLE* handles, FILETIME* times, VARIANT* values,
                                   DWORD* qualities, DWORD* cancelId, HRESULT** errors) {
  if (count == 0 || !times || !values || !qualities || !cancelId || !errors) return E_INVALIDARG;
  return AsyncUpdateCommon(kind::kInsert, txn, count, handles, times, values, qualities, cancelId, errors);
}

STDMETHODIMP COpcHdaServer::Replace(DWORD txn, DWORD count, OPCHANDLE* handles, FILETIME* times, VARIANT* values,
                                    DWORD* qualities, DWORD* cancelId, HRESULT** errors) {
  if (count == 0 || !times || !values || !qualities || !cancelId || !errors) return E_INVALIDARG;
  return AsyncUpdateCommon(kind::kReplace, txn, count, handles, times, values, qualities, cancelId, errors);
}

STDMETHODIMP COpcHdaServer::InsertReplace(DWORD txn, DWORD count, OPCHANDLE* handles, FILETIME* times,
                                          VARIANT* values, DWORD* qualities, DWORD* cancelId, HRESULT** errors) {
  if (count == 0 || !times || !values || !qualities || !cancelId || !errors) return E_INVALIDARG;
  return AsyncUpdateCommon(kind::kInsertReplace, txn, count, handles, times, values, qualities, cancelId, errors);
}

STDMETHODIMP COpcHdaServer::DeleteRaw(DWORD txn, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD count,
                                      OPCHANDLE* handles, DWORD* cancelId, HRESULT** errors) {
  // A delete has no value limit and no bounds, so it passes 0 and false to the shared window path.
  return QueueWindowRequest(kind::kDeleteRaw, txn, startTime, endTime, 0, false, count, handles, cancelId, errors);
}

STDMETHODIMP COpcHdaServer::DeleteAtTime(DWORD txn, DWORD count, OPCHANDLE* handles, FILETIME* times,
                                         DWORD* cancelId, HRESULT** errors) {
  if (count == 0 || !times || !cancelId || !errors) return E_INVALIDARG;
  return AsyncUpdateCommon(kind::kDeleteAtTime, txn, count, handles, times, nullptr, nullptr, cancelId, errors);
}

STDMETHODIMP COpcHdaServer::Read(DWORD txn, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD count,
                                 OPCHANDLE* handles, DWORD* cancelId, HRESULT** errors) {
  return QueueWindowRequest(kind::kReadAnnotations, txn, startTime, endTime, 0, false, count, handles, cancelId,
                            errors);
}

STDMETHODIMP COpcHdaServer::Insert(DWORD txn, DWORD count, OPCHANDLE* handles, FILETIME* times,
                                   OPCHDA_ANNOTATION* annotations, DWORD* cancelId, HRESULT** errors) {
  if (count == 0 || !handles || !times || !annotations || !cancelId || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  auto t = NewTransaction(kind::kInsertAnnotations);
  return QueueRequest(std::move(t), txn, count, handles, cancelId, errors, S_OK,
                      [&](COpcHdaTransaction& x, DWORD i) {
                        // Time and annotation are added together for each known handle, so both
                        // lists keep the order of the items.
                        x.times.push_back(TicksOf(times[i]));
                        x.annotations.push_back(AnnotationsOf(annotations[i]));
                      });
}

STDMETHODIMP COpcHdaServer::ReadRawWithUpdate(DWORD txn, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime,
                                              DWORD numValues, FILETIME duration, FILETIME interval, DWORD count,
                                              OPCHANDLE* handles, DWORD* cancelId, HRESULT** errors) {
  if (!startTime || !endTime || count == 0 || !cancelId || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  const auto start = ResolveTime(startTime), end = ResolveTime(endTime);
  if (!start || !end) return E_INVALIDARG;
  // The rule is applied with a value count of 0, so the client's own count does not influence
  // whether the range is accepted. That count is still stored in the transaction below.
  if (HRESULT hr = RawRule(*start, *end, 0); FAILED(hr)) return hr;
  const int64_t span = TicksOf(duration);
  // Playback runs forward in time, so an end before the start is refused. A duration of zero is
  // refused too, as its windows would cover no time.
  if (*end < *start || span <= 0 || static_cast<int64_t>(TicksOf(interval)) < 0) return E_INVALIDARG;
  HRESULT success = S_OK;
  auto t = NewTransaction(kind::kReadRawWithUpdate);
  t->updateInterval = RoundInterval(TicksOf(interval), success);
  t->start = *start;
  t->rangeEnd = *end;
  t->span = span;
  // The first window is cut at the end of the whole range: from 10:00 with a duration of 10
  // minutes it ends at 10:10, or at 10:05 if the range ends there.
  t->end = std::min(*start + span, *end);
  t->numValues = numValues;
  const FileTime from = *start;
  // Each item gets its own next start, at first the start of the range, so the list has one entry
  // per known item.
  return QueueRequest(std::move(t), txn, count, handles, cancelId, errors, success,
                      [from](COpcHdaTransaction& x, DWORD) { x.nextStart.push_back(from); });
}

STDMETHODIMP COpcHdaServer::ReadProcessedWithUpdate(DWORD txn, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime,
                                                    FILETIME interval, DWORD numIntervals, FILETIME updateInterval,
                                                    DWORD count, OPCHANDLE* handles, DWORD* aggregates,
                                                    DWORD* cancelId, HRESULT** errors) {
  if (!startTime || !endTime || count == 0 || !cancelId || !aggregates || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  const auto start = ResolveTime(startTime), end = ResolveTime(endTime);
  if (!start || !end) return E_INVALIDARG;
  const int64_t resample = TicksOf(interval);
  if (HRESULT hr = ProcessedRule(*start, *end, resample); FAILED(hr)) return hr;
  // The window length is the number of intervals times the resample interval, so a zero in either
  // would give a playback window of no length.
  if (*end < *start || numIntervals == 0 || resample == 0 || static_cast<int64_t>(TicksOf(updateInterval)) < 0)
    return E_INVALIDARG;
  HRESULT success = S_OK;
  auto t = NewTransaction(kind::kReadProcessedWithUpdate);
  // Only the pace of the updates is rounded to whole seconds; the resample interval is stored
  // below as the client gave it.
  t->updateInterval = RoundInterval(TicksOf(updateInterval), success);
  t->start = *start;
  t->rangeEnd = *end;
  t->resampleInterval = resample;
  t->span = static_cast<int64_t>(numIntervals) * resample;
  // With 6 intervals of 10 s the first window covers 60 s, or less when the range ends sooner.
  t->end = std::min(*start + t->span, *end);
  return QueueRequest(std::move(t), txn, count, handles, cancelId, errors, success,
                      [&](COpcHdaTransaction& x, DWORD i) { x.aggregates.push_back(aggregates[i]); });
}

// ---- Delivery ----------------------------------------------------------------------------------

bool COpcHdaServer::QueueContinuation(const COpcHdaTransaction& done) {
  // Starts from a copy of the finished request and rebuilds the per-item lists with just the items
  // that have more data. If only the second of three items continues, the next round has one item,
  // at index 0 in each list.
  auto next = done.CopyRequest();
  next->items.clear();
  next->clientHandles.clear();
  next->aggregates.clear();
  next->skip.clear();
  for (size_t i = 0; i < done.items.size(); ++i) {
    if (!Continues(done, i)) continue;
    next->items.push_back(done.items[i]);
    next->clientHandles.push_back(done.clientHandles[i]);
    if (i < done.aggregates.size()) next->aggregates.push_back(done.aggregates[i]);
    // Skips what was delivered, also for a read without a number of values.
    const uint32_t before = i < done.skip.size() ? done.skip[i] : 0;
    // The count adds up over the rounds: 1000 values skipped before and 1000 delivered now make
    // 2000 to skip next time.
    next->skip.push_back(before + static_cast<uint32_t>(Delivered(done, i)));
  }
  next->errors.assign(next->items.size(), S_OK);
  return historian_->QueueTransaction(std::move(next), true);
}

// Works in three steps: under the lock it picks the sink and closes the round with the historian,
// then it calls the client without the lock, and last it queues a continuation if one is needed.
// The client call must stay outside lock_, or a client that calls the server from another thread
// while handling the callback would block.
void COpcHdaServer::OnTransactionComplete(COpcHdaTransaction& t, COpcHdaHistorian& h) {
  const uint32_t id = t.cancelId;
  COpcHdaHistorian* historian = &h;
  // Holds a reference to the sink, so it stays alive if the client disconnects it while the
  // unlocked call is running.
  com::ComPtr<IUnknown> sinkHolder;
  bool still = false;
  size_t continuing = 0;
  {
    std::lock_guard lock(lock_);
    std::vector<com::ComPtr<IUnknown>> sinks = data_.Sinks();
    const bool subscription = kind::IsSubscription(t.kind);
    // With nobody to deliver to, the result is dropped and no continuation is queued, but the
    // historian must still be told that the round is over. A subscription stays in the outstanding
    // list until its final round.
    if (!callback_ || sinks.empty()) {
      if (subscription) historian->CompleteRound(id);
      else historian->CompleteTransaction(id, false);
      auto it = std::find(outstanding_.begin(), outstanding_.end(), id);
      if (it != outstanding_.end() && (!kind::IsSubscription(t.kind) || t.finalRound)) outstanding_.erase(it);
      return;
    }
    // Only the first connected sink receives the result.
    sinkHolder = sinks.front();
    // Items are counted before the transaction is completed, because the historian must be told
    // whether more rounds follow. If one of three items has more data, the client gets all three
    // now and that one again in a later callback.
    for (size_t i = 0; i < t.errors.size(); ++i)
      if (Continues(t, i)) ++continuing;
    // A live subscription keeps its pending entry for the next round.
    const bool more = subscription ? !t.finalRound : continuing > 0;
    // A false result means the historian no longer holds the transaction as pending, which is
    // treated as cancelled below.
    still = subscription ? historian->CompleteRound(id) : historian->CompleteTransaction(id, more);
    // The ID leaves the outstanding list with the last round, so a read that continues or a live
    // subscription keeps it.
    if (still && !more) {
      auto it = std::find(outstanding_.begin(), outstanding_.end(), id);
      if (it != outstanding_.end()) outstanding_.erase(it);
    }
  }
  auto* sink = static_cast<IOPCHDA_DataCallback*>(sinkHolder.get());
  // A cancelled request is answered with its cancel ID, and the data already read for it is not
  // delivered.
  if (!still) {
    sink->OnCancelComplete(id);
    return;
  }
  const DWORD n = static_cast<DWORD>(t.items.size());
  // A copy, so that conversion failures marked below reach the client without changing t.errors,
  // which QueueContinuation reads again after the callback.
  std::vector<HRESULT> errors(t.errors.begin(), t.errors.end());
  switch (t.kind) {
    case kind::kReadRaw:
    case kind::kReadProcessed:
    case kind::kReadAtTime:
    case kind::kAdviseRaw:
    case kind::kAdviseProcessed:
    case kind::kReadRawWithUpdate:
    case kind::kReadProcessedWithUpdate: {
      std::vector<OPCHDA_ITEM> items(n);
      // OnPlayback takes an array of pointers where the other callbacks take the structures
      // themselves. The vector of items is not resized after this, so the addresses stay valid.
      std::vector<OPCHDA_ITEM*> pointers(n);
      for (DWORD i = 0; i < n; ++i) {
        // Raw reads and reads at given times carry no aggregates, so 0 is passed for them.
        const uint32_t aggregate = i < t.aggregates.size() ? t.aggregates[i] : 0;
        // An item that cannot be converted is still sent in its place with E_OUTOFMEMORY, so the
        // other items keep their positions.
        if (!FillItem(t.results[i], t.clientHandles[i], aggregate, items[i])) errors[i] = E_OUTOFMEMORY;
        pointers[i] = &items[i];
      }
      if (t.kind == kind::kAdviseRaw || t.kind == kind::kAdviseProcessed)
        sink->OnDataChange(t.clientTransactionId, t.status, n, items.data(), errors.data());
      else if (t.kind == kind::kReadRawWithUpdate || t.kind == kind::kReadProcessedWithUpdate)
        sink->OnPlayback(t.clientTransactionId, t.status, n, pointers.data(), errors.data());
      else
        sink->OnReadComplete(t.clientTransactionId, t.status, n, items.data(), errors.data());
      // The structures are input arguments of the callback, so their memory remains the server's
      // and is freed once the client has returned.
      for (auto& item : items) FreeItem(item);
      break;
    }
    case kind::kReadAttribute: {
      const DWORD count = static_cast<DWORD>(t.attributes.size());
      std::vector<OPCHDA_ATTRIBUTE> values(count);
      const OPCHANDLE client = t.clientHandles.empty() ? 0 : t.clientHandles[0];
      for (DWORD i = 0; i < count; ++i) {
        // Results come in the order of the requested IDs, so the index alone links each result to
        // its ID.
        t.attributes[i].attributeId = t.attributeIds[i];
        if (!FillAttribute(t.attributes[i], client, values[i])) errors[i] = E_OUTOFMEMORY;
      }
      sink->OnReadAttributeComplete(t.clientTransactionId, t.status, client, count, values.data(), errors.data());
      for (auto& v : values) FreeAttribute(v);
      break;
    }
    case kind::kReadModified: {
      std::vector<OPCHDA_MODIFIEDITEM> items(n);
      for (DWORD i = 0; i < n; ++i)
        if (!FillModified(t.modified[i], t.clientHandles[i], items[i])) errors[i] = E_OUTOFMEMORY;
      sink->OnReadModifiedComplete(t.clientTransactionId, t.status, n, items.data(), errors.data());
      for (auto& item : items) FreeModified(item);
      break;
    }
    case kind::kReadAnnotations: {
      std::vector<OPCHDA_ANNOTATION> items(n);
      for (DWORD i = 0; i < n; ++i)
        if (!FillAnnotation(t.annotations[i], t.clientHandles[i], items[i])) errors[i] = E_OUTOFMEMORY;
      sink->OnReadAnnotations(t.clientTransactionId, t.status, n, items.data(), errors.data());
      for (auto& item : items) FreeAnnotation(item);
      break;
    }
    case kind::kInsertAnnotations: {
      // The callback needs a plain array of OPCHANDLE it may point into, so the handles are copied
      // into one.
      std::vector<OPCHANDLE> clients(t.clientHandles.begin(), t.clientHandles.end());
      sink->OnInsertAnnotations(t.clientTransactionId, t.status, n, clients.data(), errors.data());
      break;
    }
    // Value inserts, replaces and both kinds of delete end here. A new transaction kind without a
    // case of its own would also be reported as an update.
    default: {
      std::vector<OPCHANDLE> clients(t.clientHandles.begin(), t.clientHandles.end());
      sink->OnUpdateComplete(t.clientTransactionId, t.status, n, clients.data(), errors.data());
      break;
    }
  }
  // Queued after the client has returned from the callback, so the next round cannot overtake this
  // one. The lock is taken again because it was released for that call.
  if (continuing > 0) {
    std::lock_guard lock(lock_);
    QueueContinuation(t);
  }
}

}  // namespace orv::hda
