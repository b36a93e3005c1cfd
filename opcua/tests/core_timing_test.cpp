// The service layer on a manual time line: session time-outs, subscription lifetimes,
// publish requests that wait too long or pile up. No sockets, no sleeping.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <map>

#include "opcua/server_core.h"

namespace ua {
namespace {

constexpr DateTime kMs = 10000;

struct Answer {
  uint32_t requestId, typeId, result;
  std::string rest;
};

class FakeChannel : public ChannelLink {
 public:
  void Send(uint32_t requestId, const std::string& body) override {
    Decoder d(body);
    Answer a{requestId, d.Node().num, 0, {}};
    d.I64();
    d.U32();
    a.result = d.U32();
    d.SkipDiagnostic();
    d.StrArray();
    d.Ext();
    a.rest.assign(d.Pos(), d.Left());
    answers.push_back(std::move(a));
  }
  std::string EndpointUrl() const override { return "opc.tcp://test"; }
  std::vector<Answer> answers;
};

class CoreTiming : public ::testing::Test {
 protected:
  CoreTiming() : core(space, {}) {
    space.AddGroup(80001, "G");
    space.AddVariable(5, kCodeDouble, 80001, false, "V");
  }
  uint32_t Send(uint32_t type, const std::string& fields) {
    Encoder e;
    e.Node(NodeId::Num(0, type));
    e.Node(token);
    e.I64(0);
    e.U32(nextId);
    e.U32(0);
    e.Str("");
    e.U32(timeoutHintMs);
    e.EmptyExt();
    e.Buffer() += fields;
    served->OnRequest(*via, nextId, e.Buffer(), now);
    return nextId++;
  }
  Answer Call(uint32_t type, const std::string& fields) {
    uint32_t rid = Send(type, fields);
    for (auto& a : via->answers)
      if (a.requestId == rid) return a;
    ADD_FAILURE() << "no answer";
    return {};
  }
  void OpenSession(double timeoutMs) {
    Encoder cs;
    for (int k = 0; k < 2; ++k) cs.Str("");
    cs.Text("");
    cs.I32(1);
    cs.Str(""); cs.Str(""); cs.EmptyArray(); cs.Str(""); cs.Str(""); cs.Str("");
    cs.Bytes(""); cs.Bytes("");
    cs.F64(timeoutMs);
    cs.U32(0);
    Answer created = Call(id::CreateSessionRequest, cs.Buffer());
    Decoder d(created.rest);
    d.Node();
    token = d.Node();
    ASSERT_EQ(Activate(), status::Good);
  }
  // Activates the session anonymously on the channel requests go on.
  uint32_t Activate() {
    Encoder as;
    as.Str(""); as.Bytes(""); as.EmptyArray(); as.EmptyArray(); as.EmptyExt(); as.Str(""); as.Bytes("");
    return Call(id::ActivateSessionRequest, as.Buffer()).result;
  }
  // Monitors tag 5 with client handle `handle`, sampling every 50 ms; returns the item's id.
  uint32_t Monitor(uint32_t subId, uint32_t handle, uint32_t queueSize, uint32_t mode = 2) {
    Encoder mi;
    mi.U32(subId); mi.U32(0); mi.I32(1);
    mi.Node(NodeId::Num(1, 5)); mi.U32(kAttrValue); mi.Str(""); mi.QName({});
    mi.U32(mode); mi.U32(handle); mi.F64(50); mi.EmptyExt(); mi.U32(queueSize); mi.Bool(true);
    const Answer answer = Call(id::CreateMonitoredItemsRequest, mi.Buffer());
    Decoder created(answer.rest);
    EXPECT_EQ(created.I32(), 1);
    EXPECT_EQ(created.U32(), status::Good);
    return created.U32();
  }
  uint32_t Subscribe(double intervalMs, uint32_t lifetime, uint32_t keepAlive) {
    Encoder cs;
    cs.F64(intervalMs); cs.U32(lifetime); cs.U32(keepAlive); cs.U32(0); cs.Bool(true); cs.U8(0);
    return Decoder(Call(id::CreateSubscriptionRequest, cs.Buffer()).rest).U32();
  }
  uint32_t Publish() {
    Encoder p;
    p.I32(0);
    return Send(id::PublishRequest, p.Buffer());
  }
  const Answer* AnswerTo(uint32_t rid) const {
    for (auto& a : via->answers)
      if (a.requestId == rid) return &a;
    return nullptr;
  }
  void Advance(DateTime ms) {
    for (DateTime t = 0; t < ms; t += 10) {
      now += 10 * kMs;
      served->Tick(now);
    }
  }
  uint32_t ReadResult() {
    Encoder r;
    r.F64(0); r.U32(0); r.I32(1); r.Node(NodeId::Num(0, id::State)); r.U32(kAttrValue); r.Str(""); r.QName({});
    return Call(id::ReadRequest, r.Buffer()).result;
  }

  // The case of EachItemIsSampledAtItsOwnIntervalAndEndsWithTheNewestValue.
  void SampledAtOwnIntervals();

  AddressSpace space;
  ServerCore core;
  ServerCore* served = &core;  // the server the requests and ticks go to
  FakeChannel channel;
  FakeChannel* via = &channel;  // the channel requests go on
  NodeId token;
  DateTime now = 1000000 * kMs;
  uint32_t nextId = 1;
  uint32_t timeoutHintMs = 0;
};

TEST_F(CoreTiming, SessionEndsAfterItsTimeoutWithoutRequestsAndNotBefore) {
  OpenSession(10000);
  Advance(9000);
  EXPECT_EQ(ReadResult(), status::Good) << "a request restarts the time-out";
  Advance(9000);
  EXPECT_EQ(core.SessionCount(), 1u);
  Advance(1500);
  EXPECT_EQ(core.SessionCount(), 0u);
  EXPECT_EQ(ReadResult(), status::BadSessionIdInvalid);
}

TEST_F(CoreTiming, KeepAlivesComeEveryMaxKeepAliveCyclesAndALateSubscriptionDiesAfterItsLifetime) {
  OpenSession(60000);
  uint32_t sub = Subscribe(100, 6, 2);  // lifetime revised to 3 x keep-alive = 6 cycles
  uint32_t p1 = Publish();
  Advance(100);
  ASSERT_NE(AnswerTo(p1), nullptr) << "the first cycle sends a keep-alive at once";
  uint32_t p2 = Publish();
  Advance(100);
  EXPECT_EQ(AnswerTo(p2), nullptr) << "one quiet cycle: below the keep-alive count";
  Advance(100);
  ASSERT_NE(AnswerTo(p2), nullptr) << "second quiet cycle: keep-alive";
  EXPECT_EQ(Decoder(AnswerTo(p2)->rest).U32(), sub);

  // Five cycles without a publish request: still there; the sixth ends it.
  Advance(550);
  Encoder modify;
  modify.U32(sub); modify.F64(100); modify.U32(6); modify.U32(2); modify.U32(0); modify.U8(0);
  EXPECT_EQ(Call(id::ModifySubscriptionRequest, modify.Buffer()).result, status::Good);
  Advance(100);
  Encoder del;
  del.I32(1);
  del.U32(sub);
  EXPECT_EQ(Decoder(Call(id::DeleteSubscriptionsRequest, del.Buffer()).rest).U32Array(),
            std::vector<uint32_t>{status::BadSubscriptionIdInvalid});
}

// Whatever a client asks, a subscription that gets no publish request ends within an hour (the
// longest session time-out): the revised lifetime count times the interval stays within it, and
// still spans three keep-alive periods.
TEST_F(CoreTiming, RevisedSubscriptionLifetimeStaysWithinAnHour) {
  OpenSession(60000);
  struct Case {
    double interval;
    uint32_t lifetime, keepAlive;
    double revisedInterval;
    uint32_t revisedLifetime, revisedKeepAlive;
  } cases[] = {
      {3600000, 300000, 10000, 1200000, 3, 1},  // the longest interval leaves room for three cycles
      {1000, 300000, 10000, 1000, 3600, 1200},
      {50, 4000000000u, 10, 50, 72000, 10},
      {100, 300, 10, 100, 300, 10},             // within the bounds: as asked
      {100, 1, 10, 100, 30, 10},                // three keep-alives at least
  };
  for (const Case& c : cases) {
    Encoder cs;
    cs.F64(c.interval); cs.U32(c.lifetime); cs.U32(c.keepAlive); cs.U32(0); cs.Bool(true); cs.U8(0);
    Answer a = Call(id::CreateSubscriptionRequest, cs.Buffer());
    ASSERT_EQ(a.result, status::Good);
    Decoder d(a.rest);
    d.U32();
    double interval = d.F64();
    uint32_t lifetime = d.U32(), keepAlive = d.U32();
    EXPECT_EQ(interval, c.revisedInterval) << c.interval;
    EXPECT_EQ(lifetime, c.revisedLifetime) << c.interval;
    EXPECT_EQ(keepAlive, c.revisedKeepAlive) << c.interval;
    EXPECT_LE(interval * lifetime, 3600000.0);
  }
}

TEST_F(CoreTiming, PublishRequestsThatWaitTooLongOrPileUpAreAnswered) {
  OpenSession(60000);
  Subscribe(1000, 300, 100);
  uint32_t first = Publish();
  Advance(1000);  // the first keep-alive takes it
  ASSERT_NE(AnswerTo(first), nullptr);
  timeoutHintMs = 500;
  uint32_t timed = Publish();
  timeoutHintMs = 0;
  Advance(1100);
  ASSERT_NE(AnswerTo(timed), nullptr);
  EXPECT_EQ(AnswerTo(timed)->result, status::BadTimeout);

  std::vector<uint32_t> many;
  for (int k = 0; k < 65; ++k) many.push_back(Publish());
  ASSERT_NE(AnswerTo(many.front()), nullptr);
  EXPECT_EQ(AnswerTo(many.front())->result, status::BadTooManyPublishRequests);
  EXPECT_EQ(AnswerTo(many.back()), nullptr);
}

TEST_F(CoreTiming, ClosedChannelDropsItsPublishRequestsAndTheSessionWaitsForAnother) {
  OpenSession(60000);
  Subscribe(100, 300, 100);
  Publish();
  core.OnChannelClosed(channel, now);
  EXPECT_EQ(ReadResult(), status::BadSecureChannelIdInvalid) << "until the session is activated again";
  size_t before = channel.answers.size();
  Advance(300);
  EXPECT_EQ(channel.answers.size(), before) << "nothing is sent to the closed channel";
  Encoder as;
  as.Str(""); as.Bytes(""); as.EmptyArray(); as.EmptyArray(); as.EmptyExt(); as.Str(""); as.Bytes("");
  EXPECT_EQ(Call(id::ActivateSessionRequest, as.Buffer()).result, status::Good);
  EXPECT_EQ(ReadResult(), status::Good);
}

// An item's queue keeps the values of its size in order: the oldest or the newest queued value
// gives way as the item asks, a queue made shorter keeps its newest values, and each value
// carries the time stamps the client asked for.
TEST_F(CoreTiming, ItemQueuesKeepTheirValuesInOrderAsSizeAndDiscardPolicyAsk) {
  struct Case {
    uint32_t queueSize;
    bool discardOldest;
    uint32_t shrinkTo;  // 0: the queue keeps its size
    std::vector<double> published;  // -1: the initial value, before any push
  };
  const std::vector<Case> cases = {
      {1, true, 0, {4}},
      {1, false, 0, {4}},
      {3, true, 0, {2, 3, 4}},
      {3, false, 0, {-1, 1, 4}},
      {10, true, 0, {-1, 1, 2, 3, 4}},
      {10, true, 2, {3, 4}},
      {10, false, 1, {4}},
  };
  constexpr uint32_t kServerTimestamp = 1, kReportingMode = 2;
  OpenSession(60000);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "queue " << c.queueSize << (c.discardOldest ? " oldest" : " newest") << " shrink "
                                    << c.shrinkTo);
    const uint32_t subId = Subscribe(1000, 100, 10);
    Encoder mi;
    mi.U32(subId); mi.U32(kServerTimestamp); mi.I32(1);
    mi.Node(NodeId::Num(1, 5)); mi.U32(kAttrValue); mi.Str(""); mi.QName({});
    mi.U32(kReportingMode); mi.U32(77); mi.F64(50); mi.EmptyExt(); mi.U32(c.queueSize); mi.Bool(c.discardOldest);
    const Answer createdAnswer = Call(id::CreateMonitoredItemsRequest, mi.Buffer());
    Decoder created(createdAnswer.rest);
    ASSERT_EQ(created.I32(), 1);
    ASSERT_EQ(created.U32(), status::Good);
    const uint32_t itemId = created.U32();
    for (double v : {1.0, 2.0, 3.0, 4.0}) {
      space.SetValue(5, 0, v, status::Good, now, now);
      Advance(50);
    }
    if (c.shrinkTo) {
      Encoder mod;
      mod.U32(subId); mod.U32(kServerTimestamp); mod.I32(1);
      mod.U32(itemId); mod.U32(77); mod.F64(50); mod.EmptyExt(); mod.U32(c.shrinkTo); mod.Bool(c.discardOldest);
      ASSERT_EQ(Call(id::ModifyMonitoredItemsRequest, mod.Buffer()).result, status::Good);
    }
    const uint32_t rid = Publish();
    Advance(1000);
    const Answer* a = AnswerTo(rid);
    ASSERT_NE(a, nullptr);
    Decoder d(a->rest);
    EXPECT_EQ(d.U32(), subId);
    d.U32Array();
    d.Bool();
    d.U32();
    d.I64();
    ASSERT_EQ(d.ArrayLength(), 1u);
    ExtensionObject x = d.Ext();
    Decoder b(x.body);
    std::vector<double> values;
    for (size_t k = 0, n = b.ArrayLength(); k < n; ++k) {
      EXPECT_EQ(b.U32(), 77u);
      DataValue dv = b.Value();
      EXPECT_TRUE(dv.mask & DataValue::kHasServerTime);
      EXPECT_FALSE(dv.mask & DataValue::kHasSourceTime);
      values.push_back(dv.status ? -1.0 : dv.value.d);
    }
    EXPECT_EQ(values, c.published);
    Encoder del;
    del.I32(1);
    del.U32(subId);
    ASSERT_EQ(Call(id::DeleteSubscriptionsRequest, del.Buffer()).result, status::Good);
    space.SetValue(5, 0, 0, status::BadWaitingForInitialData, now, now);
  }
}

// A publish answer: its message's sequence number, whether more are to come, and the values it
// carries by client handle, in order (-1: a bad status).
struct Published {
  uint32_t seq = 0;
  bool more = false;
  std::vector<std::pair<uint32_t, double>> values;
};

Published ReadPublished(const std::string& rest) {
  Published out;
  Decoder d(rest);
  d.U32();
  d.U32Array();
  out.more = d.Bool();
  out.seq = d.U32();
  d.I64();
  for (size_t k = 0, n = d.ArrayLength(); k < n; ++k) {
    const ExtensionObject notification = d.Ext();
    Decoder b(notification.body);
    for (size_t j = 0, items = b.ArrayLength(); j < items; ++j) {
      uint32_t handle = b.U32();
      DataValue dv = b.Value();
      out.values.emplace_back(handle, dv.status ? -1.0 : dv.value.d);
    }
  }
  return out;
}

// The values each item delivered, by client handle, from the publish answers so far.
std::map<uint32_t, std::vector<double>> Delivered(const std::vector<Answer>& answers) {
  std::map<uint32_t, std::vector<double>> out;
  for (const Answer& a : answers)
    if (a.typeId == id::PublishResponse && a.result == status::Good)
      for (auto [handle, value] : ReadPublished(a.rest).values) out[handle].push_back(value);
  return out;
}

// Items of one variable in a subscription publishing every second, each at its own sampling
// interval, while the value changes every 100 ms for 15 s: an item gets its first value, then
// at most one per interval, each the newest at its sampling, and the last value in the end.
// Items that wait for their interval cost nothing until it has passed.
TEST_F(CoreTiming, EachItemIsSampledAtItsOwnIntervalAndEndsWithTheNewestValue) { SampledAtOwnIntervals(); }

// A second server on the same address space cannot take the pushed tags (the first one does):
// it looks at every item whenever it is due, with the same result.
TEST_F(CoreTiming, ASecondServerOnTheSameTagsSamplesEachItemAtItsIntervalToo) {
  ServerCore second(space, {});
  served = &second;
  SampledAtOwnIntervals();
}

void CoreTiming::SampledAtOwnIntervals() {
  constexpr double kPushEveryMs = 100, kPushes = 150;
  const struct {
    uint32_t handle;
    double samplingMs, revisedMs;
  } items[] = {{1, 50, 50}, {2, 300, 300}, {3, 1000, 1000}, {4, 2500, 2500}, {5, 5000, 5000}, {6, 1e300, 3600000}};
  OpenSession(60000);
  space.SetValue(5, 0, 0, status::Good, now, now);
  const uint32_t subId = Subscribe(1000, 100, 10);
  Encoder mi;
  mi.U32(subId); mi.U32(0); mi.I32(static_cast<int32_t>(std::size(items)));
  for (const auto& item : items) {
    mi.Node(NodeId::Num(1, 5)); mi.U32(kAttrValue); mi.Str(""); mi.QName({});
    mi.U32(2); mi.U32(item.handle); mi.F64(item.samplingMs); mi.EmptyExt(); mi.U32(100); mi.Bool(true);
  }
  const Answer createdAnswer = Call(id::CreateMonitoredItemsRequest, mi.Buffer());
  Decoder created(createdAnswer.rest);
  ASSERT_EQ(created.I32(), static_cast<int32_t>(std::size(items)));
  for (const auto& item : items) {
    EXPECT_EQ(created.U32(), status::Good);
    created.U32();
    EXPECT_EQ(created.F64(), item.revisedMs) << "revised as asked, at most an hour";
    created.U32();
    created.Ext();
  }
  for (int k = 0; k < 30; ++k) Publish();
  for (int k = 1; k <= kPushes; ++k) {
    Advance(static_cast<DateTime>(kPushEveryMs));
    space.SetValue(5, 0, k, status::Good, now, now);
  }
  Advance(7000);  // every item's interval passes once more
  auto delivered = Delivered(channel.answers);
  for (const auto& item : items) {
    SCOPED_TRACE(testing::Message() << "sampling every " << item.samplingMs << " ms");
    const std::vector<double>& values = delivered[item.handle];
    ASSERT_FALSE(values.empty());
    if (item.revisedMs > 30000) {
      EXPECT_EQ(values, std::vector<double>{0}) << "its interval has not passed yet";
      continue;
    }
    EXPECT_EQ(values.front(), 0) << "the first value";
    EXPECT_EQ(values.back(), kPushes) << "the newest value in the end";
    const double pushesPerInterval = item.samplingMs / kPushEveryMs;
    EXPECT_LE(values.size(), kPushes / std::max(pushesPerInterval, 1.0) + 2);
    // While the pushes go on, the values sampled lie an interval's pushes apart (the last came
    // after the pushes ended).
    for (size_t k = 1; k + 1 < values.size(); ++k)
      EXPECT_GE(values[k] - values[k - 1], std::max(pushesPerInterval - 1, 1.0)) << "values " << values[k - 1] << ", " << values[k];
    if (pushesPerInterval <= 1) EXPECT_EQ(values.size(), kPushes + 1) << "every change";
  }
}

// Triggering as the monitoring modes ask: a trigger that samples only still triggers, one that
// is disabled does not; an item to report that samples only reports its queue when its trigger
// queues a value, one that reports does so anyway. Deleting an item takes its links with it.
TEST_F(CoreTiming, TriggeredItemsReportAsTheirModesAsk) {
  constexpr uint32_t kDisabled = 0, kSampling = 1, kReporting = 2;
  space.AddVariable(6, kCodeDouble, 80001, false, "W");
  OpenSession(60000);
  const uint32_t subId = Subscribe(100, 100, 1000);
  // handle: the tag and the mode; the handles are the item ids, made in order.
  const struct {
    int32_t tag;
    uint32_t mode;
  } items[] = {{5, kReporting}, {5, kSampling}, {5, kDisabled}, {6, kSampling}, {6, kReporting}, {6, kSampling}};
  Encoder mi;
  mi.U32(subId); mi.U32(0); mi.I32(static_cast<int32_t>(std::size(items)));
  for (uint32_t k = 0; k < std::size(items); ++k) {
    mi.Node(NodeId::Num(1, static_cast<uint32_t>(items[k].tag))); mi.U32(kAttrValue); mi.Str(""); mi.QName({});
    mi.U32(items[k].mode); mi.U32(k + 1); mi.F64(50); mi.EmptyExt(); mi.U32(5); mi.Bool(true);
  }
  ASSERT_EQ(Call(id::CreateMonitoredItemsRequest, mi.Buffer()).result, status::Good);
  auto setTriggering = [&](uint32_t trigger, std::vector<uint32_t> add, std::vector<uint32_t> remove) {
    Encoder e;
    e.U32(subId); e.U32(trigger); e.U32Array(add); e.U32Array(remove);
    return Call(id::SetTriggeringRequest, e.Buffer());
  };
  // Item 1 (reporting) triggers 4 (sampling) and 5 (reporting); 2 (sampling) triggers 6; the
  // disabled 3 triggers 4 and 6 too, to no effect.
  Answer linked = setTriggering(1, {4, 5, 99}, {});
  ASSERT_EQ(linked.result, status::Good);
  Decoder d(linked.rest);
  EXPECT_EQ(d.U32Array(), (std::vector<uint32_t>{status::Good, status::Good, status::BadMonitoredItemIdInvalid}));
  d.ArrayLength();
  EXPECT_TRUE(d.U32Array().empty());
  EXPECT_EQ(setTriggering(2, {6}, {}).result, status::Good);
  EXPECT_EQ(setTriggering(3, {4, 6}, {}).result, status::Good);
  EXPECT_EQ(setTriggering(7, {4}, {}).result, status::BadMonitoredItemIdInvalid);
  EXPECT_EQ(setTriggering(1, {}, {}).result, status::BadNothingToDo);

  auto reported = [&](const std::function<void()> pushes) {
    channel.answers.clear();
    for (int k = 0; k < 3; ++k) Publish();
    pushes();
    Advance(400);
    std::map<uint32_t, std::vector<double>> values = Delivered(channel.answers);
    std::vector<uint32_t> handles;
    for (auto& [handle, v] : values) handles.push_back(handle);
    return handles;
  };
  EXPECT_EQ(reported([] {}), (std::vector<uint32_t>{1, 5}))
      << "the first values of the reporting items; the triggered ones go with item 1's";
  // Only tag 6 changes: the reporting item 5 reports, the sampling ones queue.
  EXPECT_EQ(reported([&] { space.SetValue(6, 0, 1, status::Good, now, now); }), (std::vector<uint32_t>{5}));
  // Tag 5 changes: item 1 reports and triggers 4 (its queue of tag 6) and 5; item 2 samples
  // only but triggers 6.
  EXPECT_EQ(reported([&] { space.SetValue(5, 0, 1, status::Good, now, now); }), (std::vector<uint32_t>{1, 4, 6}));

  // Deleting item 4 takes its link from item 1 (and from item 3) with it.
  Encoder del;
  del.U32(subId);
  del.U32Array({4});
  ASSERT_EQ(Call(id::DeleteMonitoredItemsRequest, del.Buffer()).result, status::Good);
  Answer removed = setTriggering(1, {}, {4, 5});
  Decoder r(removed.rest);
  EXPECT_TRUE(r.U32Array().empty());
  r.ArrayLength();
  EXPECT_EQ(r.U32Array(), (std::vector<uint32_t>{status::BadMonitoredItemIdInvalid, status::Good}));
}

// A session outlives its channel: its subscription samples on while the client is gone, and what
// it queued, before the drop or while the link was down, goes out with the first publish request
// after the client activates the session on a new channel, as the item's queue holds it.
TEST_F(CoreTiming, WhatASessionQueuedAroundALostChannelReachesItsClientAfterReactivation) {
  constexpr uint32_t kBad = 0x80000000;
  struct Case {
    const char* name;
    uint32_t queueSize;
    bool badBeforeDrop, valueWhileDown;
    DateTime downMs;  // 12 s: a publishing cycle passes without a publish request
    std::vector<double> delivered;  // -1: the bad quality
  } cases[] = {
      {"sampled before the drop", 1, true, false, 3000, {-1}},
      {"sampled before the drop, a cycle missed", 1, true, false, 12000, {-1}},
      {"changed while the link is down", 1, false, true, 3000, {7}},
      {"both, in a queue of two", 2, true, true, 3000, {-1, 7}},
      {"both, in a queue of one: the newest", 1, true, true, 3000, {7}},
  };
  std::list<FakeChannel> channels;
  OpenSession(60000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    space.SetValue(5, 0, 1, 0, now, now);
    const uint32_t subId = Subscribe(10000, 100, 10);
    Monitor(subId, 77, c.queueSize);
    const uint32_t first = Publish();
    Advance(10000);
    ASSERT_NE(AnswerTo(first), nullptr) << "the initial value";
    Publish();  // waits at the server, as clients keep one waiting
    if (c.badBeforeDrop) {
      space.SetQuality(5, kBad, now, now);
      Advance(100);
      EXPECT_EQ(core.Usage().queuedNotifications, 1u) << "sampled, not yet sent";
    }
    core.OnChannelClosed(*via, now);
    if (c.valueWhileDown) space.SetValue(5, 0, 7, 0, now, now);
    Advance(c.downMs);
    EXPECT_EQ(core.Usage().queuedNotifications, c.delivered.size()) << "kept while the link is down";
    via = &channels.emplace_back();
    ASSERT_EQ(Activate(), status::Good);
    Publish();
    Advance(10000);
    EXPECT_EQ(Delivered(via->answers)[77], c.delivered);
    Encoder del;
    del.I32(1);
    del.U32(subId);
    ASSERT_EQ(Call(id::DeleteSubscriptionsRequest, del.Buffer()).result, status::Good);
  }
}

// A notification message sent just before the link dropped may never have reached the client:
// it stays for Republish on the new channel, and the next message's number follows it.
TEST_F(CoreTiming, AMessageSentIntoALostChannelIsRepublishedOnTheNextOne) {
  OpenSession(60000);
  space.SetValue(5, 0, 1, 0, now, now);
  const uint32_t subId = Subscribe(1000, 100, 10);
  Monitor(subId, 77, 1);
  // The publish answer to `rid` (after the time given), its message's sequence number.
  auto sequenceOf = [&](uint32_t rid) {
    Advance(1000);
    const Answer* a = AnswerTo(rid);
    EXPECT_NE(a, nullptr);
    return a ? ReadPublished(a->rest).seq : 0u;
  };
  const uint32_t seq = sequenceOf(Publish());
  core.OnChannelClosed(channel, now);
  Advance(3000);
  FakeChannel next;
  via = &next;
  ASSERT_EQ(Activate(), status::Good);
  Encoder rp;
  rp.U32(subId);
  rp.U32(seq);
  const Answer again = Call(id::RepublishRequest, rp.Buffer());
  ASSERT_EQ(again.result, status::Good);
  Decoder d(again.rest);
  EXPECT_EQ(d.U32(), seq);
  d.I64();
  ASSERT_EQ(d.ArrayLength(), 1u);
  const ExtensionObject notification = d.Ext();
  Decoder items(notification.body);
  ASSERT_EQ(items.ArrayLength(), 1u);
  EXPECT_EQ(items.U32(), 77u);
  EXPECT_EQ(items.Value().value.d, 1.0);

  space.SetValue(5, 0, 2, 0, now, now);
  EXPECT_EQ(sequenceOf(Publish()), seq + 1);
}

// A subscription that may send two notifications a message sends what its items queued in the
// order of the items, over as many messages as it takes, each value once: a deleted item's value
// goes with it, an item that only samples reports nothing, and items sent empty queue again.
TEST_F(CoreTiming, NotificationsBeyondTheMaximumPerMessageFollowInTheNextMessagesInItemOrder) {
  OpenSession(60000);
  space.SetValue(5, 0, 1, 0, now, now);
  Encoder cs;
  cs.F64(100); cs.U32(300); cs.U32(10); cs.U32(2); cs.Bool(true); cs.U8(0);
  const uint32_t subId = Decoder(Call(id::CreateSubscriptionRequest, cs.Buffer()).rest).U32();
  constexpr uint32_t kSamplingMode = 1;
  std::vector<uint32_t> ids;
  for (uint32_t handle = 1; handle <= 6; ++handle) ids.push_back(Monitor(subId, handle, 1, handle == 6 ? kSamplingMode : 2));
  Encoder del;
  del.U32(subId);
  del.U32Array({ids[2]});
  ASSERT_EQ(Call(id::DeleteMonitoredItemsRequest, del.Buffer()).result, status::Good);
  // The handles each message carries, and whether it says more are to come.
  auto message = [&](uint32_t rid) {
    std::pair<std::vector<uint32_t>, bool> out;
    const Answer* a = AnswerTo(rid);
    if (!a) return out;
    const Published p = ReadPublished(a->rest);
    for (auto [handle, value] : p.values) out.first.push_back(handle);
    out.second = p.more;
    return out;
  };
  using Message = std::pair<std::vector<uint32_t>, bool>;
  for (double value : {1.0, 2.0}) {
    SCOPED_TRACE(value);
    space.SetValue(5, 0, value, 0, now, now);
    const uint32_t first = Publish();
    Advance(100);
    EXPECT_EQ(message(first), Message({1, 2}, true));
    EXPECT_EQ(message(Publish()), Message({4, 5}, false)) << "the rest, at the next request";
    const uint32_t third = Publish();
    Advance(100);
    EXPECT_EQ(AnswerTo(third), nullptr) << "nothing left to send";
    Advance(1000);  // the keep-alive takes the third request
  }
}

}  // namespace
}  // namespace ua
