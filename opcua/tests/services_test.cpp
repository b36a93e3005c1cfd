// The server over real loopback sockets, driven by a hand-framed client.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>  // before Asio, whose headers use std::exchange without it
#include <boost/asio.hpp>
#include <thread>

#include "opcua/tests/server_fixture.h"

namespace ua {
namespace {

using test::TestClient;

// Values are pushed straight into the address space from the test thread while the server thread
// is already running. One read then asks for seven nodes, and the answers come back in the order
// of the request, so v[k] belongs to the k-th pair in the list.
TEST_F(ServerFixture, ReadsPushedValuesStatusAndBothTimeStamps) {
  Start();
  // For the Double variable the third argument, 12.5, is what a read returns, not the 12 before
  // it. The last two arguments are the source and server times; they differ here so that an
  // exchange of the two would be noticed.
  space.SetValue(6, 12, 12.5, 0, 1000, 2000);
  space.SetValue(5, 1, 1.0, 0, 3000, 3000);
  auto c = Session();
  // Tag 7 was added by the fixture but has had no push, while tag 99 was not added at all. The two
  // must give different codes, so a client can tell a variable still waiting for data from a node
  // that does not exist.
  auto r = c->Call(id::ReadRequest, ReadFields({{NodeId::Num(1, 6), kAttrValue},
                                               {NodeId::Num(1, 5), kAttrValue},
                                               {NodeId::Num(1, 7), kAttrValue},
                                               {NodeId::Num(1, 99), kAttrValue},
                                               {NodeId::Num(1, 6), kAttrDataType},
                                               {NodeId::Num(1, 6), kAttrEventNotifier},
                                               {NodeId::Num(0, id::State), kAttrValue}}));
  ASSERT_EQ(r.serviceResult, status::Good);
  auto v = Values(r.rest);
  // An assertion that ends the test, because the lines below index the vector directly and a short
  // answer would make them read past its end.
  ASSERT_EQ(v.size(), 7u);
  EXPECT_EQ(v[0].value.d, 12.5);
  EXPECT_EQ(v[0].sourceTime, 1000);
  EXPECT_EQ(v[0].serverTime, 2000);
  EXPECT_EQ(v[1].value.type, kBoolean);
  EXPECT_TRUE(v[1].value.b);
  EXPECT_EQ(v[2].status, status::BadWaitingForInitialData);
  EXPECT_EQ(v[3].status, status::BadNodeIdUnknown);
  EXPECT_EQ(v[4].value.type, kNodeId);
  EXPECT_EQ(v[5].status, status::BadAttributeIdInvalid);
  EXPECT_EQ(v[6].value.i, 0);  // Running

  // Only the quality and the times are set, so the 12.5 pushed earlier has to survive in the slot.
  // The read passes 0 for the time stamps, which in OPC UA asks for the source time alone; the
  // helper's default of 2 asks for both.
  space.SetQuality(6, kQualityBad, 4000, 4000);
  v = Values(c->Call(id::ReadRequest, ReadFields({{NodeId::Num(1, 6), kAttrValue}}, 0)).rest);
  EXPECT_EQ(v[0].status, kQualityBad);
  EXPECT_EQ(v[0].value.d, 12.5) << "a bad quality keeps the value";
  EXPECT_EQ(v[0].mask & DataValue::kHasServerTime, 0) << "source time stamps only, as asked";
}

TEST_F(ServerFixture, ReadsEveryBaseAttributeOfEachNodeClass) {
  Start();
  auto c = Session();
  // One node for each class whose attributes differ: variable, object, reference type, object type
  // and variable type. References is added because it is symmetric: it reads the same in both
  // directions, so it has no inverse name, whereas Organizes does.
  const NodeId var = NodeId::Num(1, 5), folder = NodeId::Str(1, "80001"), refType = NodeId::Num(0, id::Organizes),
               objType = NodeId::Num(0, id::FolderType), varType = NodeId::Num(0, id::BaseDataVariableType),
               symmetricType = NodeId::Num(0, id::References);
  // The rows are sent as one read in this order, and the checks at the end pick results by row
  // number (1, 11, 13, 26, 30, 33). A row inserted in the middle shifts those numbers, so new rows
  // belong at the end.
  struct Case {
    NodeId node;
    uint32_t attr;
    uint8_t type;     // the variant type, or
    // Type and status can both be set: the value of tag 5 has had no push, yet its answer carries
    // a Boolean variant together with BadWaitingForInitialData. Where the attribute does not exist
    // for the node class, the type stays 0, an empty variant.
    uint32_t status;  // the status when there is no value
  } cases[] = {
      {var, kAttrNodeId, kNodeId, 0},          {var, kAttrNodeClass, kInt32, 0},
      {var, kAttrBrowseName, kQualifiedName, 0}, {var, kAttrDisplayName, kLocalizedText, 0},
      {var, kAttrDescription, kLocalizedText, 0}, {var, kAttrWriteMask, kUInt32, 0},
      {var, kAttrUserWriteMask, kUInt32, 0},   {var, kAttrValue, kBoolean, status::BadWaitingForInitialData},
      {var, kAttrDataType, kNodeId, 0},        {var, kAttrValueRank, kInt32, 0},
      {var, kAttrArrayDimensions, kUInt32, 0}, {var, kAttrAccessLevel, kByte, 0},
      {var, kAttrUserAccessLevel, kByte, 0},   {var, kAttrMinimumSamplingInterval, kDouble, 0},
      {var, kAttrHistorizing, kBoolean, 0},    {var, kAttrEventNotifier, 0, status::BadAttributeIdInvalid},
      {var, kAttrIsAbstract, 0, status::BadAttributeIdInvalid},
      {folder, kAttrEventNotifier, kByte, 0},  {folder, kAttrValue, 0, status::BadAttributeIdInvalid},
      {folder, kAttrDataType, 0, status::BadAttributeIdInvalid},
      {refType, kAttrIsAbstract, kBoolean, 0}, {refType, kAttrSymmetric, kBoolean, 0},
      {objType, kAttrIsAbstract, kBoolean, 0}, {objType, kAttrSymmetric, 0, status::BadAttributeIdInvalid},
      {var, 99, 0, status::BadAttributeIdInvalid},
      {varType, kAttrDataType, kNodeId, 0},    {varType, kAttrValueRank, kInt32, 0},
      {varType, kAttrArrayDimensions, kUInt32, 0}, {varType, kAttrIsAbstract, kBoolean, 0},
      {varType, kAttrAccessLevel, 0, status::BadAttributeIdInvalid},
      {refType, kAttrInverseName, kLocalizedText, 0},
      {symmetricType, kAttrInverseName, 0, status::BadAttributeIdInvalid},
      {objType, kAttrInverseName, 0, status::BadAttributeIdInvalid},
      {var, kAttrAccessLevelEx, kUInt32, 0},   {folder, kAttrAccessLevelEx, 0, status::BadAttributeIdInvalid},
  };
  std::vector<std::pair<NodeId, uint32_t>> nodes;
  for (const auto& cs : cases) nodes.emplace_back(cs.node, cs.attr);
  auto v = Values(c->Call(id::ReadRequest, ReadFields(nodes)).rest);
  ASSERT_EQ(v.size(), std::size(cases));
  // The type and the status are compared for each row, so an attribute that wrongly answers with a
  // value fails as surely as one that wrongly refuses. The node and attribute in the message tell
  // which row it was.
  for (size_t k = 0; k < v.size(); ++k) {
    EXPECT_EQ(v[k].value.type, cases[k].type) << cases[k].node.ToString() << " attribute " << cases[k].attr;
    EXPECT_EQ(v[k].status, cases[k].status) << cases[k].node.ToString() << " attribute " << cases[k].attr;
  }
  EXPECT_EQ(v[1].value.i, 2) << "a variable";
  // The access level is a bit mask: 1 for current read plus 2 for current write gives 3. Tag 5 was
  // added as writable in the fixture, which is where the second bit comes from.
  EXPECT_EQ(v[11].value.i, 3) << "Opros_DEV is readable and writable";
  EXPECT_EQ(v[13].value.d, ServerLimits{}.minSamplingIntervalMs) << "no faster than the server samples";
  EXPECT_EQ(v[26].value.i, -2) << "BaseDataVariableType: any value rank";
  EXPECT_EQ(v[30].value.text.text, "OrganizedBy");
  EXPECT_EQ(v[33].value.i, 3) << "AccessLevelEx as AccessLevel";
}

// The server keeps its own time stamps: a write that brings its own is refused, not stored
// with the time silently dropped.
TEST_F(ServerFixture, WritesWithTimeStampsOrStatusAreNotSupported) {
  Start();
  auto c = Session();
  struct Case {
    const char* name;
    // These bits are added to kHasValue, so each case carries a value and differs only in what
    // accompanies it. That way a refusal can be put down to the extra field and not to an absent
    // value.
    uint8_t mask;
    uint32_t status;
    uint32_t expected;
  } cases[] = {
      {"value only", 0, 0, status::Good},
      {"source time stamp", DataValue::kHasSourceTime, 0, status::BadWriteNotSupported},
      {"server time stamp", DataValue::kHasServerTime, 0, status::BadWriteNotSupported},
      {"both", DataValue::kHasSourceTime | DataValue::kHasServerTime, 0, status::BadWriteNotSupported},
      {"a bad status", DataValue::kHasStatus, 0x808B0000 /* BadDeviceFailure */, status::BadWriteNotSupported},
      {"an uncertain status", DataValue::kHasStatus, 0x40000000, status::BadWriteNotSupported},
      {"Good written out", DataValue::kHasStatus, status::Good, status::Good},
  };
  for (const auto& cs : cases) {
    // The request is framed here and not with WriteFields, because that helper sends a value-only
    // mask and could not express the time stamps or the status.
    Encoder e;
    e.I32(1);
    e.Node(NodeId::Num(1, 7));
    e.U32(kAttrValue);
    e.Str("");
    DataValue dv;
    dv.mask = DataValue::kHasValue | cs.mask;
    dv.value = Variant::Int32(9);
    dv.status = cs.status;
    // Both times are filled in for each case, also for the one that expects Good. It is the mask
    // that declares a field present in an encoded DataValue, so the value-only case still goes out
    // without times.
    dv.sourceTime = dv.serverTime = NowTicks();
    e.Value(dv);
    EXPECT_EQ(FirstResult(c->Call(id::WriteRequest, e.Buffer()).rest), cs.expected) << cs.name;
  }
  // The callback appends to `writes` on the server thread, so the vector may be read only after
  // that thread is joined; reading it earlier would be a data race. TearDown later calls Stop a
  // second time and then finds no thread to join.
  c.reset();
  server->Stop();
  thread.join();
  // Two of the cases expect Good, the plain value and the status Good written out, and both write
  // tag 7, hence {7, 7}. A refused write that still reached the callback would make the list
  // longer.
  EXPECT_EQ(writes, (std::vector<int32_t>{7, 7})) << "only the writes without time stamps or status reached the callback";
}

// The endpoint URL of a hello may be 4096 bytes long; a longer one is refused as invalid.
TEST_F(ServerFixture, HelloWithAnEndpointUrlOver4096BytesIsRefused) {
  Start();
  struct Case {
    size_t length;
    std::string expected;
  } cases[] = {
      {4096, "ACKF"},
      {4097, "ERRF " + std::to_string(status::BadTcpEndpointUrlInvalid)},
  };
  for (const auto& cs : cases) {
    // A bare socket is used because the test needs full control over the hello message and wants
    // to see the raw first answer. Each case takes a new connection, since a hello is the first
    // message on one.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server->Port()});
    Encoder hello;
    // The five numbers that precede the URL in a hello: protocol version, receive buffer, send
    // buffer, largest message and largest chunk count. Zero in the last two means that the client
    // sets no limit.
    hello.U32(0); hello.U32(65536); hello.U32(65536); hello.U32(0); hello.U32(0);
    std::string url = "opc.tcp://127.0.0.1/";
    // The filler brings the whole URL to the wanted length. The prefix has 20 characters, so the
    // 4096 case adds 4076 and the 4097 case 4077, which puts the two cases on either side of the
    // limit.
    hello.Str(url + std::string(cs.length - url.size(), 'x'));
    Encoder size;
    // The size field counts the 8 header bytes (type and size) as well. For the 4096 case that is
    // 8 + 20 for the numbers + 4 for the string length + 4096 = 4128. A size without the header
    // would cut the URL short.
    size.U32(static_cast<uint32_t>(8 + hello.Size()));
    boost::asio::write(socket, boost::asio::buffer("HELF" + size.Buffer() + hello.Buffer()));
    char header[12];
    // The read blocks until all 12 bytes are there. Both possible answers are longer than that:
    // the 8-byte header is followed by 20 bytes in an acknowledge, and by at least an error code
    // and a string length in an error.
    boost::asio::read(socket, boost::asio::buffer(header));
    std::string outcome(header, 4);
    // In an error message the four bytes after the header are the status code. In an acknowledge
    // the same place holds the protocol version, so the bytes are decoded only for ERRF.
    if (outcome == "ERRF") outcome += " " + std::to_string(Decoder(std::string(header + 8, 4)).U32());
    EXPECT_EQ(outcome, cs.expected) << cs.length;
  }
}

TEST_F(ServerFixture, WritesReachTheCallbackOnlyForWritableVariablesOfTheRightType) {
  Start();
  auto c = Session();
  // Each row breaks one rule at a time: access, type, attribute, existence, or a node of the
  // standard namespace. The refusals come back as the result of the single write, not as a failure
  // of the whole service.
  struct Case {
    const char* name;
    NodeId node;
    Variant value;
    uint32_t attr;
    uint32_t expected;
  } cases[] = {
      {"boolean to a writable boolean", NodeId::Num(1, 5), Variant::Bool(false), kAttrValue, status::Good},
      {"int32 to a writable int32", NodeId::Num(1, 7), Variant::Int32(-3), kAttrValue, status::Good},
      {"double to a read-only variable", NodeId::Num(1, 6), Variant::Double(1), kAttrValue, status::BadNotWritable},
      {"int32 to a boolean", NodeId::Num(1, 5), Variant::Int32(1), kAttrValue, status::BadTypeMismatch},
      {"display name", NodeId::Num(1, 5), Variant::Text("x"), kAttrDisplayName, status::BadNotWritable},
      {"unknown node", NodeId::Num(1, 77), Variant::Bool(true), kAttrValue, status::BadNodeIdUnknown},
      {"standard node", NodeId::Num(0, id::State), Variant::Int32(1), kAttrValue, status::BadNotWritable},
  };
  for (const auto& cs : cases) {
    auto r = c->Call(id::WriteRequest, WriteFields(cs.node, cs.value, cs.attr));
    EXPECT_EQ(FirstResult(r.rest), cs.expected) << cs.name;
  }
  // The join comes before the checks because the callback fills `writes` on the server thread.
  // After it the list and the slots hold their final state.
  c.reset();
  server->Stop();
  thread.join();
  EXPECT_EQ(writes, (std::vector<int32_t>{5, 7}));
  // The callback receives only the tag number; the written value itself is left in the slot's
  // written fields for the callback's owner to fetch. The list shows who was told, and these two
  // lines show that the right value was waiting there, sign included.
  EXPECT_EQ(space.Slot(7)->writtenInt.load(), -3);
  EXPECT_FALSE(space.Slot(5)->writtenBool.load());
}

TEST_F(ServerFixture, PasswordAccessAdmitsOnlyTheConfiguredUser) {
  ServerConfig config;
  config.passwordAccess = true;
  // Without this flag a server that has no certificate refuses the password token outright, and
  // the cases below would fail before any comparison of names or passwords took place.
  config.allowPlainPassword = true;  // the comparison itself; encrypted passwords have tests of their own
  config.user = "operator";
  config.password = "s3cret";
  Start(config);
  // The wrong passwords are one character shorter and one longer than the right one, so a
  // comparison that stops at the end of the shorter string would let one of them in. The last row
  // shows that the user name is case-sensitive.
  struct Case {
    const char* user;
    const char* password;
    uint32_t expected;
  } cases[] = {{"operator", "s3cret", status::Good},
               {"operator", "s3cre", status::BadUserAccessDenied},
               {"operator", "s3cret!", status::BadUserAccessDenied},
               {"Operator", "s3cret", status::BadUserAccessDenied}};
  for (const auto& cs : cases) {
    // A new client and session for each case, so the outcome of one activation cannot carry over
    // into the next.
    TestClient c(server->Port());
    c.CreateSession();
    EXPECT_EQ(c.ActivateUser(cs.user, cs.password), cs.expected) << cs.user << "/" << cs.password;
  }
  TestClient anonymous(server->Port());
  anonymous.CreateSession();
  EXPECT_EQ(anonymous.ActivateAnonymous(), status::BadIdentityTokenInvalid);
  // The session exists on the server but its activation was refused. The read must fail as a whole
  // with BadSessionNotActivated; creating a session alone gives no access to values.
  auto r = anonymous.Call(id::ReadRequest, ReadFields({{NodeId::Num(1, 6), kAttrValue}}));
  EXPECT_EQ(r.serviceResult, status::BadSessionNotActivated);
}

TEST_F(ServerFixture, BrowseWithContinuationPointsWalksAllReferences) {
  Start();
  auto c = Session();
  // The fields are the view (null node, time, version), the limit of references per node, and one
  // node to browse: direction 0 for forward, the reference type with its subtypes, class mask 0
  // for any class, and result mask 0x3F, which asks for all six result fields.
  auto browse = [&](uint32_t maxRefs) {
    Encoder e;
    e.Node(NodeId{});
    e.I64(0);
    e.U32(0);
    e.U32(maxRefs);
    e.I32(1);
    e.Node(NodeId::Str(1, "80001"));
    e.U32(0);
    e.Node(NodeId::Num(0, id::HierarchicalReferences));
    e.Bool(true);
    e.U32(0);
    e.U32(0x3F);
    return c->Call(id::BrowseRequest, e.Buffer());
  };
  // Decodes one browse result: status, continuation point, references. Only the browse name is
  // kept, but the fields around it must be decoded too, because the decoder moves forward field by
  // field and skipping one would misread everything after it.
  auto names = [](Decoder& d, std::string& point) {
    std::vector<std::string> out;
    EXPECT_EQ(d.U32(), status::Good);
    point = d.Bytes();
    size_t n = d.ArrayLength();
    for (size_t k = 0; k < n; ++k) {
      d.Node();
      d.Bool();
      d.Expanded();
      out.push_back(d.QName().name);
      d.Text();
      d.U32();
      d.Expanded();
    }
    return out;
  };
  std::string point;
  // The folder holds three variables and the limit is 2, so the first answer brings two names and
  // a continuation point, and the next brings the third name and an empty point.
  auto r = browse(2);
  Decoder d(r.rest);
  ASSERT_EQ(d.I32(), 1);
  auto first = names(d, point);
  EXPECT_EQ(first, (std::vector<std::string>{"Opros_DEV", "Power"}));
  ASSERT_FALSE(point.empty());
  Encoder next;
  // False asks for the next references; true would release the point without returning any.
  next.Bool(false);
  next.I32(1);
  next.Bytes(point);
  r = c->Call(id::BrowseNextRequest, next.Buffer());
  Decoder d2(r.rest);
  ASSERT_EQ(d2.I32(), 1);
  EXPECT_EQ(names(d2, point), (std::vector<std::string>{"Counter"}));
  EXPECT_TRUE(point.empty());
  // The same bytes are sent again. The point was used up by the call before, so the server must
  // refuse it and not repeat the last name or start over.
  r = c->Call(id::BrowseNextRequest, next.Buffer());
  EXPECT_EQ(FirstResult(r.rest), status::BadContinuationPointInvalid) << "a used point is gone";
}

TEST_F(ServerFixture, TranslatesBrowsePathsFromObjects) {
  Start();
  auto c = Session();
  // Sends one path from the Objects folder and returns its status with the first target. Each step
  // follows hierarchical references forward (the first flag is "inverse") and includes their
  // subtypes, because the folders on the way may be linked by different reference types.
  auto translate = [&](std::vector<QualifiedName> path) {
    Encoder e;
    e.I32(1);
    e.Node(NodeId::Num(0, id::ObjectsFolder));
    e.I32(static_cast<int32_t>(path.size()));
    for (auto& q : path) {
      e.Node(NodeId::Num(0, id::HierarchicalReferences));
      e.Bool(false);
      e.Bool(true);
      e.QName(q);
    }
    auto r = c->Call(id::TranslateBrowsePathsRequest, e.Buffer());
    Decoder d(r.rest);
    EXPECT_EQ(d.I32(), 1);
    uint32_t result = d.U32();
    NodeId target;
    // A path that matches nothing has an empty target list, so the target is decoded only when
    // there is one and otherwise stays a null node id.
    if (d.ArrayLength()) target = d.Expanded().id;
    return std::make_pair(result, target);
  };
  EXPECT_EQ(translate({{1, "Meter"}, {1, "Power"}}), std::make_pair(status::Good, NodeId::Num(1, 6)));
  EXPECT_EQ(translate({{0, "Server"}, {0, "ServerStatus"}, {0, "State"}}),
            std::make_pair(status::Good, NodeId::Num(0, id::State)));
  EXPECT_EQ(translate({{1, "Meter"}, {1, "Nothing"}}).first, status::BadNoMatch);
  // An empty path is refused in the result of that path, not for the whole call: the helper still
  // finds one result to decode.
  EXPECT_EQ(translate({}).first, status::BadNothingToDo);
}

TEST_F(ServerFixture, SubscriptionDeliversPushedChangesKeepAlivesAndRepublish) {
  Start();
  auto c = Session();
  // In order: publishing interval, lifetime count, keep-alive count, notifications per publish (0
  // for no limit), publishing enabled, priority. The keep-alive count of 2 at 50 ms lets a quiet
  // subscription answer after about 100 ms, which keeps the keep-alive step below short.
  Encoder cs;
  cs.F64(50);
  cs.U32(300);
  cs.U32(2);
  cs.U32(0);
  cs.Bool(true);
  cs.U8(0);
  auto r = c->Call(id::CreateSubscriptionRequest, cs.Buffer());
  ASSERT_EQ(r.serviceResult, status::Good);
  uint32_t subId = Decoder(r.rest).U32();

  Encoder mi;
  mi.U32(subId);
  mi.U32(0);
  mi.I32(2);
  // Two items in one request, one on an existing tag and one on a tag that was not added. The bad
  // one must fail in its own result and leave the good one in place.
  for (uint32_t tag : {6u, 99u}) {
    mi.Node(NodeId::Num(1, tag));
    mi.U32(kAttrValue);
    mi.Str("");
    mi.QName({});
    // Monitoring mode 2 is reporting: the item is sampled and its changes are sent. The 10 further
    // down is the queue length, and the flag after it drops the oldest value when the queue is
    // full.
    mi.U32(2);
    mi.U32(tag);  // client handle
    mi.F64(50);
    mi.EmptyExt();
    mi.U32(10);
    mi.Bool(true);
  }
  r = c->Call(id::CreateMonitoredItemsRequest, mi.Buffer());
  Decoder md(r.rest);
  ASSERT_EQ(md.I32(), 2);
  EXPECT_EQ(md.U32(), status::Good);
  // An item result consists of status, item id, revised sampling interval, revised queue size and
  // filter result. The last four are read here just to reach the status of the second item.
  md.U32(); md.F64(); md.U32(); md.Ext();
  EXPECT_EQ(md.U32(), status::BadNodeIdUnknown);

  auto [sub1, seq1, first, acks1] = Publish(*c);
  EXPECT_EQ(sub1, subId);
  EXPECT_EQ(first, std::vector<double>{-1.0}) << "the initial value: no push yet";
  // Sampling may fall between the two pushes or after both, so the next answer may hold 1.25 and
  // 2.5 or 2.5 alone. The checks therefore look at the last value and an upper bound, not at an
  // exact list.
  space.SetValue(6, 0, 1.25, 0, 1, 1);
  space.SetValue(6, 0, 2.5, 0, 2, 2);
  // An acknowledgement travels with the next publish request, and its result comes back in that
  // request's answer. Here the first message is acknowledged and forgotten, so acknowledging it
  // again in the following request gives BadSequenceNumberUnknown.
  auto [sub2, seq2, second, acks2] = Publish(*c, {{subId, seq1}});
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back(), 2.5) << "the newest push is delivered";
  EXPECT_LE(second.size(), 2u) << "sampled: never more than was pushed";
  EXPECT_EQ(seq2, seq1 + 1);
  EXPECT_EQ(acks2, std::vector<uint32_t>{status::Good});
  auto [sub3, seq3, keepAlive, acks3] = Publish(*c, {{subId, seq1}});
  EXPECT_TRUE(keepAlive.empty()) << "no change: a keep-alive";
  EXPECT_EQ(seq3, seq2 + 1) << "a keep-alive shows the next sequence number";
  EXPECT_EQ(acks3, std::vector<uint32_t>{status::BadSequenceNumberUnknown});

  // The second message has not been acknowledged, so the server still holds it and can send it
  // again. The first was acknowledged above, so asking for it must give BadMessageNotAvailable.
  Encoder rp;
  rp.U32(subId);
  rp.U32(seq2);
  r = c->Call(id::RepublishRequest, rp.Buffer());
  EXPECT_EQ(r.serviceResult, status::Good);
  rp = Encoder();
  rp.U32(subId);
  rp.U32(seq1);
  EXPECT_EQ(c->Call(id::RepublishRequest, rp.Buffer()).serviceResult, status::BadMessageNotAvailable);

  Encoder del;
  del.I32(1);
  del.U32(subId);
  r = c->Call(id::DeleteSubscriptionsRequest, del.Buffer());
  EXPECT_EQ(FirstResult(r.rest), status::Good);
  // With its one subscription deleted, the session has nothing that could ever answer a publish
  // request. It must be refused at once; if the server queued it, this call would wait for an
  // answer.
  Encoder none;
  none.I32(0);
  EXPECT_EQ(c->Call(id::PublishRequest, none.Buffer()).serviceResult, status::BadNoSubscription);
}

TEST_F(ServerFixture, PublishingAndMonitoringModesFiltersAndTheirErrors) {
  Start();
  auto c = Session();
  Encoder cs;
  cs.F64(1);  // below the floor: revised to 50 ms
  cs.U32(300);
  // A keep-alive count of 1 makes a quiet subscription answer after a single interval. The checks
  // below for "nothing to report" rest on such empty answers, so a larger count would slow down
  // each of them.
  cs.U32(1);
  cs.U32(0);
  cs.Bool(true);
  cs.U8(0);
  auto r = c->Call(id::CreateSubscriptionRequest, cs.Buffer());
  Decoder sd(r.rest);
  uint32_t subId = sd.U32();
  EXPECT_EQ(sd.F64(), 50.0);
  space.SetValue(6, 0, 10, 0, 1, 1);
  // Writes the monitoring parameters that the create and modify requests have in common: client
  // handle, sampling interval, filter, queue size, discard-oldest flag. A deadband of 0 means no
  // filter, sent as an empty extension object.
  auto parameters = [](Encoder& e, uint32_t handle, double deadband) {
    e.U32(handle);
    e.F64(50);
    if (deadband > 0) {
      Encoder f;
      f.U32(1);  // status and value
      f.U32(1);  // absolute deadband
      f.F64(deadband);
      e.Ext({NodeId::Num(0, id::DataChangeFilter), 1, f.Buffer()});
    } else {
      e.EmptyExt();
    }
    e.U32(5);
    e.Bool(true);
  };
  Encoder mi;
  mi.U32(subId);
  mi.U32(2);
  mi.I32(1);
  mi.Node(NodeId::Num(1, 6));
  mi.U32(kAttrValue);
  mi.Str("");
  mi.QName({});
  mi.U32(2);
  parameters(mi, 1, 0);
  r = c->Call(id::CreateMonitoredItemsRequest, mi.Buffer());
  Decoder md(r.rest);
  md.I32();
  ASSERT_EQ(md.U32(), status::Good);
  uint32_t itemId = md.U32();

  // No acknowledgements are sent in this test; just the delivered values are looked at. The call
  // blocks until the server answers, so the test advances in step with the subscription without
  // sleeping.
  auto publish = [&] { return Publish(*c).values; };  // empty for a keep-alive
  auto call = [&](uint32_t type, const std::function<void(Encoder&)>& fields) {
    Encoder e;
    fields(e);
    return c->Call(type, e.Buffer());
  };
  EXPECT_EQ(publish(), std::vector<double>{10});

  // Publishing off: changes wait, keep-alives go on; on again: the change arrives.
  call(id::SetPublishingModeRequest, [&](Encoder& e) { e.Bool(false); e.U32Array({subId}); });
  // The item is still sampled while publishing is off, so 11 is queued and held back. That is why
  // it arrives as soon as publishing is switched on, without another push.
  space.SetValue(6, 0, 11, 0, 2, 2);
  EXPECT_TRUE(publish().empty());
  call(id::SetPublishingModeRequest, [&](Encoder& e) { e.Bool(true); e.U32Array({subId}); });
  EXPECT_EQ(publish(), std::vector<double>{11});

  // Disabled: nothing; reporting again: the current value at once.
  call(id::SetMonitoringModeRequest, [&](Encoder& e) { e.U32(subId); e.U32(0); e.U32Array({itemId}); });
  // Pushed while the item is disabled, so it causes no report at that time. Setting the mode back
  // to reporting has to deliver the value as it then stands, 12, although nothing is pushed after
  // the change.
  space.SetValue(6, 0, 12, 0, 3, 3);
  EXPECT_TRUE(publish().empty());
  call(id::SetMonitoringModeRequest, [&](Encoder& e) { e.U32(subId); e.U32(2); e.U32Array({itemId}); });
  EXPECT_EQ(publish(), std::vector<double>{12});

  // An absolute deadband of 1: a step of 0.5 stays back, a step of 2 is reported.
  r = call(id::ModifyMonitoredItemsRequest, [&](Encoder& e) {
    e.U32(subId);
    e.U32(2);
    // The first entry is the real item, the second an id that does not exist. Results follow the
    // order of the request, and the unknown id must not keep the deadband from being set on the
    // real one.
    e.I32(2);
    e.U32(itemId);
    parameters(e, 1, 1.0);
    e.U32(999);
    parameters(e, 2, 0);
  });
  Decoder mm(r.rest);
  mm.I32();
  EXPECT_EQ(mm.U32(), status::Good);
  mm.F64(); mm.U32(); mm.Ext();
  EXPECT_EQ(mm.U32(), status::BadMonitoredItemIdInvalid);
  space.SetValue(6, 0, 12.5, 0, 4, 4);
  EXPECT_TRUE(publish().empty());
  // 14.5 is 2 above the last push and 2.5 above the last reported value of 12, so it passes the
  // deadband of 1 whichever of the two it is measured from.
  space.SetValue(6, 0, 14.5, 0, 5, 5);
  EXPECT_EQ(publish(), std::vector<double>{14.5});

  // These errors concern the whole call, so they are expected in the service result. Errors of a
  // single item, as with id 999 above, stand in the item's own result while the service result
  // remains Good.
  struct Case {
    const char* name;
    uint32_t type;
    std::function<void(Encoder&)> fields;
    uint32_t expected;
  } errors[] = {
      {"modify an unknown subscription", id::ModifySubscriptionRequest,
       [](Encoder& e) { e.U32(777); e.F64(100); e.U32(30); e.U32(3); e.U32(0); e.U8(0); }, status::BadSubscriptionIdInvalid},
      {"mode of an unknown subscription", id::SetMonitoringModeRequest,
       [](Encoder& e) { e.U32(777); e.U32(2); e.U32Array({1}); }, status::BadSubscriptionIdInvalid},
      {"an invalid monitoring mode", id::SetMonitoringModeRequest,
       [&](Encoder& e) { e.U32(subId); e.U32(7); e.U32Array({itemId}); }, status::BadMonitoringModeInvalid},
      {"delete items of an unknown subscription", id::DeleteMonitoredItemsRequest,
       [](Encoder& e) { e.U32(777); e.U32Array({1}); }, status::BadSubscriptionIdInvalid},
      {"republish of an unknown subscription", id::RepublishRequest,
       [](Encoder& e) { e.U32(777); e.U32(1); }, status::BadSubscriptionIdInvalid},
  };
  for (const auto& cs2 : errors) EXPECT_EQ(call(cs2.type, cs2.fields).serviceResult, cs2.expected) << cs2.name;

  // The same id twice in one request: entries are handled in order, so the first deletes the item
  // and the second no longer finds it.
  r = call(id::DeleteMonitoredItemsRequest, [&](Encoder& e) { e.U32(subId); e.U32Array({itemId, itemId}); });
  Decoder dm(r.rest);
  EXPECT_EQ(dm.U32Array(), (std::vector<uint32_t>{status::Good, status::BadMonitoredItemIdInvalid}));
}

// Data change filters the server cannot take are refused with the code that says why: a trigger
// or deadband type out of range, a negative deadband, an absolute deadband on a value that is
// no number, a percent deadband (no variable has an engineering range), a filter on another
// attribute. Modifying an item with such a filter leaves it as it was.
TEST_F(ServerFixture, DataChangeFiltersAreRefusedWithTheStandardCodes) {
  Start();
  auto c = Session();
  Encoder cs;
  cs.F64(50); cs.U32(300); cs.U32(10); cs.U32(0); cs.Bool(true); cs.U8(0);
  const uint32_t subId = Decoder(c->Call(id::CreateSubscriptionRequest, cs.Buffer()).rest).U32();
  // Builds a filter as its binary body: trigger, deadband type (0 none, 1 absolute, 2 percent) and
  // deadband value. Nothing is checked here, so the cases can pass values outside the valid range.
  auto filter = [](uint32_t trigger, uint32_t deadbandType, double deadband) {
    Encoder f;
    f.U32(trigger);
    f.U32(deadbandType);
    f.F64(deadband);
    return ExtensionObject{NodeId::Num(0, id::DataChangeFilter), 1, f.Buffer()};
  };
  // Comparisons with NaN are false, so a plain "less than zero" test would accept it. It has a
  // case of its own for that reason.
  const double nan = std::nan("");
  // The row "no deadband, any value" passes -1 on a Boolean and still expects Good: with deadband
  // type 0 the number is not used, so neither its sign nor the variable's type may matter.
  struct Case {
    const char* name;
    NodeId node;
    uint32_t attribute;
    ExtensionObject filter;
    uint32_t expected;
  } cases[] = {
      {"absolute deadband on a double", NodeId::Num(1, 6), kAttrValue, filter(1, 1, 0.5), status::Good},
      {"absolute deadband on an Int32", NodeId::Num(1, 7), kAttrValue, filter(2, 1, 3), status::Good},
      {"no deadband, any value", NodeId::Num(1, 5), kAttrValue, filter(0, 0, -1), status::Good},
      {"trigger 3", NodeId::Num(1, 6), kAttrValue, filter(3, 0, 0), status::BadMonitoredItemFilterInvalid},
      {"deadband type 3", NodeId::Num(1, 6), kAttrValue, filter(1, 3, 1), status::BadDeadbandFilterInvalid},
      {"negative deadband", NodeId::Num(1, 6), kAttrValue, filter(1, 1, -0.5), status::BadDeadbandFilterInvalid},
      {"deadband NaN", NodeId::Num(1, 6), kAttrValue, filter(1, 1, nan), status::BadDeadbandFilterInvalid},
      {"absolute deadband on a Boolean", NodeId::Num(1, 5), kAttrValue, filter(1, 1, 1), status::BadFilterNotAllowed},
      {"absolute deadband on a date-time", NodeId::Num(0, id::CurrentTime), kAttrValue, filter(1, 1, 1), status::BadFilterNotAllowed},
      {"percent deadband", NodeId::Num(1, 6), kAttrValue, filter(1, 2, 10), status::BadMonitoredItemFilterUnsupported},
      {"a filter on the display name", NodeId::Num(1, 6), kAttrDisplayName, filter(1, 0, 0), status::BadFilterNotAllowed},
      {"a filter of another type", NodeId::Num(1, 6), kAttrValue, {NodeId::Num(0, id::DataChangeNotification), 1, ""},
       status::BadMonitoredItemFilterUnsupported},
      {"a data change filter cut short", NodeId::Num(1, 6), kAttrValue, {NodeId::Num(0, id::DataChangeFilter), 1, "ab"},
       status::BadMonitoredItemFilterInvalid},
  };
  auto item = [&](Encoder& e, uint32_t handle, const ExtensionObject& f) {
    e.U32(handle); e.F64(50); e.Ext(f); e.U32(1); e.Bool(true);
  };
  Encoder mi;
  // All cases go out in one request, so refused filters stand next to accepted ones. The service
  // result must be Good and each refusal must appear in the result of its own item.
  mi.U32(subId); mi.U32(2); mi.I32(static_cast<int32_t>(std::size(cases)));
  for (const Case& k : cases) {
    mi.Node(k.node); mi.U32(k.attribute); mi.Str(""); mi.QName({}); mi.U32(2);
    item(mi, 1, k.filter);
  }
  auto r = c->Call(id::CreateMonitoredItemsRequest, mi.Buffer());
  ASSERT_EQ(r.serviceResult, status::Good);
  Decoder d(r.rest);
  ASSERT_EQ(d.ArrayLength(), std::size(cases));
  // Keeps the id of the Boolean item that was accepted, for the modify step below. It is found by
  // the row's name, so renaming that row would leave the id at 0.
  uint32_t booleanItem = 0;
  for (const Case& k : cases) {
    uint32_t result = d.U32();
    uint32_t itemId = d.U32();
    d.F64(); d.U32(); d.Ext();
    EXPECT_EQ(result, k.expected) << k.name;
    if (std::string(k.name) == "no deadband, any value") booleanItem = itemId;
  }
  Encoder mm;
  mm.U32(subId); mm.U32(2); mm.I32(1); mm.U32(booleanItem);
  // The item exists and was accepted without a deadband. Giving it an absolute one now must be
  // refused with the same code as at creation, so modifying is no way around the check.
  item(mm, 1, filter(1, 1, 1));
  auto modified = c->Call(id::ModifyMonitoredItemsRequest, mm.Buffer());
  ASSERT_EQ(modified.serviceResult, status::Good);
  Decoder md(modified.rest);
  ASSERT_EQ(md.I32(), 1);
  EXPECT_EQ(md.U32(), status::BadFilterNotAllowed) << "an absolute deadband on a Boolean";
}

// GetMonitoredItems answers each kind of call as the method service prescribes, and a second
// session takes a subscription over with TransferSubscriptions and gets its current values.
TEST_F(ServerFixture, CallGetMonitoredItemsAndTransferSubscriptions) {
  Start();
  space.SetValue(6, 0, 4.5, 0, NowTicks(), NowTicks());
  auto a = Session(), b = Session();
  Encoder cs;
  cs.F64(50); cs.U32(300); cs.U32(10); cs.U32(0); cs.Bool(true); cs.U8(0);
  uint32_t subId = Decoder(a->Call(id::CreateSubscriptionRequest, cs.Buffer()).rest).U32();
  Encoder mi;
  mi.U32(subId); mi.U32(2); mi.I32(1);
  mi.Node(NodeId::Num(1, 6)); mi.U32(kAttrValue); mi.Str(""); mi.QName({});
  mi.U32(2); mi.U32(77); mi.F64(50); mi.EmptyExt(); mi.U32(1); mi.Bool(true);
  ASSERT_EQ(a->Call(id::CreateMonitoredItemsRequest, mi.Buffer()).serviceResult, status::Good);

  // Sends one method call and returns its status with the output arrays. Before the outputs, the
  // answer holds a status per input argument and a list of diagnostics, which are read past. A
  // refused call has no outputs, so the vector is then empty.
  auto call = [](TestClient& c, const NodeId& object, const NodeId& method, const std::vector<Variant>& args) {
    Encoder e;
    e.I32(1);
    e.Node(object);
    e.Node(method);
    e.I32(static_cast<int32_t>(args.size()));
    for (const Variant& v : args) e.Var(v);
    auto r = c.Call(id::CallRequest, e.Buffer());
    EXPECT_EQ(r.serviceResult, status::Good);
    Decoder d(r.rest);
    EXPECT_EQ(d.I32(), 1);
    uint32_t result = d.U32();
    d.U32Array();
    d.ArrayLength();
    std::vector<std::vector<uint32_t>> outputs;
    size_t n = d.ArrayLength();
    for (size_t k = 0; k < n; ++k) {
      // A variant's first byte holds the type, and 0x80 marks an array of it. Both outputs of
      // GetMonitoredItems are UInt32 arrays, so the elements can be read as one list after this
      // byte.
      EXPECT_EQ(d.U8(), kUInt32 | 0x80);
      outputs.push_back(d.U32Array());
    }
    return std::make_pair(result, outputs);
  };
  const NodeId server = NodeId::Num(0, id::Server), method = NodeId::Num(0, id::GetMonitoredItems);
  auto ok = call(*a, server, method, {Variant::UInt32(subId)});
  EXPECT_EQ(ok.first, status::Good);
  // The first output holds the server's item ids, the second the client handles in the same order.
  // The 77 is the handle given when the item was created above.
  ASSERT_EQ(ok.second.size(), 2u);
  EXPECT_EQ(ok.second[0].size(), 1u);
  EXPECT_EQ(ok.second[1], std::vector<uint32_t>{77});
  struct Case {
    const char* name;
    NodeId object, method;
    std::vector<Variant> args;
    uint32_t expected;
  } cases[] = {
      {"no argument", server, method, {}, status::BadArgumentsMissing},
      {"two arguments", server, method, {Variant::UInt32(subId), Variant::UInt32(subId)}, status::BadTooManyArguments},
      {"a double", server, method, {Variant::Double(1)}, status::BadInvalidArgument},
      {"unknown subscription", server, method, {Variant::UInt32(subId + 100)}, status::BadSubscriptionIdInvalid},
      {"not a method", server, NodeId::Num(0, id::ServerArray), {Variant::UInt32(subId)}, status::BadMethodInvalid},
      {"method of another object", NodeId::Num(0, id::ObjectsFolder), method, {Variant::UInt32(subId)},
       status::BadMethodInvalid},
      {"unknown object", NodeId::Num(0, 99999), method, {Variant::UInt32(subId)}, status::BadNodeIdUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(call(*a, c.object, c.method, c.args).first, c.expected) << c.name;
  // The subscription exists but belongs to the other session, so the answer is an access error and
  // not the "unknown id" of the case above.
  EXPECT_EQ(call(*b, server, method, {Variant::UInt32(subId)}).first, status::BadUserAccessDenied)
      << "another session's subscription";

  Encoder t;
  // Two ids, one real and one unknown, and then true, which asks for the current values to be sent
  // again. Each result is a status followed by the sequence numbers still available, so that list
  // is read before the second status.
  t.I32(2); t.U32(subId); t.U32(subId + 100); t.Bool(true);
  auto r = b->Call(id::TransferSubscriptionsRequest, t.Buffer());
  ASSERT_EQ(r.serviceResult, status::Good);
  Decoder d(r.rest);
  ASSERT_EQ(d.I32(), 2);
  EXPECT_EQ(d.U32(), status::Good);
  d.U32Array();
  EXPECT_EQ(d.U32(), status::BadSubscriptionIdInvalid);
  // Nothing was pushed after the transfer; the value arrives because of the flag in the transfer
  // request. Its subscription id shows that the subscription kept its identity when it moved.
  auto published = Publish(*b);
  EXPECT_EQ(published.subId, subId);
  EXPECT_EQ(published.values, std::vector<double>{4.5}) << "the current value, sent again";
  EXPECT_EQ(call(*a, server, method, {Variant::UInt32(subId)}).first, status::BadUserAccessDenied) << "moved to b";
  EXPECT_EQ(call(*b, server, method, {Variant::UInt32(subId)}).first, status::Good);

  Encoder reg;
  reg.I32(0);
  EXPECT_EQ(b->Call(id::RegisterNodesRequest, reg.Buffer()).serviceResult, status::BadNothingToDo);
}

namespace {

// Transfers one subscription and returns the status of that id. The service result is Good even
// for a refused transfer, so the helper checks it here and callers compare the returned status
// alone.
uint32_t TransferOne(TestClient& c, uint32_t subId) {
  Encoder t;
  t.U32Array({subId});
  t.Bool(true);
  auto r = c.Call(id::TransferSubscriptionsRequest, t.Buffer());
  EXPECT_EQ(r.serviceResult, status::Good);
  Decoder d(r.rest);
  EXPECT_EQ(d.I32(), 1);
  return d.U32();
}

// A client on `port` of the client application `application`, activated with `activate`.
std::unique_ptr<TestClient> ClientOf(uint16_t port, const std::string& application,
                                     const std::function<uint32_t(TestClient&)>& activate) {
  auto c = std::make_unique<TestClient>(port);
  // Must be set before CreateSession: a client describes its application, URI included, when it
  // creates the session, and the transfer rules compare that URI.
  c->applicationUri = application;
  c->CreateSession();
  EXPECT_EQ(activate(*c), status::Good);
  return c;
}
}  // namespace

// A subscription goes over to a session of the same user only, and between anonymous sessions
// only within one client application (its ApplicationUri), whether the session that holds it is
// live or gone. The session it left learns of it at its next publish request, even when none
// waited at the transfer.
TEST_F(ServerFixture, SubscriptionsTransferOnlyToTheSameUserAndClientApplication) {
  Start();
  auto anonymous = [](TestClient& c) { return c.ActivateAnonymous(); };
  auto owner = ClientOf(server->Port(), "urn:a", anonymous);
  auto stranger = ClientOf(server->Port(), "urn:b", anonymous);
  // Has the same application URI as the owner but is a session of its own. The stranger differs
  // from the owner just in the URI, so the two outcomes below can be put down to it.
  auto sibling = ClientOf(server->Port(), "urn:a", anonymous);
  const uint32_t subId = CreateSubscription(*owner);
  EXPECT_EQ(TransferOne(*stranger, subId), status::BadUserAccessDenied) << "another application's live subscription";
  // No such subscription exists on this server. The code must differ from the one above, where the
  // subscription exists but is refused.
  EXPECT_EQ(TransferOne(*stranger, subId + 1), status::BadSubscriptionIdInvalid);
  EXPECT_EQ(TransferOne(*sibling, subId), status::Good);

  // The owner had no publish request waiting: its next one brings the news, the one after finds
  // no subscription left.
  auto r = owner->Call(id::PublishRequest, std::string("\0\0\0\0", 4));  // no acknowledgements
  ASSERT_EQ(r.serviceResult, status::Good);
  Decoder d(r.rest);
  EXPECT_EQ(d.U32(), subId);
  d.U32Array();
  d.Bool();
  d.U32();
  d.I64();
  ASSERT_EQ(d.I32(), 1);
  ExtensionObject change = d.Ext();
  EXPECT_EQ(change.typeId.num, static_cast<uint32_t>(id::StatusChangeNotification));
  EXPECT_EQ(Decoder(change.body).U32(), status::GoodSubscriptionTransferred);
  EXPECT_EQ(owner->Call(id::PublishRequest, std::string("\0\0\0\0", 4)).serviceResult, status::BadNoSubscription);

  // The sibling's session ends and leaves the subscription waiting to be transferred.
  Encoder close;
  // False keeps the session's subscriptions alive when it closes. With true the subscription would
  // be deleted, and the transfers below would have nothing to move.
  close.Bool(false);
  ASSERT_EQ(sibling->Call(id::CloseSessionRequest, close.Buffer()).serviceResult, status::Good);
  EXPECT_EQ(TransferOne(*stranger, subId), status::BadUserAccessDenied) << "another application's orphan";
  EXPECT_EQ(TransferOne(*owner, subId), status::Good) << "back to its application";

  // Sessions of the one configured user take each other's subscriptions, whatever application.
  ServerConfig config;
  config.passwordAccess = true;
  config.allowPlainPassword = true;
  config.user = "operator";
  config.password = "s3cret";
  // A second server beside the fixture's, because that one is already running with anonymous
  // access. It is declared before its clients, so they are destroyed first and the server stops
  // last.
  ScopedServer withUser(config);
  auto user = [](TestClient& c) { return c.ActivateUser("operator", "s3cret"); };
  auto first = ClientOf(withUser.Port(), "urn:a", user);
  auto second = ClientOf(withUser.Port(), "urn:b", user);
  EXPECT_EQ(TransferOne(*second, CreateSubscription(*first)), status::Good);
}

// A restarted server hands out none of the subscription ids of the one before, so a client that
// comes back and transfers its old id is told it is gone instead of getting another's values.
TEST(UaSubscriptionIds, ARestartedServerHandsOutNoneOfTheEarlierIds) {
  std::vector<uint32_t> ids[2];
  for (auto& run : ids) {
    // Lives for one turn of the loop: its destructor stops and joins the server, so the second
    // turn talks to a new one. The client is declared after it and is therefore gone first.
    ScopedServer server({});
    TestClient c(server.Port());
    c.CreateSession();
    ASSERT_EQ(c.ActivateAnonymous(), status::Good);
    for (int k = 0; k < 3; ++k) run.push_back(CreateSubscription(c));
  }
  for (uint32_t later : ids[1]) EXPECT_EQ(std::count(ids[0].begin(), ids[0].end(), later), 0) << later;
}

// Subscription ids are drawn at random: none is 0, none repeats, and a client's own ids tell
// nothing of the next one's: no two made one after the other are neighbours, and they spread
// over the id space.
TEST(UaSubscriptionIds, AreRandomNonZeroAndUnique) {
  ScopedServer server({});
  TestClient a(server.Port()), b(server.Port());
  for (TestClient* c : {&a, &b}) {
    c->CreateSession();
    ASSERT_EQ(c->ActivateAnonymous(), status::Good);
  }
  std::vector<uint32_t> ids;
  // The sessions take turns, b for even k and a for odd. Two ids made one after the other thus
  // come from different sessions, and a counter shared by them would be caught as well.
  for (int k = 0; k < 60; ++k) ids.push_back(CreateSubscription(k % 2 ? a : b));
  for (size_t k = 0; k < ids.size(); ++k) {
    EXPECT_NE(ids[k], 0u);
    if (k) {
      // The smaller is subtracted from the larger because the ids are unsigned: 5 - 9 would wrap
      // round to 4294967292 and pass as a wide gap.
      EXPECT_GT(std::max(ids[k], ids[k - 1]) - std::min(ids[k], ids[k - 1]), 1u) << ids[k - 1] << " then " << ids[k];
    }
  }
  // Sorting comes after the loop, which needs the order of creation. Here it brings equal ids next
  // to each other for adjacent_find and puts the extremes at both ends for the last check.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "unique";
  // 1 << 24 is 16777216, a 256th of the 32-bit range. Sixty ids drawn from the whole range lie
  // much further apart than that, while ids from a counter with a small step would not.
  EXPECT_GT(ids.back() - ids.front(), 1u << 24) << "spread over the id space";
}

namespace {
// One publish answer as a client reads it: a keep-alive (no notification; `seq` is the number the
// next message will carry), data changes with their values (-1: a bad status), or a status change.
struct Notice {
  enum Kind { KeepAlive, Data, Status };
  Kind kind = KeepAlive;
  uint32_t subId = 0, seq = 0, status = 0;
  std::vector<double> values;
};

// Decodes a publish answer like the fixture's Publish but also tells a status change from data,
// whose bodies are laid out differently. An answer without notifications leaves the kind at
// KeepAlive, which is what the loops below test for.
Notice ReadNotice(const TestClient::Response& r) {
  EXPECT_EQ(r.serviceResult, status::Good);
  Notice n;
  Decoder d(r.rest);
  n.subId = d.U32();
  d.U32Array();
  d.Bool();
  n.seq = d.U32();
  d.I64();
  for (size_t k = 0, count = d.ArrayLength(); k < count; ++k) {
    const ExtensionObject x = d.Ext();
    Decoder b(x.body);
    if (x.typeId.num == static_cast<uint32_t>(id::StatusChangeNotification)) {
      n.kind = Notice::Status;
      n.status = b.U32();
      continue;
    }
    n.kind = Notice::Data;
    for (size_t j = 0, items = b.ArrayLength(); j < items; ++j) {
      b.U32();
      const DataValue dv = b.Value();
      n.values.push_back(dv.status ? -1.0 : dv.value.d);
    }
  }
  return n;
}

// Gives just the request's fields, so that a test can also send a publish request without waiting
// for its answer.
std::string PublishFields(const std::vector<std::pair<uint32_t, uint32_t>>& acks = {}) {
  Encoder p;
  p.I32(static_cast<int32_t>(acks.size()));
  for (auto [sub, seq] : acks) {
    p.U32(sub);
    p.U32(seq);
  }
  return p.Buffer();
}
}  // namespace

// A subscription moved to another session goes on with the next number of its sequence: the
// notice to the session it left takes none, so the new session's keep-alives announce the number
// its next message carries, and Republish of that number gives that message; whether the old
// session had a publish request waiting, and whether the current values are sent again.
TEST_F(ServerFixture, ATransferredSubscriptionsSequenceGoesOnWithoutAGap) {
  Start();
  struct Case {
    const char* name;
    bool oldWaits, initialValues;
  } cases[] = {
      {"old session waiting, changes only", true, false},
      {"old session not waiting, changes only", false, false},
      {"old session waiting, current values", true, true},
      {"old session not waiting, current values", false, true},
  };
  // Carried over from case to case and raised after each one, so a value left from an earlier case
  // cannot be mistaken for the one expected now.
  double value = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    space.SetValue(6, 0, value, 0, NowTicks(), NowTicks());
    auto owner = Session(), taker = Session();
    const uint32_t subId = CreateSubscription(*owner);
    Encoder mi;
    mi.U32(subId); mi.U32(0); mi.I32(1);
    mi.Node(NodeId::Num(1, 6)); mi.U32(kAttrValue); mi.Str(""); mi.QName({});
    mi.U32(2); mi.U32(6); mi.F64(50); mi.EmptyExt(); mi.U32(1); mi.Bool(true);
    ASSERT_EQ(owner->Call(id::CreateMonitoredItemsRequest, mi.Buffer()).serviceResult, status::Good);
    const Notice initial = ReadNotice(owner->Call(id::PublishRequest, PublishFields()));
    ASSERT_EQ(initial.kind, Notice::Data);
    EXPECT_EQ(initial.values, std::vector<double>{value});
    // Sent without waiting for the answer, so that a publish request is pending in the old session
    // at the transfer. It also acknowledges the first message, which is why the transfer then
    // lists no messages for Republish; otherwise it lists that one.
    if (c.oldWaits) owner->SendRequest(id::PublishRequest, PublishFields({{subId, initial.seq}}));

    Encoder t;
    t.U32Array({subId});
    t.Bool(c.initialValues);
    const auto moved = taker->Call(id::TransferSubscriptionsRequest, t.Buffer());
    Decoder td(moved.rest);
    ASSERT_EQ(td.I32(), 1);
    EXPECT_EQ(td.U32(), status::Good);
    EXPECT_EQ(td.U32Array(), c.oldWaits ? std::vector<uint32_t>{} : std::vector<uint32_t>{initial.seq})
        << "the messages not acknowledged, for Republish";

    // The old session learns of it with its waiting request, or with its next one (after a
    // keep-alive, should the machine stall long enough for one to take the waiting request).
    Notice notice = ReadNotice(c.oldWaits ? owner->Receive() : owner->Call(id::PublishRequest, PublishFields()));
    // The bound of 100 makes a server that sends nothing but keep-alives fail the check below
    // instead of looping without end.
    for (int k = 0; k < 100 && notice.kind == Notice::KeepAlive; ++k)
      notice = ReadNotice(owner->Call(id::PublishRequest, PublishFields()));
    EXPECT_EQ(notice.kind, Notice::Status);
    EXPECT_EQ(notice.status, status::GoodSubscriptionTransferred);
    EXPECT_EQ(notice.subId, subId);

    // Without the initial values the new session has nothing to receive until something changes,
    // so a new value is pushed. With them the unchanged current value is the expected data, and a
    // push would blur which of the two was delivered.
    if (!c.initialValues) {
      value += 1;
      space.SetValue(6, 0, value, 0, NowTicks(), NowTicks());
    }
    Notice next;
    for (int k = 0; k < 100 && next.kind == Notice::KeepAlive; ++k) {
      next = ReadNotice(taker->Call(id::PublishRequest, PublishFields()));
      // If the initial message carried 1, each keep-alive here must announce 2 and the data must
      // then carry 2. Had the status change sent to the old session used up a number, this would
      // show 3, and the client would take 2 for a lost message.
      EXPECT_EQ(next.seq, initial.seq + 1) << (next.kind == Notice::KeepAlive ? "announced" : "carried");
    }
    ASSERT_EQ(next.kind, Notice::Data);
    EXPECT_EQ(next.values, std::vector<double>{value});
    Encoder rp;
    rp.U32(subId);
    rp.U32(initial.seq + 1);
    const auto again = taker->Call(id::RepublishRequest, rp.Buffer());
    ASSERT_EQ(again.serviceResult, status::Good);
    // The answer to Republish begins with the message itself, whose first field is its sequence
    // number.
    EXPECT_EQ(Decoder(again.rest).U32(), initial.seq + 1);
    rp = Encoder();
    rp.U32(subId);
    rp.U32(initial.seq + 2);
    EXPECT_EQ(taker->Call(id::RepublishRequest, rp.Buffer()).serviceResult, status::BadMessageNotAvailable) << "not sent yet";
    value += 1;
  }
}

// A build without a certificate (the Windows library) cannot take an encrypted password: it
// takes the password as it is only where that is allowed.
TEST(UaPassword, WithoutACertificateAPlainPasswordOnlyWhereAllowed) {
  // Both settings run through the same steps. The plain password depends on the setting, while the
  // encrypted one is refused either way, because without a certificate the server has no key to
  // decrypt it with.
  for (bool allowPlain : {false, true}) {
    SCOPED_TRACE(allowPlain ? "plain allowed" : "plain refused");
    ServerConfig config;
    config.passwordAccess = true;
    config.allowPlainPassword = allowPlain;
    config.user = "operator";
    config.password = "s3cret";
    ScopedServer local(config);
    TestClient plain(local.Port());
    plain.CreateSession();
    EXPECT_EQ(plain.ActivateUser("operator", "s3cret"), allowPlain ? status::Good : status::BadIdentityTokenInvalid);
    EXPECT_EQ(plain.serverCertificate, "");
    TestClient encrypted(local.Port());
    encrypted.CreateSession();
    // 256 bytes is the length of one ciphertext block under a 2048-bit RSA key, so the token has a
    // plausible shape even though its content is filler.
    EXPECT_EQ(encrypted.ActivateToken("username_basic256sha256", "operator", std::string(256, 'x'),
                                      "http://www.w3.org/2001/04/xmlenc#rsa-oaep"),
              status::BadIdentityTokenInvalid);
  }
}

TEST(UaDiscovery, OffersPolicyNoneWithTheTokenThatIsAccepted) {
  for (bool password : {false, true}) {
    ServerConfig config;
    config.passwordAccess = password;
    ScopedServer local(config);
    TestClient c(local.Port());
    // Port 1 is not where the server listens. The answer must repeat the URL the client used and
    // not one the server makes up, which matters when a client reaches it under another address.
    const std::string request = EndpointsRequest("opc.tcp://127.0.0.1:1/x");
    // Called without creating a session: a client needs the endpoints to learn how to log on, so
    // the service has to work before that.
    auto r = c.Call(id::GetEndpointsRequest, request);
    Decoder d(r.rest);
    ASSERT_EQ(d.I32(), 1);
    EXPECT_EQ(d.Str(), "opc.tcp://127.0.0.1:1/x");
    ReadApplicationUri(d);
    d.Bytes();
    EXPECT_EQ(d.U32(), 1u);  // security mode None
    EXPECT_EQ(d.Str(), "http://opcfoundation.org/UA/SecurityPolicy#None");
    ASSERT_EQ(d.I32(), 1);
    // The policy id of the token is read past; the number after it is the token type, 0 for
    // anonymous and 1 for user name. The list has one entry, so the server offers just the kind of
    // log-on it is set up to accept.
    d.Str();
    EXPECT_EQ(d.U32(), password ? 1u : 0u) << "user name or anonymous token";
    r = c.Call(id::FindServersRequest, request);
    Decoder fs(r.rest);
    ASSERT_EQ(fs.I32(), 1);
    EXPECT_EQ(fs.Str(), AddressSpace::kNamespaceUri);
  }
}

TEST_F(ServerFixture, TransportNegotiatesChunksRenewsAndRejectsBadFrames) {
  TransportLimits limits;
  Start({}, limits);
  // A small receive buffer forces a large response into several chunks.
  TestClient small(server->Port(), true, 8192);
  small.CreateSession();
  ASSERT_EQ(small.ActivateAnonymous(), status::Good);
  // Each result takes at least 13 bytes: a mask, a type byte and the qualified name "Power" with
  // its namespace and length. Two thousand of them make 26000 bytes or more, which cannot fit in
  // one chunk of 8192.
  std::vector<std::pair<NodeId, uint32_t>> many(2000, {NodeId::Num(1, 6), kAttrBrowseName});
  auto r = small.Call(id::ReadRequest, ReadFields(many));
  EXPECT_EQ(r.serviceResult, status::Good);
  EXPECT_EQ(Values(r.rest).size(), 2000u);
  EXPECT_GT(small.chunksOfLastResponse, 1u);

  // A request in chunks is put together; an aborted one is dropped without an answer.
  small.SendChunked(id::ReadRequest, ReadFields(many), 9000, true);
  small.SendChunked(id::ReadRequest, ReadFields({{NodeId::Num(1, 6), kAttrBrowseName}, {NodeId::Num(1, 7), kAttrBrowseName}}), 20);
  r = small.Receive();
  EXPECT_EQ(r.serviceResult, status::Good);
  EXPECT_EQ(Values(r.rest).size(), 2u) << "the answer to the second request, none to the aborted one";

  // Renewing gives a new token; requests under it are served.
  uint32_t oldToken = small.tokenId;
  // Request type 1 renews the open channel and does not issue a new one. The session stays as it
  // was, and the read below works without another activation.
  small.OpenChannel(1);
  EXPECT_EQ(small.tokenId, oldToken + 1);
  EXPECT_EQ(small.Call(id::ReadRequest, ReadFields({{NodeId::Num(1, 6), kAttrValue}})).serviceResult, status::Good);

  struct Case {
    const char* name;
    // The frames contain zero bytes, so each string is given its length. Sizes are little-endian:
    // 0x0c is 12, the full first frame; ff ff ff 00 announces 16777215 bytes of which just the
    // header is sent, so the server must refuse on the announced size without waiting for the
    // rest.
    std::string frame;
  } cases[] = {
      {"unknown message type", std::string("XYZF\x0c\x00\x00\x00\x00\x00\x00\x00", 12)},
      {"chunk larger than negotiated", std::string("MSGF\xff\xff\xff\x00", 8)},
      {"message on an unknown channel", std::string("MSGF\x18\x00\x00\x00\x63\x00\x00\x00\x01\x00\x00\x00"
                                                    "\x01\x00\x00\x00\x01\x00\x00\x00", 24)},
  };
  for (const auto& cs : cases) {
    // A new connection for each frame, because the server is expected to send an error and then
    // close the connection.
    TestClient c(server->Port());
    c.SendRaw(cs.frame);
    auto [type, body] = c.ReceiveChunk();
    EXPECT_EQ(type, "ERRF") << cs.name;
    EXPECT_TRUE(c.Closed()) << cs.name;
  }
  // A policy other than None is refused.
  TestClient plain(server->Port(), false);
  Encoder e;
  // The fields of an open request: channel 0 for a new one, the policy, an empty certificate and
  // thumbprint, sequence number and request id. No request body follows, so the server has to
  // refuse on the policy alone, before it decodes further.
  e.U32(0);
  e.Str("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
  e.Bytes("");
  e.Bytes("");
  e.U32(1);
  e.U32(1);
  Encoder size;
  size.U32(static_cast<uint32_t>(8 + e.Size()));
  plain.SendRaw("OPNF" + size.Buffer() + e.Buffer());
  auto [type, body] = plain.ReceiveChunk();
  EXPECT_EQ(type, "ERRF");
  EXPECT_EQ(Decoder(body).U32(), status::BadSecurityPolicyRejected);
}

TEST_F(ServerFixture, UnknownServicesGetAFaultAndTheSessionStaysUsable) {
  Start();
  auto c = Session();
  // Just the type of the answer is checked, not its code: a request that cannot be served must
  // still get a fault, since a client that receives nothing would wait.
  EXPECT_EQ(c->Call(560 /* RegisterNodes */, std::string(4, '\xff')).typeId, id::ServiceFault);
  // Two bytes end inside the first field of a read request, an 8-byte double. The decoder must
  // report this as BadDecodingError and the connection must survive, which the normal read below
  // confirms on the same session.
  auto r = c->Call(id::ReadRequest, std::string("\x00\x00", 2));  // cut short
  EXPECT_EQ(r.typeId, id::ServiceFault);
  EXPECT_EQ(r.serviceResult, status::BadDecodingError);
  EXPECT_EQ(c->Call(id::ReadRequest, ReadFields({{NodeId::Num(1, 6), kAttrValue}})).serviceResult, status::Good);
}

}  // namespace
}  // namespace ua

namespace ua {

// Tag slots lie side by side in blocks made for the tags that exist: a far tag does not make the
// blocks below it, neighbours keep their own values, and a tag never added has no slot.
TEST(UaAddressSpace, TagSlotsLieInBlocksOfTheTagsThatExist) {
  AddressSpace space;
  ASSERT_TRUE(space.AddGroup(80001, "Meter"));
  const int32_t farTag = 5'000'000;
  // 1023 and 1024 lie on either side of a block boundary, and the far tag has nothing near it. Tag
  // 6 alone is Boolean and writable, so a slot that picked up its neighbour's properties would
  // stand out.
  for (int32_t tag : {5, 6, 1023, 1024, farTag})
    ASSERT_TRUE(space.AddVariable(tag, tag == 6 ? kCodeBoolean : kCodeDouble, 80001, tag == 6, "v" + std::to_string(tag)));
  // Adding a tag a second time fails and must leave the first definition untouched. Tag 6 is
  // checked below to be still Boolean and writable, although this call asked for a read-only
  // Double.
  EXPECT_FALSE(space.AddVariable(6, kCodeDouble, 80001, false, "again"));
  for (int32_t tag : {5, 6, 1023, 1024, farTag}) space.SetValue(tag, tag, tag + 0.5, status::Good, 1, 2);
  for (int32_t tag : {5, 1023, 1024, farTag}) {
    SCOPED_TRACE(tag);
    ASSERT_NE(space.Slot(tag), nullptr);
    VarSlot::Sample s = space.Slot(tag)->Load();
    EXPECT_EQ(s.d, tag + 0.5);
    EXPECT_EQ(s.code, kCodeDouble);
    EXPECT_FALSE(space.Slot(tag)->writable);
  }
  EXPECT_EQ(space.Slot(6)->Load().code, kCodeBoolean);
  EXPECT_TRUE(space.Slot(6)->writable);
  // Most of these numbers fall into blocks that do exist, for example 4 and 7 beside 5 and 6. A
  // slot is thus found by whether its tag was added, not by whether its block is there.
  for (int32_t tag : {4, 7, 1025, farTag - 1, farTag + 1}) EXPECT_EQ(space.Slot(tag), nullptr) << tag;
  EXPECT_FALSE(space.SetValue(7, 1, 1, status::Good, 1, 2));
  EXPECT_EQ(space.HeldSlotBlocks(), 3u);  // tags 5..1023, 1024, and the farTag one

  // A tag variable stores no references; it shows its type definition and its folder, and the
  // folder organizes it.
  const NodeRef v = space.FindTag(1024);
  const NodeRef folder = space.Find(NodeId::Str(AddressSpace::kNs, "80001"));
  EXPECT_EQ(v.node, nullptr);  // a tag record, not a stored node
  EXPECT_EQ(space.Find(NodeId::Num(AddressSpace::kNs, 1024)), v);
  // Both references are worked out from the tag record when asked for. The second is the folder's
  // Organizes seen from the variable, hence not forward; browsing from either end therefore shows
  // the same link.
  const std::vector<Reference> refs = space.References(v);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].type, id::HasTypeDefinition);
  EXPECT_TRUE(refs[0].forward);
  EXPECT_EQ(refs[0].target, space.Find(NodeId::Num(0, id::BaseDataVariableType)));
  EXPECT_EQ(refs[1].type, id::Organizes);
  EXPECT_FALSE(refs[1].forward);
  EXPECT_EQ(refs[1].target, folder);
  size_t organized = 0;
  // Adds 1 for each reference that is Organizes and forward, and so leaves out others the folder
  // may have, such as its type definition. The result is the five tags added; the refused
  // duplicate does not count.
  for (const Reference& r : space.References(folder)) organized += r.type == id::Organizes && r.forward;
  EXPECT_EQ(organized, 5u);
}

}  // namespace ua

namespace ua {

// Tag variables keep a small record each: names are pooled (a parameter's name is held once for
// every meter), long names come back whole, and the records stay a few bytes per tag.
TEST(UaAddressSpace, TagVariablesKeepPooledNamesInSmallRecords) {
  AddressSpace space;
  // 300 characters are more than a one-byte length can express (255), so a name store that kept
  // lengths in a single byte would return this one cut short.
  const std::string longName(300, 'L');
  const int32_t groups = 20, perGroup = 100;
  // The tags run on across the groups: group 0 has 5 to 104, group 1 starts at 105, and the last
  // of the 2000 is 2004. After the loops the counter stands at 2005, the tag of the single
  // variable in the group "Own".
  int32_t tag = 5;
  for (int32_t g = 0; g < groups; ++g) {
    ASSERT_TRUE(space.AddGroup(80000 + g, "Meter" + std::to_string(g)));
    for (int32_t p = 0; p < perGroup; ++p)
      ASSERT_TRUE(space.AddVariable(tag++, kCodeDouble, 80000 + g, false, p == 0 ? longName : "P" + std::to_string(p)));
  }
  ASSERT_TRUE(space.AddGroup(90000, "Own"));
  ASSERT_TRUE(space.AddVariable(tag, kCodeInt32, 90000, false, "Own name"));
  struct Case {
    int32_t tag;
    std::string name;
  };
  // Tags 6 and 106 are the second parameter of the first two groups and share the name "P1".
  // Finding it under both shows that a pooled name still leads back to the right tag, group and
  // node id.
  for (const Case& c : std::vector<Case>{{5, longName}, {6, "P1"}, {5 + perGroup + 1, "P1"},
                                         {5 + groups * perGroup - 1, "P99"}, {tag, "Own name"}}) {
    SCOPED_TRACE(c.tag);
    const NodeRef v = space.FindTag(c.tag);
    ASSERT_TRUE(v);
    EXPECT_EQ(space.BrowseNameOf(v).ns, AddressSpace::kNs);
    EXPECT_EQ(space.BrowseNameOf(v).name, c.name);
    EXPECT_EQ(space.DisplayNameOf(v), c.name);
    EXPECT_EQ(space.IdOf(v), NodeId::Num(AddressSpace::kNs, static_cast<uint32_t>(c.tag)));
  }
  EXPECT_EQ(space.DataTypeOf(space.FindTag(tag)), id::Int32);
  const size_t tags = groups * perGroup + 1;
  // The limit is 2001 * 24 = 48024 bytes. The names of one group take 300 + 9 * 2 + 90 * 3 = 588
  // characters; pooled they are held once, while twenty copies would add 11760 characters to the
  // records.
  EXPECT_LE(space.TagRecordBytes(), tags * 24) << "records, folder lists and pooled names only";
}

}  // namespace ua
