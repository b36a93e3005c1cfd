// The service's OPC UA server with password access, as it runs: the real program with its
// library in a service directory of its own, a real OPC UA client (the Node.js test peer) and a
// hand-framed client that sends what old clients send.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/meter_list_file.h"
#include "core/settings.h"
#include "linux_service/tests/service_process.h"
#include "linux_service/tests/test_dir.h"
#include "opcua/tests/test_client.h"
#include "opcua/ua_ids.h"
#include "opcua/user_token_crypto.h"
#include "tools/meter_sim/one_meter_line.h"
#include "tools/opcua_client/client_peer.h"

using namespace orv;
using namespace orv::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "оператор";
constexpr const char* kPassword = "пар0ль-55";  // SET4TM.cfg is windows-1251: letters it can hold

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ServiceOpcUa : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path peer = fs::path(ORV_UA_CLIENT_DIR) / "node_modules" / "node-opcua-client";
    ASSERT_TRUE(std::string(ORV_NODE) != "" && fs::exists(peer))
        << "The OPC UA test peer is missing (Node.js and the npm packages of tools/opcua_client, " << peer
        << "): run scripts/install.sh";
    home = FreshTestDir("orv_ua_e2e_");
    service.Install(ORVANTAD_BINARY, home);
    fs::copy_file(OPCUA_LIBRARY, home / "libopcua3.so");
    Tables t;
    line.FillMeterList(t);
    uaPort = uapeer::FreePort();
    t.opcUa.Enabled = true;
    t.opcUa.PasswordAccess = true;
    t.opcUa.WritesAllowed = true;  // a refused write is refused for what it brings, not for the variable
    t.opcUa.UserName = kUser;
    t.opcUa.Password = kPassword;
    t.opcUa.Port = uaPort;
    ASSERT_TRUE(SaveMeterListFile(home / "SET4TM.cfg", t));
  }
  void TearDown() override {
    service.KillAll();
    line.Stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    fs::remove_all(uapeer::ClientPeer::Home(), ec);
  }

  void WriteCnfIni(bool allowPlain) {
    IniFile ini;
    ini.WriteBool("OPC_UA_allow_plain_password", "OPC_UA_allow_plain_password", allowPlain);
    ASSERT_TRUE(ini.Save(home / "cnf.ini"));
  }
  // Starts the service and waits until its OPC UA server hands out sessions.
  void StartAndWait() {
    service.Start();
    bool up = WaitFor(
        [&] {
          try {
            ua::test::TestClient c(uaPort);
            c.CreateSession();
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        120s);
    ASSERT_TRUE(up) << "no OPC UA server on " << uaPort;
  }
  // What a client that cannot encrypt sends: the password as it is.
  uint32_t PlainActivation(const std::string& password) {
    ua::test::TestClient c(uaPort);
    c.CreateSession();
    return c.ActivateUser(kUser, password);
  }
  std::string ServedCertificate() {
    ua::test::TestClient c(uaPort);
    c.CreateSession();
    return c.serverCertificate;
  }
  static std::string Credentials(const std::string& more = "") {
    return std::string("{\"user\":\"") + kUser + "\",\"password\":\"" + kPassword + "\"" + more + "}";
  }
  // A scenario of the real client, logged in as the configured user, run to its end; `more`:
  // further options.
  uapeer::Findings RealClient(const std::string& scenario, const std::string& more = "") {
    uapeer::ClientPeer client(scenario, uaPort, Credentials(more));
    uapeer::Findings f = client.ReadUntil("done");
    EXPECT_EQ(client.Wait(), 0) << f["error"];
    EXPECT_EQ(f["done"], "1") << f["error"];
    return f;
  }
  uapeer::Findings RealClientLogins() {
    uapeer::ClientPeer client("password", uaPort, Credentials());
    uapeer::Findings f = client.ReadUntil("done");
    EXPECT_EQ(client.Wait(), 0) << f["error"];
    return f;
  }

  fs::path home;
  ServiceProcess service;
  sim::OneMeterLine line;
  int uaPort = 0;
};

TEST_F(ServiceOpcUa, PasswordOnlyEncryptedWithTheCertificateMadeAtTheFirstStart) {
  WriteCnfIni(false);
  StartAndWait();
  const fs::path certPath = home / ua::kCertificateFile, keyPath = home / ua::kPrivateKeyFile;
  struct stat st{};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string cert = ReadAll(certPath);
  ASSERT_FALSE(cert.empty());
  EXPECT_EQ(ServedCertificate(), cert);

  uapeer::Findings f = RealClientLogins();
  EXPECT_EQ(f["user.right"], "ok:Good");
  // Refused for the password itself: the server decrypted it and compared.
  EXPECT_NE(f["user.wrong"].find("BadUserAccessDenied"), std::string::npos) << f["user.wrong"];
  EXPECT_EQ(f["user.anonymous"].rfind("refused", 0), 0u) << f["user.anonymous"];
  EXPECT_EQ(PlainActivation(kPassword), ua::status::BadIdentityTokenInvalid);

  // The next start serves the same certificate.
  service.KillAll();
  StartAndWait();
  EXPECT_EQ(ReadAll(certPath), cert);
  EXPECT_EQ(ServedCertificate(), cert);
}

// What a client asks that the server cannot honour is refused with the standard code: a write
// that brings a status (the server keeps the quality of its values), a browse in a view (there
// are none), data change filters out of range or an absolute deadband on a Boolean.
TEST_F(ServiceOpcUa, RequestsTheServerCannotHonourAreRefusedWithTheStandardCodes) {
  WriteCnfIni(false);
  StartAndWait();
  uapeer::Findings f = RealClient("refusals");
  ASSERT_EQ(f["done"], "1");
  EXPECT_EQ(f["write.status"], "BadWriteNotSupported") << f["variables"];
  EXPECT_EQ(f["browse.view"], "BadViewIdUnknown");
  EXPECT_EQ(f["filter.trigger3"], "BadMonitoredItemFilterInvalid");
  EXPECT_EQ(f["filter.deadbandType3"], "BadDeadbandFilterInvalid");
  EXPECT_EQ(f["filter.negativeDeadband"], "BadDeadbandFilterInvalid");
  EXPECT_EQ(f["filter.booleanDeadband"], "BadFilterNotAllowed");
  EXPECT_EQ(f["filter.numberDeadband"], "Good");
}

TEST_F(ServiceOpcUa, PlainPasswordWhereCnfIniAllowsIt) {
  WriteCnfIni(true);
  StartAndWait();
  EXPECT_EQ(PlainActivation(kPassword), ua::status::Good);
  EXPECT_EQ(PlainActivation(std::string(kPassword) + "x"), ua::status::BadUserAccessDenied);
  uapeer::Findings f = RealClientLogins();  // clients that can encrypt still do
  EXPECT_EQ(f["user.right"], "ok:Good");
  EXPECT_EQ(f["user.wrong"].rfind("refused", 0), 0u) << f["user.wrong"];
}

// Two clients of the one configured user, with the standard reconnection, monitor a Double and a
// Boolean while the service is killed and its standby takes over. The one whose subscription was
// made first comes back last, when the other one has a subscription in the new process already:
// it must not get that one under its old id. Each gets values again, and only of what it monitors.
TEST_F(ServiceOpcUa, AfterARestartEachClientGetsOnlyTheValuesOfWhatItMonitors) {
  WriteCnfIni(false);
  StartAndWait();
  uapeer::ClientPeer first("restart", uaPort, Credentials(",\"tag\":6"));
  ASSERT_EQ(first.ReadUntil("ready")["ready"], "1");
  uapeer::ClientPeer second("restart", uaPort, Credentials(",\"tag\":5"));
  ASSERT_EQ(second.ReadUntil("ready")["ready"], "1");
  first.Pause();
  pid_t killed = 0;
  for (const Proc& p : service.Copies())
    if (!p.standby) killed = p.pid;
  ASSERT_NE(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  uapeer::Findings s = second.ReadUntil("served");
  first.Resume();
  ASSERT_EQ(s["served"], "1") << s["error"];
  uapeer::Findings f = first.ReadUntil("done");
  s = second.ReadUntil("done");
  ASSERT_EQ(f["done"], "1") << f["error"];
  ASSERT_EQ(s["done"], "1") << s["error"];
  EXPECT_EQ(f["types.before"], "Double");
  EXPECT_EQ(f["types.after"], "Double") << "the first client got another's values";
  EXPECT_EQ(s["types.before"], "Boolean");
  EXPECT_EQ(s["types.after"], "Boolean");
}

// A session whose subscription another session took over while it had no publish request
// waiting learns of it with its next one.
TEST_F(ServiceOpcUa, TransferNoticeWaitsForTheNextPublish) {
  WriteCnfIni(false);
  StartAndWait();
  uapeer::Findings f = RealClient("statuschange");
  EXPECT_EQ(f["transfer"], "Good");
  EXPECT_EQ(f["publish.subscription"], "same");
  EXPECT_EQ(f["publish.status"], "GoodSubscriptionTransferred");
}

// SetTriggering: an item that only samples reports when its trigger reports, and no more once
// the link is gone; a sampling item without a link never reports. Each link has its result.
TEST_F(ServiceOpcUa, SetTriggeringLinksASamplingItemToItsTrigger) {
  WriteCnfIni(false);
  StartAndWait();
  uapeer::Findings f = RealClient("triggering");
  ASSERT_EQ(f["done"], "1");
  EXPECT_EQ(f["link.add"], "Good|BadMonitoredItemIdInvalid;BadMonitoredItemIdInvalid")
      << "removals first: the unknown link to remove is not there yet";
  EXPECT_EQ(f["link.unknownTrigger"], "BadMonitoredItemIdInvalid");
  EXPECT_EQ(f["link.nothing"], "BadNothingToDo");
  EXPECT_GE(std::stoi("0" + f["linked.reported"]), 3) << "reported along with its trigger";
  EXPECT_EQ(f["linked.alone"], "0") << "sampling without a link reports nothing";
  EXPECT_EQ(f["link.remove"], ";Good");
  EXPECT_GE(std::stoi("0" + f["unlinked.trigger"]), 3);
  EXPECT_LE(std::stoi("0" + f["unlinked.reported"]), 1) << "at most a value triggered before the link went";
  EXPECT_EQ(f["link.removeAgain"], ";BadMonitoredItemIdInvalid");
}

// Two items of one variable in one subscription, at 500 and at 5000 ms: each is sampled at its
// own interval. The slow one gets at most one value per 5 s however often the value changes
// (the lifebit: every second); the fast one every change.
TEST_F(ServiceOpcUa, EachMonitoredItemIsSampledAtItsOwnInterval) {
  WriteCnfIni(false);
  StartAndWait();
  uapeer::Findings f = RealClient("sampling");
  ASSERT_EQ(f["done"], "1");
  EXPECT_EQ(f["fast.revised"], "500");
  EXPECT_EQ(f["slow.revised"], "5000");
  const int fast = std::stoi("0" + f["fast.values"]), slow = std::stoi("0" + f["slow.values"]);
  const int elapsedMs = std::stoi("0" + f["elapsed"]);
  EXPECT_GE(fast, 13);
  EXPECT_GE(slow, 1) << "its first value";
  EXPECT_LE(slow, elapsedMs / 5000 + 2) << "the first value, then one per interval at most, in " << elapsedMs << " ms";
}

// One Browse of 500 nodes that stops each after three references: every node gets its own
// continuation point, and BrowseNext walks each to its end.
TEST_F(ServiceOpcUa, ABrowseOfManyNodesGetsAContinuationPointForEach) {
  WriteCnfIni(false);
  StartAndWait();
  uapeer::Findings f = RealClient("browseLarge", ",\"nodes\":500,\"perNode\":3");
  ASSERT_EQ(f["done"], "1");
  EXPECT_GE(std::stoi("0" + f["maxContinuationPoints"]), std::stoi("0" + f["maxNodesPerBrowse"]))
      << "a point for every node of the largest Browse";
  ASSERT_GT(std::stoi("0" + f["whole"]), 3) << "the meter's folder has more than a page of references";
  EXPECT_EQ(f["first.statuses"], "Good:500");
  EXPECT_EQ(f["first.points"], "500");
  EXPECT_EQ(f["next.bad"], "none");
  EXPECT_EQ(f["complete"], "500") << "every node walked to the end";
}

// Index ranges: elements of an array, bytes of a string (and of each string of an array), upper
// bounds cut to the end; a range that starts beyond the end, or on a scalar, has no data; bad
// syntax is refused as such. The scalar variables a client may write take no range.
TEST_F(ServiceOpcUa, IndexRangesSelectPartsOfArraysAndStrings) {
  WriteCnfIni(false);
  StartAndWait();
  uapeer::Findings f = RealClient("indexRange", ",\"write\":true");
  ASSERT_EQ(f["done"], "1");
  const std::string ns0 = "http://opcfoundation.org/UA/", ns1 = "urn:orvanta:opcua3";
  struct Case {
    const char* name;
    std::string expected;
  } cases[] = {
      {"ns0", "[" + ns0 + "]"},
      {"ns1", "[" + ns1 + "]"},
      {"both", "[" + ns0 + "|" + ns1 + "]"},
      {"beyondUpper", "[" + ns1 + "]"},
      {"beyond", "BadIndexRangeNoData"},
      {"chars", "[http]"},
      {"product", "Orvanta"},
      {"scalar", "BadIndexRangeNoData"},
      {"reversed", "BadIndexRangeInvalid"},
      {"letters", "BadIndexRangeInvalid"},
      {"blank", "BadIndexRangeInvalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(f[std::string("read.") + c.name], c.expected) << c.name;
  EXPECT_EQ(f["write"], "BadIndexRangeNoData|BadIndexRangeInvalid");
}

}  // namespace
