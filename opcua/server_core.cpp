// The dispatcher: request headers, session checks, response framing and the periodic tick.
#include "opcua/server_internal.h"

#include <algorithm>
#include <limits>

namespace ua {

namespace {
// Memory one monitored item takes: its record, and the eighth by which an item table may grow
// ahead of its items; its place in the subscription's index by tag, its wait for sampling and
// its place among the items that queued a value.
constexpr size_t kItemBytes = sizeof(ServerCore::MonitoredItem) + sizeof(ServerCore::MonitoredItem) / 8 +
                              sizeof(std::pair<int32_t, uint32_t>) + sizeof(std::pair<DateTime, uint32_t>) +
                              sizeof(uint32_t);
}  // namespace

ServerLimits SizeItemLimits(ServerLimits limits, size_t variables, size_t itemBytes) {
  size_t share = limits.maxItemsPerConnection ? limits.maxItemsPerConnection : std::max(limits.minItemShare, variables);
  if (!limits.maxMonitoredItems) {
    limits.maxMonitoredItems = std::min(kItemShares * share, limits.maxMonitoredItemBytes / std::max<size_t>(itemBytes, 1));
    if (!limits.maxItemsPerConnection) share = std::min(share, limits.maxMonitoredItems / kItemShares);
  }
  if (!limits.maxItemsPerConnection) limits.maxItemsPerConnection = std::max<size_t>(share, 1);
  if (!limits.maxItemsPerSubscription) limits.maxItemsPerSubscription = limits.maxItemsPerConnection;
  return limits;
}

ServerCore::ServerCore(AddressSpace& space, ServerConfig config)
    : space_(space), config_(std::move(config)), random_(std::random_device{}()) {
  // The address space is complete when the server starts: the item limits follow its size.
  config_.limits = SizeItemLimits(config_.limits, space_.VariableCount(), kItemBytes);
  space_.announcedLimits = config_.limits;
  ownsChanges_ = space_.ClaimChanges();
  handlers_ = {
      {id::GetEndpointsRequest, &ServerCore::GetEndpoints},
      {id::FindServersRequest, &ServerCore::FindServers},
      {id::CreateSessionRequest, &ServerCore::CreateSession},
      {id::ActivateSessionRequest, &ServerCore::ActivateSession},
      {id::CloseSessionRequest, &ServerCore::CloseSession},
      {id::BrowseRequest, &ServerCore::Browse},
      {id::BrowseNextRequest, &ServerCore::BrowseNext},
      {id::TranslateBrowsePathsRequest, &ServerCore::TranslateBrowsePaths},
      {id::ReadRequest, &ServerCore::Read},
      {id::WriteRequest, &ServerCore::Write},
      {id::CreateSubscriptionRequest, &ServerCore::CreateSubscription},
      {id::ModifySubscriptionRequest, &ServerCore::ModifySubscription},
      {id::SetPublishingModeRequest, &ServerCore::SetPublishingMode},
      {id::DeleteSubscriptionsRequest, &ServerCore::DeleteSubscriptions},
      {id::PublishRequest, &ServerCore::Publish},
      {id::RepublishRequest, &ServerCore::Republish},
      {id::CreateMonitoredItemsRequest, &ServerCore::CreateMonitoredItems},
      {id::ModifyMonitoredItemsRequest, &ServerCore::ModifyMonitoredItems},
      {id::SetMonitoringModeRequest, &ServerCore::SetMonitoringMode},
      {id::DeleteMonitoredItemsRequest, &ServerCore::DeleteMonitoredItems},
      {id::SetTriggeringRequest, &ServerCore::SetTriggering},
      {id::RegisterNodesRequest, &ServerCore::RegisterNodes},
      {id::UnregisterNodesRequest, &ServerCore::UnregisterNodes},
      {id::CallRequest, &ServerCore::Call},
      {id::TransferSubscriptionsRequest, &ServerCore::TransferSubscriptions},
  };
}

ServerCore::~ServerCore() {
  if (ownsChanges_) space_.ReleaseChanges();
}

std::string ServerCore::RandomBytes(size_t n) {
  std::random_device rd;  // the platform's entropy source: tokens must not be guessable
  std::string out(n, '\0');
  for (size_t k = 0; k < n; k += 4) {
    uint32_t r = rd();
    for (size_t j = 0; j < 4 && k + j < n; ++j) out[k + j] = static_cast<char>(r >> (8 * j));
  }
  return out;
}

NodeId ServerCore::RandomGuidNode() {
  NodeId n;
  n.ns = AddressSpace::kNs;
  n.kind = NodeId::Guid;
  n.str = RandomBytes(16);
  return n;
}

// ---- framing of responses ----

void ServerCore::Respond(ChannelLink& ch, uint32_t requestId, uint32_t handle, uint32_t typeId, DateTime now,
                         const std::function<void(Encoder&)>& body, uint32_t result) {
  // One encoder serves every response, so its buffer is allocated once; a response built while
  // another is being built (none today) gets an encoder of its own.
  Encoder local;
  Encoder& e = responding_ ? local : scratch_;
  bool outer = !responding_;
  responding_ = true;
  e.Buffer().clear();
  e.Node(NodeId::Num(0, typeId));
  e.I64(now);
  e.U32(handle);
  e.U32(result);
  e.NullDiagnostic();
  e.EmptyArray();
  e.EmptyExt();
  if (body) body(e);
  ch.Send(requestId, e.Buffer());
  if (outer) {
    responding_ = false;
    if (scratch_.Buffer().capacity() > 4 * 1024 * 1024) scratch_.Buffer() = std::string();  // after a huge one
  }
}

bool ServerCore::CheckOperationCount(ChannelLink& ch, uint32_t requestId, uint32_t handle, size_t n, DateTime now) {
  if (n > 0 && n <= config_.limits.maxNodesPerRequest) return true;
  Fault(ch, requestId, handle, n ? status::BadTooManyOperations : status::BadNothingToDo, now);
  return false;
}

void ServerCore::RespondResults(ChannelLink& ch, uint32_t requestId, uint32_t handle, uint32_t typeId, DateTime now,
                                const std::vector<uint32_t>& results) {
  Respond(ch, requestId, handle, typeId, now, [&](Encoder& e) {
    e.U32Array(results);
    e.EmptyArray();
  });
}

void ServerCore::Fault(ChannelLink& ch, uint32_t requestId, uint32_t handle, uint32_t result, DateTime now) {
  ++space_.diagnostics.rejectedRequests;
  Respond(ch, requestId, handle, id::ServiceFault, now, nullptr, result);
}

void ServerCore::OnRequest(ChannelLink& ch, uint32_t requestId, std::string_view body, DateTime now) {
  Decoder d(body);
  RequestHeader h;
  uint32_t typeId = 0;
  try {
    NodeId type = d.Node();
    typeId = type.ns == 0 && type.kind == NodeId::Numeric ? type.num : 0;
    h.authToken = d.Node();
    d.I64();
    h.handle = d.U32();
    d.U32();
    d.Str();
    h.timeoutHint = d.U32();
    d.Ext();
  } catch (const DecodeError&) {
    Fault(ch, requestId, h.handle, status::BadDecodingError, now);
    return;
  }
  auto handler = handlers_.find(typeId);
  if (handler == handlers_.end()) {
    Fault(ch, requestId, h.handle, status::BadServiceUnsupported, now);
    return;
  }
  Session* session = nullptr;
  bool sessionless = typeId == id::GetEndpointsRequest || typeId == id::FindServersRequest ||
                     typeId == id::CreateSessionRequest;
  if (!sessionless) {
    auto it = h.authToken.kind == NodeId::Guid ? sessions_.find(h.authToken.str) : sessions_.end();
    if (it == sessions_.end()) {
      Fault(ch, requestId, h.handle, status::BadSessionIdInvalid, now);
      return;
    }
    session = it->second.get();
    if (typeId != id::ActivateSessionRequest) {
      if (!session->activated) {
        Fault(ch, requestId, h.handle, status::BadSessionNotActivated, now);
        return;
      }
      if (session->channel != &ch) {
        Fault(ch, requestId, h.handle, status::BadSecureChannelIdInvalid, now);
        return;
      }
    }
    session->lastUse = now;
  }
  // The summary shows the counts as of the request being read.
  space_.diagnostics.currentSessions = static_cast<uint32_t>(sessions_.size());
  space_.diagnostics.currentSubscriptions = static_cast<uint32_t>(usage_.subscriptions);
  try {
    (this->*handler->second)(ch, requestId, h, d, session, now);
  } catch (const DecodeError&) {
    Fault(ch, requestId, h.handle, status::BadDecodingError, now);
  }
}

ServerUsage ServerCore::Usage() const {
  ServerUsage u = usage_;
  u.sessions = sessions_.size();
  return u;
}

void ServerCore::OnChannelClosed(ChannelLink& ch, DateTime now) {
  // A session never activated can be activated only on the channel that created it: it goes too.
  for (auto it = sessions_.begin(); it != sessions_.end();)
    if (it->second->channel == &ch && !it->second->activated) CloseSessionInternal(it++, now, true);
    else ++it;
  // The session outlives its channel: its subscriptions go on sampling and keep what they
  // queued, bounded by the item queues, for the next publish request after the client activates
  // the session on another channel.
  for (auto& [token, s] : sessions_) {
    if (s->channel != &ch) continue;
    s->channel = nullptr;
    s->detachedAt = now;
    s->publishQueue.clear();
  }
}

std::vector<const ChannelLink*> ServerCore::ChannelsWithActivatedSessions() const {
  std::vector<const ChannelLink*> live;
  for (auto& [token, s] : sessions_)
    if (s->activated && s->channel) live.push_back(s->channel);
  std::sort(live.begin(), live.end());
  return live;
}

ServerCore::Held ServerCore::HeldBy(const Session& s) {
  Held h;
  h.sessions = 1;
  h.subscriptions = s.subscriptions.size();
  for (auto& [subId, sub] : s.subscriptions) h.items += sub->items.size();
  return h;
}

ServerCore::Held ServerCore::HeldOn(const ChannelLink& ch) const {
  Held h;
  for (auto& [token, s] : sessions_) {
    if (s->channel != &ch) continue;
    Held one = HeldBy(*s);
    h.sessions += one.sessions;
    h.subscriptions += one.subscriptions;
    h.items += one.items;
  }
  return h;
}

uint32_t ServerCore::ShareRefusal(const ChannelLink& ch, const Held& more) const {
  const ServerLimits& limits = config_.limits;
  const Held held = HeldOn(ch);
  if (more.sessions && held.sessions + more.sessions > limits.maxSessionsPerConnection) return status::BadTooManySessions;
  if (more.subscriptions && held.subscriptions + more.subscriptions > limits.maxSubscriptionsPerConnection)
    return status::BadTooManySubscriptions;
  if (more.items && held.items + more.items > limits.maxItemsPerConnection) return status::BadTooManyMonitoredItems;
  return status::Good;
}

void ServerCore::ReclaimSubscriptions(size_t subscriptions, size_t items) {
  const ServerLimits& limits = config_.limits;
  auto full = [&] {
    return (subscriptions && usage_.subscriptions + subscriptions > limits.maxSubscriptions) ||
           (items && usage_.monitoredItems + items > limits.maxMonitoredItems);
  };
  if (!full()) return;
  struct Candidate {
    DateTime lostAt;
    Session* owner;  // nullptr: an orphan
    uint32_t id;
    uint64_t serial;
  };
  std::vector<Candidate> candidates;
  for (auto& [subId, sub] : orphans_) candidates.push_back({sub->ownerLostAt, nullptr, subId, sub->serial});
  for (auto& [token, s] : sessions_)
    if (!s->channel)
      for (auto& [subId, sub] : s->subscriptions) candidates.push_back({s->detachedAt, s.get(), subId, sub->serial});
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.lostAt != b.lostAt ? a.lostAt < b.lostAt : a.serial < b.serial;  // the older first
  });
  for (const Candidate& c : candidates) {
    if (!full()) return;
    auto& owned = c.owner ? c.owner->subscriptions : orphans_;
    auto it = owned.find(c.id);
    if (!subscriptions && it->second->items.empty()) continue;  // frees no item
    ForgetSubscription(*it->second);
    owned.erase(it);
  }
}

// Drawn at random from the platform's entropy source: a client's own ids tell nothing of the
// ids of others, nor does one process's of the next.
uint32_t ServerCore::NewSubscriptionId() {
  auto inUse = [&](uint32_t subId) {
    if (orphans_.count(subId)) return true;
    for (auto& [token, s] : sessions_)
      if (s->subscriptions.count(subId)) return true;
    return false;
  };
  uint32_t subId;
  do {
    const std::string r = RandomBytes(4);
    subId = static_cast<uint32_t>(static_cast<uint8_t>(r[0])) | static_cast<uint32_t>(static_cast<uint8_t>(r[1])) << 8 |
            static_cast<uint32_t>(static_cast<uint8_t>(r[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(r[3])) << 24;
  } while (subId == 0 || inUse(subId));
  return subId;
}

size_t ServerCore::WaitingSessions() const {
  return static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(), [](auto& e) { return !e.second->activated; }));
}

size_t ServerCore::Used(Table t) const {
  switch (t) {
    case Table::Sessions: return sessions_.size();
    case Table::Subscriptions: return usage_.subscriptions;
    case Table::Items: return usage_.monitoredItems;
  }
  return 0;
}

size_t ServerCore::Capacity(Table t) const {
  const ServerLimits& limits = config_.limits;
  switch (t) {
    case Table::Sessions: return limits.maxSessions;
    case Table::Subscriptions: return limits.maxSubscriptions;
    case Table::Items: return limits.maxMonitoredItems;
  }
  return 0;
}

bool ServerCore::MakeRoomFairly(const ChannelLink& ch, Table table, size_t need, DateTime now) {
  const size_t capacity = Capacity(table);
  const bool sessions = table == Table::Sessions;
  while (Used(table) + need > capacity) {
    struct Holder {
      size_t held = 0;
      DateTime idleSince = std::numeric_limits<DateTime>::max();  // the last use of its longest idle session
      uint64_t newest = 0;  // the serial of its newest session
      bool activated = false;  // it carries an activated session
    };
    std::map<const ChannelLink*, Holder> held{{&ch, {}}};
    for (auto& [token, s] : sessions_) {
      if (!s->channel) continue;
      Holder& h = held[s->channel];
      const Held one = HeldBy(*s);
      h.held += sessions ? 1 : table == Table::Subscriptions ? one.subscriptions : one.items;
      h.idleSince = std::min(h.idleSince, s->lastUse);
      h.newest = std::max(h.newest, s->serial);
      h.activated = h.activated || s->activated;
    }
    const double even = static_cast<double>(capacity) / static_cast<double>(held.size());
    // The newcomer may grow to its share, rounded up: with more connections than room, one
    // holding anything gives way to one holding nothing.
    if (held[&ch].held + need > static_cast<size_t>(std::ceil(even))) return false;
    std::vector<std::pair<const ChannelLink*, Holder>> richest;
    for (auto& [link, h] : held)
      if (link != &ch && static_cast<double>(h.held) > even) richest.push_back({link, h});
    // The one holding the most first; among equals, for sessions one that never logged in and
    // then the newest, for subscriptions and items the one idle the longest.
    std::sort(richest.begin(), richest.end(), [sessions](auto& a, auto& b) {
      if (a.second.held != b.second.held) return a.second.held > b.second.held;
      if (!sessions) return a.second.idleSince < b.second.idleSince;
      if (a.second.activated != b.second.activated) return !a.second.activated;
      return a.second.newest > b.second.newest;
    });
    bool took = false;
    for (auto& [link, h] : richest)
      if ((took = TakeFrom(*link, table, now))) break;
    if (!took) return false;
  }
  return true;
}

bool ServerCore::TakeFrom(const ChannelLink& from, Table table, DateTime now) {
  if (table == Table::Sessions) {
    // A session never activated first, then the newest.
    auto before = [](const Session& a, const Session& b) {
      return a.activated != b.activated ? !a.activated : a.serial > b.serial;
    };
    auto victim = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second->channel == &from && (victim == sessions_.end() || before(*it->second, *victim->second)))
        victim = it;
    if (victim == sessions_.end()) return false;
    CloseSessionInternal(victim, now, true);
    return true;
  }
  auto idler = [](const Session& a, const Session& b) {
    return a.lastUse != b.lastUse ? a.lastUse < b.lastUse : a.serial < b.serial;
  };
  Session* owner = nullptr;
  for (auto& [token, s] : sessions_) {
    if (s->channel != &from || (owner && !idler(*s, *owner))) continue;
    for (auto& [subId, sub] : s->subscriptions)
      if (table == Table::Subscriptions || !sub->items.empty()) {
        owner = s.get();
        break;
      }
  }
  if (!owner) return false;
  auto oldest = owner->subscriptions.end();
  for (auto it = owner->subscriptions.begin(); it != owner->subscriptions.end(); ++it)
    if ((table != Table::Items || !it->second->items.empty()) &&
        (oldest == owner->subscriptions.end() || it->second->serial < oldest->second->serial))
      oldest = it;
  ForgetSubscription(*oldest->second);
  owner->subscriptions.erase(oldest);
  AnswerPublishWithoutSubscriptions(*owner, now);
  return true;
}

bool ServerCore::TakeOldestWaiting(const ChannelLink& ch, DateTime now) {
  if (ch.sessionsActivated < ch.sessionsCreated) return false;
  // The connection that left the most sessions unactivated first: one that keeps creating them
  // renews its own, and would otherwise leave a newcomer's the oldest.
  auto left = [](const Session& s) {
    return s.channel->sessionsCreated - std::min(s.channel->sessionsActivated, s.channel->sessionsCreated);
  };
  auto before = [&](const Session& a, const Session& b) {
    return left(a) != left(b) ? left(a) > left(b) : a.serial < b.serial;
  };
  auto victim = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (!it->second->activated && it->second->channel && it->second->channel != &ch &&
        (victim == sessions_.end() || before(*it->second, *victim->second)))
      victim = it;
  if (victim == sessions_.end()) return false;
  CloseSessionInternal(victim, now, true);
  return true;
}

void ServerCore::OrphanSubscriptions(Session& s, DateTime now) {
  for (auto& [subId, sub] : s.subscriptions) {
    // What it queued stays for a session that takes it over: the changes since its last message.
    sub->ownerLostAt = s.channel ? now : s.detachedAt;
    uint32_t left = sub->lifetimeCount > sub->lifetimeCounter ? sub->lifetimeCount - sub->lifetimeCounter : 0;
    sub->orphanedUntil = now + static_cast<DateTime>(left * sub->publishingMs * kTicksPerMs);
    orphans_[subId] = std::move(sub);
  }
  s.subscriptions.clear();
}

DateTime ServerCore::NextDue(DateTime now) const {
  DateTime next = now + 3600LL * 1000 * kTicksPerMs;
  for (auto& [subId, sub] : orphans_) next = std::min(next, sub->orphanedUntil);
  for (auto& [token, s] : sessions_) {
    next = std::min(next, s->activated ? s->lastUse + static_cast<DateTime>(s->timeoutMs * kTicksPerMs)
                                       : s->created + static_cast<DateTime>(config_.limits.unactivatedTimeoutMs * kTicksPerMs));
    for (auto& p : s->publishQueue)
      if (p.deadline) next = std::min(next, p.deadline);
    for (auto& [subId, sub] : s->subscriptions) {
      next = std::min({next, sub->nextPublish, sub->nextSample, sub->due.empty() ? next : sub->due.front().first});
    }
  }
  return next;
}

void ServerCore::Tick(DateTime now) {
  for (auto it = orphans_.begin(); it != orphans_.end();) {
    if (now < it->second->orphanedUntil) {
      ++it;
      continue;
    }
    ForgetSubscription(*it->second);
    it = orphans_.erase(it);
  }
  space_.diagnostics.currentSessions = static_cast<uint32_t>(sessions_.size());
  space_.diagnostics.currentSubscriptions = static_cast<uint32_t>(usage_.subscriptions);
  changedTags_.clear();
  everyTagChanged_ = !ownsChanges_ || !space_.TakeChangedTags(changedTags_);
  ++sampleRound_;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& s = *it->second;
    bool unactivatedTooLong =
        !s.activated && now - s.created > static_cast<DateTime>(config_.limits.unactivatedTimeoutMs * kTicksPerMs);
    if (unactivatedTooLong ||
        (now - s.lastUse > static_cast<DateTime>(s.timeoutMs * kTicksPerMs) && s.publishQueue.empty())) {
      ++space_.diagnostics.sessionTimeouts;
      CloseSessionInternal(it++, now, false);
      continue;
    }
    ExpirePublishRequests(s, now);
    if (!s.publishQueue.empty()) s.lastUse = now;  // a client waiting on publish is alive
    for (auto sit = s.subscriptions.begin(); sit != s.subscriptions.end();) {
      Subscription& sub = *sit->second;
      // Pushes are taken at every tick, so always right before a publishing cycle: a message
      // never misses a push that came before it. A session without a channel samples on: its
      // client may come back within the session's time-out and gets what changed meanwhile.
      SampleChanged(sub, now);
      if (now >= sub.nextPublish) {
        sub.nextPublish += static_cast<DateTime>(sub.publishingMs * kTicksPerMs);
        if (sub.nextPublish <= now) sub.nextPublish = now + static_cast<DateTime>(sub.publishingMs * kTicksPerMs);
        PublishCycle(s, sub, now);
      }
      if (sub.lifetimeCounter >= sub.lifetimeCount) {
        ForgetSubscription(sub);
        sit = s.subscriptions.erase(sit);
        continue;
      }
      ++sit;
    }
    AnswerPublishWithoutSubscriptions(s, now);
    ++it;
  }
}

}  // namespace ua
