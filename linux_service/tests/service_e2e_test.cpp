// The service as it runs: real processes in a temporary service directory, a simulated meter on
// loopback, HTTP on a free port. Every process the harness starts is ended by its id.
#include <gtest/gtest.h>

#include "linux_service/tests/service_process.h"
#include "linux_service/tests/test_dir.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/meter_list_file.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/web/tests/http_test_client.h"
#include "platform/files.h"
#include "tools/meter_sim/meter_sim.h"
#include "tools/meter_sim/one_meter_line.h"
#include "tools/meter_sim/servers.h"

using namespace orv;
using namespace orv::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {


class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    home = orv::testing::FreshTestDir("orv_e2e_");
    // The program lives in its service directory; a copy of its own, so that the watch of this
    // test never meets the copies of another test running beside it.
    service.Install(ORVANTAD_BINARY, home);

    Tables t;
    line.FillMeterList(t);
    ASSERT_TRUE(SaveMeterListFile(home / "SET4TM.cfg", t));
    port = FreePort();
    ASSERT_TRUE(platform::ReadWholeFile(home / "SET4TM.cfg"));
    ASSERT_TRUE(CnfIni(port, "Pa ss:1").Save(home / "cnf.ini"));
  }

  void TearDown() override {
    service.KillAll();
    EXPECT_TRUE(Copies().empty());
    line.Stop();
    fs::remove_all(home);
  }

  static IniFile CnfIni(uint16_t webPort, const std::string& password) {
    IniFile ini;
    ini.WriteBool("UseWebServer", "UseWebServer", true);
    ini.WriteInteger("Port_WebServ", "Port_WebServ", webPort);
    ini.WriteString("pwd", "pwd", password);
    return ini;
  }

  void StartService() { service.Start(); }
  std::vector<Proc> Copies() const { return service.Copies(); }

  bool Running(pid_t pid) const {
    for (const Proc& p : Copies())
      if (p.pid == pid) return true;
    return false;
  }

  std::string Get(uint16_t p, const std::string& target, const std::string& auth = "") {
    return HttpExchange(p, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n");
  }
  std::string Post(uint16_t p, const std::string& target, const std::string& auth, const std::string& body) {
    return HttpExchange(p, "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  bool Serving(uint16_t p) { return HttpStatus(Get(p, "/titek.php")) == 200; }
  // A service and a standby, the service answering on `p`.
  void ExpectRunning(uint16_t p) {
    ASSERT_TRUE(WaitFor([&] { return Serving(p); }, 120s)) << "no web server on " << p;
    ASSERT_TRUE(WaitFor([&] { return Copies().size() == 2; }, 120s)) << Copies().size() << " processes";
  }
  // The running service (the copy without "-w"), 0 when none runs.
  pid_t ServicePid() const {
    for (const Proc& p : Copies())
      if (!p.standby) return p.pid;
    return 0;
  }
  // Kills the service as a crash would. However soon the standby takes over: first the killed
  // service is gone, then a new one serves.
  void KillServiceAndAwaitTakeOver() {
    const pid_t killed = ServicePid();
    ASSERT_NE(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return !Running(killed); }, 120s));
    ExpectRunning(port);
    for (const Proc& p : Copies()) EXPECT_NE(p.pid, killed);
  }
  std::string ValuesPage(uint16_t p) { return Cp1251ToUtf8(HttpBody(Get(p, "/titek.php"))); }

  // Rewrites the meter list as two copies of its first meter, "Ввод 1" at address 1 and "Ввод 2"
  // at address 2, each then set up by `adjust`.
  void SaveTwoMeters(const std::function<void(int32_t m, TSET4TM& r)>& adjust) {
    Tables t;
    ASSERT_TRUE(LoadMeterListFile(home / "SET4TM.cfg", t));
    t.SizeMeterTables(2);
    t.SET4TM_Array[2] = t.SET4TM_Array[1];
    for (int32_t m : {1, 2}) {
      TSET4TM& r = t.SET4TM_Array[static_cast<size_t>(m)];
      r.Name = "Ввод " + std::to_string(m);
      r.Adress = static_cast<uint8_t>(m);
      adjust(m, r);
    }
    ASSERT_TRUE(SaveMeterListFile(home / "SET4TM.cfg", t));
  }

  fs::path home;
  ServiceProcess service;
  sim::OneMeterLine line;
  uint16_t port = 0;
};

TEST_F(Service, PollsServesAndReconfiguresThroughTheStandby) {
  StartService();
  ExpectRunning(port);
  // The simulator's value reaches the values page.
  ASSERT_TRUE(WaitFor([&] { return ValuesPage(port).find("<td>230.000</td>") != std::string::npos; }, 120s))
      << ValuesPage(port);
  EXPECT_NE(ValuesPage(port).find("<td>Ввод 1</td>"), std::string::npos);
  // Detached, the service works in its own directory: the files it opens by bare name stay there.
  for (const Proc& p : Copies()) {
    if (p.standby) continue;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(p.pid) + "/cwd"), fs::canonical(home));
  }

  // The password probe.
  const std::string right = BasicAuthLine("Pa ss:1");
  const std::string ok = Get(port, "/test.cfg", right);
  EXPECT_EQ(HttpStatus(ok), 200);
  EXPECT_EQ(HttpBody(ok), "");
  for (const std::string& auth : {BasicAuthLine("Pa ss:2"), std::string()}) {
    const std::string refused = Get(port, "/test.cfg", auth);
    EXPECT_EQ(HttpStatus(refused), 401);
    EXPECT_NE(refused.find("realm=\"Marelio. Enter your password \""), std::string::npos);
  }

  // Traversal probes find nothing and write nothing.
  std::ofstream(home.parent_path() / ("orv_e2e_outside_" + std::to_string(::getpid()) + ".css")) << "x";
  const std::string outside = "orv_e2e_outside_" + std::to_string(::getpid()) + ".css";
  for (const std::string& probe : {"/../" + outside, "/%2e%2e/" + outside, "/%2E%2E%2F" + outside, "/..%5C" + outside,
                                   "/web/../../" + outside, std::string("/%2e%2e/cnf.ini")}) {
    EXPECT_EQ(HttpStatus(Get(port, probe)), 404) << probe;
    EXPECT_EQ(HttpStatus(Post(port, probe, right, "[pwd]\r\npwd=evil\r\n")), 405) << probe;
  }
  fs::remove(home.parent_path() / outside);
  EXPECT_EQ(platform::ReadWholeFile(home / "cnf.ini").value_or(""), Utf8ToCp1251(CnfIni(port, "Pa ss:1").Text()));

  // A new cnf.ini with another port and password: the service ends, the standby takes over.
  const auto before = Copies();
  pid_t oldService = 0;
  for (const Proc& p : before)
    if (!p.standby) oldService = p.pid;
  ASSERT_NE(oldService, 0);
  const uint16_t newPort = FreePort();
  EXPECT_EQ(HttpStatus(Post(port, "/cnf.ini", right, Utf8ToCp1251(CnfIni(newPort, "neu").Text()))), 200);
  ASSERT_TRUE(WaitFor([&] { return !Running(oldService); }, 120s)) << "the old service still runs";
  const std::string log = platform::ReadWholeFile(home / "log_service.txt").value_or("");
  EXPECT_TRUE(std::regex_match(log, std::regex("\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d Reconfigure Service \n"
                                               "\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d End stop \n")))
      << log;
  ExpectRunning(newPort);
  for (const Proc& p : Copies()) EXPECT_NE(p.pid, oldService);
  EXPECT_EQ(HttpStatus(Get(newPort, "/test.cfg", BasicAuthLine("neu"))), 200);
  EXPECT_EQ(HttpStatus(Get(newPort, "/test.cfg", right)), 401);
  EXPECT_FALSE(Serving(port));
  // The uploaded file holds a password: owner-only.
  EXPECT_EQ(fs::status(home / "cnf.ini").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A newcomer's first command starts nothing: it says how the program is used and fails.
TEST_F(Service, AnUnknownArgumentAnswersHowToUseTheProgramAndStartsNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"-w", "x"}, {"w"}}) {
    SCOPED_TRACE(args.front());
    std::string err;
    EXPECT_EQ(service.Run(args, err), 2);
    EXPECT_EQ(err.rfind("usage: orvantad", 0), 0u) << err;
    EXPECT_NE(err.find(home.string()), std::string::npos) << err;
    EXPECT_TRUE(Copies().empty());
  }
}

// A home without its configuration is named on the terminal before the service detaches, and in
// its log once it runs.
TEST_F(Service, AHomeWithoutItsConfigurationIsNamedOnTheTerminalAndInTheLog) {
  fs::remove(home / "cnf.ini");
  fs::remove(home / "SET4TM.cfg");
  std::string err;
  EXPECT_EQ(service.Run({}, err), 0);
  const std::string cnf = (home / "cnf.ini").string() + " is missing: the default settings are used, without the web server";
  const std::string list = (home / "SET4TM.cfg").string() + " is missing: no meter is polled and no web server runs";
  EXPECT_NE(err.find("orvantad: " + cnf + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("orvantad: " + list + "\n"), std::string::npos) << err;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = platform::ReadWholeFile(home / "log_set4.txt").value_or("");
        return log.find(cnf) != std::string::npos && log.find(list) != std::string::npos;
      },
      120s));
}

TEST_F(Service, StandbyTakesOverAKilledService) {
  StartService();
  ExpectRunning(port);
  KillServiceAndAwaitTakeOver();
}

// An upload after which the service, started anew with it, could not be reached the way the
// upload came is refused, and the service and its files stay as they were: the web server off,
// on no port or on one another program holds, no password, or a meter list the service would
// read otherwise than it was meant.
TEST_F(Service, UploadsThatWouldCutOffTheWayBackAreRefused) {
  StartService();
  ExpectRunning(port);
  const pid_t running = ServicePid();
  const std::string right = BasicAuthLine("Pa ss:1");
  const std::string oldIni = platform::ReadWholeFile(home / "cnf.ini").value_or("");
  const std::string oldList = platform::ReadWholeFile(home / "SET4TM.cfg").value_or("");
  auto ini = [](uint16_t p, const std::string& pwd) { return Utf8ToCp1251(CnfIni(p, pwd).Text()); };
  const std::string good = ini(port, "Pa ss:1");
  auto withPort = [&](const std::string& value) {
    std::string text = good;
    const std::string key = "Port_WebServ=" + std::to_string(port);
    return text.replace(text.find(key), key.size(), "Port_WebServ=" + value);
  };
  // Another program listens on a port of its own.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor other(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t busy = other.local_endpoint().port();
  const std::string busyText = std::to_string(busy);
  const auto listLines = std::count(oldList.begin(), oldList.end(), '\n');
  struct Case {
    std::string document, body, says;
  } cases[] = {
      {"cnf.ini", withPort("0"), "cnf.ini, [Port_WebServ] Port_WebServ=0: no port of 1..65535: the web server would not start"},
      {"cnf.ini", withPort("70000"), "cnf.ini, [Port_WebServ] Port_WebServ=70000: no port of 1..65535"},
      {"cnf.ini", withPort("-1"), "cnf.ini, [Port_WebServ] Port_WebServ=-1: no port of 1..65535"},
      {"cnf.ini", withPort("abc"), "cnf.ini, [Port_WebServ] Port_WebServ=abc: no integer"},
      {"cnf.ini", "[UseWebServer]\r\nUseWebServer=0\r\n" + good.substr(good.find("[Port_WebServ]")),
       "cnf.ini, [UseWebServer] UseWebServer=0: the web server would be off"},
      {"cnf.ini", "[pwd]\r\npwd=Pa ss:1\r\n", "cnf.ini, [UseWebServer] UseWebServer is missing, so 0: the web server would be off"},
      {"cnf.ini", "[UseWebServer]\r\nUseWebServer=1\r\n", "cnf.ini, [pwd] pwd is missing, so empty: without a password"},
      {"cnf.ini", "[UseWebServer]\r\nUseWebServer=1\r\n\r\n[Port_WebServ]\r\n", "cnf.ini, [pwd] pwd is missing, so empty"},
      {"cnf.ini", ini(port, ""), "cnf.ini, [pwd] pwd=: without a password every download and upload would be refused"},
      {"cnf.ini", good.substr(0, good.find("pwd=")), "cnf.ini, [pwd] pwd is missing, so empty"},
      {"cnf.ini", ini(busy, "Pa ss:1"),
       "cnf.ini, [Port_WebServ] Port_WebServ=" + busyText + ": the web server could not listen on it (Address already in use)"},
      // The meter list in UTF-8: its Cyrillic names would be read as other letters.
      {"SET4TM.cfg", Cp1251ToUtf8(oldList), "SET4TM.cfg, line 2: UTF-8 text, not windows-1251"},
      {"SET4TM.cfg", oldList + "\r\n  \r\n" + std::string(100'000, 'x') + "\r\n",
       "SET4TM.cfg, line " + std::to_string(listLines + 3) + ": more text after the end of the list (line " +
           std::to_string(listLines) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const std::string answer = Post(port, "/" + c.document, right, c.body);
    EXPECT_EQ(HttpStatus(answer), 422);
    EXPECT_EQ(HttpBody(answer).rfind(c.says, 0), 0u) << HttpBody(answer);
    EXPECT_TRUE(platform::ReadWholeFile(home / "cnf.ini") == oldIni);
    EXPECT_TRUE(platform::ReadWholeFile(home / "SET4TM.cfg") == oldList);
    EXPECT_EQ(HttpStatus(Get(port, "/test.cfg", right)), 200);
  }
  // No reconfiguration was asked for: the same service runs on.
  EXPECT_FALSE(fs::exists(home / "log_service.txt"));
  EXPECT_TRUE(Running(running));
}

// Started from a terminal that then closes (as "ssh -t host .../orvantad" does), with a pipe of
// the starting program left open: the service and its standby live on in sessions of their own,
// hold nothing of what they were started with, and the standby still takes over.
TEST_F(Service, TheStandbyOutlivesTheTerminalThatStartedTheService) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  constexpr int kInherited = 251;
  ASSERT_EQ(::dup2(pipeFds[1], kInherited), kInherited);
  int master = -1;
  const pid_t launcher = service.StartOnTerminal(master);
  ::close(kInherited);
  ::close(pipeFds[1]);
  ASSERT_GT(launcher, 0);
  ExpectRunning(port);
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);  // the first start has detached and ended
  const std::string pipeName = fs::read_symlink("/proc/self/fd/" + std::to_string(pipeFds[0])).string();
  for (const Proc& p : Copies()) {
    SCOPED_TRACE(p.standby ? "standby" : "service");
    const fs::path proc = "/proc/" + std::to_string(p.pid);
    // The terminal's session is the launcher's; the sixth field of stat is the session.
    const std::string stat = ProcText(proc / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_NE(std::stol(session), launcher);
    EXPECT_NE(std::stol(pgrp), launcher);
    const std::string st = ProcText(proc / "status");
    const size_t ign = st.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    EXPECT_TRUE(std::stoull(st.substr(ign + 8, 16), nullptr, 16) & (1ull << (SIGHUP - 1))) << "SIGHUP is not ignored";
    for (const auto& fd : fs::directory_iterator(proc / "fd")) {
      std::error_code ec;
      EXPECT_NE(fs::read_symlink(fd.path(), ec).string(), pipeName) << "the starting program's pipe at " << fd.path();
    }
  }
  ::close(pipeFds[0]);
  ::close(master);  // the terminal ends
  KillServiceAndAwaitTakeOver();
}

// After a take-over the service shows as the service ("orvantad") and its new standby as the
// standby ("orvantad -w"), so the stop order of the README can be followed: the standby first,
// then the service. It leaves no process.
TEST_F(Service, TheStopOrderAfterATakeOverLeavesNoProcess) {
  StartService();
  ExpectRunning(port);
  auto only = [&](bool standby) {
    std::vector<pid_t> found;
    for (const Proc& p : Copies())
      if (p.standby == standby) found.push_back(p.pid);
    return found;
  };
  ASSERT_NO_FATAL_FAILURE(KillServiceAndAwaitTakeOver());
  const auto services = only(false), standbys = only(true);
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(standbys.size(), 1u);
  // The standby first: the service serves on alone.
  ASSERT_EQ(::kill(standbys.front(), SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return !Running(standbys.front()); }, 120s));
  EXPECT_TRUE(Serving(port));
  EXPECT_EQ(Copies().size(), 1u);
  ASSERT_EQ(::kill(services.front(), SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return Copies().empty(); }, 120s));
  EXPECT_FALSE(Serving(port));
}

// The converter goes away (stops accepting and closes its connection) and comes back on the
// same port, or is away when the service starts: the meter shows its link alarm meanwhile and
// its values come back without a restart.
TEST_F(Service, ConverterAwayAndBackOnTheSamePort) {
  for (bool awayAtStart : {true, false}) {
    SCOPED_TRACE(awayAtStart ? "away at start" : "goes away later");
    if (awayAtStart) line.Stop();
    if (awayAtStart) {
      StartService();
      ExpectRunning(port);
    } else {
      ASSERT_TRUE(WaitFor([&] { return ValuesPage(port).find("<td>230.000</td>") != std::string::npos; }, 20s));
      line.Stop();
    }
    ASSERT_TRUE(WaitFor([&] { return ValuesPage(port).find("<td>Нет связи со счетчиком</td>") != std::string::npos; }, 30s))
        << ValuesPage(port);
    line.Restart();
    // The line connects again within 25 s of silence plus the waits of a read.
    EXPECT_TRUE(WaitFor([&] { return ValuesPage(port).find("<td>230.000</td>") != std::string::npos; }, 90s))
        << ValuesPage(port);
  }
}

// A serial line whose first meter has a speed the port refuses: that meter shows its link alarm
// and log_set4.txt says why; the second meter of the line is polled.
TEST_F(Service, MeterWithRefusedSpeedStopsOnlyItself) {
  sim::MeterSimulator lineSim;
  lineSim.AddMeter(sim::OneMeterLine::MeterShowing230V(*BuildParamCatalogue({}), 2));
  sim::PtyMeterServer pty(lineSim);

  ASSERT_NO_FATAL_FAILURE(SaveTwoMeters([&](int32_t m, TSET4TM& r) {
    r.Port = pty.SlavePath();
    r.RTU_TCP = 0;
    r.PortTCP = 0;
    r.skorost = m == 1 ? 14400 : 9600;
    r.parity = "N";
  }));
  StartService();
  ExpectRunning(port);
  ASSERT_TRUE(WaitFor([&] { return ValuesPage(port).find("<td>230.000</td>") != std::string::npos; }, 30s)) << ValuesPage(port);
  EXPECT_TRUE(WaitFor([&] { return ValuesPage(port).find("<td>Нет связи со счетчиком</td>") != std::string::npos; }, 30s))
      << ValuesPage(port);
  const std::string log = Cp1251ToUtf8(platform::ReadWholeFile(home / "log_set4.txt").value_or(""));
  EXPECT_NE(log.find("Линия " + pty.SlavePath() + ": порт не принимает настройки счётчика \"Ввод 1\" (скорость 14400"),
            std::string::npos)
      << log;
  pty.Stop();
}

// Answers that belong elsewhere never reach the page: a converter that sends an answer it held
// past the read time-out together with the next one, and a meter whose answers carry another
// meter's address (a second master, a meter answering late on a shared line).
TEST_F(Service, NoCellShowsAnotherParametersOrMetersValue) {
  constexpr int32_t kUb = 14;
  const auto cat = BuildParamCatalogue({});
  auto body = [&](int32_t p) {
    const TSET4TMParams& e = (*cat)[p];
    Bytes b{e.KodZaprosa1, e.KodParametra2};
    b.insert(b.end(), e.Parametry.begin(), e.Parametry.end());
    return b;
  };
  sim::MeterSimulator lineSim;
  for (uint8_t a = 1; a <= 2; ++a) {
    sim::SimMeter sm = sim::OneMeterLine::MeterShowing230V(*cat, a);
    sm.values[body(kUb)] = {0x00, 0x5A, 0x3C};  // 231.00 V
    if (a == 2) sm.answerAddress = 1;
    lineSim.AddMeter(sm);
  }
  // Meter 1's first Ua answer (after the open-channel and variant answers) comes only with its
  // Ub answer.
  lineSim.InjectFault({}, 2);
  lineSim.InjectFault({sim::FaultKind::HeldToNext});
  sim::TcpMeterServer server(lineSim);

  ASSERT_NO_FATAL_FAILURE(SaveTwoMeters([&](int32_t, TSET4TM& r) {
    r.PortTCP = server.Port();
    r.Kol_Params = 2;
    r.Numbers_Of_Params_Which_IN_Opros[2] = kUb;
    r.Takt_Oprosa[2] = 1;
  }));
  StartService();
  ExpectRunning(port);

  // The value cells of the page's rows, in order: meter 1 Ua, Ub, meter 2 Ua, Ub.
  auto cells = [&] {
    std::vector<std::string> values;
    const std::string page = ValuesPage(port);
    for (size_t at = page.find("<td>Ввод "); at != std::string::npos; at = page.find("<td>Ввод ", at + 1)) {
      const size_t end = page.find("</tr>", at);
      const size_t last = page.rfind("<td>", end);
      if (end == std::string::npos || last == std::string::npos || last < at) break;
      values.push_back(page.substr(last + 4, page.find("</td>", last) - last - 4));
    }
    return values;
  };
  std::vector<std::string> seen;  // numbers shown where they do not belong
  const std::vector<std::string> own = {"230.000", "231.000"};
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto v = cells();
        if (v.size() != 4) return false;
        for (size_t i = 0; i < 4; ++i)
          if (v[i].find('.') != std::string::npos && (i >= 2 || v[i] != own[i])) seen.push_back(std::to_string(i) + ": " + v[i]);
        return v[0] == own[0] && v[1] == own[1] && v[2] == "Нет связи со счетчиком" && v[3] == v[2];
      },
      60s))
      << ValuesPage(port);
  EXPECT_TRUE(seen.empty()) << seen.front();
  server.Stop();
}

}  // namespace
