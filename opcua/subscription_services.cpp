// Subscription service set and publishing.
#include "opcua/server_internal.h"

#include <algorithm>

namespace ua {

// Handles the subscription requests of a session and sends its notifications. Publish requests
// wait in the session's publishQueue, and PublishCycle or ServeLate has PublishOne take the front
// one for a data message or a keep-alive. A subscription that finds no waiting request is marked
// late and is served when the next request arrives. Data messages stay in retransmit until they
// are acknowledged or pushed out, so Republish can send them again. The totals in usage_ must
// change together with the subscriptions, items and messages they count.
ServerCore::Subscription* ServerCore::FindSubscription(Session& s, uint32_t subId) {
  auto it = s.subscriptions.find(subId);
  return it == s.subscriptions.end() ? nullptr : it->second.get();
}

namespace {
// The publishing parameters a create or modify request asks for.
struct RequestedTiming {
  // Requested values as they arrive, unchecked; ApplyTiming brings the first three into range. A
  // maxNotifications of 0 means no limit.
  double interval;
  uint32_t lifetime, keepAlive, maxNotifications;
};

// Both requests carry these four fields side by side, so the calls must keep this wire order.
// Modify reads the subscription id first.
RequestedTiming ReadTiming(Decoder& d) {
  RequestedTiming r{};
  r.interval = d.F64();
  r.lifetime = d.U32();
  r.keepAlive = d.U32();
  r.maxNotifications = d.U32();
  return r;
}

// Takes the revised parameters; the next publish falls one interval from now. The lifetime
// (lifetime count x interval) stays within `maxLifetimeMs` and is at least three keep-alive
// periods, so the interval is at most a third of it.
template <typename Sub>
void ApplyTiming(Sub& sub, const RequestedTiming& r, DateTime now, double maxLifetimeMs) {
  // The clamp to the publishing limits comes last, so the upper bound handed to the next clamp
  // cannot fall below kMinPublishingMs.
  const double maxInterval = std::clamp(maxLifetimeMs / 3, kMinPublishingMs, kMaxPublishingMs);
  // NaN needs its own case: its comparisons are all false, so std::clamp would hand it back
  // unchanged and it would spread into the cycle count and nextPublish.
  sub.publishingMs = std::isnan(r.interval) ? kMinPublishingMs : std::clamp(r.interval, kMinPublishingMs, maxInterval);
  // Publishing cycles that fit into the longest lifetime. With 60000 ms and an interval of 1000 ms
  // this is 60. The floor of 3 leaves room for a keep-alive count of at least 1 below.
  const double cycles = std::clamp(std::floor(maxLifetimeMs / sub.publishingMs), 3.0, 300000.0);
  // A requested 0 becomes 10. The cap of a third of the cycles keeps three keep-alive periods
  // within the lifetime: with 60 cycles, a request for 50 is cut to 20.
  sub.maxKeepAlive = std::clamp<uint32_t>(r.keepAlive ? r.keepAlive : 10, 1, std::min<uint32_t>(10000, static_cast<uint32_t>(cycles) / 3));
  // The lower bound cannot exceed the upper one, because maxKeepAlive is at most cycles / 3. With
  // 60 cycles and a keep-alive count of 10, a requested lifetime of 5 becomes 30 and one of 500
  // becomes 60.
  sub.lifetimeCount = std::clamp<uint32_t>(r.lifetime, sub.maxKeepAlive * 3, static_cast<uint32_t>(cycles));
  sub.maxNotifications = r.maxNotifications;
  sub.nextPublish = now + static_cast<DateTime>(sub.publishingMs * kTicksPerMs);
}

// Create and Modify both answer with the values now in force, not the requested ones, since
// ApplyTiming may have changed them.
template <typename Sub>
void EncodeRevisedTiming(Encoder& e, const Sub& sub) {
  e.F64(sub.publishingMs);
  e.U32(sub.lifetimeCount);
  e.U32(sub.maxKeepAlive);
}
}  // namespace

void ServerCore::CreateSubscription(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                    DateTime now) {
  const RequestedTiming timing = ReadTiming(d);
  bool enabled = d.Bool();
  // The priority byte is read to keep the decoder in step, and its value is not used.
  d.U8();
  if (usage_.subscriptions >= config_.limits.maxSubscriptions) ReclaimSubscriptions(1, 0);
  // The order matters: MakeRoomFairly runs only when the session's own limit and the channel's
  // share both allow another subscription.
  if (s->subscriptions.size() >= config_.limits.maxSubscriptionsPerSession || ShareRefusal(ch, {0, 1, 0}) != status::Good ||
      !MakeRoomFairly(ch, Table::Subscriptions, 1, now)) {
    Fault(ch, rid, h.handle, status::BadTooManySubscriptions, now);
    return;
  }
  auto sub = std::make_unique<Subscription>();
  sub->id = NewSubscriptionId();
  sub->serial = nextSubscriptionSerial_++;
  sub->user = s->user;
  sub->application = s->application;
  ApplyTiming(*sub, timing, now, config_.limits.maxSubscriptionLifetimeMs);
  sub->enabled = enabled;
  // The map takes over the unique_ptr on the next line and leaves `sub` null. The object itself
  // stays where it is, so this reference remains good for the response.
  Subscription& ref = *sub;
  s->subscriptions[sub->id] = std::move(sub);
  ++usage_.subscriptions;
  ++space_.diagnostics.cumulatedSubscriptions;
  Respond(ch, rid, h.handle, id::CreateSubscriptionResponse, now, [&](Encoder& e) {
    e.U32(ref.id);
    EncodeRevisedTiming(e, ref);
  });
}

// Replaces all timing values of an existing subscription and restarts its interval from now. The
// counters, queued values and kept messages stay as they are.
void ServerCore::ModifySubscription(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                    DateTime now) {
  uint32_t subId = d.U32();
  const RequestedTiming timing = ReadTiming(d);
  d.U8();
  Subscription* sub = FindSubscription(*s, subId);
  if (!sub) {
    Fault(ch, rid, h.handle, status::BadSubscriptionIdInvalid, now);
    return;
  }
  ApplyTiming(*sub, timing, now, config_.limits.maxSubscriptionLifetimeMs);
  Respond(ch, rid, h.handle, id::ModifySubscriptionResponse, now, [&](Encoder& e) { EncodeRevisedTiming(e, *sub); });
}

// Switches data messages on or off for each id; an unknown id gets its own bad status while the
// others still take effect. A disabled subscription still sends keep-alives, because
// HasNotifications reports nothing for it.
void ServerCore::SetPublishingMode(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                   DateTime now) {
  bool enabled = d.Bool();
  auto ids = d.U32Array();
  if (ids.empty()) {
    Fault(ch, rid, h.handle, status::BadNothingToDo, now);
    return;
  }
  auto enable = [&](uint32_t subId) {
  Subscription* sub = FindSubscription(*s, subId);
  if (!sub) return status::BadSubscriptionIdInvalid;
  sub->enabled = enabled;
  return status::Good;
  };
  RespondResults(ch, rid, h.handle, id::SetPublishingModeResponse, now, ResultPerId(ids, enable));
}

// With no subscription left, nothing could answer the waiting requests, so each one that still has
// a channel gets a fault and the queue is emptied. Does nothing while the session holds a
// subscription.
void ServerCore::AnswerPublishWithoutSubscriptions(Session& s, DateTime now) {
  if (!s.subscriptions.empty()) return;
  for (auto& p : s.publishQueue)
    if (p.channel) Fault(*p.channel, p.requestId, p.handle, status::BadNoSubscription, now);
  s.publishQueue.clear();
}

void ServerCore::DeleteSubscriptions(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                     DateTime now) {
  auto ids = d.U32Array();
  if (ids.empty()) {
    Fault(ch, rid, h.handle, status::BadNothingToDo, now);
    return;
  }
  // ForgetSubscription must run before the erase, since it reads the items and messages to correct
  // the totals. An id listed twice succeeds the first time and is invalid the second.
  auto remove = [&](uint32_t subId) {
  auto it = s->subscriptions.find(subId);
  if (it == s->subscriptions.end()) return status::BadSubscriptionIdInvalid;
  ForgetSubscription(*it->second);
  s->subscriptions.erase(it);
  return status::Good;
  };
  RespondResults(ch, rid, h.handle, id::DeleteSubscriptionsResponse, now, ResultPerId(ids, remove));
  AnswerPublishWithoutSubscriptions(*s, now);
}

void ServerCore::Publish(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s, DateTime now) {
  size_t n = d.ArrayLength(8);
  // A timeout hint of 0 gives deadline 0, which ExpirePublishRequests takes as no deadline.
  // Otherwise the hint, in milliseconds, is converted to ticks and added to now.
  Session::PendingPublish p{&ch, rid, h.handle, h.timeoutHint ? now + static_cast<DateTime>(h.timeoutHint) * kTicksPerMs : 0, {}};
  for (size_t k = 0; k < n; ++k) {
    uint32_t subId = d.U32();
    uint32_t seq = d.U32();
    Subscription* sub = FindSubscription(*s, subId);
    // The empty iterator is only a placeholder for an unknown subscription; the test of `sub` on
    // the next line keeps it from being compared.
    auto it = sub ? sub->retransmit.find(seq) : std::map<uint32_t, std::string>::iterator{};
    bool known = sub && it != sub->retransmit.end();
    // `known` is settled before the drop, which invalidates the iterator. A number acknowledged
    // twice in one request is therefore Good first and unknown after that.
    if (known) DropRetransmit(*sub, it);
    p.ackResults.push_back(!sub ? status::BadSubscriptionIdInvalid : known ? status::Good : status::BadSequenceNumberUnknown);
  }
  // Comes before the check for an empty session, so that a session whose last subscription moved
  // away still learns of it. Each request carries one notice, oldest first.
  if (!s->transferredAway.empty()) {
    auto [subId, seq] = s->transferredAway.front();
    s->transferredAway.pop_front();
    RespondStatusChange(ch, rid, h.handle, p.ackResults, subId, seq, status::GoodSubscriptionTransferred, now);
    return;
  }
  // Answers with a complete response body rather than a bare fault, so the results of the
  // acknowledgements above still reach the client.
  if (s->subscriptions.empty()) {
    Respond(ch, rid, h.handle, id::PublishResponse, now, [&](Encoder& e) {
      e.U32(0);
      e.EmptyArray();
      e.Bool(false);
      e.U32(0);
      e.I64(now);
      e.EmptyArray();
      e.U32Array(p.ackResults);
      e.EmptyArray();
    }, status::BadNoSubscription);
    return;
  }
  // One request shows that the client is alive, so it resets the lifetime of all the session's
  // subscriptions, not just the one it will serve.
  for (auto& [key, sub] : s->subscriptions) sub->lifetimeCounter = 0;
  s->publishQueue.push_back(std::move(p));
  // The new request is already in the queue, so at the limit the oldest one gives way to it.
  if (s->publishQueue.size() > kMaxPublishRequests) {
    auto& old = s->publishQueue.front();
    if (old.channel) Fault(*old.channel, old.requestId, old.handle, status::BadTooManyPublishRequests, now);
    s->publishQueue.pop_front();
  }
  // A late subscription is answered at once instead of at its next cycle.
  ServeLate(*s, now);
}

void ServerCore::Republish(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s, DateTime now) {
  uint32_t subId = d.U32();
  uint32_t seq = d.U32();
  Subscription* sub = FindSubscription(*s, subId);
  if (!sub) {
    Fault(ch, rid, h.handle, status::BadSubscriptionIdInvalid, now);
    return;
  }
  auto it = sub->retransmit.find(seq);
  if (it == sub->retransmit.end()) {
    Fault(ch, rid, h.handle, status::BadMessageNotAvailable, now);
    return;
  }
  // The kept bytes are the encoded notification message, so they are appended as they are. The
  // message stays kept until it is acknowledged or pushed out.
  Respond(ch, rid, h.handle, id::RepublishResponse, now, [&](Encoder& e) { e.Buffer() += it->second; });
}

void ServerCore::KeepForRepublish(Subscription& sub, uint32_t seq, std::string message) {
  // The size must be read before the move below. This total covers all subscriptions, so messages
  // kept by others can also make this one shed its older ones.
  usage_.retransmitBytes += message.size();
  sub.retransmit[seq] = std::move(message);
  // The newest message always stays; older ones go when there are too many or all together weigh too much.
  while (sub.retransmit.size() > 1 &&
         (sub.retransmit.size() > kMaxRetransmit || usage_.retransmitBytes > config_.limits.maxRetransmitBytes))
    DropRetransmit(sub, sub.retransmit.begin());
}

void ServerCore::DropRetransmit(Subscription& sub, std::map<uint32_t, std::string>::iterator it) {
  // Must come before the buffer may move to the pool, which would lose the size.
  usage_.retransmitBytes -= it->second.size();
  // The pool holds at most 8 buffers of up to 1 MiB capacity each, which bounds the memory it
  // keeps; other buffers are freed with the entry.
  if (messagePool_.size() < 8 && it->second.capacity() <= 1024 * 1024) messagePool_.push_back(std::move(it->second));
  sub.retransmit.erase(it);
}

// Hands out a used buffer, emptied so that the Encoder starts at offset 0, or a new string when
// the pool has none.
std::string ServerCore::TakeMessageBuffer() {
  if (messagePool_.empty()) return {};
  std::string b = std::move(messagePool_.back());
  messagePool_.pop_back();
  b.clear();
  return b;
}

// Takes everything the subscription holds out of the totals but leaves the object in its map. The
// caller erases it afterwards, and must call this only once per subscription.
void ServerCore::ForgetSubscription(Subscription& sub) {
  for (auto& item : sub.items) DropQueue(item);
  usage_.monitoredItems -= sub.items.size();
  while (!sub.retransmit.empty()) DropRetransmit(sub, sub.retransmit.begin());
  --usage_.subscriptions;
}

void ServerCore::ExpirePublishRequests(Session& s, DateTime now) {
  for (auto it = s.publishQueue.begin(); it != s.publishQueue.end();) {
    // A request stays only while it has a channel and its deadline is absent or still ahead; a
    // deadline equal to now has passed. Requests without a channel are removed with no answer.
    if (it->channel && (!it->deadline || it->deadline > now)) {
      ++it;
      continue;
    }
    if (it->channel) Fault(*it->channel, it->requestId, it->handle, status::BadTimeout, now);
    it = s.publishQueue.erase(it);
  }
}

// Answers the oldest waiting request with one message and returns false, changing nothing, when
// there is none. The request it takes must still have its channel.
bool ServerCore::PublishOne(Session& s, Subscription& sub, DateTime now, bool keepAlive) {
  if (s.publishQueue.empty()) return false;
  Session::PendingPublish p = std::move(s.publishQueue.front());
  s.publishQueue.pop_front();

  Encoder keepAliveMessage;
  const std::string* message = &keepAliveMessage.Buffer();
  bool more = false;
  if (keepAlive) {
    // A keep-alive announces the next sequence number without using it up: if it carries 7, the
    // next data message is also 7. It is not kept for Republish.
    keepAliveMessage.U32(sub.nextSequence);
    keepAliveMessage.I64(now);
    keepAliveMessage.EmptyArray();
  } else {
    // The notification message is written once, into a buffer kept for Republish, which
    // comes from the pool of acknowledged ones.
    uint32_t seq = sub.nextSequence++;
    // Sequence numbers skip 0 when they wrap, so 4294967295 is followed by 1.
    if (sub.nextSequence == 0) sub.nextSequence = 1;
    Encoder m(TakeMessageBuffer());
    m.U32(seq);
    m.I64(now);
    m.I32(1);
    m.Node(NodeId::Num(0, id::DataChangeNotification));
    m.U8(1);
    // Two fields are filled in at the end: the byte length of the body, and the number of values,
    // which is the body's first field.
    size_t lengthAt = m.Reserve32();
    size_t countAt = m.Reserve32();
    uint32_t count = 0;
    // In the order of the items, as they stand in the subscription: when most of them queued a
    // value, one pass over all is cheaper than finding each.
    const bool many = ManyQueued(sub);
    if (!many) std::sort(sub.queuedItems.begin(), sub.queuedItems.end());
    for (size_t k = 0, n = many ? sub.items.size() : sub.queuedItems.size(); k < n; ++k) {
      MonitoredItem* found = many ? &sub.items.At(k) : sub.items.Find(sub.queuedItems[k]);
      // An id can outlive its item, so Find may give nothing. An item that does not report now
      // keeps its values queued.
      if (!found || !found->listed || !found->Reports()) continue;
      MonitoredItem& item = *found;
      size_t taken = 0;
      for (size_t queued = item.Queued(); taken < queued; ++taken, ++count) {
        // A limit of 0 means no limit. With a limit of 5 and two items holding 4 and 3 values, the
        // first sends 4 and the second 1; `more` is set and 2 values stay queued.
        if (sub.maxNotifications && count >= sub.maxNotifications) {
          more = true;
          break;
        }
        m.U32(item.clientHandle);
        item.EncodeQueued(m, taken);
      }
      // Values leave the queue only after the loop, because EncodeQueued addresses them by their
      // position from the oldest.
      item.TakeOldest(taken);
      usage_.queuedNotifications -= taken;
      if (!item.Queued()) item.triggered = false;  // a triggered queue went out whole
      if (more) break;
    }
    ForgetEmptyQueues(sub);
    m.Patch32(countAt, count);
    m.EmptyArray();
    // The length runs from the count field to the end, leaving out the length field itself. Values
    // taking 20 bytes give 28: 4 for the count, 20, and 4 for the empty array.
    m.Patch32(lengthAt, static_cast<uint32_t>(m.Size() - countAt));
    KeepForRepublish(sub, seq, std::move(m.Buffer()));
    // The text has moved out of the encoder into retransmit, so the pointer has to follow it
    // there.
    message = &sub.retransmit[seq];
  }
  // Collected after KeepForRepublish, so the list includes the message now being sent and leaves
  // out those it pushed out.
  std::vector<uint32_t> available;
  for (auto& [seq, m] : sub.retransmit) available.push_back(seq);
  Respond(*p.channel, p.requestId, p.handle, id::PublishResponse, now, [&](Encoder& e) {
    e.U32(sub.id);
    e.U32Array(available);
    e.Bool(more);
    e.Buffer() += *message;
    e.U32Array(p.ackResults);
    e.EmptyArray();
  });
  sub.messageSent = true;
  sub.keepAliveCounter = 0;
  sub.lifetimeCounter = 0;
  // Values left over by the limit go out with the next publish request, through ServeLate, without
  // waiting for another cycle.
  sub.late = more;
  return true;
}

// Tells whether a data message would have something to carry. Queued values of items that do not
// report do not count, and a disabled subscription has none to send.
bool ServerCore::HasNotifications(Subscription& sub) {
  if (!sub.enabled) return false;
  ForgetEmptyQueues(sub);
  for (uint32_t itemId : sub.queuedItems)
    if (const MonitoredItem* item = sub.items.Find(itemId); item && item->Reports()) return true;
  return false;
}

// True when at least one item in eight is listed: of 100 items, 13 are enough and 12 are not. It
// picks a pass over all items instead of a lookup per id.
bool ServerCore::ManyQueued(const Subscription& sub) { return sub.queuedItems.size() * 8 >= sub.items.size(); }

// Keeps queuedItems and the items' `listed` flags in agreement: an item whose queue is empty loses
// both. Ids of items that no longer exist also go, in either branch.
void ServerCore::ForgetEmptyQueues(Subscription& sub) {
  if (ManyQueued(sub)) {
    // The list is rebuilt from the flags, which also puts the ids in the order of the items.
    sub.queuedItems.clear();
    for (auto& item : sub.items) {
      if (!item.listed) continue;
      if (item.Queued()) sub.queuedItems.push_back(item.id);
      else item.listed = false;
    }
    return;
  }
  std::erase_if(sub.queuedItems, [&](uint32_t itemId) {
    MonitoredItem* item = sub.items.Find(itemId);
    if (item && item->Queued()) return false;
    if (item) item->listed = false;
    return true;
  });
}

void ServerCore::PublishCycle(Session& s, Subscription& sub, DateTime now) {
  // The lifetime counts the cycles that find no publish request; a request resets it.
  if (s.publishQueue.empty()) ++sub.lifetimeCounter;
  if (HasNotifications(sub)) {
    if (!PublishOne(s, sub, now, false)) sub.late = true;
    return;
  }
  // The first message goes out in the first cycle even without data. After that, a count of 10
  // lets nine quiet cycles pass and sends on the tenth. If no request is waiting, the counter
  // stays up and the next quiet cycle tries again.
  if (!sub.messageSent || ++sub.keepAliveCounter >= sub.maxKeepAlive) {
    if (!PublishOne(s, sub, now, true)) sub.late = true;
  }
}

// Gives each late subscription at most one message while requests last. What to send is decided
// afresh, since values may have been queued or dropped after it was marked late.
void ServerCore::ServeLate(Session& s, DateTime now) {
  for (auto& [subId, sub] : s.subscriptions) {
    if (s.publishQueue.empty()) return;
    if (!sub->late) continue;
    PublishOne(s, *sub, now, !HasNotifications(*sub));
  }
}

void ServerCore::SendStatusChange(Session& s, Subscription& sub, uint32_t statusCode, DateTime now) {
  // The notice goes to the session the subscription left and is not kept for Republish: it
  // takes no number of the subscription's own sequence, which goes on without a gap where the
  // subscription now is, as a keep-alive there announces it.
  const uint32_t seq = sub.nextSequence;
  if (s.publishQueue.empty()) {
    // Kept for the next publish request; a session cannot have more waiting than it can hold
    // subscriptions, however often they are moved back and forth.
    s.transferredAway.emplace_back(sub.id, seq);
    if (s.transferredAway.size() > config_.limits.maxSubscriptionsPerSession) s.transferredAway.pop_front();
    return;
  }
  Session::PendingPublish p = std::move(s.publishQueue.front());
  s.publishQueue.pop_front();
  RespondStatusChange(*p.channel, p.requestId, p.handle, p.ackResults, sub.id, seq, statusCode, now);
}

// Sends a publish response whose message holds a single status change. The list of available
// numbers is empty because the notice cannot be republished.
void ServerCore::RespondStatusChange(ChannelLink& ch, uint32_t requestId, uint32_t handle,
                                     const std::vector<uint32_t>& acks, uint32_t subId, uint32_t seq,
                                     uint32_t statusCode, DateTime now) {
  Encoder change;
  change.U32(statusCode);
  change.NullDiagnostic();
  Respond(ch, requestId, handle, id::PublishResponse, now, [&](Encoder& e) {
    e.U32(subId);
    e.EmptyArray();
    e.Bool(false);
    e.U32(seq);
    e.I64(now);
    e.I32(1);
    e.Ext(ExtensionObject{NodeId::Num(0, id::StatusChangeNotification), 1, change.Buffer()});
    e.U32Array(acks);
    e.EmptyArray();
  });
}

// A client whose connection dropped, and whose session went with it, takes its subscriptions
// over into a new session; the old session, when it is still there, learns of it. Only the user
// who holds a subscription may take it, and an anonymous one only from the same client
// application: anonymous clients cannot take each other's subscriptions.
void ServerCore::TransferSubscriptions(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session* s,
                                       DateTime now) {
  auto ids = d.U32Array();
  bool sendInitialValues = d.Bool();
  if (!CheckOperationCount(ch, rid, h.handle, ids.size(), now)) return;
  struct Result {
    uint32_t status;
    std::vector<uint32_t> available;
  };
  std::vector<Result> results;
  for (uint32_t subId : ids) {
    Session* owner = nullptr;
    std::unique_ptr<Subscription>* slot = nullptr;
    // Subscriptions without a session are looked up first. `owner` stays null for them, which
    // later selects the map to erase from.
    if (auto it = orphans_.find(subId); it != orphans_.end()) slot = &it->second;
    for (auto& [token, other] : sessions_)
      if (auto it = other->subscriptions.find(subId); !slot && it != other->subscriptions.end()) {
        slot = &it->second;
        owner = other.get();
      }
    if (!slot) {
      results.push_back({status::BadSubscriptionIdInvalid, {}});
      continue;
    }
    // The check comes before any change, so a refused transfer leaves the subscription where it
    // was.
    if ((*slot)->user != s->user || (s->user.empty() && (*slot)->application != s->application)) {
      results.push_back({status::BadUserAccessDenied, {}});
      continue;
    }
    // Asking for a subscription the session already holds adds none, so the limit does not apply.
    // The request still resets its lifetime and can resend values.
    if (owner != s && s->subscriptions.size() >= config_.limits.maxSubscriptionsPerSession) {
      results.push_back({status::BadTooManySubscriptions, {}});
      continue;
    }
    Subscription& sub = **slot;
    // Taken over from another connection (or from an ended session), it joins this connection's shares.
    if (!owner || owner->channel != &ch) {
      // The items count along with the subscription, since both come to this connection. One taken
      // from another session on the same channel skips this check.
      if (uint32_t refused = ShareRefusal(ch, {0, 1, sub.items.size()}); refused != status::Good) {
        results.push_back({refused, {}});
        continue;
      }
    }
    if (owner != s) {
      // Ownership must leave the old map before the erase below, which would otherwise destroy the
      // subscription. The object does not move in memory, so `sub` stays valid.
      std::unique_ptr<Subscription> moved = std::move(*slot);
      if (owner) {
        // Must come before AnswerPublishWithoutSubscriptions, which may fault all waiting requests
        // of the old session; the notice needs one of them if there is any.
        SendStatusChange(*owner, sub, status::GoodSubscriptionTransferred, now);
        owner->subscriptions.erase(subId);
        AnswerPublishWithoutSubscriptions(*owner, now);
      } else {
        orphans_.erase(subId);
      }
      // The subscription has a session again, so its orphan deadline is cleared. The usage totals
      // stay the same, as it only changed hands.
      moved->orphanedUntil = 0;
      moved->application = s->application;
      s->subscriptions[subId] = std::move(moved);
    }
    sub.lifetimeCounter = 0;
    // The current values: an item's queue when it holds any (the next value in it goes out),
    // else its value now.
    if (sendInitialValues)
      for (auto& item : sub.items)
        if (!item.Queued()) Sample(sub, item, now, true);
    Result r{status::Good, {}};
    // These numbers tell the client which messages it can still fetch with Republish in the new
    // session.
    for (auto& [seq, m] : sub.retransmit) r.available.push_back(seq);
    results.push_back(std::move(r));
  }
  Respond(ch, rid, h.handle, id::TransferSubscriptionsResponse, now, [&](Encoder& e) {
    e.I32(static_cast<int32_t>(results.size()));
    for (const Result& r : results) {
      e.U32(r.status);
      e.U32Array(r.available);
    }
    e.EmptyArray();
  });
}

}  // namespace ua
