// MonitoredItem service set and sampling.
#include "opcua/server_internal.h"

#include <algorithm>

namespace ua {

namespace {

bool ValueChanged(const Variant& a, const Variant& b, double deadband) {
  if (a.type != b.type) return true;
  switch (a.type) {
    case kBoolean: return a.b != b.b;
    case kDouble: return deadband > 0 ? std::fabs(a.d - b.d) > deadband : !(a.d == b.d) && !(std::isnan(a.d) && std::isnan(b.d));
    case kInt32: case kDateTime: case kUInt32: case kByte:
      return deadband > 0 ? std::fabs(static_cast<double>(a.i - b.i)) > deadband : a.i != b.i;
    case kString: return a.s != b.s || a.strings != b.strings;
    case kExtensionObject: return a.ext.body != b.ext.body;
    case kLocalizedText: return a.text.text != b.text.text;
    default: return true;
  }
}

// What a created or modified item takes from the request: the revised parameters and the time
// stamps to return.
template <typename Item, typename Parameters>
void TakeParameters(Item& item, const Parameters& p, uint32_t timestamps) {
  item.clientHandle = p.clientHandle;
  item.samplingMs = p.samplingMs;
  item.queueSize = p.queueSize;
  item.discardOldest = p.discardOldest;
  item.timestamps = timestamps;
}

}  // namespace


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
    default:
      return false;
  }
}
}  // namespace

uint32_t ServerCore::ParseFilter(const ExtensionObject& filter, uint32_t attribute, NodeRef node,
                                 MonitoredItem& item) const {
  item.trigger = kStatusValue;
  item.deadband = 0;
  if (filter.typeId.IsNull() && filter.encoding == 0) return status::Good;
  if (attribute != kAttrValue) return status::BadFilterNotAllowed;
  if (!(filter.typeId == NodeId::Num(0, id::DataChangeFilter)) || filter.encoding != 1)
    return status::BadMonitoredItemFilterUnsupported;
  Decoder f(filter.body);
  uint32_t trigger = f.U32();
  uint32_t deadbandType = f.U32();
  double deadband = f.F64();
  constexpr uint32_t kNoDeadband = 0, kAbsolute = 1, kPercent = 2;
  if (trigger > kStatusValueTimestamp) return status::BadMonitoredItemFilterInvalid;
  if (deadbandType > kPercent) return status::BadDeadbandFilterInvalid;
  // A percent deadband needs the engineering range of an analog item, which no variable here has.
  if (deadbandType == kPercent) return status::BadMonitoredItemFilterUnsupported;
  if (deadbandType == kAbsolute) {
    if (!(deadband >= 0)) return status::BadDeadbandFilterInvalid;  // negative or NaN
    if (!IsNumberType(space_.DataTypeOf(node))) return status::BadFilterNotAllowed;
  }
  item.trigger = trigger;
  item.deadband = deadbandType == kNoDeadband ? 0 : deadband;
  return status::Good;
}

ServerCore::MonitoringParameters ServerCore::ReadParameters(Decoder& d, const Subscription& sub) {
  MonitoringParameters p;
  p.clientHandle = d.U32();
  double sampling = d.F64();
  p.samplingMs = std::isnan(sampling) || sampling < 0 ? sub.publishingMs : std::max(sampling, config_.limits.minSamplingIntervalMs);
  p.filter = d.Ext();
  p.queueSize = std::clamp<uint32_t>(d.U32(), 1, config_.limits.maxQueueSize);
  p.discardOldest = d.Bool();
  return p;
}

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

void QueuedValue::Encode(Encoder& e, uint8_t mask) const {
  e.U8(mask);
  if (full) {
    if (mask & DataValue::kHasValue) e.Var(full->value);
  } else if (mask & DataValue::kHasValue) {
    e.U8(type);
    switch (type) {
      case kBoolean: e.Bool(i != 0); break;
      case kInt32: e.I32(static_cast<int32_t>(i)); break;
      case kDateTime: e.I64(i); break;
      default: e.F64(d); break;
    }
  }
  if (mask & DataValue::kHasStatus) e.U32(status);
  if (mask & DataValue::kHasSourceTime) e.I64(source);
  if (mask & DataValue::kHasServerTime) e.I64(server);
}

namespace {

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

bool Changed(const ServerCore::MonitoredItem& item, const QueuedValue& now) {
  const QueuedValue& last = item.last;
  if (now.status != last.status) return true;
  if (item.trigger == kStatusValueTimestamp && now.source != last.source) return true;
  if (item.trigger < kStatusValue) return false;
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
  if (usage_.queuedNotifications >= config_.limits.maxQueuedNotifications && queued) {
    item.ReplaceNewest(std::move(sample), mask);  // all queues together are full: the newest value replaces the last
    return;
  }
  item.QueueSample(std::move(sample), mask);
  ++usage_.queuedNotifications;
}

void ServerCore::DropQueue(MonitoredItem& item) {
  usage_.queuedNotifications -= item.Queued();
  item.ClearQueue();
}

void ServerCore::Sample(Subscription& sub, MonitoredItem& item, DateTime now, bool force) {
  (void)sub;
  if (item.mode == kDisabled) return;
  bool tagValue = item.attribute == kAttrValue && !item.stored;
  if (item.hasLast && !force) {
    if (tagValue && space_.Slot(item.tag)->Version() == item.lastVersion) return;
    if (item.attribute != kAttrValue) return;  // other attributes do not change while the server runs
  }
  QueuedValue q;
  if (tagValue) {
    VarSlot::Sample s = space_.Slot(item.tag)->Load();
    item.lastVersion = s.version;
    q = FromSample(s);
  } else {
    DataValue dv;
    uint32_t result = SampleAttribute(item.Target(), item.attribute, dv, now);
    if (item.attribute == kAttrNodeId || item.attribute == kAttrBrowseName || item.attribute == kAttrDataType ||
        item.attribute == kAttrArrayDimensions) {
      dv = DataValue{};  // structured attributes are read, not monitored for content
    }
    if (result != status::Good) {
      dv = DataValue{};
      dv.mask = DataValue::kHasStatus;
      dv.status = result;
    }
    q.mask = dv.mask;
    q.status = dv.status;
    q.source = dv.sourceTime;
    q.server = dv.serverTime;
    q.full = std::make_shared<const DataValue>(std::move(dv));
  }
  if (item.hasLast && !force && !Changed(item, q)) return;
  item.hasLast = true;
  uint8_t mask = q.mask;
  if (item.timestamps == kServer || item.timestamps == kNeither) mask &= ~DataValue::kHasSourceTime;
  if (item.timestamps == kSource || item.timestamps == kNeither) mask &= ~DataValue::kHasServerTime;
  Enqueue(item, std::move(q), mask);
}

ServerCore::Subscription* ServerCore::ItemsRequest(ChannelLink& ch, uint32_t rid, uint32_t handle, Decoder& d,
                                                  Session& s, DateTime now, uint32_t& ts, size_t& n) {
  uint32_t subId = d.U32();
  ts = d.U32();
  n = d.ArrayLength(8);
  Subscription* sub = FindSubscription(s, subId);
  uint32_t result = !sub ? status::BadSubscriptionIdInvalid
                    : ts > kNeither ? status::BadTimestampsToReturnInvalid
                    : n == 0 ? status::BadNothingToDo
                    : n > config_.limits.maxNodesPerRequest ? status::BadTooManyOperations
                    : status::Good;
  if (result == status::Good) return sub;
  Fault(ch, rid, handle, result, now);
  return nullptr;
}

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
  auto full = [&] {
    return held >= limits.maxItemsPerConnection || sub->items.size() >= limits.maxItemsPerSubscription ||
           usage_.monitoredItems >= limits.maxMonitoredItems;
  };
  std::vector<ItemResult> created;
  const size_t room = std::min({limits.maxItemsPerSubscription - std::min(sub->items.size(), limits.maxItemsPerSubscription),
                                limits.maxItemsPerConnection - std::min(held, limits.maxItemsPerConnection)});
  MakeRoomFairly(ch, Table::Items, std::min(n, room), now);
  sub->items.Reserve(std::min(n, room));
  for (size_t k = 0; k < n; ++k) {
    MonitoredItem item;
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
    item.id = sub->nextItemId++;
    Sample(*sub, item, now, true);
    created.push_back({status::Good, item.id, item.samplingMs, item.queueSize});
    sub->items.Add(std::move(item));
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
    if (item.Queued() > item.queueSize) {
      size_t extra = item.Queued() - item.queueSize;
      item.TakeOldest(extra);
      usage_.queuedNotifications -= extra;
    }
    modified.push_back({status::Good, 0, item.samplingMs, item.queueSize});
  }
  RespondItemResults(ch, rid, h.handle, id::ModifyMonitoredItemsResponse, now, modified, false);
}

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
  DropQueue(*item);
  sub->items.Remove(*item);
  --usage_.monitoredItems;
  return status::Good;
  };
  std::vector<uint32_t> results = ResultPerId(ids, remove);
  sub->items.Compact();
  RespondResults(ch, rid, h.handle, id::DeleteMonitoredItemsResponse, now, results);
}

}  // namespace ua
