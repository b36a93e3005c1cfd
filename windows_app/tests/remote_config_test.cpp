// The configurator against a real service started on loopback.
#include "windows_app/model/remote_config.h"

#include <gtest/gtest.h>

#include "core/meter_list_file.h"
#include "core/settings.h"
#include "linux_service/tests/service_process.h"
#include "linux_service/tests/test_dir.h"
#include "platform/files.h"

namespace orv::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::FreePort;
using orv::testing::WaitFor;

// Each test gets its own service process with its files in home, and a separate directory, local,
// that plays the configurator's side. Reads and writes go over HTTP on loopback, and the tests
// then compare the files in the two directories, so a change on one side reaches the other only
// through the calls under test.
class RemoteConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = orv::testing::FreshTestDir("orv_cfgsrv_");
    local = orv::testing::FreshTestDir("orv_cfgcli_");
    service.Install(ORVANTAD_EXE, home);
    Tables t;
    // Meters are numbered from 1, so the table is sized before entry 1 is filled.
    t.SizeMeterTables(1);
    t.MeterCount = 1;
    TSET4TM& m = t.SET4TM_Array[1];
    m.Name = "Ввод 1";
    // No meter is needed: these tests look only at how the files travel.
    m.Port = "/nonexistent/ttyS9";
    m.Password = "000000";
    m.ReadProfil1_HDA = true;  // a profile switch of the service
    ASSERT_TRUE(SaveMeterListFile(home / "SET4TM.cfg", t));
    // The same number goes into cnf.ini and into Endpoint(), so service and client meet on it.
    port = FreePort();
    IniFile ini;
    ini.WriteBool("UseWebServer", "UseWebServer", true);
    ini.WriteInteger("Port_WebServ", "Port_WebServ", port);
    // The space and the colon show that such characters survive the login.
    ini.WriteString("pwd", "pwd", "Pa ss:1");
    ini.WriteInteger("Timeout_Merc230", "Timeout_Merc230", 77);
    ASSERT_TRUE(ini.Save(home / "cnf.ini"));
    // Both files must be in place before the start, or the service would come up without this port
    // and password. Starting a process takes time, hence the wait.
    service.Start();
    ASSERT_TRUE(WaitFor([&] { return Serving(); }, 20s)) << "no service on " << port;
  }
  // The process ends first, so that nothing still uses home when it is removed.
  void TearDown() override {
    service.KillAll();
    fs::remove_all(home);
    fs::remove_all(local);
  }
  // A RemoteError means "not yet", which lets SetUp ask again and again. After a refused write the
  // same question shows that the service is still up.
  bool Serving() const {
    try {
      RemoteFileClient("127.0.0.1", port, "", 2s).Get("titek.php");
      return true;
    } catch (const RemoteError&) {
      return false;
    }
  }
  // The password is not part of the endpoint; each call takes it separately.
  RemoteEndpoint Endpoint() const { return {"127.0.0.1", port, "admin"}; }

  fs::path home, local;
  orv::testing::ServiceProcess service;
  uint16_t port = 0;
};

TEST_F(RemoteConfigTest, ReadsWithPasswordAndKeepsProfileSwitches) {
  Tables t;
  RemoteOutcome bad = ReadRemoteConfig(Endpoint(), "wrong", local, t);
  // rfind from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(bad.message.rfind("Ошибка ", 0), 0u) << bad.message;
  EXPECT_NE(bad.message.find("401"), std::string::npos) << bad.message;
  EXPECT_FALSE(fs::exists(local / "conf_dev.ini"));
  EXPECT_FALSE(fs::exists(local / "SET4TM.cfg"));

  RemoteOutcome ok = ReadRemoteConfig(Endpoint(), "Pa ss:1", local, t);
  EXPECT_EQ(ok.message, "Конфигурация считана успешно ");
  EXPECT_TRUE(ok.settingsChanged);
  ASSERT_EQ(t.MeterCount, 1);
  EXPECT_EQ(t.SET4TM_Array[1].Name, "Ввод 1");
  EXPECT_TRUE(t.SET4TM_Array[1].ReadProfil1_HDA);
  // The local list is a byte-for-byte copy of the service's file.
  EXPECT_EQ(platform::ReadWholeFile(local / "SET4TM.cfg"), platform::ReadWholeFile(home / "SET4TM.cfg"));
  EXPECT_EQ(Settings::Load(local / "cnf.ini", Host::WindowsProgram).Timeout_Merc230, 77);
  RemoteEndpoint saved = LoadRemoteEndpoint(local / "conf_dev.ini");
  EXPECT_EQ(saved.address, "127.0.0.1");
  EXPECT_EQ(saved.port, port);
  EXPECT_EQ(saved.login, "admin");
  // The endpoint is remembered for the next session, the password is not.
  EXPECT_EQ(platform::ReadWholeFile(local / "conf_dev.ini")->find("Pa ss"), std::string::npos);
}

TEST_F(RemoteConfigTest, MissingMeterListKeepsLocalListButSavesSettings) {
  // The list vanishes while the service runs: the read must go on to the settings, leave the
  // tables alone and create no empty list.
  fs::remove(home / "SET4TM.cfg");
  Tables t;
  t.SizeMeterTables(1);
  t.MeterCount = 1;
  t.SET4TM_Array[1].Name = "local";
  RemoteOutcome r = ReadRemoteConfig(Endpoint(), "Pa ss:1", local, t);
  EXPECT_EQ(r.message, "Не найден файл на устройстве ");
  EXPECT_EQ(t.SET4TM_Array[1].Name, "local");
  EXPECT_FALSE(fs::exists(local / "SET4TM.cfg"));
  EXPECT_TRUE(fs::exists(local / "cnf.ini"));
}

TEST_F(RemoteConfigTest, WritesBothFilesAndTheServiceTakesThem) {
  Tables t;
  ASSERT_EQ(ReadRemoteConfig(Endpoint(), "Pa ss:1", local, t).message, "Конфигурация считана успешно ");
  // One change in each file, the name here and 77 to 88 below, so that each transfer leaves its
  // own trace in home.
  t.SET4TM_Array[1].Name = "Ввод 2";
  ASSERT_TRUE(SaveMeterListFile(local / "SET4TM.cfg", t));
  ASSERT_TRUE(WriteSettingsKey(local / "cnf.ini", "Timeout_Merc230", "Timeout_Merc230", "88"));

  RemoteOutcome bad = WriteRemoteConfig(Endpoint(), "wrong", local);
  EXPECT_EQ(bad.message.rfind("Ошибка ", 0), 0u) << bad.message;

  RemoteOutcome ok = WriteRemoteConfig(Endpoint(), "Pa ss:1", local);
  EXPECT_EQ(ok.message, "Конфигурация записана успешно ");
  EXPECT_EQ(platform::ReadWholeFile(home / "SET4TM.cfg"), platform::ReadWholeFile(local / "SET4TM.cfg"));
  EXPECT_EQ(Settings::Load(home / "cnf.ini", Host::LinuxService).Timeout_Merc230, 88);
}

// A list cut short is refused with the service's reason; cnf.ini is then not sent, so the service
// runs on with the files it has.
TEST_F(RemoteConfigTest, AListTheServiceCannotReadIsRefusedWithItsReason) {
  Tables t;
  ASSERT_EQ(ReadRemoteConfig(Endpoint(), "Pa ss:1", local, t).message, "Конфигурация считана успешно ");
  const std::string stored = platform::ReadWholeFile(home / "SET4TM.cfg").value();
  const std::string storedIni = platform::ReadWholeFile(home / "cnf.ini").value();
  // WriteFileAtomically returns an error, so false means the write succeeded.
  ASSERT_FALSE(platform::WriteFileAtomically(local / "SET4TM.cfg", stored.substr(0, 40)));
  // With 99 here and 77 in home, a cnf.ini sent despite the refusal would show in the comparison
  // with storedIni.
  ASSERT_TRUE(WriteSettingsKey(local / "cnf.ini", "Timeout_Merc230", "Timeout_Merc230", "99"));
  RemoteOutcome refused = WriteRemoteConfig(Endpoint(), "Pa ss:1", local);
  EXPECT_TRUE(refused.error);
  EXPECT_NE(refused.message.find("файл SET4TM.cfg не принят, служба работает с прежним: SET4TM.cfg, line "), std::string::npos)
      << refused.message;
  EXPECT_NE(refused.message.find("HTTP 422"), std::string::npos) << refused.message;
  EXPECT_EQ(platform::ReadWholeFile(home / "SET4TM.cfg"), stored);
  EXPECT_EQ(platform::ReadWholeFile(home / "cnf.ini"), storedIni);
  EXPECT_TRUE(Serving());
}

TEST_F(RemoteConfigTest, FailuresAreRussianSentencesMarkedAsErrors) {
  Tables t;
  RemoteOutcome ok = ReadRemoteConfig(Endpoint(), "Pa ss:1", local, t);
  EXPECT_FALSE(ok.error) << ok.message;
  // The successful read above left both files in local, so the write has something to send and
  // fails on the password alone.
  for (RemoteOutcome bad : {ReadRemoteConfig(Endpoint(), "wrong", local, t), WriteRemoteConfig(Endpoint(), "wrong", local)}) {
    EXPECT_TRUE(bad.error);
    EXPECT_EQ(bad.message.rfind("Ошибка доступа: неверный пароль (служба 127.0.0.1:" + std::to_string(port), 0), 0u) << bad.message;
    EXPECT_EQ(bad.message.find("HTTP/1.1"), std::string::npos) << bad.message;
  }

  // The service's list is damaged: the local tables stay, the user reads why in Russian.
  std::string list = platform::ReadWholeFile(home / "SET4TM.cfg").value();
  const size_t speed = list.find("\r\n", list.find("\r\n", list.find("\r\n") + 2) + 2) + 2;  // line 4
  list.replace(speed, list.find("\r\n", speed) - speed, "fast");
  ASSERT_FALSE(platform::WriteFileAtomically(home / "SET4TM.cfg", list));
  // The first read left "Ввод 1" here; a different name shows whether the failed read touched the
  // tables.
  t.SET4TM_Array[1].Name = "local";
  RemoteOutcome damaged = ReadRemoteConfig(Endpoint(), "Pa ss:1", local, t);
  EXPECT_TRUE(damaged.error);
  EXPECT_TRUE(damaged.meterListDamaged);
  EXPECT_NE(damaged.message.find("строка 4: вместо числа (скорость) записано «fast»"), std::string::npos) << damaged.message;
  EXPECT_EQ(t.SET4TM_Array[1].Name, "local");
}

// A fresh directory has no conf_dev.ini, so the loaded endpoint holds the defaults: no address and
// port 810. A read that fails to connect must not create that file either.
TEST(RemoteConfigOffline, NoServiceGivesAnErrorAndDefaultsComeFromNoFile) {
  const fs::path dir = orv::testing::FreshTestDir("orv_cfgoff_");
  RemoteEndpoint e = LoadRemoteEndpoint(dir / "conf_dev.ini");
  EXPECT_EQ(e.address, "");
  EXPECT_EQ(e.port, 810);
  e.address = "127.0.0.1";
  e.port = FreePort();  // nobody listens there
  Tables t;
  RemoteOutcome r = ReadRemoteConfig(e, "x", dir, t);
  EXPECT_EQ(r.message.rfind("Ошибка ", 0), 0u) << r.message;
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.message, "Ошибка связи с 127.0.0.1:" + std::to_string(e.port) +
                           ": соединение отвергнуто: служба не запущена или указан не тот порт.");
  EXPECT_FALSE(fs::exists(dir / "conf_dev.ini"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orv::app
