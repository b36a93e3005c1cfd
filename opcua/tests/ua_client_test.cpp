// A real OPC UA client (the Node.js test peer) against the server: what a SCADA tool reads of
// the Server object and the Types folder, the services it calls, a subscription that outlives a
// dropped connection through TransferSubscriptions, and a change that a link drop catches
// between its sampling and the next publish.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "opcua/tcp_server.h"
#include "tools/opcua_client/client_peer.h"

namespace ua {
namespace {

using uapeer::ClientPeer;
using uapeer::Findings;
using boost::asio::ip::tcp;

// A TCP relay between the client and the server that can cut every connection it carries and
// turn new ones away, as a broken network would.
class Relay {
 public:
  explicit Relay(uint16_t target) : target_(target), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~Relay() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    CutAll();
    for (auto& t : pumps_) t.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  void Refuse(bool refuse) { refusing_ = refuse; }
  void CutAll() {
    std::lock_guard lock(lock_);
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto down = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*down, ec);
      if (stopping_) return;
      if (ec) continue;
      if (refusing_) continue;  // closed as it goes out of scope
      auto up = std::make_shared<tcp::socket>(io_);
      up->connect({boost::asio::ip::make_address("127.0.0.1"), target_}, ec);
      if (ec) continue;
      std::lock_guard lock(lock_);
      sockets_.push_back(down);
      sockets_.push_back(up);
      pumps_.emplace_back([down, up] { Pump(*down, *up); });
      pumps_.emplace_back([down, up] { Pump(*up, *down); });
    }
  }
  static void Pump(tcp::socket& from, tcp::socket& to) {
    char buffer[65536];
    boost::system::error_code ec;
    for (;;) {
      size_t n = from.read_some(boost::asio::buffer(buffer), ec);
      if (ec) break;
      boost::asio::write(to, boost::asio::buffer(buffer, n), ec);
      if (ec) break;
    }
    ::shutdown(from.native_handle(), SHUT_RDWR);
    ::shutdown(to.native_handle(), SHUT_RDWR);
  }

  uint16_t target_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false}, refusing_{false};
  std::mutex lock_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::list<std::thread> pumps_;
  std::thread thread_;
};

class UaClient : public ::testing::Test {
 protected:
  void Start(ServerConfig config = {}) {
    space.Reserve(20, 2);
    ASSERT_TRUE(space.AddGroup(80001, "Meter"));
    ASSERT_TRUE(space.AddVariable(5, kCodeBoolean, 80001, true, "Opros_DEV"));
    ASSERT_TRUE(space.AddVariable(6, kCodeDouble, 80001, false, "Power"));
    space.SetValue(5, 1, 1, 0, NowTicks(), NowTicks());
    space.SetValue(6, 0, 1.5, 0, NowTicks(), NowTicks());
    server = std::make_unique<TcpServer>(space, std::move(config));
    server->Listen(0);
    serving = std::thread([this] { server->Run(); });
    pusher = std::thread([this] {
      for (int k = 0; !stop; ++k) {
        space.SetValue(6, k, 100 + k, 0, NowTicks(), NowTicks());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  void TearDown() override {
    stop = true;
    if (pusher.joinable()) pusher.join();
    if (server) server->Stop();
    if (serving.joinable()) serving.join();
    std::error_code ec;
    std::filesystem::remove_all(ClientPeer::Home(), ec);
  }
  std::string Endpoint(uint16_t port) const { return "opc.tcp://127.0.0.1:" + std::to_string(port); }

  AddressSpace space;
  std::unique_ptr<TcpServer> server;
  std::thread serving, pusher;
  std::atomic<bool> stop{false};
};

TEST_F(UaClient, ReadsServerCapabilitiesWalksTypesRegistersNodesAndGetsMonitoredItems) {
  Start();
  ClientPeer client("probe", server->Port(), R"({"register":["ns=1;i=6","ns=1;i=5"],"monitor":[5,6]})");
  Findings f = client.ReadUntil("done");
  EXPECT_EQ(client.Wait(), 0) << f["error"];
  ASSERT_EQ(f["done"], "1") << f["error"];
  const ServerLimits limits;
  EXPECT_EQ(f["read.profiles"], "http://opcfoundation.org/UA-Profile/Server/MicroEmbeddedDevice2017");
  EXPECT_EQ(f["read.maxNodesPerRead"], std::to_string(limits.maxNodesPerRequest));
  EXPECT_EQ(f["read.maxNodesPerWrite"], std::to_string(limits.maxNodesPerRequest));
  EXPECT_EQ(f["read.maxMonitoredItemsPerCall"], std::to_string(limits.maxNodesPerRequest));
  EXPECT_EQ(f["read.maxNodesPerMethodCall"], std::to_string(limits.maxNodesPerMethodCall));
  EXPECT_EQ(f["read.maxBrowseCP"], std::to_string(limits.maxBrowseContinuationPoints));
  EXPECT_EQ(f["read.minSampleRate"], "50");
  EXPECT_EQ(f["read.serviceLevel"], "255");
  EXPECT_EQ(f["read.auditing"], "false");
  EXPECT_EQ(f["read.enabledFlag"], "false");
  EXPECT_EQ(f["read.redundancy"], "0");
  EXPECT_EQ(f["read.locales"], "en");
  EXPECT_EQ(f["read.productName"], "Orvanta OPC UA server");
  EXPECT_EQ(f["read.summary"], "Good:1");
  EXPECT_EQ(f["name.2295"], "VendorServerInfo");
  EXPECT_EQ(f["name.2296"], "ServerRedundancy");
  EXPECT_EQ(f["name.2274"], "ServerDiagnostics");
  EXPECT_EQ(f["name.11704"], "OperationLimits");

  EXPECT_EQ(f["types"], "DataTypes|ObjectTypes|ReferenceTypes|VariableTypes");
  EXPECT_EQ(f["types.data"], "BaseDataType");
  for (const char* t : {"Boolean", "Number", "String", "DateTime", "Structure", "Enumeration", "LocalizedText"})
    EXPECT_NE(("|" + f["types.base"] + "|").find(std::string("|") + t + "|"), std::string::npos) << t << " in " << f["types.base"];
  EXPECT_EQ(f["types.number"], "Double|Float|Integer|UInteger");
  EXPECT_EQ(f["types.integer"], "Int16|Int32|Int64|SByte");
  EXPECT_NE(f["types.objects"].find("FolderType"), std::string::npos) << f["types.objects"];
  EXPECT_NE(f["types.objects"].find("ServerType"), std::string::npos) << f["types.objects"];
  EXPECT_NE(f["types.variables"].find("ServerStatusType"), std::string::npos) << f["types.variables"];
  EXPECT_NE(f["types.references"].find("Organizes"), std::string::npos) << f["types.references"];

  EXPECT_EQ(f["register.ids"], "ns=1;i=6|ns=1;i=5");
  EXPECT_EQ(f["register.read"].substr(f["register.read"].find('|')), "|true");
  EXPECT_EQ(f["unregister"], "ok");
  EXPECT_EQ(uapeer::Split(f["monitored.server"], '|').size(), 2u) << f["monitored.server"];
  EXPECT_EQ(f["monitored.client"], "2");
  EXPECT_EQ(f["monitored.unknown"], "BadSubscriptionIdInvalid");
}

// The attributes every node of its class must have: data type, value rank and array dimensions
// of the variable types, the inverse name of each reference type that is not symmetric, the
// extended access level of variables and a minimum sampling interval that agrees with the
// server's minimum sample rate. Writes that bring time stamps the server cannot keep are refused.
TEST_F(UaClient, ReadsTheMandatoryAttributesOfTypesAndVariables) {
  Start();
  ClientPeer client("attributes", server->Port(),
                    R"({"variableTypes":[62,63,68,2138,2164],"referenceTypes":[31,32,33,35,45,46,47],)"
                    R"("variables":[5,6],"writable":5})");
  Findings f = client.ReadUntil("done");
  EXPECT_EQ(client.Wait(), 0) << f["error"];
  ASSERT_EQ(f["done"], "1") << f["error"];
  struct VariableType {
    const char* id;
    const char* dataType;
    const char* valueRank;
    const char* arrayDimensions;
  } variableTypes[] = {
      {"62", "ns=0;i=24", "-2", "null"},   // BaseVariableType
      {"63", "ns=0;i=24", "-2", "null"},   // BaseDataVariableType
      {"68", "ns=0;i=24", "-2", "null"},   // PropertyType
      {"2138", "ns=0;i=862", "-1", "null"},  // ServerStatusType
      {"2164", "ns=0;i=856", "1", "0"},    // SamplingIntervalDiagnosticsArrayType
  };
  for (const auto& t : variableTypes) {
    const std::string key = std::string("vt.") + t.id;
    EXPECT_EQ(f[key + ".dataType"], t.dataType) << key;
    EXPECT_EQ(f[key + ".valueRank"], t.valueRank) << key;
    EXPECT_EQ(f[key + ".arrayDimensions"], t.arrayDimensions) << key;
  }
  struct ReferenceType {
    const char* id;
    const char* symmetric;
    const char* inverseName;
  } referenceTypes[] = {
      {"31", "true", "BadAttributeIdInvalid"},  // References
      {"32", "true", "BadAttributeIdInvalid"},  // NonHierarchicalReferences
      {"33", "false", "InverseHierarchicalReferences"},
      {"35", "false", "OrganizedBy"},
      {"45", "false", "SubtypeOf"},
      {"46", "false", "PropertyOf"},
      {"47", "false", "ComponentOf"},
  };
  for (const auto& t : referenceTypes) {
    const std::string key = std::string("ref.") + t.id;
    EXPECT_EQ(f[key + ".symmetric"], t.symmetric) << key;
    EXPECT_EQ(f[key + ".inverseName"], t.inverseName) << key;
  }
  EXPECT_EQ(f["var.5.accessLevelEx"], "3") << "readable and writable";
  EXPECT_EQ(f["var.6.accessLevelEx"], "1") << "readable";
  EXPECT_EQ(f["var.5.accessLevel"], "3");
  EXPECT_EQ(f["minSupportedSampleRate"], "50");
  EXPECT_EQ(f["var.5.minSampling"], f["minSupportedSampleRate"]);
  EXPECT_EQ(f["var.6.minSampling"], f["minSupportedSampleRate"]);
  EXPECT_EQ(f["write.plain"], "Good");
  EXPECT_EQ(f["write.source"], "BadWriteNotSupported");
  EXPECT_EQ(f["write.server"], "BadWriteNotSupported");
}

// The connection drops and stays down until the server has ended the session; the client then
// opens a new session, takes its subscription over and goes on receiving changes.
TEST_F(UaClient, ADroppedClientTransfersItsSubscriptionToANewSessionAndKeepsReceiving) {
  // Short, so the test need not wait long for the session to end, yet well above any stall of the
  // client process on a loaded machine while its session must live.
  ServerConfig config;
  config.limits.minSessionTimeoutMs = 4000;
  Start(config);
  Relay relay(server->Port());
  ClientPeer client("transfer", relay.Port(), R"({"tag":6,"sessionTimeout":4000})");
  Findings f = client.ReadUntil("ready");
  ASSERT_EQ(f["ready"], "1") << f["error"];

  relay.Refuse(true);
  relay.CutAll();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server->Snapshot().usage.sessions != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ServerSnapshot orphaned = server->Snapshot();
  EXPECT_EQ(orphaned.usage.sessions, 0u) << "the session timed out";
  EXPECT_EQ(orphaned.usage.subscriptions, 1u) << "its subscription waits to be transferred";
  relay.Refuse(false);

  f = client.ReadUntil("done");
  EXPECT_EQ(client.Wait(), 0) << f["error"];
  EXPECT_EQ(f["done"], "1") << f["error"];
  EXPECT_EQ(f["reconnected"], "1");
  EXPECT_EQ(f["sub.after"], f["sub.before"]) << "the same subscription, transferred";
  EXPECT_GE(std::stoi(f["values.after"].empty() ? "0" : f["values.after"]), 3) << "new values after the reconnection";
}

// Two clients with their standard reconnection watch a meter's Opros_DEV, publishing every 10 s
// and every second. Its quality goes Bad and is sampled; before the next publish the link drops
// for 3 s. Each client activates its session again on a new connection and gets the Bad quality.
TEST_F(UaClient, AChangeSampledJustBeforeTheLinkDropsArrivesAfterTheSessionIsActivatedAgain) {
  Start();
  Relay relay(server->Port());
  ClientPeer slow("relink", relay.Port(), R"({"tag":5,"publishingMs":10000})");
  ClientPeer fast("relink", relay.Port(), R"({"tag":5,"publishingMs":1000})");
  for (ClientPeer* client : {&slow, &fast}) {
    Findings f = client->ReadUntil("ready");
    ASSERT_EQ(f["ready"], "1") << f["error"];
    EXPECT_EQ(f["first"], "Good");
  }
  space.SetQuality(5, 0x80000000u, NowTicks(), NowTicks());
  // Both items are sampled in one tick, whose snapshot then shows what they queued.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a fail-safe only
  while (server->Snapshot().usage.queuedNotifications == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  relay.Refuse(true);
  relay.CutAll();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the link stays down this long
  relay.Refuse(false);
  for (ClientPeer* client : {&slow, &fast}) {
    Findings f = client->ReadUntil("done");
    EXPECT_EQ(client->Wait(), 0) << f["error"];
    ASSERT_EQ(f["done"], "1") << f["error"];
    EXPECT_EQ(f["lost"], "1") << "the link dropped";
    EXPECT_EQ(f["session.same"], "1") << "the session was activated again";
    EXPECT_EQ(f["bad"], "Bad") << "the change arrived (" << f["bad.when"] << ")";
  }
}

}  // namespace
}  // namespace ua
