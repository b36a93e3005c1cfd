#pragma once
// The services of the server above the secure channel: discovery, sessions, browsing, reads,
// writes and subscriptions. It runs on the server's one thread; the transport hands it each
// request body with the channel it came on, and calls Tick so that subscriptions publish.
// Nothing here blocks or touches a socket, so tests can drive it with a manual time.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/address_space.h"

namespace ua {

class ServerIdentity;

struct ServerConfig {
  bool passwordAccess = false;  // when on, only `user` with `password` may activate a session
  std::string user;
  std::string password;
  // The certificate clients encrypt the password with; none: no encrypted user name token.
  std::shared_ptr<const ServerIdentity> identity;
  // Old clients that cannot encrypt may send the password as it is.
  bool allowPlainPassword = false;
  std::function<void(int32_t tag)> onWrite;  // called after a client wrote a variable's value
  uint32_t maxMessageSize = 16 * 1024 * 1024;
  ServerLimits limits;
};

// What the clients hold right now, counted against the limits.
struct ServerUsage {
  size_t sessions = 0, subscriptions = 0, monitoredItems = 0, queuedNotifications = 0, retransmitBytes = 0;
};

// The secure channel a request came on, as the services see it.
class ChannelLink {
 public:
  virtual ~ChannelLink() = default;
  // Sends a response body (encoding id and message) as the answer to `requestId`.
  virtual void Send(uint32_t requestId, const std::string& body) = 0;
  virtual std::string EndpointUrl() const = 0;

  // Counted by the session services: the sessions created on this channel, and those activated
  // on it. One that left a session waiting takes no waiting session of another connection.
  uint32_t sessionsCreated = 0, sessionsActivated = 0;
};

// True when both byte strings are equal; the time taken depends only on their lengths.
bool SameSecret(std::string_view a, std::string_view b);

struct QueuedValue;

class ServerCore {
 public:
  ServerCore(AddressSpace& space, ServerConfig config);
  ~ServerCore();

  void OnRequest(ChannelLink& channel, uint32_t requestId, std::string_view body, DateTime now);
  // The channel is gone: its queued publish requests are dropped, its sessions wait for another.
  void OnChannelClosed(ChannelLink& channel, DateTime now);
  // The channels that carry an activated session, sorted.
  std::vector<const ChannelLink*> ChannelsWithActivatedSessions() const;
  // Samples monitored items, publishes due subscriptions and ends timed-out sessions.
  void Tick(DateTime now);
  // When Tick next has work: the earliest sampling, publishing cycle, publish request time-out,
  // session time-out or end of an orphaned subscription; `now` + 1 hour when there is none.
  DateTime NextDue(DateTime now) const;

  size_t SessionCount() const { return sessions_.size(); }
  ServerUsage Usage() const;
  const ServerLimits& Limits() const { return config_.limits; }
  // Encoding of the one endpoint (policy None) for the given URL, with the server's
  // certificate when it has one.
  void EncodeEndpoint(Encoder& e, const std::string& url) const;

  struct Session;
  struct BrowsePoint;
  struct Subscription;
  struct MonitoredItem;

 private:
  struct RequestHeader {
    NodeId authToken;
    uint32_t handle = 0;
    uint32_t timeoutHint = 0;
  };
  using Handler = void (ServerCore::*)(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);

  void Respond(ChannelLink& ch, uint32_t requestId, uint32_t handle, uint32_t typeId, DateTime now,
               const std::function<void(Encoder&)>& body, uint32_t result = status::Good);
  void Fault(ChannelLink& ch, uint32_t requestId, uint32_t handle, uint32_t result, DateTime now);
  void EncodeApplication(Encoder& e, const std::string& url) const;

  void GetEndpoints(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void FindServers(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void CreateSession(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void ActivateSession(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void CloseSession(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void Browse(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void BrowseNext(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void TranslateBrowsePaths(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void Read(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void Write(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void CreateSubscription(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void ModifySubscription(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void SetPublishingMode(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void DeleteSubscriptions(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void Publish(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void Republish(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void CreateMonitoredItems(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void ModifyMonitoredItems(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void SetMonitoringMode(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void DeleteMonitoredItems(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void SetTriggering(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void RegisterNodes(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void UnregisterNodes(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void Call(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  void TransferSubscriptions(ChannelLink&, uint32_t, const RequestHeader&, Decoder&, Session*, DateTime);
  // Tells the session, through its next publish request, what became of a subscription: at
  // once when one waits, else when the next one comes.
  void SendStatusChange(Session& s, Subscription& sub, uint32_t statusCode, DateTime now);
  void RespondStatusChange(ChannelLink& ch, uint32_t requestId, uint32_t handle, const std::vector<uint32_t>& acks,
                           uint32_t subId, uint32_t seq, uint32_t statusCode, DateTime now);
  // A random id, not 0, that no subscription holds now.
  uint32_t NewSubscriptionId();

  // One attribute of a node as a data value; the status says why there is none.
  void EncodeAttribute(Encoder& e, NodeRef node, uint32_t attribute, uint32_t timestamps, DateTime now) const;
  uint32_t SampleAttribute(NodeRef node, uint32_t attribute, DataValue& out, DateTime now) const;
  // The references a browse of `c.node` asks for, from `c.next` on, at most `c.maxRefs` of
  // them; a continuation point for the rest. `firstOfRequest`: the oldest point this request made.
  void EncodeBrowseResult(Encoder& e, Session& s, const BrowsePoint& c, uint32_t firstOfRequest);
  uint32_t IdentityResult(const ExtensionObject& token, const std::string& serverNonce) const;
  void EncodeUserTokenPolicies(Encoder& e) const;
  // The data change filter of an item on `node`'s attribute, into `item`; the status refuses a bad one.
  uint32_t ParseFilter(const ExtensionObject& filter, uint32_t attribute, NodeRef node, MonitoredItem& item) const;
  uint32_t ParseFilterSafely(const ExtensionObject& filter, uint32_t attribute, NodeRef node, MonitoredItem& item) const;
  struct MonitoringParameters {
    uint32_t clientHandle = 0;
    double samplingMs = 0;
    ExtensionObject filter;
    uint32_t queueSize = 1;
    bool discardOldest = true;
  };
  MonitoringParameters ReadParameters(Decoder& d, const Subscription& sub);
  struct ItemResult {
    uint32_t status, id;
    double sampling;
    uint32_t queue;
  };
  void RespondItemResults(ChannelLink& ch, uint32_t requestId, uint32_t handle, uint32_t typeId, DateTime now,
                          const std::vector<ItemResult>& results, bool withIds);
  // False, with a fault sent, for no operations or too many.
  bool CheckOperationCount(ChannelLink& ch, uint32_t requestId, uint32_t handle, size_t n, DateTime now);
  void RespondResults(ChannelLink& ch, uint32_t requestId, uint32_t handle, uint32_t typeId, DateTime now,
                      const std::vector<uint32_t>& results);

  void Sample(Subscription& sub, MonitoredItem& item, DateTime now, bool force);
  // Samples the items of the tags pushed since the last tick, or has them wait until they are
  // due again; then the items that have waited long enough and the standard variables due.
  void SampleChanged(Subscription& sub, DateTime now);
  void ItemChanged(Subscription& sub, MonitoredItem& item, DateTime now);
  void AwaitSample(Subscription& sub, MonitoredItem& item);
  void IndexItems(Subscription& sub);
  bool PublishOne(Session& s, Subscription& sub, DateTime now, bool keepAlive);
  // Whether the subscription has values to report; looks only at the items that queued one.
  bool HasNotifications(Subscription& sub);
  // Takes the items whose queues are empty (sent, dropped or deleted) off the subscription's list.
  void ForgetEmptyQueues(Subscription& sub);
  // Whether so many of its items queued a value that one pass over all of them is cheaper than
  // finding each.
  static bool ManyQueued(const Subscription& sub);
  void PublishCycle(Session& s, Subscription& sub, DateTime now);
  // Publish requests whose time-out hint has passed are answered with BadTimeout.
  void ExpirePublishRequests(Session& s, DateTime now);
  void ServeLate(Session& s, DateTime now);
  void AnswerPublishWithoutSubscriptions(Session& s, DateTime now);
  // Ends a session; its subscriptions are deleted or wait, orphaned, to be transferred.
  void CloseSessionInternal(std::map<std::string, std::unique_ptr<Session>>::iterator it, DateTime now,
                            bool deleteSubscriptions);
  // Accounting of what the limits count.
  // Queues a new sample of the item (its last sample from now on) with the time stamps of `mask`.
  void Enqueue(MonitoredItem& item, QueuedValue sample, uint8_t mask);
  void DropQueue(MonitoredItem& item);
  void ForgetSubscription(Subscription& sub);
  void KeepForRepublish(Subscription& sub, uint32_t seq, std::string message);
  void DropRetransmit(Subscription& sub, std::map<uint32_t, std::string>::iterator it);
  std::string TakeMessageBuffer();
  void OrphanSubscriptions(Session& s, DateTime now);
  // At a server-wide limit: deletes subscriptions that no live session can use (those of ended
  // sessions and of sessions without a channel), the one whose owner went longest ago first,
  // until `subscriptions` more subscriptions and `items` more monitored items fit.
  void ReclaimSubscriptions(size_t subscriptions, size_t items);
  // What sessions hold, counted against the shares of their connection.
  struct Held {
    size_t sessions = 0, subscriptions = 0, items = 0;
  };
  static Held HeldBy(const Session& s);
  Held HeldOn(const ChannelLink& ch) const;
  // Good when `more` fits the connection's shares beside what its sessions hold; else the
  // status that refuses it: BadTooManySessions, BadTooManySubscriptions or BadTooManyMonitoredItems.
  uint32_t ShareRefusal(const ChannelLink& ch, const Held& more) const;
  // The server-wide tables in which a newcomer is made room.
  enum class Table : uint8_t { Sessions, Subscriptions, Items };
  // The sessions never activated, held by all connections together.
  size_t WaitingSessions() const;
  size_t Used(Table t) const;
  size_t Capacity(Table t) const;
  // When `table` has no room for `need` more for a client on `ch`: the connection holding the
  // most of it beyond an even share among the connections present (those holding sessions, and
  // `ch`) gives up a session or subscription, until there is room or none holds more than its
  // share. False when there is still no room. Sessions go the newest first, from the newest
  // among equal holders (one without an activated session before them), so that a client
  // opening connection after connection never pushes out one that logged in before it;
  // subscriptions go from the longest idle.
  bool MakeRoomFairly(const ChannelLink& ch, Table table, size_t need, DateTime now);
  bool TakeFrom(const ChannelLink& from, Table table, DateTime now);
  // The never-activated sessions are full: for a connection whose sessions so far were all
  // activated, the oldest waiting session of the connection that left the most sessions
  // unactivated goes. False when none may go.
  bool TakeOldestWaiting(const ChannelLink& ch, DateTime now);
  Subscription* FindSubscription(Session& s, uint32_t id);
  // The head of a request on a subscription's items; nullptr, with a fault sent, when it is wrong.
  Subscription* ItemsRequest(ChannelLink& ch, uint32_t rid, uint32_t handle, Decoder& d, Session& s, DateTime now,
                             uint32_t& ts, size_t& n);
  NodeId RandomGuidNode();
  std::string RandomBytes(size_t n);

  AddressSpace& space_;
  ServerConfig config_;
  std::map<uint32_t, Handler> handlers_;
  std::map<std::string, std::unique_ptr<Session>> sessions_;  // by authentication token bytes
  std::map<uint32_t, std::unique_ptr<Subscription>> orphans_;  // of ended sessions, until transferred or expired
  ServerUsage usage_;
  Encoder scratch_;  // the response being built
  std::vector<std::string> messagePool_;  // buffers of acknowledged notification messages
  bool responding_ = false;
  uint64_t nextSubscriptionSerial_ = 1;
  uint64_t nextSessionSerial_ = 1;
  uint32_t nextContinuation_ = 1;
  // The tags pushed since the last tick (when this server takes the address space's changes).
  bool ownsChanges_ = false;
  bool everyTagChanged_ = true;  // the last tick could not tell which tags were pushed
  uint64_t sampleRound_ = 0;  // counts the ticks that took the pushes
  std::vector<int32_t> changedTags_;
  std::mt19937_64 random_;
};

}  // namespace ua
