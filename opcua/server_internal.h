#pragma once
// What the service sets share inside the server: limits, the session, subscription and
// monitored-item records, and small helpers. Only the server's own files include this.
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "opcua/server_core.h"

namespace ua {

inline constexpr const char* kPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr const char* kTransportProfile = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
inline constexpr const char* kAnonymousPolicy = "anonymous";
inline constexpr const char* kUserNamePolicy = "username";  // the password as it is
// The password encrypted with the server's certificate, one policy id per security policy.
inline constexpr const char* kUserNameBasic256Sha256Policy = "username_basic256sha256";
inline constexpr const char* kUserNameAes128Policy = "username_aes128_sha256_rsaoaep";
inline constexpr DateTime kTicksPerMs = 10000;
inline constexpr double kMinPublishingMs = 50, kMaxPublishingMs = 3600000;
inline constexpr double kMaxSamplingMs = 3600000;  // an item is sampled at least every hour
inline constexpr size_t kMaxPublishRequests = 64;
inline constexpr size_t kMaxRetransmit = 100;

// Largest data value of a tag: mask, type, an 8-byte value, status and two time stamps.
inline constexpr size_t kMaxTagValueBytes = 1 + 1 + 8 + 4 + 8 + 8;
char* EncodeTagValue(char* w, const VarSlot::Sample& s, uint32_t ts);
int32_t PeekTagValueRead(Decoder& d);

enum TimestampsToReturn : uint32_t { kSource = 0, kServer = 1, kBoth = 2, kNeither = 3 };
enum MonitoringMode : uint32_t { kDisabled = 0, kSampling = 1, kReporting = 2 };
enum Trigger : uint32_t { kStatus = 0, kStatusValue = 1, kStatusValueTimestamp = 2 };

// The results of a request that names its targets by id: `one`'s status for each id, in order.
template <typename F>
std::vector<uint32_t> ResultPerId(const std::vector<uint32_t>& ids, F one) {
  std::vector<uint32_t> results;
  results.reserve(ids.size());
  for (uint32_t id : ids) results.push_back(one(id));
  return results;
}

// One notification waiting in an item's queue, or an item's last sample. Values of the tags,
// the bulk of all items, are plain scalars; the few values of the standard nodes keep their
// whole data value, shared between the last sample and the queue.
struct QueuedValue {
  uint8_t mask = 0;      // the data value's mask, time stamps as the client asked for them
  uint8_t type = kNull;  // the scalar's variant type when `full` is empty
  uint32_t status = 0;
  union {
    int64_t i = 0;  // Boolean, Int32 and DateTime scalars
    double d;       // Double scalars
  };
  DateTime source = 0, server = 0;
  std::shared_ptr<const DataValue> full;

  void Encode(Encoder& e) const { Encode(e, mask); }
  void Encode(Encoder& e, uint8_t withMask) const;
};

// A monitored item, kept small: a server holds one per tag for every subscribed client. Its
// queue holds the values not yet published, oldest first; the newest of them is always the
// last sample, so a queue of one (the default) needs no room of its own.
struct ServerCore::MonitoredItem {
  const Node* stored = nullptr;  // the node monitored, a stored node, or
  double samplingMs = 0;
  double deadband = 0;
  QueuedValue last;  // its mask has every time stamp
  std::unique_ptr<std::vector<QueuedValue>> older;  // queued before the newest; queues longer than one
  DateTime nextSampleAt = 0;  // not sampled again before this
  uint32_t id = 0;
  int32_t tag = 0;  // a tag variable
  uint32_t clientHandle = 0;
  uint32_t queueSize = 1;
  uint8_t attribute = kAttrValue;
  uint8_t mode = kReporting;
  uint8_t timestamps = kSource;
  uint8_t trigger = kStatusValue;
  uint8_t newestMask = 0;  // the last sample's mask as it is queued
  bool newestQueued : 1 = false;
  bool discardOldest : 1 = true;
  bool hasLast : 1 = false;
  bool removed : 1 = false;  // deleted; gone when its table is compacted
  bool triggered : 1 = false;  // sampling only, its trigger fired: its queue goes out with the next message
  bool changePending : 1 = false;  // its value changed before it was due to be sampled again
  bool listed : 1 = false;  // in its subscription's `queuedItems`

  // Whether its queue goes out in notification messages.
  bool Reports() const { return mode == kReporting || (mode == kSampling && triggered); }

  NodeRef Target() const {
    NodeRef r(stored);
    r.tag = tag;
    return r;
  }
  void SetTarget(NodeRef r) {
    stored = r.node;
    tag = r.tag;
  }
  size_t Queued() const { return (older ? older->size() : 0) + (newestQueued ? 1 : 0); }
  void EncodeQueued(Encoder& e, size_t k) const {
    if (older && k < older->size()) (*older)[k].Encode(e);
    else last.Encode(e, newestMask);
  }
  // Takes the `n` oldest values off the queue.
  void TakeOldest(size_t n) {
    size_t fromOlder = older ? std::min(n, older->size()) : 0;
    if (fromOlder) older->erase(older->begin(), older->begin() + static_cast<ptrdiff_t>(fromOlder));
    if (n > fromOlder) newestQueued = false;
    if (older && older->empty()) older.reset();
  }
  // A new sample in place of the newest queued value (queued anew when there is none).
  void ReplaceNewest(QueuedValue sample, uint8_t mask) {
    if (!newestQueued) {
      QueueSample(std::move(sample), mask);
      return;
    }
    last = std::move(sample);
    newestMask = mask;
  }
  // A new sample: the last one, queued with `mask`.
  void QueueSample(QueuedValue sample, uint8_t mask) {
    if (newestQueued) {
      if (!older) older = std::make_unique<std::vector<QueuedValue>>();
      QueuedValue before = last;
      before.mask = newestMask;
      older->push_back(std::move(before));
    }
    last = std::move(sample);
    newestMask = mask;
    newestQueued = true;
  }
  void ClearQueue() {
    older.reset();
    newestQueued = false;
  }
};

// The items of a subscription side by side in the order of their ids, which only grow.
class ItemTable {
 public:
  using Item = ServerCore::MonitoredItem;
  std::vector<Item>::iterator begin() { return items_.begin(); }
  std::vector<Item>::iterator end() { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Room for `more` items; the table grows by an eighth at least, so many small requests do
  // not copy it each time.
  void Reserve(size_t more) {
    size_t need = items_.size() + more;
    if (need > items_.capacity()) items_.reserve(std::max(need, items_.size() + items_.size() / 8));
  }
  void Add(Item item) {
    auto at = items_.empty() || items_.back().id < item.id ? items_.end() : Place(item.id);
    items_.insert(at, std::move(item));
    ++layout_;
  }
  Item* Find(uint32_t id) {
    auto it = Place(id);
    return it != items_.end() && it->id == id && !it->removed ? &*it : nullptr;
  }
  // Marks an item deleted; Compact removes all marked ones in one pass.
  void Remove(Item& item) { item.removed = true; }
  void Compact() {
    std::erase_if(items_, [](const Item& item) { return item.removed; });
    ++layout_;
  }
  Item& At(size_t k) { return items_[k]; }
  // Counts the changes of the table's layout (items added or removed) and of what its
  // sampling depends on (modes, intervals): an index of its items is out of date when it moved.
  uint64_t Layout() const { return layout_; }
  void Touch() { ++layout_; }

 private:
  std::vector<Item>::iterator Place(uint32_t id) {
    return std::lower_bound(items_.begin(), items_.end(), id, [](const Item& item, uint32_t key) { return item.id < key; });
  }
  std::vector<Item> items_;
  uint64_t layout_ = 0;
};

struct ServerCore::Subscription {
  uint32_t id = 0;
  double publishingMs = 0;
  uint32_t lifetimeCount = 0, maxKeepAlive = 0, maxNotifications = 0;
  bool enabled = true;
  DateTime nextPublish = 0;
  DateTime nextSample = 0;  // the next standard variable due, or the next look for items that queue
  uint32_t keepAliveCounter = 0, lifetimeCounter = 0;
  bool messageSent = false;
  bool late = false;  // a message is due but no publish request was queued
  uint32_t nextSequence = 1;
  uint32_t nextItemId = 1;
  uint64_t serial = 0;  // counts the subscriptions created: older ones have smaller numbers
  ItemTable items;
  // The ids of the items that queued a value since their queue was last found empty, each once
  // (an item so listed is `listed`): a publishing cycle looks at these, not at every item, so
  // its cost follows the values that changed.
  std::vector<uint32_t> queuedItems;
  // Triggering: the items each triggering item makes report (by id). When it queues a value,
  // those that only sample send their queues with the next message.
  std::map<uint32_t, std::vector<uint32_t>> links;
  size_t triggerLinks = 0;  // all links together
  // Sampling follows the pushes: the items of each tag, so that a pushed tag finds its items;
  // items whose value changed before they were due again wait in `due` (a min-heap of time and
  // item id). The standard variables, whose values nobody pushes, are sampled every interval.
  std::vector<std::pair<int32_t, uint32_t>> byTag;  // (tag, place in `items`), sorted
  uint64_t indexedLayout = ~uint64_t{0};  // the items' layout `byTag` was made for
  std::vector<std::pair<DateTime, uint32_t>> due;
  std::vector<uint32_t> polled;  // places of the items of standard variables
  double fastestQueuedMs = 0;  // of the items that queue more than one value; 0: none
  uint64_t sampledRound = 0;  // the last round of pushes taken that it looked at
  std::map<uint32_t, std::string> retransmit;  // sequence number -> encoded notification message
  DateTime orphanedUntil = 0;  // without a session: deleted at this time unless transferred
  DateTime ownerLostAt = 0;    // without a session: since when its client is gone
  // Who may take it over: the user of the session holding it, and for anonymous sessions the
  // client application (its ApplicationUri).
  std::string user, application;
};

// Where a browse stopped: what it asked for, so that BrowseNext finds the same references again
// (the nodes do not change while the server runs), and how many were sent. Small, so that a
// session may hold one for every node of the largest Browse.
struct ServerCore::BrowsePoint {
  NodeRef node;
  uint32_t refType = 0;  // 0: every type
  uint32_t classMask = 0, resultMask = 0, maxRefs = 0;
  uint32_t next = 0;
  uint8_t direction = 0;
  bool subtypes = false;
};

struct ServerCore::Session {
  struct PendingPublish {
    ChannelLink* channel;
    uint32_t requestId;
    uint32_t handle;
    DateTime deadline;  // 0: none
    std::vector<uint32_t> ackResults;
  };
  NodeId sessionId, authToken;
  ChannelLink* channel = nullptr;
  DateTime detachedAt = 0;  // when it lost its channel
  bool activated = false;
  std::string user;  // who activated it; empty: anonymous
  std::string application;  // the client's ApplicationUri, as it created the session
  std::string serverNonce;  // the last one sent; an encrypted password must carry it; a token let in uses it up
  DateTime created = 0;
  uint64_t serial = 0;  // counts the sessions created: older ones have smaller numbers
  double timeoutMs = 0;
  DateTime lastUse = 0;
  std::deque<PendingPublish> publishQueue;
  std::map<uint32_t, std::unique_ptr<Subscription>> subscriptions;
  std::map<uint32_t, BrowsePoint> continuations;  // by number: the oldest first
  // Subscriptions transferred away while no publish request waited: (id, sequence number) of
  // the GoodSubscriptionTransferred each next publish request answers, oldest first.
  std::deque<std::pair<uint32_t, uint32_t>> transferredAway;
};

}  // namespace ua
