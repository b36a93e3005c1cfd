#pragma once
#include <cstddef>
#include <cstdint>

namespace ua {

// What all clients together may hold at once, so that no client can exhaust the process. Each
// limit is refused with its standard status code; the per-request ones are announced in the
// Server object. When the session table or a subscription or item limit is full, what no live
// client can use any more makes room first: sessions without a channel, subscriptions of ended
// sessions.
//
// Beside the totals, each connection holds at most a share of every table (a quarter, or the
// variables the server exposes for monitored items), so one client, however many sessions it
// opens, leaves room for others. When a table is full all the same (clients on many
// connections), the connection holding the most beyond an even share among the connections
// present gives up a session (its newest) or a subscription (of its longest idle session) to a
// newcomer holding less.
struct ServerLimits {
  size_t maxSessions = 100;
  size_t maxSessionsPerConnection = 25;  // a quarter of the sessions
  // When full, a connection creating one more closes its own oldest session never activated; a
  // connection whose sessions were all activated so far takes the oldest of another connection,
  // of the one that left the most sessions unactivated first.
  // So a client that activates within a round trip gets in however many connections hold or
  // flood them: a flood needs a new connection for every waiting session it takes.
  size_t maxUnactivatedSessions = 10;
  // A connection creating one more closes its own oldest session never activated.
  size_t maxUnactivatedSessionsPerConnection = 2;
  double unactivatedTimeoutMs = 10000;
  double minSessionTimeoutMs = 10000, maxSessionTimeoutMs = 3600000;
  // A subscription that gets no publish request ends within this (lifetime count x publishing
  // interval), so none outlives its client by more than a session could.
  double maxSubscriptionLifetimeMs = 3600000;
  size_t maxSubscriptions = 500;
  size_t maxSubscriptionsPerSession = 100;
  size_t maxSubscriptionsPerConnection = 125;  // a quarter of the subscriptions
  // Monitored items are sized from the variables the server exposes when it starts (0: sized,
  // see SizeItemLimits): a connection may monitor every variable once, in one subscription if
  // it likes, and the server holds four such shares, as far as `maxMonitoredItemBytes` of items
  // allow.
  size_t maxItemsPerConnection = 0;    // 0: the variables exposed, at least `minItemShare`
  size_t minItemShare = 50000;         // small servers: room to monitor a value more than once
  size_t maxItemsPerSubscription = 0;  // 0: a connection's share
  size_t maxMonitoredItems = 0;        // 0: four connection shares
  size_t maxMonitoredItemBytes = 256 * 1024 * 1024;
  uint32_t maxQueueSize = 100;                // per monitored item
  size_t maxQueuedNotifications = 1000000;   // all items together
  size_t maxRetransmitBytes = 64 * 1024 * 1024;  // notification messages kept for Republish
  uint32_t maxNodesPerRequest = 10000;       // Read, Write, Browse, TranslateBrowsePaths, RegisterNodes, monitored items
  uint32_t maxNodesPerMethodCall = 100;
  // Per session: one for every node of the largest Browse, each a few dozen bytes. One more
  // resets the oldest, as long as that one came from an earlier request.
  uint16_t maxBrowseContinuationPoints = 10000;
  double minSamplingIntervalMs = 50;
};

// How many connection shares of monitored items the server holds.
inline constexpr size_t kItemShares = 4;

// The limits with the monitored-item limits left at 0 sized for a server that exposes
// `variables` variables, `itemBytes` bytes of memory each item takes. When memory bounds the
// total below four shares, the shares shrink with it.
ServerLimits SizeItemLimits(ServerLimits limits, size_t variables, size_t itemBytes);

}  // namespace ua
