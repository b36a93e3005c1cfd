#pragma once
#include <cstddef>
#include <cstdint>

namespace ua {

// What all clients together may hold at once, so that no client can exhaust the process. Each
// limit is refused with its standard status code and announced in the Server object.
// When the session table or a subscription or item limit is full, what no live client can use
// any more makes room first: sessions without a channel, subscriptions of ended sessions.
struct ServerLimits {
  size_t maxSessions = 100;
  size_t maxUnactivatedSessions = 10;  // one more closes the oldest session never activated
  double unactivatedTimeoutMs = 10000;
  double minSessionTimeoutMs = 10000, maxSessionTimeoutMs = 3600000;
  // A subscription that gets no publish request ends within this (lifetime count x publishing
  // interval), so none outlives its client by more than a session could.
  double maxSubscriptionLifetimeMs = 3600000;
  size_t maxSubscriptions = 500;
  size_t maxSubscriptionsPerSession = 100;
  size_t maxMonitoredItems = 200000;
  size_t maxItemsPerSubscription = 100000;
  uint32_t maxQueueSize = 100;                // per monitored item
  size_t maxQueuedNotifications = 1000000;   // all items together
  size_t maxRetransmitBytes = 64 * 1024 * 1024;  // notification messages kept for Republish
  uint32_t maxNodesPerRequest = 10000;       // Read, Write, Browse, TranslateBrowsePaths, RegisterNodes, monitored items
  uint32_t maxNodesPerMethodCall = 100;
  uint16_t maxBrowseContinuationPoints = 16;  // per session
  double minSamplingIntervalMs = 50;
};

}  // namespace ua
