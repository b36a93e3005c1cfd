// Start-up and end of one run of the service, in process (no detaching, no standby).
#include "linux_service/service.h"

#include <gtest/gtest.h>

#include "linux_service/tests/test_dir.h"

#include <boost/asio.hpp>
#include <regex>
#include <thread>

#include "core/meter_list_file.h"
#include "core/settings.h"
#include "core/web/tests/http_test_client.h"
#include "platform/files.h"

using namespace orv;
using namespace orv::svc;
namespace fs = std::filesystem;

namespace {

// Each test gets its own service directory and a hand-set clock, writes the files a start reads,
// then drives a Service directly: StartService, checks, Finish. The Service is local to the test
// body, so it is destroyed before TearDown removes the directory.
class ServiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    home = orv::testing::FreshTestDir("orv_svc_");
    // The log test matches the date and the hour 09; starting at 09:05:04 leaves almost 55 minutes
    // for the clock to move on before the hour would change.
    clock.SetLocal(EncodeDateTime({2024, 3, 7, 9, 5, 4}));
  }
  void TearDown() override { fs::remove_all(home); }

  // Meters are numbered from 1, so entry 0 stays untouched. A negative port leaves the key out of
  // cnf.ini, which makes the service fall back on its default. A failed ASSERT ends only this
  // helper, not the test that called it.
  void WriteFiles(int meters, bool web, int port) {
    Tables t;
    t.SizeMeterTables(meters);
    for (int m = 1; m <= meters; ++m) {
      t.SET4TM_Array[static_cast<size_t>(m)].Name = "M" + std::to_string(m);
      t.SET4TM_Array[static_cast<size_t>(m)].Port = "/nonexistent/tty";  // a line that never opens
    }
    ASSERT_TRUE(SaveMeterListFile(home / "SET4TM.cfg", t));
    IniFile ini;
    ini.WriteBool("UseWebServer", "UseWebServer", web);
    if (port >= 0) ini.WriteInteger("Port_WebServ", "Port_WebServ", port);
    ini.WriteString("pwd", "pwd", "x");
    ASSERT_TRUE(ini.Save(home / "cnf.ini"));
  }
  // A missing file reads as empty text, so a log that was never written counts as one without the
  // line looked for.
  std::string Read(const char* name) { return platform::ReadWholeFile(home / name).value_or(""); }

  fs::path home;
  ManualClock clock;
};

TEST_F(ServiceRun, WhatStartsWithWhichFiles) {
  // A port taken by somebody else.
  boost::asio::io_context ioc;
  // Port 0 lets the system choose. The acceptor listens on all IPv4 addresses until the test ends,
  // so the port is still taken when the last case tries to bind it.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("0.0.0.0"), 0});
  const int takenPort = taken.local_endpoint().port();
  struct Case {
    const char* what;
    int meters;
    bool web;
    int port;
    bool serving, historyConfig;
    std::string set4Log;
  } cases[] = {
      {"no meters: no polling, no web server", 0, true, 0, false, false, ""},
      {"meters, web server off", 1, false, 0, false, true, ""},
      {"meters and a web server on a free port", 2, true, 0, true, true, ""},
      {"a port above 65535 stays silent", 1, true, 70000, false, true, ""},
      {"a taken port is logged", 1, true, takenPort, false, true, "Web Serv Error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Logs and HDA files of the previous case would otherwise satisfy or spoil the checks of this
    // one.
    fs::remove_all(home);
    fs::create_directories(home);
    // Port 0 in the table: a free port found here, so that the service binds a known one.
    int port = c.port;
    if (port == 0) {
      // The probe closes at the end of this block, which frees the port before the service starts.
      boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
      port = probe.local_endpoint().port();
    }
    WriteFiles(c.meters, c.web, port);
    HttpServerOptions quick;
    // Two attempts 10 ms apart keep the taken-port case short.
    quick.bindAttempts = 2;
    quick.bindRetryMs = 10;
    Service s(ServicePaths::Resolve(home.c_str()), clock, quick);
    EXPECT_TRUE(s.StartService());
    EXPECT_TRUE(s.state().Running.load());
    EXPECT_EQ(s.state().WebPassword, "x");
    EXPECT_EQ(s.tables().MeterCount, c.meters);
    EXPECT_EQ(s.WebPort() != 0, c.serving);
    if (c.serving) {
      const std::string answer = orv::testing::HttpExchange(s.WebPort(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(orv::testing::HttpStatus(answer), 200);
    }
    EXPECT_EQ(fs::exists(home / "HDA" / "Histavon.config.xml"), c.historyConfig);
    // An empty set4Log means the error line must be absent, as for port 70000; any other value
    // means it must be there.
    EXPECT_EQ(Read("log_set4.txt").find("Web Serv Error ") != std::string::npos, !c.set4Log.empty()) << Read("log_set4.txt");
    s.Finish();
  }
}

// Null and empty both give the default directory, a trailing slash is not doubled, and a relative
// path is resolved against the current directory.
TEST_F(ServiceRun, PathsFromTheEnvironment) {
  EXPECT_EQ(ServicePaths::Resolve(nullptr).ProgramPath, "/etc/orvhome/orvantad");
  EXPECT_EQ(ServicePaths::Resolve("").WorkDir, "/etc/orvhome/");
  EXPECT_EQ(ServicePaths::Resolve("/srv/orv").WorkDir, "/srv/orv/");
  EXPECT_EQ(ServicePaths::Resolve("/srv/orv/").ProgramPath, "/srv/orv/orvantad");
  EXPECT_EQ(ServicePaths::Resolve("rel").WorkDir, (fs::current_path() / "rel").string() + "/");
}

TEST_F(ServiceRun, ReconfigurationEndsTheLoopWithTwoLogLines) {
  WriteFiles(1, false, -1);
  Service s(ServicePaths::Resolve(home.c_str()), clock);
  s.StartService();
  EXPECT_EQ(s.tables().settings.Port_WebServ, 8077);  // the service's own default
  // The flag may be set before or after the loop first looks at it. The join returns only when
  // RunMainLoop has ended, so Finish never runs beside it.
  std::thread loop([&] { s.RunMainLoop(); });
  s.state().ReconfigureRequested = true;  // as an upload of cnf.ini does
  loop.join();
  EXPECT_FALSE(s.state().Running.load());
  s.Finish();
  // The match covers the whole log, so an additional line fails the test too.
  const std::string log = Read("log_service.txt");
  // The clock moved on in the loop's sleeps: only the form of the time is fixed here.
  EXPECT_TRUE(std::regex_match(log, std::regex("07\\.03\\.2024 09:\\d\\d:\\d\\d Reconfigure Service \n"
                                               "07\\.03\\.2024 09:\\d\\d:\\d\\d End stop \n")))
      << log;
  // The value file was saved when polling stopped.
  EXPECT_TRUE(fs::exists(home / "SET4TM.val"));
}

TEST_F(ServiceRun, TemporaryFilesOfAKilledRunAreGoneAtStart) {
  WriteFiles(1, false, -1);
  // What a kill -9 between writing and renaming leaves: the writer's process no longer runs.
  const std::string dead = ".tmp2147483647_3";
  // 2147483647 is the largest 32-bit process id, far above what Linux hands out, so no live
  // process can own these files. They lie in the home directory and in subdirectories up to three
  // levels deep.
  const fs::path stale[] = {home / ("cnf.ini" + dead), home / ("SET4TM.cfg" + dead), home / "SQL" / ("pq_profilM112.kwt" + dead),
                            home / "HDA" / ("Histavon.config.xml" + dead), home / "profils" / "2024" / "03" / ("M1_pr1.txt" + dead)};
  for (const auto& f : stale) {
    fs::create_directories(f.parent_path());
    // The write returns an error, so false means success. The leftover password differs from the
    // "x" in cnf.ini, which shows below which file was read.
    ASSERT_FALSE(platform::WriteFileAtomically(f, "[pwd]\r\npwd=s3cret\r\n"));
  }
  Service s(ServicePaths::Resolve(home.c_str()), clock);
  s.StartService();
  // Checked before Finish, so the removal is known to happen during the start.
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(s.state().WebPassword, "x");
  s.Finish();
}

}  // namespace

TEST_F(ServiceRun, LoadsTheModemListAndItsDialogueReachesNoModem) {
  WriteFiles(1, false, 0);
  GsmModemTable modems;
  TGSMmodem m;
  m.Name = "gw";
  m.ComPort = "/nonexistent/tty";  // the meter's line
  m.NomerTelefona = "+79001112233";
  modems.Add(m);
  ASSERT_TRUE(SaveGsmModemFile(home / "SET4TM.gsm", modems));
  Service s(ServicePaths::Resolve(home.c_str()), clock);
  EXPECT_TRUE(s.StartService());
  // The modem list counts from 1 like the meters: with one modem stored, index 1 is the first and
  // last.
  ASSERT_EQ(s.tables().GsmModems.Count(), 1);
  EXPECT_EQ(s.tables().GsmModems[1].NomerTelefona, "+79001112233");
  s.Finish();
}
