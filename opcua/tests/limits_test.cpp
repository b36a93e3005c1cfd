// What hostile clients can make the server hold: each case is bounded by a server-wide limit,
// refused with its standard status code, and a well-behaved client is served throughout. What
// is held is given back: by what no live client uses when a limit is reached, and by time-outs.
// The server's time stands still unless a test advances it, so no time limit of the server can
// strike because the machine is slow; the tests wait for states, with fail-safe bounds only.
#include <gtest/gtest.h>

#include <utility>  // before Asio, whose headers use std::exchange without it
#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <numeric>

#ifdef __linux__
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "opcua/tests/server_fixture.h"

namespace ua {
namespace {

// Resident memory of this process, where the system tells it; 0 elsewhere, and under the thread
// sanitizer, whose shadow memory would swamp the figure.
#if defined(__SANITIZE_THREAD__)
#define ORV_NO_MEMORY_FIGURE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORV_NO_MEMORY_FIGURE 1
#endif
#endif
size_t ResidentBytes() {
#if defined(__linux__) && !defined(ORV_NO_MEMORY_FIGURE)
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
#else
  return 0;
#endif
}

constexpr size_t kMiB = 1024 * 1024;

// Where no memory figure is taken (under the thread sanitizer) the volume tests run at a tenth of
// the server's limits: the same bounds are reached in a tenth of the time.
#ifdef ORV_NO_MEMORY_FIGURE
constexpr size_t kScale = 10;
#else
constexpr size_t kScale = 1;
#endif

// How much resident memory grew since `before`; none when it shrank (memory that earlier work in
// this process freed may go back to the system meanwhile).
size_t GrowthSince(size_t before) {
  const size_t now = ResidentBytes();
  return now > before ? now - before : 0;
}

class Limits : public ServerFixture {
 protected:
  Limits() { manualClock = true; }

  static uint32_t Subscribe(TestClient& c) { return CreateSubscription(c, 100000); }
  // Monitors tag `tag` `count` times in one request; returns how many items were created and
  // checks that every refusal is BadTooManyMonitoredItems.
  size_t MonitorMany(TestClient& c, uint32_t subId, uint32_t tag, size_t count, uint32_t queueSize) {
    Encoder mi;
    mi.U32(subId); mi.U32(2); mi.I32(static_cast<int32_t>(count));
    for (size_t k = 0; k < count; ++k) {
      mi.Node(NodeId::Num(1, tag)); mi.U32(kAttrValue); mi.Str(""); mi.QName({});
      mi.U32(2); mi.U32(static_cast<uint32_t>(k)); mi.F64(50); mi.EmptyExt(); mi.U32(queueSize); mi.Bool(true);
    }
    c.SendChunked(id::CreateMonitoredItemsRequest, mi.Buffer(), 60000);
    auto r = c.Receive();
    EXPECT_EQ(r.serviceResult, status::Good);
    Decoder d(r.rest);
    size_t n = d.ArrayLength(), created = 0;
    for (size_t k = 0; k < n; ++k) {
      uint32_t result = d.U32();
      d.U32(); d.F64(); d.U32(); d.Ext();
      if (result == status::Good) ++created;
      else EXPECT_EQ(result, status::BadTooManyMonitoredItems);
    }
    return created;
  }
  // How the server answered: the first frame's type ("MSGF"; "ERRF" with its code), or "closed"
  // when the connection ended first (a reset may overtake the error message).
  static std::string Outcome(TestClient& c) {
    if (!c.Readable(120000)) return "nothing";  // a fail-safe only
    try {
      auto [type, body] = c.ReceiveChunk();
      return type == "ERRF" ? type + " " + std::to_string(Decoder(body).U32()) : type;
    } catch (const std::exception&) {
      return "closed";
    }
  }

  // Tag 6 takes the values from..to-1, one every 20 ms of the server's time (and about as often
  // in real time, so that sampling sees most of them).
  void PushEvery20ms(int from, int to) {
    for (int k = from; k < to; ++k) {
      space.SetValue(6, k, k, 0, NowTicks(), NowTicks());
      Advance(20);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // A well-behaved client's read of a pushed value.
  void ExpectServed(TestClient& good, double expected) {
    auto r = good.Call(id::ReadRequest, ReadFields({{NodeId::Num(1, 6), kAttrValue}}));
    ASSERT_EQ(r.serviceResult, status::Good);
    EXPECT_EQ(Values(r.rest)[0].value.d, expected);
  }
  // Waits (bounded) until the snapshot of a tick that began after this call satisfies `done`.
  template <typename F>
  ServerSnapshot WaitFor(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // a fail-safe only
    const uint64_t since = server->Snapshot().ticks;
    ServerSnapshot s = server->Snapshot();
    while (!(s.ticks >= since + 2 && done(s)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      s = server->Snapshot();
    }
    return s;
  }
};

// Five clients each monitor a value 60 000 times with queues of 100 and then vanish while the
// value keeps changing: each connection holds at most its share, the server at most its item
// limit (four shares, so the fifth gets its share by taking a subscription of one holding more
// than an even share), the queues of the gone clients, whose sessions wait for them, stay within
// the server's bound until the sessions and subscriptions end, and memory stays within 250 MB
// (without the limits: 644 MB at once, then GBs).
TEST_F(Limits, MonitoredItemsAreCappedServerWideAndAVanishedClientsQueuesStayBoundedUntilItsSessionEnds) {
  ServerConfig config;
  config.limits.maxItemsPerConnection = 50000 / kScale;
  config.limits.maxMonitoredItems = kItemShares * config.limits.maxItemsPerConnection;
  config.limits.maxQueuedNotifications /= kScale;
  const ServerLimits limits = config.limits;
  Start(config);
  space.SetValue(6, 0, 1.0, 0, NowTicks(), NowTicks());
  auto good = Session();
  size_t before = ResidentBytes();
  {
    std::vector<std::unique_ptr<TestClient>> attackers;
    for (size_t a = 0; a <= kItemShares; ++a) {
      attackers.push_back(Session());
      uint32_t subId = Subscribe(*attackers.back());
      size_t mine = 0;
      for (int call = 0; call < 6; ++call) mine += MonitorMany(*attackers.back(), subId, 6, 10000 / kScale, 100);
      EXPECT_EQ(mine, limits.maxItemsPerConnection) << "client " << a;
      ExpectServed(*good, 1.0);
    }
    EXPECT_EQ(WaitFor([](const ServerSnapshot&) { return true; }).usage.monitoredItems, limits.maxMonitoredItems);
  PushEvery20ms(2, 40);
    ServerSnapshot s = WaitFor([&](const ServerSnapshot& x) { return x.usage.queuedNotifications > 0; });
    EXPECT_LE(s.usage.queuedNotifications, limits.maxQueuedNotifications);
    ExpectServed(*good, 39.0);
  }  // the attackers' connections drop here; their sessions wait for them, sampling on
  PushEvery20ms(40, 60);
  ServerSnapshot s = WaitFor([](const ServerSnapshot&) { return true; });
  EXPECT_LE(s.usage.queuedNotifications, limits.maxQueuedNotifications);
  ExpectServed(*good, 59.0);
  if (before) {
    EXPECT_LT(GrowthSince(before), 250 * kMiB);
  }
  // Their sessions time out (an hour at most), then their subscriptions' lifetimes end (an hour
  // at most): what they queued goes with them.
  Advance(2 * 3600 * 1000);
  WaitFor([](const ServerSnapshot& x) { return x.usage.sessions == 0; });
  Advance(2 * 3600 * 1000);
  s = WaitFor([](const ServerSnapshot& x) { return x.usage.subscriptions == 0; });
  EXPECT_EQ(s.usage.subscriptions, 0u);
  EXPECT_EQ(s.usage.monitoredItems, 0u);
  EXPECT_EQ(s.usage.queuedNotifications, 0u);
}

// Connections that only say hello and open a channel send the first chunks of requests they never
// finish: together they hold at most the server's total; more ends their connections with
// BadTcpNotEnoughResources. Empty chunks under ever new request ids are bounded per connection.
TEST_F(Limits, UnfinishedChunkedRequestsAreBoundedPerConnectionAndInTotal) {
  TransportLimits limits;
  limits.maxUnfinishedBytes /= kScale;
  Start({}, limits);
  space.SetValue(6, 0, 2.0, 0, NowTicks(), NowTicks());
  auto good = Session();
  size_t before = ResidentBytes();
  const std::string chunkBody(60000, 'x');
  std::vector<std::unique_ptr<TestClient>> attackers;
  size_t refused = 0, held = 0;
#if defined(__linux__) && !defined(ORV_NO_MEMORY_FIGURE)
  constexpr int kAttackers = 24;  // 192 MB held without the bound, beyond the memory asserted
#else
  constexpr int kAttackers = 8;   // no memory figure here: enough to pass the bound
#endif
  for (int k = 0; k < kAttackers; ++k) {
    auto a = std::make_unique<TestClient>(server->Port());
    std::string frames;
    for (size_t j = 0; j < 140 / kScale; ++j) frames += a->ChunkFrame("MSGC", 1000, chunkBody);
    try {
      a->SendRaw(frames);
      a->SendRequest(id::ReadRequest, ReadFields({{NodeId::Num(1, 6), kAttrValue}}));  // answered after the chunks
    } catch (const std::exception&) {
    }
    std::string outcome = Outcome(*a);
    if (outcome == "MSGF") ++held;
    else ++refused;
    EXPECT_TRUE(outcome == "MSGF" || outcome == "closed" || outcome == "ERRF " + std::to_string(status::BadTcpNotEnoughResources))
        << outcome;
    attackers.push_back(std::move(a));
    ExpectServed(*good, 2.0);
  }
  EXPECT_GE(held, 1u);
  EXPECT_GE(refused, 1u);
  ServerSnapshot s = WaitFor([&](const ServerSnapshot& x) { return x.connections > 0; });
  EXPECT_LE(s.unfinishedBytes, limits.maxUnfinishedBytes);
  if (before) {
    EXPECT_LT(GrowthSince(before), 100 * kMiB);
  }

  TestClient flood(server->Port());
  std::string frames;
  for (uint32_t id = 1; id <= 1000; ++id) frames += flood.ChunkFrame("MSGC", id, "");
  try {
    flood.SendRaw(frames);
  } catch (const std::exception&) {
  }
  std::string outcome = Outcome(flood);
  EXPECT_TRUE(outcome == "closed" || outcome == "ERRF " + std::to_string(status::BadTcpNotEnoughResources))
      << outcome << ": more than " << limits.maxUnfinishedRequests << " unfinished requests";
  ExpectServed(*good, 2.0);
}

// Every connection holds an activated session: one more is turned away.
TEST_F(Limits, ConnectionsBeyondTheLimitAreRefusedWithAnErrorMessage) {
  TransportLimits limits;
  limits.maxConnections = 3;
  Start({}, limits);
  space.SetValue(6, 0, 3.0, 0, NowTicks(), NowTicks());
  auto good = Session();
  auto second = Session(), third = Session();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket extra(io);
  extra.connect({boost::asio::ip::make_address("127.0.0.1"), server->Port()});
  char header[8];
  boost::asio::read(extra, boost::asio::buffer(header));
  EXPECT_EQ(std::string(header, 4), "ERRF");
  ExpectServed(*good, 3.0);
}

// Connections that open a channel and never activate a session hold no slot for long: at the
// limit the oldest of them makes room for a new connection, and each is closed 10 s after it
// opened its channel. A connection with an activated session is never closed for another.
TEST_F(Limits, ConnectionsWithoutASessionMakeRoomAndAreClosedAfterTenSeconds) {
  TransportLimits limits;
  limits.maxConnections = 3;
  Start({}, limits);
  space.SetValue(6, 0, 4.0, 0, NowTicks(), NowTicks());
  auto good = Session();
  TestClient oldest(server->Port());
  Advance(1000);
  TestClient younger(server->Port());
  TestClient fresh(server->Port());  // the channel opens: there was room
  const std::string gaveWay = "ERRF " + std::to_string(status::BadTcpNotEnoughResources);
  std::string outcome = Outcome(oldest);
  EXPECT_TRUE(outcome == gaveWay || outcome == "closed") << outcome;
  ExpectServed(*good, 4.0);
  EXPECT_EQ(WaitFor([](const ServerSnapshot& x) { return x.connections == 3; }).connections, 3u);

  Advance(9500);  // the younger and the fresh channel are 9.5 s old
  ExpectServed(*good, 4.0);
  fresh.CreateSession();
  EXPECT_EQ(fresh.ActivateAnonymous(), status::Good);
  Advance(1000);
  const std::string timedOut = "ERRF " + std::to_string(status::BadTimeout);
  outcome = Outcome(younger);
  EXPECT_TRUE(outcome == timedOut || outcome == "closed") << outcome;
  EXPECT_EQ(WaitFor([](const ServerSnapshot& x) { return x.connections == 2; }).connections, 2u);
  Advance(600 * 1000);
  ExpectServed(*good, 4.0);
  EXPECT_EQ(fresh.Call(id::ReadRequest, ReadFields({{NodeId::Num(1, 6), kAttrValue}})).serviceResult, status::Good)
      << "a connection with an activated session stays";
}

// Clients whose connections dropped leave their activated sessions behind: when the table is
// full, the session without a channel the longest makes room, with its subscriptions. With no
// such session left and more connections than room, a connection holding nothing takes the
// newest session, however idle the older one.
TEST_F(Limits, SessionsLeftBehindMakeRoomLongestWithoutAChannelFirst) {
  ServerConfig config;
  config.limits.maxSessions = 3;
  Start(config);
  auto first = Session();
  Subscribe(*first);
  auto second = Session();
  const NodeId secondToken = second->authToken;
  auto connected = Session();
  first.reset();
  EXPECT_EQ(WaitFor([](const ServerSnapshot& x) { return x.connections == 2; }).connections, 2u);
  Advance(1000);
  second.reset();
  EXPECT_EQ(WaitFor([](const ServerSnapshot& x) { return x.connections == 1; }).connections, 1u);

  auto newcomer = Session();  // the first one's session made room
  ServerSnapshot s = WaitFor([](const ServerSnapshot& x) { return x.usage.subscriptions == 0; });
  EXPECT_EQ(s.usage.subscriptions, 0u) << "its subscription went with it";
  TestClient back(server->Port());
  back.authToken = secondToken;
  EXPECT_EQ(back.ActivateAnonymous(), status::Good) << "the second one's session is still there";

  Advance(1000);
  EXPECT_EQ(newcomer->Call(id::ReadRequest, ReadFields({{NodeId::Num(0, id::State), kAttrValue}})).serviceResult,
            status::Good);
  TestClient late(server->Port());
  EXPECT_EQ(late.TryCreateSession(), status::Good) << "three sessions among four connections";
  EXPECT_EQ(late.TryCreateSession(), status::BadTooManySessions) << "one is its share";
  EXPECT_EQ(newcomer->Call(id::ReadRequest, ReadFields({{NodeId::Num(0, id::State), kAttrValue}})).serviceResult,
            status::BadSessionIdInvalid)
      << "the newest gave way";
  EXPECT_EQ(connected->Call(id::ReadRequest, ReadFields({{NodeId::Num(0, id::State), kAttrValue}})).serviceResult,
            status::Good)
      << "the one idle since it logged in stays";
}

// Subscriptions and items of clients that are gone make room when a server-wide limit is
// reached, those whose client went first before the others: first a session without a channel,
// then a session that timed out, whose subscription waits to be transferred. A client that is
// here and holds its even share takes nothing from the others.
TEST_F(Limits, SubscriptionsAndItemsOfVanishedClientsMakeRoomOldestFirst) {
  ServerConfig config;
  config.limits.maxSubscriptions = 3;
  config.limits.maxMonitoredItems = 4;
  config.limits.minSessionTimeoutMs = config.limits.maxSessionTimeoutMs = 20000;
  Start(config);
  space.SetValue(6, 0, 5.0, 0, NowTicks(), NowTicks());
  auto first = Session();
  EXPECT_EQ(MonitorMany(*first, Subscribe(*first), 6, 3, 1), 3u);
  auto second = Session();
  EXPECT_EQ(MonitorMany(*second, Subscribe(*second), 6, 1, 1), 1u);
  auto third = Session();
  Subscribe(*third);
  Encoder cs;
  cs.F64(50); cs.U32(100); cs.U32(10); cs.U32(0); cs.Bool(true); cs.U8(0);
  EXPECT_EQ(third->Call(id::CreateSubscriptionRequest, cs.Buffer()).serviceResult, status::BadTooManySubscriptions)
      << "the subscriptions of connected clients stay";

  first.reset();
  EXPECT_EQ(WaitFor([](const ServerSnapshot& x) { return x.connections == 2; }).connections, 2u);
  Advance(1000);
  second.reset();
  EXPECT_EQ(WaitFor([](const ServerSnapshot& x) { return x.connections == 1; }).connections, 1u);
  const uint32_t sub = Subscribe(*third);  // the first client's subscription made room, items and all
  ServerSnapshot s = WaitFor([](const ServerSnapshot& x) { return x.usage.monitoredItems == 1; });
  EXPECT_EQ(s.usage.subscriptions, 3u);
  EXPECT_EQ(s.usage.monitoredItems, 1u);
  EXPECT_EQ(MonitorMany(*third, sub, 6, 3, 1), 3u);

  // The second client's session times out; its subscription waits, orphaned, to be transferred,
  // yet gives way to a client that is here.
  Advance(10000);
  ExpectServed(*third, 5.0);
  Advance(11000);
  s = WaitFor([](const ServerSnapshot& x) { return x.usage.sessions == 1; });
  EXPECT_EQ(s.usage.sessions, 1u);
  EXPECT_EQ(s.usage.subscriptions, 3u);
  EXPECT_EQ(MonitorMany(*third, sub, 6, 1, 1), 1u);
  s = WaitFor([](const ServerSnapshot& x) { return x.usage.subscriptions == 2; });
  EXPECT_EQ(s.usage.subscriptions, 2u);
  EXPECT_EQ(s.usage.monitoredItems, 4u);
  EXPECT_EQ(MonitorMany(*third, sub, 6, 1, 1), 0u) << "the items of a client that is here stay";
}

// Two clients each hold half the server's total of unfinished requests: a third one's request
// in three chunks still goes through, one of them giving way; the other one's unfinished
// request ends its connection 10 s after its last bytes came.
TEST_F(Limits, UnfinishedRequestsGiveWayToOthersAndTimeOut) {
  TransportLimits limits;
  limits.maxUnfinishedBytes = 2 * kMiB;
  Start({}, limits);
  space.SetValue(6, 0, 6.0, 0, NowTicks(), NowTicks());
  auto good = Session();
  auto a = Session(), b = Session();  // with sessions, so that only their requests can end them
  const std::string chunkBody(60000, 'x');
  constexpr size_t kChunks = 17;  // just under half the total each
  for (TestClient* attacker : {a.get(), b.get()}) {
    std::string frames;
    for (size_t k = 0; k < kChunks; ++k) frames += attacker->ChunkFrame("MSGC", 1000, chunkBody);
    attacker->SendRaw(frames);
  }
  const size_t held = 2 * kChunks * chunkBody.size();
  EXPECT_EQ(WaitFor([&](const ServerSnapshot& x) { return x.unfinishedBytes == held; }).unfinishedBytes, held);

  std::vector<std::pair<NodeId, uint32_t>> nodes(8000, {NodeId::Num(1, 6), kAttrValue});
  const std::string read = ReadFields(nodes);
  good->SendChunked(id::ReadRequest, read, read.size() / 3 + 1);
  auto r = good->Receive();
  ASSERT_EQ(r.serviceResult, status::Good);
  EXPECT_EQ(Values(r.rest).size(), nodes.size());
  ServerSnapshot s = WaitFor([](const ServerSnapshot& x) { return x.connections == 2; });
  EXPECT_EQ(s.connections, 2u) << "one of the two gave way";
  EXPECT_EQ(s.unfinishedBytes, held / 2);

  Advance(9000);
  ExpectServed(*good, 6.0);
  Advance(2000);
  s = WaitFor([](const ServerSnapshot& x) { return x.connections == 1; });
  EXPECT_EQ(s.connections, 1u) << "the unfinished request timed out";
  EXPECT_EQ(s.unfinishedBytes, 0u);
  ExpectServed(*good, 6.0);
}

// One connection creates sessions and never activates them: they make room for new ones, oldest
// first, instead of locking every other client out with BadTooManySessions.
TEST_F(Limits, SessionsNeverActivatedCannotLockOthersOut) {
  Start();
  TestClient attacker(server->Port());
  attacker.CreateSession();
  NodeId first = attacker.authToken;
  for (int k = 0; k < 150; ++k) attacker.CreateSession();
  auto good = Session();
  auto r = good->Call(id::ReadRequest, ReadFields({{NodeId::Num(0, id::State), kAttrValue}}));
  EXPECT_EQ(r.serviceResult, status::Good);
  attacker.authToken = first;
  EXPECT_EQ(attacker.ActivateAnonymous(), status::BadSessionIdInvalid) << "the oldest made room";
  ServerSnapshot snap = WaitFor([](const ServerSnapshot& x) { return x.usage.sessions > 0; });
  EXPECT_LE(snap.usage.sessions, ServerLimits{}.maxUnactivatedSessions + 1);
}

// One connection creates sessions one after another and never activates them, reconnecting
// every 8 s, and so do four more connections: a client on another connection that takes its
// time between CreateSession and ActivateSession (well within the activation time) still logs
// in every time, its waiting session never closed for theirs.
TEST_F(Limits, FloodingConnectionsNeverCloseAnotherConnectionsWaitingSession) {
  Start();
  space.SetValue(6, 0, 8.0, 0, NowTicks(), NowTicks());
  for (size_t flooders : {1, 5}) {
    SCOPED_TRACE(std::to_string(flooders) + " flooding connections");
    std::vector<std::unique_ptr<TestClient>> flood;
    auto floodOnce = [&] {
      for (auto& f : flood)
        for (int k = 0; k < 30; ++k) EXPECT_EQ(f->TryCreateSession(), status::Good);
    };
    for (int round = 0; round < 4; ++round) {
      flood.clear();  // they reconnect
      for (size_t k = 0; k < flooders; ++k) flood.push_back(std::make_unique<TestClient>(server->Port()));
      floodOnce();
      TestClient good(server->Port());
      ASSERT_EQ(good.TryCreateSession(), status::Good) << "round " << round;
      floodOnce();
      Advance(2000);
      floodOnce();
      EXPECT_EQ(good.ActivateAnonymous(), status::Good) << "round " << round;
      ExpectServed(good, 8.0);
      Advance(6000);
    }
    // The waiting sessions, and the good client's of each round so far, which stay to be taken up again.
    ServerSnapshot snap = WaitFor([](const ServerSnapshot&) { return true; });
    EXPECT_LE(snap.usage.sessions, ServerLimits{}.maxUnactivatedSessions + (flooders == 1 ? 4 : 8));
  }
}

// 10 or 100 connections each hold a session they never activate and go on creating more, and
// new connections come to hold one each, while a client logs in with a round trip of 20 ms
// between CreateSession and ActivateSession: the client takes the oldest waiting session of
// another connection and logs in every time. Connections that left sessions waiting take none
// in turn, and the new ones take those of the connections that left the most.
TEST_F(Limits, ConnectionsHoldingSessionsNeverActivatedLockNoLoginOut) {
  Start();
  space.SetValue(6, 0, 7.0, 0, NowTicks(), NowTicks());
  for (size_t holders : {10, 100}) {
    SCOPED_TRACE(std::to_string(holders) + " connections holding sessions");
    std::vector<std::unique_ptr<TestClient>> held, fresh;
    for (size_t k = 0; k < holders; ++k) {
      held.push_back(std::make_unique<TestClient>(server->Port()));
      EXPECT_EQ(held.back()->TryCreateSession(), status::Good) << "a newcomer takes the oldest waiting session";
    }
    auto floodOnce = [&] {
      for (auto& h : held) h->TryCreateSession();  // each closes its own oldest, or is refused
    };
    for (int round = 0; round < 5; ++round) {
      TestClient good(server->Port());
      ASSERT_EQ(good.TryCreateSession(), status::Good) << "round " << round;
      floodOnce();  // theirs are newer than the good client's now
      std::atomic<bool> roundTripOver{false};
      std::thread flood([&] {
        while (!roundTripOver) floodOnce();
      });
      for (int k = 0; k < 3; ++k) {
        fresh.push_back(std::make_unique<TestClient>(server->Port()));
        EXPECT_EQ(fresh.back()->TryCreateSession(), status::Good);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      roundTripOver = true;
      flood.join();
      EXPECT_EQ(good.ActivateAnonymous(), status::Good) << "round " << round;
      ExpectServed(good, 7.0);
    }
  }
}

// A client opens 1000 connections, each logging in and reading once, beside clients that were
// there before it. Sessions go the newest first and connections without an activated session
// the oldest first, so those logged in before it are served throughout: only what never logged
// in, and the newer sessions of a connection holding more than its share, give way.
TEST_F(Limits, AThousandConnectionsPushOutNoClientLoggedInBefore) {
  Start();
  space.SetValue(6, 0, 11.0, 0, NowTicks(), NowTicks());
  auto idle = Session();
  ExpectServed(*idle, 11.0);
  auto three = Session();
  const NodeId threeFirst = three->authToken;
  three->CreateSession();
  ASSERT_EQ(three->ActivateAnonymous(), status::Good);
  three->CreateSession();
  ASSERT_EQ(three->ActivateAnonymous(), status::Good);
  const NodeId threeLast = three->authToken;
  TestClient channelOnly(server->Port());
  TestClient waiting(server->Port());
  waiting.CreateSession();

  std::deque<std::unique_ptr<TestClient>> flood;
  for (int k = 0; k < 1000; ++k) {
    auto c = std::make_unique<TestClient>(server->Port());
    ASSERT_EQ(c->TryCreateSession(), status::Good) << "connection " << k;
    ASSERT_EQ(c->ActivateAnonymous(), status::Good) << "connection " << k;
    ExpectServed(*c, 11.0);
    flood.push_back(std::move(c));
    // Ours are closed once the server closed them, so that this process keeps few descriptors.
    if (k % 50 == 49) std::erase_if(flood, [](const auto& f) { return f->Readable(0); });
  }
  auto read = [&](TestClient& c, const NodeId& token) {
    c.authToken = token;
    return c.Call(id::ReadRequest, ReadFields({{NodeId::Num(1, 6), kAttrValue}})).serviceResult;
  };
  // Closed for a new connection: the error message, or only the close when a reset overtook it.
  const std::string closed = "ERRF " + std::to_string(status::BadTcpNotEnoughResources);
  auto gone = [&](TestClient& c) {
    const std::string o = Outcome(c);
    return o == "closed" ? closed : o;
  };
  struct Case {
    const char* who;
    std::function<std::string()> outcome;
    std::string expected;
  } cases[] = {
      {"logged in and idle since", [&] { return std::to_string(read(*idle, idle->authToken)); }, std::to_string(status::Good)},
      {"the first of three sessions on one connection", [&] { return std::to_string(read(*three, threeFirst)); },
       std::to_string(status::Good)},
      {"the newest of three sessions on one connection", [&] { return std::to_string(read(*three, threeLast)); },
       std::to_string(status::BadSessionIdInvalid)},
      {"a channel without a session", [&] { return gone(channelOnly); }, closed},
      {"a session never activated", [&] { return gone(waiting); }, closed},
  };
  for (const Case& c : cases) EXPECT_EQ(c.outcome(), c.expected) << c.who;
}

// Attackers on 4, 8 or all the connections the server takes each take all they can:
// sessions, subscriptions and monitored items up to their shares and what the server holds. A
// fresh client still gets a session, a subscription and 1000 items: whoever holds the most
// beyond an even share among the connections present gives up its longest idle session or
// subscription. What the server holds stays within its limits throughout.
class FreshClient : public Limits {
 protected:
  void ServedBeside(size_t attackers) {
    const ServerLimits limits = SizeItemLimits(ServerLimits{}, 3, 1);
    Start();
    space.SetValue(6, 0, 9.0, 0, NowTicks(), NowTicks());
    const size_t before = ResidentBytes();
    std::vector<std::unique_ptr<TestClient>> held;
    for (size_t a = 0; a < attackers; ++a) {
      auto c = std::make_unique<TestClient>(server->Port());
      std::vector<NodeId> tokens;
      while (tokens.size() < limits.maxSessionsPerConnection + 1 && c->TryCreateSession() == status::Good) {
        ASSERT_EQ(c->ActivateAnonymous(), status::Good);
        tokens.push_back(c->authToken);
      }
      Encoder cs;
      cs.F64(50); cs.U32(100000); cs.U32(10); cs.U32(0); cs.Bool(true); cs.U8(0);
      uint32_t firstSub = 0;
      NodeId firstOwner;
      for (const NodeId& token : tokens) {
        c->authToken = token;
        for (TestClient::Response r; (r = c->Call(id::CreateSubscriptionRequest, cs.Buffer())).serviceResult == status::Good;)
          if (!firstSub) {
            firstSub = Decoder(r.rest).U32();
            firstOwner = token;
          }
      }
      if (firstSub) {
        c->authToken = firstOwner;
        // The first eight go on while they get items; beside them, every further one asks once:
        // the items are all held by then, and each such request moves a whole subscription.
        const size_t perCall = a < 8 ? 10000 : 2000;
        const size_t calls = a < 8 ? limits.maxItemsPerConnection / perCall : 1;
        for (size_t k = 0; k < calls && MonitorMany(*c, firstSub, 6, perCall, 1) > 0; ++k) {
        }
      }
      held.push_back(std::move(c));
    }
    ServerSnapshot s = WaitFor([](const ServerSnapshot&) { return true; });
    EXPECT_EQ(s.usage.sessions, limits.maxSessions) << "the attackers hold every session";
    EXPECT_LE(s.usage.subscriptions, limits.maxSubscriptions);
    EXPECT_LE(s.usage.monitoredItems, limits.maxMonitoredItems);

    auto fresh = Session();
    const uint32_t sub = Subscribe(*fresh);
    EXPECT_EQ(MonitorMany(*fresh, sub, 6, 1000, 1), 1000u);
    ExpectServed(*fresh, 9.0);
    s = WaitFor([](const ServerSnapshot&) { return true; });
    EXPECT_LE(s.usage.sessions, limits.maxSessions);
    EXPECT_LE(s.usage.subscriptions, limits.maxSubscriptions);
    EXPECT_LE(s.usage.monitoredItems, limits.maxMonitoredItems);
    if (before) {
      EXPECT_LT(GrowthSince(before), 64 * kMiB);
    }
  }
};

TEST_F(FreshClient, IsServedBesideFourAttackers) { ServedBeside(4); }
TEST_F(FreshClient, IsServedBesideEightAttackers) { ServedBeside(8); }
// The fresh client's connection is one too many: one without an activated session makes room,
// and there always is one, as the server holds fewer sessions than connections.
TEST_F(FreshClient, IsServedBesideAttackersOnEveryConnection) {
  ASSERT_LT(ServerLimits{}.maxSessions, TransportLimits{}.maxConnections);
  ServedBeside(TransportLimits{}.maxConnections);
}

TEST_F(Limits, SubscriptionsAreCappedServerWide) {
  ServerConfig config;
  config.limits.maxSubscriptions = 2;
  Start(config);
  auto a = Session(), b = Session();
  Subscribe(*a);
  Subscribe(*b);
  Encoder cs;
  cs.F64(50); cs.U32(100); cs.U32(10); cs.U32(0); cs.Bool(true); cs.U8(0);
  EXPECT_EQ(a->Call(id::CreateSubscriptionRequest, cs.Buffer()).serviceResult, status::BadTooManySubscriptions);
  EXPECT_EQ(b->Call(id::CreateSubscriptionRequest, cs.Buffer()).serviceResult, status::BadTooManySubscriptions);
}

// The first client takes all it can on one connection: sessions, subscriptions and items up to
// its shares, and keeps every session alive past the longest session time-out. The second and
// third client, each on a connection of its own, still get a session, a subscription and their
// items, the first one can take over neither their sessions nor their subscriptions, and it
// keeps all it holds.
TEST_F(Limits, OneConnectionHoldsItsShareAndLaterClientsAreServed) {
  Start();
  space.SetValue(6, 0, 7.0, 0, NowTicks(), NowTicks());
  const ServerLimits limits = SizeItemLimits(ServerLimits{}, space.VariableCount(), 1);
  ASSERT_LT(limits.maxSessionsPerConnection, limits.maxSessions);
  ASSERT_LT(limits.maxSubscriptionsPerConnection, limits.maxSubscriptions);
  ASSERT_LT(limits.maxItemsPerConnection, limits.maxMonitoredItems);

  TestClient first(server->Port());
  std::vector<NodeId> sessions;
  for (uint32_t result; (result = first.TryCreateSession()) == status::Good && sessions.size() <= limits.maxSessions;) {
    ASSERT_EQ(first.ActivateAnonymous(), status::Good);
    sessions.push_back(first.authToken);
  }
  EXPECT_EQ(first.TryCreateSession(), status::BadTooManySessions);
  ASSERT_EQ(sessions.size(), limits.maxSessionsPerConnection);
  Encoder cs;
  cs.F64(50); cs.U32(100000); cs.U32(10); cs.U32(0); cs.Bool(true); cs.U8(0);
  std::vector<size_t> perSession;
  std::vector<uint32_t> firstSubscriptions;
  for (const NodeId& token : sessions) {
    first.authToken = token;
    size_t n = 0;
    for (TestClient::Response r; (r = first.Call(id::CreateSubscriptionRequest, cs.Buffer())).serviceResult == status::Good;) {
      if (!n) firstSubscriptions.push_back(Decoder(r.rest).U32());
      ++n;
    }
    perSession.push_back(n);
  }
  EXPECT_EQ(perSession[0], limits.maxSubscriptionsPerSession);
  EXPECT_EQ(std::accumulate(perSession.begin(), perSession.end(), size_t{0}), limits.maxSubscriptionsPerConnection);
  first.authToken = sessions[0];
  size_t items = 0;
  for (size_t k = 0; k * 10000 < limits.maxItemsPerConnection + 10000; ++k)
    items += MonitorMany(first, firstSubscriptions[0], 6, 10000, 1);
  first.authToken = sessions[1];
  items += MonitorMany(first, firstSubscriptions[1], 6, 100, 1);
  EXPECT_EQ(items, limits.maxItemsPerConnection) << "one share, across its sessions";

  // It keeps all its sessions alive past the longest session time-out, renewing its channel's
  // token as clients do.
  for (int round = 0; round < 3; ++round) {
    Advance(static_cast<int64_t>(limits.maxSessionTimeoutMs / 2));
    first.OpenChannel(1);
    for (const NodeId& token : sessions) {
      first.authToken = token;
      ASSERT_EQ(first.Call(id::ReadRequest, ReadFields({{NodeId::Num(1, 6), kAttrValue}})).serviceResult, status::Good);
    }
  }
  std::vector<std::unique_ptr<TestClient>> later;
  std::vector<uint32_t> laterSubscriptions;
  for (int k = 0; k < 2; ++k) {
    later.push_back(Session());
    laterSubscriptions.push_back(Subscribe(*later.back()));
    EXPECT_EQ(MonitorMany(*later.back(), laterSubscriptions.back(), 6, 1000, 1), 1000u) << "client " << k + 2;
    ExpectServed(*later.back(), 7.0);
  }
  // Nor can it take over what the others hold: their sessions or their subscriptions.
  first.authToken = later[0]->authToken;
  EXPECT_EQ(first.ActivateAnonymous(), status::BadTooManySessions);
  first.authToken = sessions[2];  // holds no subscription itself: the connection's share refuses
  Encoder transfer;
  transfer.U32Array({laterSubscriptions[1]});
  transfer.Bool(false);
  auto moved = first.Call(id::TransferSubscriptionsRequest, transfer.Buffer());
  ASSERT_EQ(moved.serviceResult, status::Good);
  Decoder md(moved.rest);
  ASSERT_EQ(md.I32(), 1);
  EXPECT_EQ(md.U32(), status::BadTooManySubscriptions);
  for (auto& c : later) ExpectServed(*c, 7.0);
  ServerSnapshot s = WaitFor([&](const ServerSnapshot& x) { return x.usage.sessions == sessions.size() + 2; });
  EXPECT_EQ(s.usage.sessions, sessions.size() + 2);
  EXPECT_EQ(s.usage.subscriptions, limits.maxSubscriptionsPerConnection + 2);
  EXPECT_EQ(s.usage.monitoredItems, limits.maxItemsPerConnection + 2000);
}

#if defined(__linux__)
// Heap bytes in use, where the C library tells them (glibc); 0 elsewhere and under the thread
// sanitizer. Unlike resident memory, it does not count what was freed and kept for reuse.
size_t HeapBytesInUse() {
#if defined(__GLIBC__) && !defined(ORV_NO_MEMORY_FIGURE)
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return 0;
#endif
}

// 1000 meters of 100 parameters and their three items: 103 000 tags. One client monitors every
// tag in one subscription, a second one does too, and a third small one beside them is served;
// a client holds no more than the server has variables. The first client's items take memory
// in the measure of their records (about 118 bytes each), as heap in use.
TEST_F(Limits, EveryTagOfALargeServerFitsOneSubscriptionTwiceOverBesideASmallClient) {
  const int32_t kTags = 103000 / static_cast<int32_t>(kScale);
  const int32_t kLast = 5 + kTags - 1;  // the fixture adds tags 5, 6 and 7
  space.Reserve(kLast + 1, kTags / 103 + 2);
  for (int32_t tag = 8, group = 80002; tag <= kLast; ++group) {
    ASSERT_TRUE(space.AddGroup(group, "Meter" + std::to_string(group)));
    for (int k = 0; k < 103 && tag <= kLast; ++k, ++tag)
      ASSERT_TRUE(space.AddVariable(tag, kCodeDouble, group, false, "P" + std::to_string(k)));
  }
  Start();
  const ServerLimits limits = SizeItemLimits(ServerLimits{}, space.VariableCount(), 1);
  // Monitors tags from..to in requests of the most items a call may carry; returns the items created.
  auto monitorTags = [&](TestClient& c, uint32_t subId, int32_t from, int32_t to) {
    size_t created = 0;
    for (int32_t at = from; at <= to; at += 10000) {
      const int32_t end = std::min(to, at + 9999);
      Encoder mi;
      mi.U32(subId); mi.U32(2); mi.I32(end - at + 1);
      for (int32_t tag = at; tag <= end; ++tag) {
        mi.Node(NodeId::Num(1, static_cast<uint32_t>(tag))); mi.U32(kAttrValue); mi.Str(""); mi.QName({});
        mi.U32(2); mi.U32(static_cast<uint32_t>(tag)); mi.F64(100); mi.EmptyExt(); mi.U32(1); mi.Bool(true);
      }
      c.SendChunked(id::CreateMonitoredItemsRequest, mi.Buffer(), 60000);
      auto r = c.Receive();
      EXPECT_EQ(r.serviceResult, status::Good);
      Decoder d(r.rest);
      size_t n = d.ArrayLength();
      for (size_t k = 0; k < n; ++k) {
        uint32_t result = d.U32();
        d.U32(); d.F64(); d.U32(); d.Ext();
        created += result == status::Good;
      }
    }
    return created;
  };

  auto a = Session();
  const uint32_t subA = Subscribe(*a);
  const size_t before = HeapBytesInUse();
  EXPECT_EQ(monitorTags(*a, subA, 5, kLast), static_cast<size_t>(kTags));
  const size_t after = HeapBytesInUse();
  auto b = Session();
  EXPECT_EQ(monitorTags(*b, Subscribe(*b), 5, kLast), static_cast<size_t>(kTags));
  auto c = Session();
  EXPECT_EQ(monitorTags(*c, Subscribe(*c), 5, 14), 10u);
  ExpectServed(*c, 0.0);
  const size_t standardVariables = space.VariableCount() - static_cast<size_t>(kTags);
  if (limits.maxItemsPerConnection == space.VariableCount()) {  // above the floor of small servers
    EXPECT_EQ(MonitorMany(*a, subA, 6, standardVariables + 10, 1), standardVariables)
        << "a client's share is the variables the server exposes";
  }
  if (before) {
    EXPECT_LT(after - std::min(after, before), static_cast<size_t>(kTags) * 150) << "bytes for " << kTags << " items";
  }
}
#endif

// Two meters of one name: a path that steps between them and their folder back and forth matches
// each node once instead of doubling its matches at every step.
TEST_F(Limits, BrowsePathsThroughTwinNodesMatchEachNodeOnce) {
  space.AddGroup(80002, "Meter");
  space.AddVariable(8, kCodeDouble, 80002, false, "Power");
  Start();
  auto c = Session();
  Encoder e;
  e.I32(1);
  e.Node(NodeId::Num(0, id::ObjectsFolder));
  constexpr int kRounds = 14;  // 2^14 matches the old way
  e.I32(kRounds * 2 + 1);
  for (int k = 0; k < kRounds; ++k) {
    e.Node(NodeId::Num(0, id::Organizes)); e.Bool(false); e.Bool(false); e.QName({1, "Meter"});
    e.Node(NodeId::Num(0, id::Organizes)); e.Bool(true); e.Bool(false); e.QName({0, "Objects"});
  }
  e.Node(NodeId::Num(0, id::Organizes)); e.Bool(false); e.Bool(false); e.QName({1, "Meter"});
  auto r = c->Call(id::TranslateBrowsePathsRequest, e.Buffer());
  ASSERT_EQ(r.serviceResult, status::Good);
  Decoder d(r.rest);
  ASSERT_EQ(d.I32(), 1);
  EXPECT_EQ(d.U32(), status::Good);
  ASSERT_EQ(d.ArrayLength(), 2u) << "the two folders, once each";
  std::string first = d.Expanded().id.ToString();
  d.U32();
  std::string second = d.Expanded().id.ToString();
  EXPECT_EQ(std::min(first, second) + " " + std::max(first, second), "ns=1;s=80001 ns=1;s=80002");
}

#ifdef __linux__
// When the process runs out of descriptors the pending connection cannot be accepted: the server
// pauses between attempts instead of spinning, and accepts it once descriptors are free again.
TEST_F(Limits, AcceptPausesWhileDescriptorsRunOut) {
  Start();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket pending(io);
  pending.open(boost::asio::ip::tcp::v4());
  std::vector<int> fillers;
  rlimit low = old;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  pending.connect({boost::asio::ip::make_address("127.0.0.1"), server->Port()});
  // Wait (bounded) until the server has met the failure, then give it half a second to spin.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server->AcceptFailures() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  uint64_t first = server->AcceptFailures();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint64_t failures = server->AcceptFailures() - first;
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_GE(first, 1u);
  EXPECT_LE(failures, 20u) << "accept retried without pausing";

  Encoder hello;
  hello.U32(0); hello.U32(65536); hello.U32(65536); hello.U32(0); hello.U32(0); hello.Str("opc.tcp://127.0.0.1");
  Encoder size;
  size.U32(static_cast<uint32_t>(8 + hello.Size()));
  boost::asio::write(pending, boost::asio::buffer("HELF" + size.Buffer() + hello.Buffer()));
  char header[8];
  boost::asio::read(pending, boost::asio::buffer(header));
  EXPECT_EQ(std::string(header, 4), "ACKF") << "the waiting connection is served once descriptors are back";
}
#endif

}  // namespace
}  // namespace ua
