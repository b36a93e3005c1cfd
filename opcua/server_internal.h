#pragma once
// What the service sets share inside the server: limits, the session, subscription and
// monitored-item records, and small helpers. Only the server's own files include this.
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
  int64_t i = 0;
  double d = 0;
  DateTime source = 0, server = 0;
  std::shared_ptr<const DataValue> full;

  void Encode(Encoder& e) const;
};

struct ServerCore::MonitoredItem {
  uint32_t id = 0;
  uint32_t clientHandle = 0;
  NodeRef node;
  uint32_t attribute = kAttrValue;
  uint32_t mode = kReporting;
  uint32_t timestamps = kSource;
  double samplingMs = 0;
  uint32_t queueSize = 1;
  bool discardOldest = true;
  bool hasLast = false;
  uint32_t trigger = kStatusValue;
  double deadband = 0;
  uint64_t lastVersion = 0;
  QueuedValue last;
  std::vector<QueuedValue> queue;  // oldest first; short, so a vector beats a deque's blocks
};

struct ServerCore::Subscription {
  uint32_t id = 0;
  double publishingMs = 0;
  uint32_t lifetimeCount = 0, maxKeepAlive = 0, maxNotifications = 0;
  bool enabled = true;
  DateTime nextPublish = 0, nextSample = 0;
  uint32_t keepAliveCounter = 0, lifetimeCounter = 0;
  bool messageSent = false;
  bool late = false;  // a message is due but no publish request was queued
  uint32_t nextSequence = 1;
  uint32_t nextItemId = 1;
  std::map<uint32_t, MonitoredItem> items;
  std::map<uint32_t, std::string> retransmit;  // sequence number -> encoded notification message
  DateTime orphanedUntil = 0;  // without a session: deleted at this time unless transferred
  DateTime ownerLostAt = 0;    // without a session: since when its client is gone
};

struct ServerCore::Session {
  struct PendingPublish {
    ChannelLink* channel;
    uint32_t requestId;
    uint32_t handle;
    DateTime deadline;  // 0: none
    std::vector<uint32_t> ackResults;
  };
  struct Continuation {
    std::vector<Reference> refs;
    size_t next = 0;
    uint32_t maxRefs = 0, resultMask = 0;
  };
  NodeId sessionId, authToken;
  ChannelLink* channel = nullptr;
  DateTime detachedAt = 0;  // when it lost its channel
  bool activated = false;
  std::string user;  // who activated it; empty: anonymous
  std::string serverNonce;  // the last one sent; an encrypted password must carry it; used once
  DateTime created = 0;
  uint64_t serial = 0;  // counts the sessions created: older ones have smaller numbers
  double timeoutMs = 0;
  DateTime lastUse = 0;
  std::deque<PendingPublish> publishQueue;
  std::map<uint32_t, std::unique_ptr<Subscription>> subscriptions;
  std::map<std::string, Continuation> continuations;
};

}  // namespace ua
