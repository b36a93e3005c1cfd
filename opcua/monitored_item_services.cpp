// MonitoredItem service set and sampling.
#include "opcua/server_internal.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace ua {

namespace {

bool ValueChanged(const Variant& a, const Variant& b, double deadband) {
  if (a.type != b.type) return true;
  switch (a.type) {
    case kBoolean: return a.b != b.b;
    // NaN differs from itself, so a plain comparison would report a value that stays NaN at every
    // sample.
    case kDouble: return deadband > 0 ? std::fabs(a.d - b.d) > deadband : !(a.d == b.d) && !(std::isnan(a.d) && std::isnan(b.d));
    case kInt32: case kDateTime: case kUInt32: case kByte:
      return deadband > 0 ? std::fabs(static_cast<double>(a.i - b.i)) > deadband : a.i != b.i;
    // Covers both a single string and an array, which are kept in different members.
    case kString: return a.s != b.s || a.strings != b.strings;
    case kExtensionObject: return a.ext.body != b.ext.body;
    case kLocalizedText: return a.text.text != b.text.text;
    // Types without a comparison here count as changed each time, so an update is repeated rather
    // than lost.
    default: return true;
  }
}

// What a created or modified item takes from the request: the revised parameters and the time
// stamps to return.
template <typename Item, typename Parameters>
void TakeParameters(Item& item, const Parameters& p, uint32_t timestamps) {
  // The filter is left out: creating parses it into the item, modifying into a probe first.
  item.clientHandle = p.clientHandle;
  item.samplingMs = p.samplingMs;
  item.queueSize = p.queueSize;
  item.discardOldest = p.discardOldest;
  item.timestamps = timestamps;
}

}  // namespace


// Limits a broken filter to its own item. Without the catch, the exception would leave the service
// method and end the whole request. The filter body has a decoder of its own, so the request's
// decoder still stands at the next item.
uint32_t ServerCore::ParseFilterSafely(const ExtensionObject& filter, uint32_t attribute, NodeRef node,
                                       MonitoredItem& item) const {
  try {
    return ParseFilter(filter, attribute, node, item);
  } catch (const DecodeError&) {
    return status::BadMonitoredItemFilterInvalid;  // a data change filter that does not decode
  }
}

namespace {
// Data types whose values an absolute deadband can compare: the numbers.
bool IsNumberType(uint32_t dataType) {
  switch (dataType) {
    case id::SByte: case id::Byte: case id::Int16: case id::UInt16: case id::Int32: case id::UInt32:
    case id::Int64: case id::UInt64: case id::Float: case id::Double: case id::Duration:
    case id::Number: case id::Integer: case id::UInteger:
      return true;
    // Boolean, String or DateTime, for example: ParseFilter answers an absolute deadband on them
    // with BadFilterNotAllowed.
    default:
      return false;
  }
}
}  // namespace

// Sets the defaults first and writes the requested trigger and deadband only after all checks, so
// a refused filter leaves the defaults in `item`.
uint32_t ServerCore::ParseFilter(const ExtensionObject& filter, uint32_t attribute, NodeRef node,
                                 MonitoredItem& item) const {
  item.trigger = kStatusValue;
  item.deadband = 0;
  // No filter at all is valid for every attribute: status and value are watched, without a
  // deadband.
  if (filter.typeId.IsNull() && filter.encoding == 0) return status::Good;
  if (attribute != kAttrValue) return status::BadFilterNotAllowed;
  if (!(filter.typeId == NodeId::Num(0, id::DataChangeFilter)) || filter.encoding != 1)
    return status::BadMonitoredItemFilterUnsupported;
  Decoder f(filter.body);
  uint32_t trigger = f.U32();
  uint32_t deadbandType = f.U32();
  double deadband = f.F64();
  constexpr uint32_t kNoDeadband = 0, kAbsolute = 1, kPercent = 2;
  // The triggers are ordered by how much they watch, and Changed relies on that order; anything
  // above the last is unknown.
  if (trigger > kStatusValueTimestamp) return status::BadMonitoredItemFilterInvalid;
  if (deadbandType > kPercent) return status::BadDeadbandFilterInvalid;
  // A percent deadband needs the engineering range of an analog item, which no variable here has.
  if (deadbandType == kPercent) return status::BadMonitoredItemFilterUnsupported;
  if (deadbandType == kAbsolute) {
    if (!(deadband >= 0)) return status::BadDeadbandFilterInvalid;  // negative or NaN
    if (!IsNumberType(space_.DataTypeOf(node))) return status::BadFilterNotAllowed;
  }
  item.trigger = trigger;
  // Without a deadband type the number sent along is ignored.
  item.deadband = deadbandType == kNoDeadband ? 0 : deadband;
  return status::Good;
}

// The statements follow the order of the fields in the request, so they cannot be rearranged. A
// negative or NaN sampling interval takes the publishing interval as it is; others are clamped, so
// with the default limits 0 becomes 50 ms. The inner maximum keeps the upper bound from falling
// below the lower, which std::clamp does not allow. A queue size of 0 becomes 1, and 1000 becomes
// 100 by default.
ServerCore::MonitoringParameters ServerCore::ReadParameters(Decoder& d, const Subscription& sub) {
  MonitoringParameters p;
  p.clientHandle = d.U32();
  double sampling = d.F64();
  p.samplingMs = std::isnan(sampling) || sampling < 0
                     ? sub.publishingMs
                     : std::clamp(sampling, config_.limits.minSamplingIntervalMs, std::max(kMaxSamplingMs, config_.limits.minSamplingIntervalMs));
  p.filter = d.Ext();
  p.queueSize = std::clamp<uint32_t>(d.U32(), 1, config_.limits.maxQueueSize);
  p.discardOldest = d.Bool();
  return p;
}

// Shared by create and modify. Only creating sends ids, since a client that modifies items already
// named them.
void ServerCore::RespondItemResults(ChannelLink& ch, uint32_t requestId, uint32_t handle, uint32_t typeId, DateTime now,
                                    const std::vector<ItemResult>& results, bool withIds) {
  Respond(ch, requestId, handle, typeId, now, [&](Encoder& e) {
    e.I32(static_cast<int32_t>(results.size()));
    for (const ItemResult& r : results) {
      e.U32(r.status);
      if (withIds) e.U32(r.id);
      e.F64(r.sampling);
      e.U32(r.queue);
      e.EmptyExt();
    }
    e.EmptyArray();
  });
}

// Takes the mask from the caller, not from the member, because the item's choice of time stamps
// may drop some of them. The fields must go out in this order, as the reader knows only from the
// mask which ones follow.
void QueuedValue::Encode(Encoder& e, uint8_t mask) const {
  e.U8(mask);
  // Only the value comes from `full`; status and times are in this object's own fields, where
  // Sample copied them.
  if (full) {
    if (mask & DataValue::kHasValue) e.Var(full->value);
  } else if (mask & DataValue::kHasValue) {
    e.U8(type);
    switch (type) {
      case kBoolean: e.Bool(i != 0); break;
      case kInt32: e.I32(static_cast<int32_t>(i)); break;
      case kDateTime: e.I64(i); break;
      // Doubles: FromSample gives every other code this type.
      default: e.F64(d); break;
    }
  }
  if (mask & DataValue::kHasStatus) e.U32(status);
  if (mask & DataValue::kHasSourceTime) e.I64(source);
  if (mask & DataValue::kHasServerTime) e.I64(server);
}

namespace {

// Turns a tag's sample into the compact form, with the value in `i` or `d` and no DataValue behind
// it. The status is flagged only when it is not zero; a missing status reads as Good.
QueuedValue FromSample(const VarSlot::Sample& s) {
  QueuedValue q;
  q.mask = DataValue::kHasValue | DataValue::kHasSourceTime | DataValue::kHasServerTime |
           (s.status ? DataValue::kHasStatus : 0);
  switch (s.code) {
    case kCodeBoolean: q.type = kBoolean; q.i = s.i != 0; break;
    case kCodeInt32: q.type = kInt32; q.i = s.i; break;
    case kCodeDateTime: q.type = kDateTime; q.i = SampleTicks(s); break;
    default: q.type = kDouble; q.d = s.d; break;
  }
  q.status = s.status;
  q.source = s.source;
  q.server = s.server;
  return q;
}

// Decides by the item's trigger whether a sample is worth queuing. A new status counts for every
// trigger, a new source time only for the widest, and the value from `kStatusValue` up.
bool Changed(const ServerCore::MonitoredItem& item, const QueuedValue& now) {
  const QueuedValue& last = item.last;
  if (now.status != last.status) return true;
  if (item.trigger == kStatusValueTimestamp && now.source != last.source) return true;
  if (item.trigger < kStatusValue) return false;
  // One side full and the other compact counts as a change, without comparing the contents.
  if (now.full || last.full) {
    if (!now.full || !last.full) return true;
    return ValueChanged(now.full->value, last.full->value, item.deadband);
  }
  if (now.type != last.type) return true;
  if (now.type == kDouble)
    return item.deadband > 0 ? std::fabs(now.d - last.d) > item.deadband
                             : !(now.d == last.d) && !(std::isnan(now.d) && std::isnan(last.d));
  return item.deadband > 0 ? std::fabs(static_cast<double>(now.i - last.i)) > item.deadband : now.i != last.i;
}

}  // namespace

// A full item queue gives up its oldest or its newest value. Either way as many stay queued as
// before, so the server's total is left alone; only the last path adds to it.
void ServerCore::Enqueue(MonitoredItem& item, QueuedValue sample, uint8_t mask) {
  size_t queued = item.Queued();
  if (queued >= item.queueSize) {
    if (item.discardOldest) {
      item.TakeOldest(1);
      item.QueueSample(std::move(sample), mask);
    } else {
      item.ReplaceNewest(std::move(sample), mask);
    }
    return;
  }
  // An item with nothing queued still gets its one value when the total is used up, so no item
  // falls silent; the total can therefore go past the limit by one value for each such item.
  if (usage_.queuedNotifications >= config_.limits.maxQueuedNotifications && queued) {
    item.ReplaceNewest(std::move(sample), mask);  // all queues together are full: the newest value replaces the last
    return;
  }
  item.QueueSample(std::move(sample), mask);
  ++usage_.queuedNotifications;
}

// The count is taken off before the queue is cleared, while it is still known.
void ServerCore::DropQueue(MonitoredItem& item) {
  usage_.queuedNotifications -= item.Queued();
  item.ClearQueue();
}

// Reads the item's current value and queues it if it changed. `force` skips the comparison: a new
// or newly enabled item owes the client a first value.
void ServerCore::Sample(Subscription& sub, MonitoredItem& item, DateTime now, bool force) {
  if (item.mode == kDisabled) return;
  // From here on a heap entry for this item is stale. The next interval counts from this sample,
  // even if the value turns out unchanged.
  item.changePending = false;
  item.nextSampleAt = now + static_cast<DateTime>(item.samplingMs * kTicksPerMs);
  bool tagValue = item.attribute == kAttrValue && !item.stored;
  // Other attributes do not change while the server runs.
  if (item.hasLast && !force && item.attribute != kAttrValue) return;
  QueuedValue q;
  // Tag values are read straight from their slot; other attributes and stored values go through
  // SampleAttribute and keep a full DataValue.
  if (tagValue) {
    q = FromSample(space_.Slot(item.tag)->Load());
  } else {
    DataValue dv;
    uint32_t result = SampleAttribute(item.Target(), item.attribute, dv, now);
    if (item.attribute == kAttrNodeId || item.attribute == kAttrBrowseName || item.attribute == kAttrDataType ||
        item.attribute == kAttrArrayDimensions) {
      dv = DataValue{};  // structured attributes are read, not monitored for content
    }
    // A failed read becomes a sample with nothing but its status, so the client is told of the
    // failure, and of the recovery too, as a change of status.
    if (result != status::Good) {
      dv = DataValue{};
      dv.mask = DataValue::kHasStatus;
      dv.status = result;
    }
    q.mask = dv.mask;
    q.status = dv.status;
    q.source = dv.sourceTime;
    q.server = dv.serverTime;
    // Last, because `dv` is moved from here.
    q.full = std::make_shared<const DataValue>(std::move(dv));
  }
  if (item.hasLast && !force && !Changed(item, q)) return;
  item.hasLast = true;
  // The time stamps a client does not want are dropped from this copy only; the sample's own mask
  // stays whole.
  uint8_t mask = q.mask;
  if (item.timestamps == kServer || item.timestamps == kNeither) mask &= ~DataValue::kHasSourceTime;
  if (item.timestamps == kSource || item.timestamps == kNeither) mask &= ~DataValue::kHasServerTime;
  Enqueue(item, std::move(q), mask);
  // The flag keeps an item from standing in `queuedItems` twice when several values queue up.
  if (!item.listed) {
    item.listed = true;
    sub.queuedItems.push_back(item.id);
  }
  // Marks the items linked to this one. Only those in sampling mode need it: reporting items are
  // sent anyway, and disabled ones have nothing to send.
  if (auto links = sub.links.empty() ? sub.links.end() : sub.links.find(item.id); links != sub.links.end())
    for (uint32_t linked : links->second)
      if (MonitoredItem* other = sub.items.Find(linked); other && other->mode == kSampling) other->triggered = true;
}

namespace {
// The value of a tag, which pushes change, or of a standard variable, which nobody pushes.
bool IsTagValue(const ServerCore::MonitoredItem& item) { return item.attribute == kAttrValue && !item.stored; }
// Stored values are looked at on a timer, since no push announces their changes.
bool IsPolled(const ServerCore::MonitoredItem& item) { return item.attribute == kAttrValue && item.stored; }
using DueEntry = std::pair<DateTime, uint32_t>;
// An item sampled as often as its subscription publishes is sampled right before each
// publishing cycle: its change belongs in this message, however the timers fell.
bool SampledWithPublishing(const ServerCore::Subscription& sub, const ServerCore::MonitoredItem& item, DateTime now) {
  // The intervals must be exactly equal. They are when the client asked for a negative interval,
  // because ReadParameters then copies the publishing interval, unless that has changed since.
  return now >= sub.nextPublish && item.samplingMs == sub.publishingMs;
}
}  // namespace

// Rebuilds what SampleChanged looks items up by: pairs of tag and position, sorted, the positions
// of polled items, and the shortest interval among items that queue more than one value. The
// positions hold only for the current layout of `items`, which is why it is noted at the end and
// compared on each tick. Disabled items are left out.
void ServerCore::IndexItems(Subscription& sub) {
  size_t tagItems = 0;
  for (const auto& item : sub.items) tagItems += item.mode != kDisabled && IsTagValue(item);
  std::vector<std::pair<int32_t, uint32_t>> byTag;  // of exactly the size needed
  byTag.reserve(tagItems);
  sub.polled.clear();
  sub.fastestQueuedMs = 0;
  for (size_t k = 0; k < sub.items.size(); ++k) {
    const MonitoredItem& item = sub.items.At(k);
    if (item.mode == kDisabled) continue;
    // Zero stands for none found yet. An item with a queue of one needs no extra ticks, as only
    // its newest value is kept.
    if (item.queueSize > 1 && (sub.fastestQueuedMs == 0 || item.samplingMs < sub.fastestQueuedMs))
      sub.fastestQueuedMs = item.samplingMs;
    if (IsTagValue(item)) byTag.emplace_back(item.tag, static_cast<uint32_t>(k));
    else if (IsPolled(item)) sub.polled.push_back(static_cast<uint32_t>(k));
  }
  // Sorted by tag, so that SampleChanged can search it or walk it beside the pushed tags.
  std::sort(byTag.begin(), byTag.end());
  sub.byTag = std::move(byTag);
  sub.indexedLayout = sub.items.Layout();
}

// Puts the item on a heap with the earliest due time in front; `std::greater` is what turns the
// standard heap that way, so every heap call here needs it.
void ServerCore::AwaitSample(Subscription& sub, MonitoredItem& item) {
  item.changePending = true;
  // Entries of deleted or already sampled items are dropped when they come up; when they pile
  // up (items deleted while waiting long intervals), the heap is swept.
  if (sub.due.size() > 2 * sub.items.size() + 64) {
    // With 10 items the sweep starts beyond 84 entries. It breaks the heap order, so the heap is
    // built anew.
    std::erase_if(sub.due, [&](const DueEntry& e) {
      const MonitoredItem* waiting = sub.items.Find(e.second);
      return !waiting || !waiting->changePending;
    });
    std::make_heap(sub.due.begin(), sub.due.end(), std::greater<>());
  }
  sub.due.emplace_back(item.nextSampleAt, item.id);
  std::push_heap(sub.due.begin(), sub.due.end(), std::greater<>());
}

// A pushed value is sampled at once when the item's interval since its last sample has passed;
// otherwise when it has, with the newest value then. So each item is sampled at most once per
// interval, and only when something changed.
void ServerCore::ItemChanged(Subscription& sub, MonitoredItem& item, DateTime now) {
  // An item already waiting needs nothing more: it reads the newest value when its time comes.
  if (item.mode == kDisabled || item.changePending) return;
  if (now >= item.nextSampleAt || SampledWithPublishing(sub, item, now))
    Sample(sub, item, now, false);
  else AwaitSample(sub, item);
}

// One tick of a subscription: refresh the index, handle the pushed tags, bring forward what must
// go into a message due now, take the waiting items whose time has come, then the polled ones, and
// note when to look again.
void ServerCore::SampleChanged(Subscription& sub, DateTime now) {
  if (sub.indexedLayout != sub.items.Layout()) IndexItems(sub);
  // A subscription that missed a tick (it is new, its session had no channel, or it was another
  // session's) does not know what was pushed meanwhile: every item looks once, at once. When the
  // pushes could not be told apart, every item looks whenever it is due.
  const bool missed = sub.sampledRound + 1 != sampleRound_;
  sub.sampledRound = sampleRound_;
  // With a shortest queued interval of 100 ms the next look is 100 ms from now; without such items
  // there is no bound yet.
  DateTime next = sub.fastestQueuedMs > 0 ? now + static_cast<DateTime>(sub.fastestQueuedMs * kTicksPerMs)
                                          : std::numeric_limits<DateTime>::max();
  auto& byTag = sub.byTag;
  if (missed) {
    for (auto& entry : byTag) Sample(sub, sub.items.At(entry.second), now, false);
  } else if (everyTagChanged_) {
    // Nothing waits on the heap for this path, so each item's next due time has to go into `next`.
    for (auto& entry : byTag) {
      MonitoredItem& item = sub.items.At(entry.second);
      if (now >= item.nextSampleAt || SampledWithPublishing(sub, item, now)) Sample(sub, item, now, false);
      next = std::min(next, item.nextSampleAt);
    }
  } else if (changedTags_.size() * 8 < byTag.size()) {
    // Few pushes: a binary search for each tag. With 1000 entries up to 124 tags go this way, and
    // 125 take the single pass. Position 0 makes the search land on the first entry of the tag.
    for (int32_t tag : changedTags_)
      for (auto it = std::lower_bound(byTag.begin(), byTag.end(), std::make_pair(tag, uint32_t{0}));
           it != byTag.end() && it->first == tag; ++it)
        ItemChanged(sub, sub.items.At(it->second), now);
  } else {
    // Many pushes: one pass over both sorted lists.
    auto it = byTag.begin();
    // Needs `changedTags_` in ascending order, as `it` only moves forward.
    for (int32_t tag : changedTags_) {
      while (it != byTag.end() && it->first < tag) ++it;
      // A second iterator walks the entries of this tag, since several items may watch it.
      for (auto same = it; same != byTag.end() && same->first == tag; ++same)
        ItemChanged(sub, sub.items.At(same->second), now);
    }
  }
  // Items waiting for the same interval as the publishing one are sampled now, even if a little
  // early, so that their change does not miss this message.
  if (now >= sub.nextPublish)
    for (size_t k = 0; k < sub.due.size(); ++k)
      if (MonitoredItem* item = sub.items.Find(sub.due[k].second);
          item && item->changePending && SampledWithPublishing(sub, *item, now))
        Sample(sub, *item, now, false);  // its entry stays, to be dropped when it comes up
  while (!sub.due.empty() && sub.due.front().first <= now) {
    std::pop_heap(sub.due.begin(), sub.due.end(), std::greater<>());
    const uint32_t id = sub.due.back().second;
    sub.due.pop_back();
    // An entry from before the item's last sample is stale: the item, waiting again, has
    // another entry at its next due time.
    MonitoredItem* item = sub.items.Find(id);
    // All three conditions matter: the item may have been deleted, already sampled, or sampled and
    // set waiting again for later.
    if (item && item->changePending && now >= item->nextSampleAt) Sample(sub, *item, now, false);
  }
  for (uint32_t k : sub.polled) {
    MonitoredItem& item = sub.items.At(k);
    if (now >= item.nextSampleAt) Sample(sub, item, now, false);
    next = std::min(next, item.nextSampleAt);
  }
  // Covers queued, polled and undistinguished pushes; the times of waiting items stay in the `due`
  // heap.
  sub.nextSample = next;
}

// Reads and checks the part that create and modify requests share. A null result means that the
// fault has been sent, so the caller just returns. Otherwise the decoder stands at the first of
// `n` items.
ServerCore::Subscription* ServerCore::ItemsRequest(ChannelLink& ch, uint32_t rid, uint32_t handle, Decoder& d,
                                                  Session& s, DateTime now, uint32_t& ts, size_t& n) {
  uint32_t subId = d.U32();
  ts = d.U32();
  n = d.ArrayLength(8);
  Subscription* sub = FindSubscription(s, subId);
  // All three fields are read before this; the first condition that fails names the fault.
  uint32_t result = !sub ? status::BadSubscriptionIdInvalid
                    : ts > kNeither ? status::BadTimestampsToReturnInvalid
                    : n == 0 ? status::BadNothingToDo
                    : n > config_.limits.maxNodesPerRequest ? status::BadTooManyOperations
                    : status::Good;
  if (result == status::Good) return sub;
  Fault(ch, rid, handle, result, now);
  return nullptr;
}

// Makes room for the whole request first, then judges each item by itself, so one that is refused
// does not stop the others. Results keep the order of the request.
void ServerCore::CreateMonitoredItems(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                      DateTime now) {
  uint32_t ts = 0;
  size_t n = 0;
  Subscription* sub = ItemsRequest(ch, rid, h.handle, d, *s, now, ts, n);
  if (!sub) return;
  ReclaimSubscriptions(0, n);
  const ServerLimits& limits = config_.limits;
  // The items this connection's sessions hold, against its share.
  size_t held = HeldOn(ch).items;
  // Asked again for every item, because `held`, the subscription and the total all grow within the
  // loop.
  auto full = [&] {
    return held >= limits.maxItemsPerConnection || sub->items.size() >= limits.maxItemsPerSubscription ||
           usage_.monitoredItems >= limits.maxMonitoredItems;
  };
  std::vector<ItemResult> created;
  // The inner minimum keeps the unsigned subtraction from wrapping: with a limit of 50000 and
  // 50010 held, the room is 0.
  const size_t room = std::min({limits.maxItemsPerSubscription - std::min(sub->items.size(), limits.maxItemsPerSubscription),
                                limits.maxItemsPerConnection - std::min(held, limits.maxItemsPerConnection)});
  MakeRoomFairly(ch, Table::Items, std::min(n, room), now);
  sub->items.Reserve(std::min(n, room));
  for (size_t k = 0; k < n; ++k) {
    MonitoredItem item;
    // Every field of the item is read before the first check, so that a refused item leaves the
    // decoder at the next one.
    NodeId nid = d.Node();
    uint32_t attribute = d.U32();
    std::string range = d.Str();
    d.QName();
    uint32_t mode = d.U32();
    MonitoringParameters p = ReadParameters(d, *sub);
    TakeParameters(item, p, ts);
    const NodeRef node = space_.Find(nid);
    item.SetTarget(node);
    DataValue probe;
    // The probe only asks whether the node has the attribute. Any other failure to read it is let
    // through and becomes the item's first value. An index range is refused whatever it says.
    uint32_t status = !node ? status::BadNodeIdUnknown
                      : SampleAttribute(node, attribute, probe, now) == status::BadAttributeIdInvalid
                          ? status::BadAttributeIdInvalid
                      : !range.empty() ? status::BadIndexRangeInvalid
                      : mode > kReporting ? status::BadMonitoringModeInvalid
                      : full() ? status::BadTooManyMonitoredItems
                      : status::Good;
    if (status == status::Good) status = ParseFilterSafely(p.filter, attribute, node, item);
    if (status != status::Good) {
      created.push_back({status, 0, 0, 0});
      continue;
    }
    item.attribute = static_cast<uint8_t>(attribute);  // a valid attribute id is small
    item.mode = static_cast<uint8_t>(mode);
    // Refused items use up no id.
    item.id = sub->nextItemId++;
    // Must come after the id and the mode are set, because Sample puts the id on `queuedItems` and
    // leaves disabled items alone, and before the item is moved into the subscription.
    Sample(*sub, item, now, true);
    created.push_back({status::Good, item.id, item.samplingMs, item.queueSize});
    sub->items.Add(std::move(item));
    // Counted at once, so that `full` sees this item when the next one is judged.
    ++usage_.monitoredItems;
    ++held;
  }
  RespondItemResults(ch, rid, h.handle, id::CreateMonitoredItemsResponse, now, created, true);
}

void ServerCore::ModifyMonitoredItems(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                      DateTime now) {
  uint32_t ts = 0;
  size_t n = 0;
  Subscription* sub = ItemsRequest(ch, rid, h.handle, d, *s, now, ts, n);
  if (!sub) return;
  std::vector<ItemResult> modified;
  for (size_t k = 0; k < n; ++k) {
    // The parameters are read even for an unknown id, to reach the next item.
    uint32_t itemId = d.U32();
    MonitoringParameters p = ReadParameters(d, *sub);
    MonitoredItem* found = sub->items.Find(itemId);
    if (!found) {
      modified.push_back({status::BadMonitoredItemIdInvalid, 0, 0, 0});
      continue;
    }
    MonitoredItem& item = *found;
    MonitoredItem probe;  // the filter lands here first, so a bad one changes nothing
    uint32_t status = ParseFilterSafely(p.filter, item.attribute, item.Target(), probe);
    if (status != status::Good) {
      modified.push_back({status, 0, 0, 0});
      continue;
    }
    TakeParameters(item, p, ts);
    item.trigger = probe.trigger;
    item.deadband = probe.deadband;
    // A shorter interval holds from now on; a value waiting is due by it.
    const DateTime sooner = now + static_cast<DateTime>(item.samplingMs * kTicksPerMs);
    // A longer interval does not put off the sample already due; it counts from that one on.
    if (sooner < item.nextSampleAt) {
      item.nextSampleAt = sooner;
      // Adds a second heap entry at the earlier time. The old one is dropped when it comes up, as
      // the item has been sampled by then or is due later.
      if (item.changePending) AwaitSample(*sub, item);
    }
    // The interval and queue size just changed are what IndexItems worked `fastestQueuedMs` out
    // from.
    sub->items.Touch();
    // Ten values queued and a new size of four: the six oldest go, and the server's total drops by
    // six. This holds whatever `discardOldest` says.
    if (item.Queued() > item.queueSize) {
      size_t extra = item.Queued() - item.queueSize;
      item.TakeOldest(extra);
      usage_.queuedNotifications -= extra;
    }
    modified.push_back({status::Good, 0, item.samplingMs, item.queueSize});
  }
  RespondItemResults(ch, rid, h.handle, id::ModifyMonitoredItemsResponse, now, modified, false);
}

// Checks that concern the whole request end in a fault; after that each id gets its own result,
// and an unknown one does not stop the rest.
void ServerCore::SetMonitoringMode(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                   DateTime now) {
  uint32_t subId = d.U32();
  uint32_t mode = d.U32();
  auto ids = d.U32Array();
  Subscription* sub = FindSubscription(*s, subId);
  uint32_t result = !sub ? status::BadSubscriptionIdInvalid
                    : mode > kReporting ? status::BadMonitoringModeInvalid
                    : ids.empty() ? status::BadNothingToDo
                    : status::Good;
  if (result != status::Good) {
    Fault(ch, rid, h.handle, result, now);
    return;
  }
  auto setMode = [&](uint32_t itemId) {
  MonitoredItem* found = sub->items.Find(itemId);
  if (!found) return status::BadMonitoredItemIdInvalid;
  MonitoredItem& item = *found;
  uint32_t before = item.mode;
  item.mode = static_cast<uint8_t>(mode);
  // A mark left by a triggering item belongs to the old mode.
  item.triggered = false;
  // The index leaves disabled items out, so a change of mode can change what belongs in it.
  sub->items.Touch();
  // A disabled item keeps neither queued values nor its last one. Enabling it again forces a
  // sample, so the client starts from the current value. Switching between sampling and reporting
  // keeps the queue.
  if (mode == kDisabled) {
    DropQueue(item);
    item.hasLast = false;
  } else if (before == kDisabled) {
    Sample(*sub, item, now, true);
  }
  return status::Good;
  };
  RespondResults(ch, rid, h.handle, id::SetMonitoringModeResponse, now, ResultPerId(ids, setMode));
}

void ServerCore::DeleteMonitoredItems(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                      DateTime now) {
  uint32_t subId = d.U32();
  auto ids = d.U32Array();
  Subscription* sub = FindSubscription(*s, subId);
  if (!sub || ids.empty()) {
    Fault(ch, rid, h.handle, sub ? status::BadNothingToDo : status::BadSubscriptionIdInvalid, now);
    return;
  }
  auto remove = [&](uint32_t itemId) {
  MonitoredItem* item = sub->items.Find(itemId);
  if (!item) return status::BadMonitoredItemIdInvalid;
  // Before the removal, so that the item's queued values leave the server's total.
  DropQueue(*item);
  sub->items.Remove(*item);
  --usage_.monitoredItems;
  return status::Good;
  };
  std::vector<uint32_t> results = ResultPerId(ids, remove);
  // Links from and to deleted items go with them.
  for (auto it = sub->links.begin(); it != sub->links.end();) {
    // If the triggering item is gone its whole list goes; otherwise only the links to deleted
    // items do. A list of three that loses one lowers `triggerLinks` by one, and a list left empty
    // is erased.
    const size_t before = it->second.size();
    if (sub->items.Find(it->first)) std::erase_if(it->second, [&](uint32_t linked) { return !sub->items.Find(linked); });
    else it->second.clear();
    sub->triggerLinks -= before - it->second.size();
    it = it->second.empty() ? sub->links.erase(it) : std::next(it);
  }
  sub->items.Compact();
  RespondResults(ch, rid, h.handle, id::DeleteMonitoredItemsResponse, now, results);
}

// Links a triggering item to the items it makes report; removals first, then additions. A
// subscription holds at most as many links as it may hold items.
void ServerCore::SetTriggering(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                               DateTime now) {
  uint32_t subId = d.U32();
  uint32_t triggerId = d.U32();
  auto toAdd = d.U32Array();
  auto toRemove = d.U32Array();
  Subscription* sub = FindSubscription(*s, subId);
  MonitoredItem* trigger = sub ? sub->items.Find(triggerId) : nullptr;
  // The size of both lists together is held against the limit, before the subscription is even
  // considered.
  uint32_t result = toAdd.empty() && toRemove.empty() ? status::BadNothingToDo
                    : toAdd.size() + toRemove.size() > config_.limits.maxNodesPerRequest ? status::BadTooManyOperations
                    : !sub ? status::BadSubscriptionIdInvalid
                    : !trigger ? status::BadMonitoredItemIdInvalid
                    : status::Good;
  if (result != status::Good) {
    Fault(ch, rid, h.handle, result, now);
    return;
  }
  // Links are kept sorted, so that a request of many links costs no more than sorting them.
  std::vector<uint32_t>& links = sub->links[triggerId];
  std::unordered_set<uint32_t> removing, adding;
  auto remove = [&](uint32_t linked) {
    // `links` is not touched while ids are checked, so it stays sorted for the search. An id named
    // twice is removed once, and its second mention is answered as invalid.
    if (!std::binary_search(links.begin(), links.end(), linked) || !removing.insert(linked).second)
      return status::BadMonitoredItemIdInvalid;
    return status::Good;
  };
  std::vector<uint32_t> removed = ResultPerId(toRemove, remove);
  std::erase_if(links, [&](uint32_t linked) { return removing.contains(linked); });
  // The set holds only links that were really there, each once, so the count stays exact.
  sub->triggerLinks -= removing.size();
  // New links are appended unsorted behind these, so the binary search below covers only the first
  // `kept`, and `adding` answers for the rest.
  const size_t kept = links.size();
  auto add = [&](uint32_t linked) {
    if (!sub->items.Find(linked)) return status::BadMonitoredItemIdInvalid;
    // A link that already exists is Good and is not stored or counted again.
    if (std::binary_search(links.begin(), links.begin() + static_cast<ptrdiff_t>(kept), linked) || adding.contains(linked))
      return status::Good;
    // Counts the links of the whole subscription, not just of this triggering item. Links removed
    // above have already made room.
    if (sub->triggerLinks >= config_.limits.maxItemsPerSubscription) return status::BadTooManyMonitoredItems;
    adding.insert(linked);
    links.push_back(linked);
    ++sub->triggerLinks;
    return status::Good;
  };
  std::vector<uint32_t> added = ResultPerId(toAdd, add);
  // Restores the order that the searches of the next request rely on.
  std::sort(links.begin(), links.end());
  if (links.empty()) sub->links.erase(triggerId);
  // Additions are reported first, although removals were carried out first.
  Respond(ch, rid, h.handle, id::SetTriggeringResponse, now, [&](Encoder& e) {
    e.U32Array(added);
    e.EmptyArray();
    e.U32Array(removed);
    e.EmptyArray();
  });
}

}  // namespace ua
