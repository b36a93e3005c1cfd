#include "linux_service/web_access.h"

#include <gtest/gtest.h>

#include "linux_service/tests/test_dir.h"
#include <sys/stat.h>

#include <boost/asio.hpp>

#include <chrono>
#include <fstream>
#include <random>

#include "core/clock.h"
#include "core/tests/wait_until.h"
#include "core/web/tests/http_test_client.h"
#include "core/meter_list_file.h"
#include "core/text.h"
#include "platform/files.h"

using namespace orv;
using namespace orv::svc;
using namespace orv::testing;
namespace fs = std::filesystem;

namespace {

class WebAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = orv::testing::FreshTestDir("orv_access_");
    Write(dir / "SET4TM.cfg", "0\r\n");
    Write(dir / "cnf.ini", "[pwd]\r\npwd=s3cr:et\r\n");
    Write(dir / "web" / "style.css", "b{}");
    Write(dir / "outside.css", "secret");
    tables.SizeMeterTables(1);
    tables.SET4TM_Array[1].Name = "M1";
    state.WebPassword = "s3cr:et";
    state.Running = true;
    handler = std::make_unique<TSubjdev_ext>(tables, state, dir);
    // The connections' time limit runs on the test's clock, and the test runs the server's check.
    HttpServerOptions o;
    o.clock = &clock;
    o.silenceCheckMs = 3'600'000;
    server = std::make_unique<HttpServer>(*handler, o);
    ASSERT_FALSE(server->Start("127.0.0.1", 0));
    state.WebPort = server->Port();
  }
  void TearDown() override {
    server->Stop();
    fs::remove_all(dir);
  }
  static void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static std::string Read(const fs::path& p) { return platform::ReadWholeFile(p).value_or("<missing>"); }
  std::string Ask(const std::string& method, const std::string& target, const std::string& auth, const std::string& body = "") {
    return HttpExchange(server->Port(), method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: " +
                                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  // The bytes of a meter list with `count` meters named name1, name2... as the configurator writes it.
  static std::string MeterList(const std::string& name, int32_t count) {
    Tables t;
    t.MeterCount = count;
    t.SizeMeterTables(count);
    for (int32_t i = 1; i <= count; ++i) {
      TSET4TM& m = t.SET4TM_Array[static_cast<size_t>(i)];
      m.Name = Cp1251ToUtf8(name) + std::to_string(i);
      m.Port = "/dev/ttyS" + std::to_string(i);
      m.Kol_Params = 2;
      m.Numbers_Of_Params_Which_IN_Opros[1] = 13;
      m.Numbers_Of_Params_Which_IN_Opros[2] = 210;
    }
    return MeterListText(t);
  }
  // A cnf.ini the service can be reached with again: its web server on this server's own port.
  std::string ReachableIni(const std::string& password) const {
    return "[UseWebServer]\r\nUseWebServer=1\r\n[Port_WebServ]\r\nPort_WebServ=" + std::to_string(server->Port()) +
           "\r\n[pwd]\r\npwd=" + password + "\r\n";
  }
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
  ManualClock clock;
  Tables tables;
  ServiceState state;
  std::unique_ptr<TSubjdev_ext> handler;
  std::unique_ptr<HttpServer> server;
};

TEST_F(WebAccess, DownloadsNeedThePassword) {
  const std::string right = BasicAuthLine("s3cr:et");
  struct Case {
    std::string target, auth;
    int status;
    std::string body;
  } cases[] = {
      {"/test.cfg", right, 200, ""},
      {"/test.cfg", BasicAuthLine("s3cr:eT"), 401, ""},
      {"/test.cfg", BasicAuthLine("s3cr"), 401, ""},
      {"/test.cfg", "", 401, ""},
      {"/test.cfg", "Authorization: Basic " "dXNlcjpzM2NyOmV0" "\r\n", 200, ""},  // "user:s3cr:et": any user name
      {"/SET4TM.cfg", right, 200, "0\r\n"},
      {"/cnf.ini", right, 200, "[pwd]\r\npwd=s3cr:et\r\n"},
      {"/cnf.ini", "", 401, ""},
      {"/style.css", "", 200, "b{}"},
      {"/titek.php", "", 200, ""},
      {"/../outside.css", "", 404, ""},
      {"/%2e%2e/outside.css", "", 404, ""},
      {"/%2E%2E%2Foutside.css", "", 404, ""},
      {"/..%5coutside.css", "", 404, ""},
      {"/web/../../cnf.ini", right, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.auth);
    const std::string answer = Ask("GET", c.target, c.auth);
    EXPECT_EQ(HttpStatus(answer), c.status);
    if (c.status == 401) {
      EXPECT_NE(answer.find("WWW-Authenticate: Basic realm=\"Marelio. Enter your password \""), std::string::npos);
    }
    if (c.target != "/titek.php") {
      EXPECT_EQ(HttpBody(answer), c.body);
    }
  }
  // A configuration file that does not exist.
  fs::remove(dir / "SET4TM.cfg");
  EXPECT_EQ(HttpStatus(Ask("GET", "/SET4TM.cfg", right)), 404);
  // Without a password in cnf.ini nothing opens, not even with an empty one.
  state.WebPassword.clear();
  EXPECT_EQ(HttpStatus(Ask("GET", "/test.cfg", BasicAuthLine(""))), 401);
  EXPECT_EQ(HttpStatus(Ask("GET", "/titek.php", "")), 200);
}

TEST_F(WebAccess, Uploads) {
  const std::string right = BasicAuthLine("s3cr:et");
  const auto before = Listing();
  // Refused uploads store nothing and request nothing.
  struct Refused {
    std::string target, auth;
    int status;
  } refused[] = {
      {"/cnf.ini", BasicAuthLine("wrong"), 401},
      {"/cnf.ini", "", 401},
      {"/other.cfg", right, 405},
      {"/web/cnf.ini", right, 405},
      {"/../cnf.ini", right, 405},
      {"/%2e%2e/cnf.ini", right, 405},
      {"/titek.php", right, 405},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(HttpStatus(Ask("POST", r.target, r.auth, "[pwd]\r\npwd=taken\r\n")), r.status);
  }
  EXPECT_EQ(Listing(), before);
  EXPECT_FALSE(state.ReconfigureRequested.load());
  EXPECT_EQ(HttpStatus(Ask("POST", "/test.cfg", right, "ignored")), 200);
  EXPECT_EQ(Listing(), before);

  // The meter list is replaced, owner-only, and the service goes on.
  const std::string list = MeterList("\xD1\xF7\xE5\xF2\xF7\xE8\xEA", 1);  // windows-1251 bytes stay as sent
  EXPECT_EQ(HttpStatus(Ask("POST", "/SET4TM.cfg", right, list)), 200);
  EXPECT_EQ(Read(dir / "SET4TM.cfg"), list);
  EXPECT_EQ(fs::status(dir / "SET4TM.cfg").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(state.ReconfigureRequested.load());
  // cnf.ini asks for the reconfiguration; the port the server listens on is its own to keep.
  const std::string ini = ReachableIni("n3w");
  EXPECT_EQ(HttpStatus(Ask("POST", "/cnf.ini", right, ini)), 200);
  EXPECT_EQ(Read(dir / "cnf.ini"), ini);
  EXPECT_TRUE(state.ReconfigureRequested.load());
  EXPECT_EQ(Listing(), before);  // no temporary file left behind
  // Once the service is ending nothing is served.
  state.Running = false;
  EXPECT_EQ(HttpStatus(Ask("GET", "/titek.php", "")), 503);
}

// What the service's own readers cannot take, or what would start it without meters or without
// settings (and so without the web server the upload came by), is refused before anything is
// stored: the file stays byte for byte, nothing is requested and the service serves on.
TEST_F(WebAccess, AnUploadTheServiceCannotReadIsRefusedAndTheOldFileKept) {
  const std::string right = BasicAuthLine("s3cr:et");
  const std::string oldList = MeterList("M1", 2);
  const std::string oldIni = "[pwd]\r\npwd=s3cr:et\r\n[Timeout_Merc230]\r\nTimeout_Merc230=50\r\n";
  Write(dir / "SET4TM.cfg", oldList);
  Write(dir / "cnf.ini", oldIni);
  std::mt19937 random(38);
  std::string noise(4000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string noNul = noise;
  for (char& c : noNul) c = c == '\0' || c == '\n' || c == '\r' ? 'x' : c;
  const std::string text = "Hello,\r\nthis is a letter, not a configuration.\r\n";
  const std::string cut = MeterList("M1", 3).substr(0, 300);
  auto utf16 = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  struct Case {
    std::string document, body, says;
  } cases[] = {
      {"SET4TM.cfg", text, "SET4TM.cfg, line 1: expected a number for MeterCount, found \"Hello,\""},
      {"SET4TM.cfg", cut, "SET4TM.cfg, line 91: the file ends here, before Virtual_com"},
      {"SET4TM.cfg", noise, "SET4TM.cfg, line "},
      {"SET4TM.cfg", noNul, "SET4TM.cfg, line 1: expected a number for MeterCount"},
      {"SET4TM.cfg", utf16(oldList), "SET4TM.cfg, line 1: UTF-16 text, not windows-1251"},
      {"SET4TM.cfg", "", "SET4TM.cfg, line 1: the file ends here, before MeterCount"},
      {"SET4TM.cfg", MeterList("M1", 0), "SET4TM.cfg, line 1: the list holds no meter"},
      {"SET4TM.cfg", oldList.substr(0, oldList.size() - 3), "SET4TM.cfg, line 92: the file ends here, before Povtor_Zapros"},
      {"cnf.ini", utf16(oldIni), "cnf.ini, line 1: UTF-16 text, not windows-1251"},
      {"cnf.ini", text, "cnf.ini, line 1: neither [section], key=value nor ;comment"},
      {"cnf.ini", noise, "cnf.ini, line "},
      {"cnf.ini", noNul, "cnf.ini, line 1: neither [section], key=value nor ;comment"},
      {"cnf.ini", "", "cnf.ini holds none of the settings"},
      {"cnf.ini", "; only a comment\r\n[Other]\r\nkey=1\r\n", "cnf.ini holds none of the settings"},
      {"cnf.ini", "pwd=x\r\n[pwd]\r\npwd=x\r\n", "cnf.ini, line 1: neither [section], key=value nor ;comment"},
      {"cnf.ini", "[Timeout_Merc230]\r\nTimeout_Merc230=ten\r\n",
       "cnf.ini, [Timeout_Merc230] Timeout_Merc230=ten: no integer"},
      {"cnf.ini", "[Profil]\r\nTimeArch=25:61\r\n", "cnf.ini, [Profil] TimeArch=25:61: no time of day"},
      {"cnf.ini", "[PQ_avg]\r\nCalc_PQ_avg=" + std::string(39, 'x') + "\xFF\xFF\r\n",
       "cnf.ini, [PQ_avg] Calc_PQ_avg=" + std::string(39, 'x') + "...: no integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document + " " + c.says);
    const std::string answer = Ask("POST", "/" + c.document, right, c.body);
    EXPECT_EQ(HttpStatus(answer), 422);
    EXPECT_EQ(HttpBody(answer).rfind(c.says, 0), 0u) << HttpBody(answer);
    EXPECT_TRUE(Read(dir / "SET4TM.cfg") == oldList);
    EXPECT_TRUE(Read(dir / "cnf.ini") == oldIni);
    EXPECT_FALSE(state.ReconfigureRequested.load());
    // The service serves on: pages and the stored file.
    EXPECT_EQ(HttpStatus(Ask("GET", "/titek.php", "")), 200);
    EXPECT_TRUE(HttpBody(Ask("GET", "/" + c.document, right)) == (c.document == "cnf.ini" ? oldIni : oldList));
  }
  // The configurator's sequence with a good list and a good cnf.ini is taken as ever.
  const std::string newList = MeterList("M2", 3);
  EXPECT_EQ(HttpStatus(Ask("POST", "/SET4TM.cfg", right, newList)), 200);
  EXPECT_TRUE(Read(dir / "SET4TM.cfg") == newList);
  EXPECT_FALSE(state.ReconfigureRequested.load());
  EXPECT_EQ(HttpStatus(Ask("POST", "/cnf.ini", right, "# by hand\r\n" + oldIni + "\r\n" + ReachableIni("s3cr:et"))), 200);
  EXPECT_TRUE(state.ReconfigureRequested.load());
}

// The OPC UA server a meter list starts comes up before the web server: a list whose server
// would listen on the web server's port, or a cnf.ini whose web server would listen on the port
// of the stored list's OPC UA server, would leave the box unreachable after the next start.
TEST_F(WebAccess, AnOpcUaServerOnTheWebServersPortIsRefusedFromEitherSide) {
  const std::string right = BasicAuthLine("s3cr:et");
  const std::string own = std::to_string(server->Port());
  auto list = [&](bool uaOn, int32_t uaPort) {
    Tables t;
    ParseMeterList(MeterList("M", 1), t);
    t.opcUa.Enabled = uaOn;
    t.opcUa.Port = uaPort;
    return MeterListText(t);
  };
  constexpr int32_t kUaPort = 16680;  // never bound here: the clash is seen before any bind
  struct Case {
    std::string document, body;
    int status;
    std::string says;
  } cases[] = {
      {"SET4TM.cfg", list(true, server->Port()), 422,
       "SET4TM.cfg, OpcUa.Port=" + own + ": the web server's port; the OPC UA server would take it"},
      {"SET4TM.cfg", list(false, server->Port()), 200, ""},  // a server that does not start takes nothing
      {"SET4TM.cfg", list(true, kUaPort), 200, ""},
      // Stored now: its OPC UA server on kUaPort.
      {"cnf.ini",
       "[UseWebServer]\r\nUseWebServer=1\r\n[Port_WebServ]\r\nPort_WebServ=" + std::to_string(kUaPort) +
           "\r\n[pwd]\r\npwd=s3cr:et\r\n",
       422,
       "cnf.ini, [Port_WebServ] Port_WebServ=" + std::to_string(kUaPort) +
           ": the web server could not listen on it (the OPC UA server of SET4TM.cfg listens on it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document + " " + std::to_string(c.status) + " " + c.says);
    const std::string stored = Read(dir / c.document);
    const std::string answer = Ask("POST", "/" + c.document, right, c.body);
    EXPECT_EQ(HttpStatus(answer), c.status);
    EXPECT_EQ(HttpBody(answer).rfind(c.says, 0), 0u) << HttpBody(answer);
    EXPECT_TRUE(Read(dir / c.document) == (c.status == 200 ? c.body : stored));
  }
  EXPECT_FALSE(state.ReconfigureRequested.load());
}

TEST_F(WebAccess, FailedUploadRequestsNothing) {
  const std::string right = BasicAuthLine("s3cr:et");
  fs::remove(dir / "cnf.ini");
  fs::create_directory(dir / "cnf.ini");  // cannot be replaced by a file
  EXPECT_EQ(HttpStatus(Ask("POST", "/cnf.ini", right, ReachableIni("x"))), 500);
  EXPECT_FALSE(state.ReconfigureRequested.load());
}

// The configurator's upload over a slow link: 1000 bytes a second for a minute, twice the time
// limit. The limit is on silence, so the upload is never cut and the file is stored whole.
TEST_F(WebAccess, ASlowUploadThatKeepsMovingIsStoredWhole) {
  namespace net = boost::asio;
  std::string ini = ReachableIni("s3cr:et");
  for (int i = 0; ini.size() < 60'000; ++i) ini += "; line " + std::to_string(i) + " of a long comment\r\n";
  ini.resize(60'000);
  net::io_context ioc;
  net::ip::tcp::socket s(ioc);
  s.connect({net::ip::make_address("127.0.0.1"), server->Port()});
  uint64_t sent = 0;
  auto send = [&](std::string_view bytes) {
    net::write(s, net::buffer(bytes.data(), bytes.size()));
    sent += bytes.size();
    // The server has taken the bytes in before the clock moves on.
    ASSERT_TRUE(WaitUntil([&] { return server->BytesReceived() == sent; }));
  };
  send("POST /cnf.ini HTTP/1.1\r\nHost: x\r\n" + BasicAuthLine("s3cr:et") + "Content-Length: 60000\r\nConnection: close\r\n\r\n");
  for (size_t at = 0; at < ini.size(); at += 1000) {
    send(std::string_view(ini).substr(at, 1000));
    clock.Advance(std::chrono::seconds(1));
    ASSERT_EQ(server->DropSilent(), 0u) << "cut after " << at + 1000 << " bytes";
  }
  std::string answer;
  boost::system::error_code ec;
  net::read(s, net::dynamic_buffer(answer), ec);  // until the server closes
  EXPECT_EQ(HttpStatus(answer), 200) << answer;
  EXPECT_TRUE(Read(dir / "cnf.ini") == ini);
  EXPECT_TRUE(state.ReconfigureRequested.load());
}

}  // namespace
