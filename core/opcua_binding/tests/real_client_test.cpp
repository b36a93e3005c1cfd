// A real OPC UA client (the Node.js test peer) against our library, driven by the binding
// with a small value store filled by hand.
#include <gtest/gtest.h>

#include <chrono>

#include "core/opcua_binding/tests/binding_fixture.h"
#include "tools/opcua_client/client_peer.h"

namespace orv {
namespace {

using uapeer::ClientPeer;
using uapeer::Findings;
using uapeer::FreePort;
using uapeer::NowMs;
using uapeer::Split;

// Each test gets its own value store, server and client process. Deriving from the fixture puts
// the tables in a base class, so they are destroyed after the binding that refers to them.
class RealClient : public ::testing::Test, public test::UaBindingFixture {
 protected:
  void SetUp() override {
    // Without the peer every scenario would end before its first line, with nothing to say why.
    const std::filesystem::path peer = std::filesystem::path(ORV_UA_CLIENT_DIR) / "node_modules" / "node-opcua-client";
    // A fatal failure in SetUp keeps the test body from running, but TearDown still runs; that is
    // why it checks whether the thread and the binding exist.
    ASSERT_TRUE(std::string(ORV_NODE) != "" && std::filesystem::exists(peer))
        << "The OPC UA test peer is missing (Node.js and the npm packages of tools/opcua_client, " << peer
        << "): run scripts/install.sh";
  }
  void Start(bool passwordAccess) {
    tables.opcUa.Enabled = true;
    tables.opcUa.WritesAllowed = true;
    tables.opcUa.PasswordAccess = passwordAccess;
    // The name and the password hold letters outside ASCII, so their length in bytes differs from
    // their length in characters: the eight Cyrillic letters here take 16 bytes in UTF-8.
    tables.opcUa.UserName = "оператор";
    tables.opcUa.Password = "pä55wörd";
    tables.opcUa.Port = FreePort();
    ua = std::make_unique<OpcUaBinding>(tables, ORV_UA_LIBRARY_DIR, Access());
    // The settings above must be in place by now. This call also numbers the tags, so the tests
    // may ask for Tag() only after Start.
    ua->StartOpcUaServer();
    ASSERT_TRUE(ua->Running()) << ua->LastError();
  }
  // Runs `scenario` against a server with password access, the client knowing the password.
  Findings RunWithPassword(const std::string& scenario) {
    Start(true);
    ClientPeer client(scenario, tables.opcUa.Port, "{\"user\":\"оператор\",\"password\":\"pä55wörd\"}");
    Findings f = client.ReadUntil("done");
    EXPECT_EQ(client.Wait(), 0) << f["error"];
    return f;
  }
  void TearDown() override {
    stop = true;
    // The pusher calls into the binding, so it is joined before the server stops. Doing it here
    // also covers a test body left early by a fatal check, since destroying a joinable thread
    // would terminate the process.
    if (pusher.joinable()) pusher.join();
    if (ua) ua->StopOpcUaServer();
    std::error_code ec;
    std::filesystem::remove_all(ClientPeer::Home(), ec);
  }
  std::unique_ptr<OpcUaBinding> ua;
  std::thread pusher;
  std::atomic<bool> stop{false};
};

TEST_F(RealClient, AnonymousClientBrowsesReadsWritesSubscribesAndOutlivesAVanishedClient) {
  Start(false);
  auto cat = tables.catalogue.Get();
  const int32_t counterTag = Tag(1, params[2]);
  const TDateTime lastPoll = EncodeDateTime({2024, 5, 6, 7, 8, 9, 0});
  // The two clock readings around the pushes bracket the timestamps that the client later reports
  // for them.
  int64_t before = NowMs();
  ua->PushValue(Indent(Item(1, params[0])), 12.5);
  ua->PushValue(Indent(Item(1, params[1])), 7);
  // Follows a good value of the same item, so that the client can show that a bad push changes the
  // quality and leaves the 7 in place.
  ua->PushBad(Indent(Item(1, params[1])));
  ua->PushValue(Indent(Item(1, cat->Date_Last_opros)), lastPoll);
  ua->PushLifebit(42);
  int64_t after = NowMs();
  // Keeps one variable rising for the whole test, so that subscriptions have changes to report. It
  // starts before the first client connects.
  pusher = std::thread([&] {
    for (int k = 0; !stop; ++k) {
      ua->PushValue(Indent(Item(1, params[2])), 1000 + k);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  // A client that vanishes mid-session, with a subscription running.
  {
    ClientPeer victim("victim", tables.opcUa.Port, "{}");
    // Waiting for "ready" makes sure that the client is killed with its session open, not while
    // still connecting. The main client must then work as if nothing had happened.
    ASSERT_EQ(victim.ReadUntil("ready")["ready"], "1");
    victim.Kill();
  }

  // The names carry the expected tag numbers: meter 1 has its parameters at 6, 7 and 8, Opros_DEV
  // at 9 and Date_Last_opros at 10; Opros_DEV of meter 2 is 13.
  const int32_t t6 = Tag(1, params[0]), t7 = Tag(1, params[1]), t9 = Tag(1, cat->Opros_DEV),
                t10 = Tag(1, cat->Date_Last_opros), t13 = Tag(2, cat->Opros_DEV);
  // The five writes are a stop and a resume of meter 1, a stop of meter 2, a write to a measured
  // value and a write of the wrong type. The token lifetime is kept short so that a renewal falls
  // within the session.
  std::string options = "{\"read\":[" + std::to_string(t6) + "," + std::to_string(t7) + "," + std::to_string(t10) +
                        ",4],\"write\":[[" + std::to_string(t9) + ",\"Boolean\",false],[" + std::to_string(t9) +
                        ",\"Boolean\",true],[" + std::to_string(t13) + ",\"Boolean\",false],[" + std::to_string(t6) +
                        ",\"Double\",1],[" + std::to_string(t9) + ",\"Int32\",1]],\"subscribe\":" +
                        std::to_string(counterTag) + ",\"tokenLifetime\":1200}";
  ClientPeer client("main", tables.opcUa.Port, options);
  Findings f = client.ReadUntil("done");
  EXPECT_EQ(client.Wait(), 0) << f["error"];
  EXPECT_EQ(f["done"], "1") << f["error"];
  EXPECT_EQ(f.count("connection_lost"), 0u);

  std::vector<std::string> folders = Split(f["browse.objects"], '|');
  for (const char* name : {"n-i_scetcik", "Scetcik__TP-5)", "lifebit", "Server"})
    EXPECT_NE(std::find(folders.begin(), folders.end(), name), folders.end()) << name << " in " << f["browse.objects"];
  std::vector<std::string> vars = Split(f["browse.n-i_scetcik"], '|');
  // Tags 5 to 10: the meter's item 0, three parameters, Opros_DEV and Date_Last_opros.
  EXPECT_EQ(vars.size(), 6u) << f["browse.n-i_scetcik"];
  EXPECT_NE(std::find(vars.begin(), vars.end(), "Opros_DEV@ns=1;i=" + std::to_string(t9)), vars.end());
  EXPECT_EQ(f["browse.lifebit"], "lifebit@ns=1;i=4");

  auto key = [](int32_t tag, const char* what) { return "read." + std::to_string(tag) + "." + what; };
  EXPECT_EQ(f[key(t6, "value")], "12.5");
  EXPECT_EQ(f[key(t6, "status")], "0");
  int64_t source = std::stoll(f[key(t6, "source")]);
  // One millisecond of slack on either side allows for rounding between the clock reading and the
  // 100-ns ticks.
  EXPECT_GE(source, before - 1);
  EXPECT_LE(source, after + 1);
  EXPECT_EQ(f[key(t6, "server")], f[key(t6, "source")]);
  EXPECT_EQ(f[key(t7, "status")], std::to_string(0x80000000u)) << "bad as pushed";
  EXPECT_EQ(f[key(t7, "value")], "7") << "a bad push keeps the value";
  // The client reports dates as Unix milliseconds: the ticks between 1601 and 1970 are taken off,
  // and 10000 ticks make one millisecond.
  EXPECT_EQ(f[key(t10, "value")], std::to_string((DateTimeToUaTicks(lastPoll) - 116444736000000000LL) / 10000));
  EXPECT_EQ(f[key(4, "value")], "42");
  EXPECT_EQ(f["server.state"], "0");
  EXPECT_NE(f["server.namespaces"].find("urn:orvanta:opcua3"), std::string::npos);

  auto wkey = [](int32_t tag, const char* type, const char* value) {
    return "write." + std::to_string(tag) + "." + type + "." + value;
  };
  EXPECT_EQ(f[wkey(t9, "Boolean", "false")], "Good");
  EXPECT_EQ(f[wkey(t9, "Boolean", "true")], "Good");
  // The write is accepted although it has no effect on the meter; the log check below shows that.
  EXPECT_EQ(f[wkey(t13, "Boolean", "false")], "Good");
  EXPECT_EQ(f[wkey(t6, "Double", "1")], "BadNotWritable");
  EXPECT_EQ(f[wkey(t9, "Int32", "1")], "BadTypeMismatch");
  {
    // Client writes are applied on a thread of the server, which appends to the log under this
    // lock.
    std::lock_guard lock(logLock);
    EXPECT_EQ(writeLog, (std::vector<std::pair<int32_t, bool>>{{1, true}, {1, false}}))
        << "meter 1 stopped and resumed; meter 2, polled on request only, untouched";
  }

  std::vector<std::string> values = Split(f["sub.values"], ',');
  // Three values give the loop below at least two pairs to compare. Values may be skipped between
  // notifications, but none may repeat or come out of order.
  ASSERT_GE(values.size(), 3u) << f["sub.values"];
  for (size_t k = 1; k < values.size(); ++k) EXPECT_LT(std::stod(values[k - 1]), std::stod(values[k])) << f["sub.values"];

  // At least one renewal must have taken place, or the read that follows it would prove nothing.
  EXPECT_GE(std::stoi(f["renew.count"]), 1);
  EXPECT_EQ(f["renew.read"], "Good");
}

TEST_F(RealClient, PasswordAccessAdmitsTheConfiguredUserOnly) {
  Findings f = RunWithPassword("password");
  EXPECT_EQ(f["user.right"], "ok:Good");
  // Matches the beginning only, since the peer may add the reason after the word.
  EXPECT_EQ(f["user.wrong"].rfind("refused", 0), 0u) << f["user.wrong"];
  EXPECT_EQ(f["user.anonymous"].rfind("refused", 0), 0u) << f["user.anonymous"];
}

// A standard client retypes a mistyped password with the nonce it already has: the right one
// is taken on the next try, however many were refused before; each refused change of user
// leaves the session usable under its user.
TEST_F(RealClient, AMistypedPasswordIsRetypedOnTheSameSession) {
  Findings f = RunWithPassword("retype");
  EXPECT_EQ(f["create.wrong"], "BadUserAccessDenied");
  EXPECT_EQ(f["create.right"], "Good") << "on the same connection";
  struct Case {
    const char* change;
    bool taken;
  } cases[] = {{"wrong", false}, {"wrong.again", false}, {"stranger", false},
               {"anonymous", false}, {"right", true}, {"right.again", true}};
  for (const Case& c : cases) {
    const std::string status = f[std::string("change.") + c.change];
    // A refusal may carry any Bad status, whereas an accepted change must be exactly Good.
    if (c.taken) EXPECT_EQ(status, "Good") << c.change;
    else EXPECT_EQ(status.rfind("Bad", 0), 0u) << c.change << ": " << status;
    // Checked after refused and accepted changes alike: a refusal must not close the session or
    // take away its current user.
    EXPECT_EQ(f[std::string("read.") + c.change], "Good") << "the session goes on after " << c.change;
  }
}

}  // namespace
}  // namespace orv
