#pragma once
// A server with one meter folder and three variables on a free loopback port, served on a
// thread of its own, and helpers that frame the requests the tests send. With `manualClock` the
// server's time stands still until the test advances it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "opcua/tcp_server.h"
#include "opcua/tests/test_client.h"

namespace ua {

using test::TestClient;

class ServerFixture : public ::testing::Test {
 protected:
  void Start(ServerConfig config = {}, TransportLimits limits = {}) {
    space.Reserve(20, 2);
    ASSERT_TRUE(space.AddGroup(80001, "Meter"));
    ASSERT_TRUE(space.AddVariable(5, kCodeBoolean, 80001, true, "Opros_DEV"));
    ASSERT_TRUE(space.AddVariable(6, kCodeDouble, 80001, false, "Power"));
    ASSERT_TRUE(space.AddVariable(7, kCodeInt32, 80001, true, "Counter"));
    config.onWrite = [this](int32_t tag) { writes.push_back(tag); };
    ServerClock clock = NowTicks;
    if (manualClock) clock = [this] { return clockNow.load(); };
    server = std::make_unique<TcpServer>(space, std::move(config), limits, std::move(clock));
    server->Listen(0);
    thread = std::thread([this] { server->Run(); });
  }
  void TearDown() override {
    if (server) server->Stop();
    if (thread.joinable()) thread.join();
  }
  std::unique_ptr<TestClient> Session() {
    auto c = std::make_unique<TestClient>(server->Port());
    c->CreateSession();
    EXPECT_EQ(c->ActivateAnonymous(), status::Good);
    return c;
  }
  static std::string ReadFields(const std::vector<std::pair<NodeId, uint32_t>>& nodes, uint32_t ts = 2) {
    Encoder e;
    e.F64(0);
    e.U32(ts);
    e.I32(static_cast<int32_t>(nodes.size()));
    for (auto& [n, attr] : nodes) {
      e.Node(n);
      e.U32(attr);
      e.Str("");
      e.QName({});
    }
    return e.Buffer();
  }
  static std::vector<DataValue> Values(const std::string& rest) {
    Decoder d(rest);
    std::vector<DataValue> out(d.ArrayLength());
    for (auto& v : out) v = d.Value();
    return out;
  }
  static std::string WriteFields(const NodeId& n, const Variant& v, uint32_t attr = kAttrValue) {
    Encoder e;
    e.I32(1);
    e.Node(n);
    e.U32(attr);
    e.Str("");
    DataValue dv;
    dv.mask = DataValue::kHasValue;
    dv.value = v;
    e.Value(dv);
    return e.Buffer();
  }
  // A publish answer: its sequence number, the values it carries (-1 for a bad status) and the
  // results of the acknowledgements.
  struct Published {
    uint32_t subId = 0, seq = 0;
    std::vector<double> values;
    std::vector<uint32_t> acks;
  };
  static Published Publish(TestClient& c, const std::vector<std::pair<uint32_t, uint32_t>>& acks = {}) {
    Encoder p;
    p.I32(static_cast<int32_t>(acks.size()));
    for (auto [sub, seq] : acks) {
      p.U32(sub);
      p.U32(seq);
    }
    auto resp = c.Call(id::PublishRequest, p.Buffer());
    EXPECT_EQ(resp.serviceResult, status::Good);
    Decoder d(resp.rest);
    Published out;
    out.subId = d.U32();
    d.U32Array();
    d.Bool();
    out.seq = d.U32();
    d.I64();
    size_t n = d.ArrayLength();
    for (size_t k = 0; k < n; ++k) {
      ExtensionObject x = d.Ext();
      Decoder b(x.body);
      size_t items = b.ArrayLength();
      for (size_t j = 0; j < items; ++j) {
        b.U32();
        DataValue dv = b.Value();
        out.values.push_back(dv.status ? -1.0 : dv.value.d);
      }
    }
    out.acks = d.U32Array();
    return out;
  }
  static uint32_t FirstResult(const std::string& rest) {
    Decoder d(rest);
    EXPECT_EQ(d.I32(), 1);
    return d.U32();
  }

  // The server's time moves on by `ms` (with `manualClock`).
  void Advance(int64_t ms) { clockNow += ms * 10000; }

  bool manualClock = false;
  std::atomic<DateTime> clockNow{NowTicks()};
  AddressSpace space;
  std::unique_ptr<TcpServer> server;
  std::thread thread;
  std::vector<int32_t> writes;  // touched only on the server thread until it is joined
};

// A server of an empty address space of its own, served on a thread of its own until the end of
// the scope: for tests that start a server per case.
class ScopedServer {
 public:
  explicit ScopedServer(ServerConfig config) : server_(space_, std::move(config)) {
    server_.Listen(0);
    thread_ = std::thread([this] { server_.Run(); });
  }
  ~ScopedServer() {
    server_.Stop();
    thread_.join();
  }
  ScopedServer(const ScopedServer&) = delete;
  ScopedServer& operator=(const ScopedServer&) = delete;
  uint16_t Port() const { return server_.Port(); }

 private:
  AddressSpace space_;
  TcpServer server_;
  std::thread thread_;
};

// The fields of a GetEndpoints (or FindServers) request: the URL, no locales, no profiles (or servers).
inline std::string EndpointsRequest(const std::string& url) {
  Encoder e;
  e.Str(url);
  e.EmptyArray();
  e.EmptyArray();
  return e.Buffer();
}

// Creates a subscription (50 ms publishing, keep-alive count 10) that lives `lifetimeCount`
// intervals without a Publish, and returns its id.
inline uint32_t CreateSubscription(TestClient& c, uint32_t lifetimeCount = 300) {
  Encoder cs;
  cs.F64(50); cs.U32(lifetimeCount); cs.U32(10); cs.U32(0); cs.Bool(true); cs.U8(0);
  auto r = c.Call(id::CreateSubscriptionRequest, cs.Buffer());
  EXPECT_EQ(r.serviceResult, status::Good);
  return Decoder(r.rest).U32();
}

}  // namespace ua
