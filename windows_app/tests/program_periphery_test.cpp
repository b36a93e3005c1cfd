// The program's listeners on loopback, driven the way the window's timers drive them: a
// configuration tool on a transparent channel, a converter connecting out in TCP client mode, a
// reserve server on the main link; and the modem entries of the list with their status grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>

#include "core/archives/tests/temp_dir.h"
#include "core/channels/tests/loopback_client.h"
#include "core/gsm_modems.h"
#include "core/meter_list_file.h"
#include "core/protocol/frames.h"
#include "core/tests/wait_until.h"
#include "tools/meter_sim/one_meter_line.h"
#include "windows_app/model/program.h"
#include "windows_app/model/small_dialogs.h"

namespace orv::app {
namespace {
namespace fs = std::filesystem;
using orv::testing::LoopbackClient;
using orv::testing::TempDir;
using orv::testing::WaitUntil;

class ProgramPeriphery : public ::testing::Test {
 protected:
  void TearDown() override { line.Stop(); }

  void WriteMeterList(const std::function<void(Tables&)>& change = {}) {
    Tables t;
    line.FillMeterList(t);
    if (change) change(t);
    ASSERT_TRUE(SaveMeterListFile(dir.path() / "SET4TM.cfg", t));
  }
  void Start(bool configurator = false) {
    p = std::make_unique<Program>(dir.path(), configurator, SystemClock::Instance(), "127.0.0.1");
    p->Create();
  }
  // One pass of the window's timers: hand-overs, the main tick and every listener.
  void Timers() {
    p->dispatcher().WaitForWork(5);
    p->dispatcher().RunPending();
    p->MainTick();
    p->TransparentTick();
    p->ClientModeTick();
    p->ReservePoll();
  }
  bool Until(const std::function<bool()>& ok) { return WaitUntil(ok, [&] { Timers(); }); }
  bool Shows230() { return p->GridText(1, 3) == "230.00" && p->GridText(1, 4) == "Good"; }

  TempDir dir;
  sim::OneMeterLine line;
  std::unique_ptr<Program> p;
};

TEST_F(ProgramPeriphery, ToolOnATransparentChannelIsAnsweredWhilePollingGoesOn) {
  WriteMeterList([&](Tables& t) {
    TList_Of_Sootv ch;
    ch.Name = "127.0.0.1:" + std::to_string(line.Port());
    ch.TCPPort_OUT = 0;  // any free port
    ch.Timeout = 50;
    t.TransparentChannels.push_back(ch);
  });
  Start();
  ASSERT_TRUE(p->PollingActive());
  ASSERT_EQ(p->transparentChannels().OpenCount(), 1);
  ASSERT_TRUE(Until([&] { return Shows230(); })) << p->GridText(1, 3);

  LoopbackClient tool(p->transparentChannels().Port(0));
  const Bytes answer = BuildFrame(1, Bytes{0x00}, kTypeCrcCrc16);
  for (int i = 0; i < 2; ++i) {
    tool.Send(LineTestFrame(1, kTypeCrcCrc16));
    EXPECT_EQ(tool.Read(answer.size(), [&] { Timers(); }), answer) << "request " << i;
  }
  EXPECT_TRUE(Shows230());

  // The dialog changed the table while polling runs: the listeners follow it at once.
  TList_Of_Sootv second = p->tables().TransparentChannels[0];
  p->tables().TransparentChannels.push_back(second);
  p->TransparentTableChanged();
  EXPECT_EQ(p->transparentChannels().OpenCount(), 2);
  p->BeginPolling(false);
  EXPECT_EQ(p->transparentChannels().OpenCount(), 0);
}

TEST_F(ProgramPeriphery, ConverterConnectingOutIsPolledAndNamedInTheConnections) {
  WriteMeterList([](Tables& t) {
    TSET4TM& m = t.SET4TM_Array[1];
    m.tcp_client_mode_c = true;
    m.PortTCP = 0;  // any free port: the converter learns it from the listener
  });
  Start();
  ASSERT_EQ(p->clientModeListeners().Count(), 1);
  const uint16_t port = p->clientModeListeners().Port(0);
  ASSERT_NE(port, 0);
  EXPECT_EQ(p->ClientConnectionsText(), "");

  sim::MeterSimulator meters;
  meters.AddMeter(sim::OneMeterLine::MeterShowing230V(*p->tables().catalogue.Get(), 1));
  sim::TcpConnectingMeterServer converter(meters, "127.0.0.1", port, std::chrono::milliseconds(20));
  ASSERT_TRUE(Until([&] { return Shows230(); })) << p->GridText(1, 3);
  const std::string text = p->ClientConnectionsText();
  EXPECT_EQ(text.rfind("127.0.0.1:" + std::to_string(port) + " <- 127.0.0.1:", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\n\r");
  p.reset();  // ends with the converter still connected
}

TEST_F(ProgramPeriphery, ReserveServerGetsTheDumpAndTheStateWindowNamesIt) {
  WriteMeterList();
  ReserveSettings s;
  s.Use_Reserv = true;
  s.Role_reserv = 0;
  s.IP_Port_Osn_komp = 0;  // any free port
  ASSERT_TRUE(SaveReserveSettings(dir.path() / "reserv.ini", s));
  Start();
  ASSERT_NE(p->reserve().ListenPort(), 0);
  ASSERT_TRUE(Until([&] { return Shows230(); }));
  auto state = ReserveState(p->reserve());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->role, "Основной");
  EXPECT_EQ(state->otherServer, "Неисправен");

  // A reserve server connects and asks for the dump, as it does on its first connection.
  LoopbackClient reserve(p->reserve().ListenPort());
  reserve.Send(Bytes{'r', '\r', '\n'});
  const std::string ua = "\r\n" + std::to_string(ItemNumbers::Meter(1, sim::OneMeterLine::kUa)) + ",230";
  std::string got;
  ASSERT_TRUE(Until([&] {
    const Bytes b = reserve.Read(1, [&] { Timers(); });
    got.append(b.begin(), b.end());
    return got.find(ua) != std::string::npos;
  })) << got;
  state = ReserveState(p->reserve());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->otherServer, "Работает");
  EXPECT_EQ(state->clients.rfind("127.0.0.1:", 0), 0u) << state->clients;
  EXPECT_EQ(std::count(state->clients.begin(), state->clients.end(), '\n'), 1);
  EXPECT_FALSE(state->lastReceipt.empty());

  // "c": every reserve client is told at once that the main is there.
  reserve.Send(Bytes{'c', '\r', '\n'});
  got.clear();
  ASSERT_TRUE(Until([&] {
    const Bytes b = reserve.Read(1, [&] { Timers(); });
    got.append(b.begin(), b.end());
    return got.find("c->\r\n") != std::string::npos;
  })) << got;
  p.reset();  // ends with the reserve server still connected
}

TEST_F(ProgramPeriphery, ModemEntriesShowTheStatusGridAndConfiguratorModeListensNowhere) {
  WriteMeterList([&](Tables& t) {
    TList_Of_Sootv ch;
    ch.Name = "127.0.0.1:" + std::to_string(line.Port());
    t.TransparentChannels.push_back(ch);
  });
  GsmModemTable modems;
  TGSMmodem m;
  m.Name = "Подстанция";
  m.ComPort = "\\\\.\\COM3";
  modems.Add(m);
  ASSERT_TRUE(SaveGsmModemFile(dir.path() / "SET4TM.gsm", modems));
  ReserveSettings s;
  s.Use_Reserv = true;
  s.IP_Port_Osn_komp = 0;
  ASSERT_TRUE(SaveReserveSettings(dir.path() / "reserv.ini", s));

  Start(true);
  EXPECT_EQ(p->transparentChannels().OpenCount(), 0);
  EXPECT_EQ(p->reserve().ListenPort(), 0);
  EXPECT_FALSE(ReserveState(p->reserve()));
  EXPECT_EQ(p->ListLines(), (std::vector<std::string>{"Ввод 1", " ", "GSM-модемы:", "Подстанция \\\\.\\COM3"}));

  // The blank and title lines change nothing.
  for (int index : {1, 2}) {
    p->SelectListIndex(index);
    EXPECT_EQ(p->SelectedMeter(), 1);
    EXPECT_EQ(p->GridRowCount(), 2u);
  }
  p->SelectListIndex(3);
  EXPECT_EQ(p->SelectedMeter(), 0);
  EXPECT_EQ(p->SelectedModem(), 1);
  ASSERT_EQ(p->GridRowCount(), 11u);
  EXPECT_EQ(p->GridHeaderText(1), "Параметр");
  EXPECT_EQ(p->GridHeaderText(2), "Состояние");
  const std::pair<const char*, const char*> rows[] = {
      {"Имя модема", "Подстанция"}, {"Последний успешный запрос", ""}, {"Сообщение", "нет сети"},
      {"Последний ответ от модема", "NO CARRIER"}, {"Соединение", "Нет"}};
  // The dialogue's texts appear on the next refresh.
  p->tables().GsmModems[1].run.SetErrors("нет сети");
  p->tables().GsmModems[1].run.SetOtvet("NO CARRIER");
  for (size_t r = 0; r < std::size(rows); ++r) {
    EXPECT_EQ(p->GridText(r, 1), rows[r].first) << r;
    EXPECT_EQ(p->GridText(r, 2), rows[r].second) << r;
  }
  EXPECT_EQ(p->GridText(10, 1), "");
  EXPECT_EQ(p->GridText(11, 1), "");

  // Back on the meter: its own grid and headers.
  p->SelectListIndex(0);
  EXPECT_EQ(p->SelectedModem(), 0);
  EXPECT_EQ(p->GridHeaderText(1), std::string(GridHeader(1)));
  EXPECT_EQ(p->GridRowCount(), 2u);
}

// Two meters behind a converter that connects to the program and answers every request 50 to
// 250 ms late, with a configuration tool on the line's transparent channel: the store is looked at
// after every hand-over the main thread runs, and no item ever shows another item's value.
TEST_F(ProgramPeriphery, LateConverterAndAToolOnItsLineLeaveEveryValueInItsOwnPlace) {
  auto cat = BuildParamCatalogue({});
  std::vector<int32_t> params;
  for (const char* name : {"Ua", "Ub", "Uc"})
    for (int32_t i = 1; i < kParamsPerMeter; ++i)
      if ((*cat)[i].Name == name) params.push_back(i);
  ASSERT_EQ(params.size(), 3u);
  const std::array<std::array<uint16_t, 3>, 2> centivolts = {{{23001, 23102, 23203}, {22004, 22105, 22206}}};
  auto data = [](uint16_t cv) { return Bytes{0x00, static_cast<uint8_t>(cv >> 8), static_cast<uint8_t>(cv)}; };
  auto body = [&](int32_t param) {
    const TSET4TMParams& e = (*cat)[param];
    return ParamBody(e.KodZaprosa1, e.KodParametra2, e.Parametry);
  };
  sim::MeterSimulator meters;
  std::vector<std::pair<int32_t, double>> expected;
  WriteMeterList([&](Tables& t) {
    t.SizeMeterTables(2);
    for (int32_t m = 1; m <= 2; ++m) {
      sim::SimMeter sm;
      sm.address = static_cast<uint8_t>(m);
      sm.FillFromCatalogue(*cat);
      TSET4TM& r = t.SET4TM_Array[static_cast<size_t>(m)];
      r = t.SET4TM_Array[1];
      r.Name = "Ввод " + std::to_string(m);
      r.Adress = m;
      r.Port.clear();
      r.tcp_client_mode_c = true;
      r.PortTCP = 0;  // any free port: the converter learns it from the listener
      r.AutoOpenChan = false;
      r.Kol_Params = 3;
      for (size_t k = 0; k < 3; ++k) {
        sm.values[body(params[k])] = data(centivolts[static_cast<size_t>(m - 1)][k]);
        r.Numbers_Of_Params_Which_IN_Opros[k + 1] = params[k];
        r.Takt_Oprosa[k + 1] = 1;
        expected.emplace_back(ItemNumbers::Meter(m, params[k]), centivolts[static_cast<size_t>(m - 1)][k] / 100.0);
      }
      meters.AddMeter(sm);
    }
    TList_Of_Sootv ch;
    ch.Name = "tcpclient:0";
    ch.TCPPort_OUT = 0;  // any free port
    ch.Timeout = 50;
    t.TransparentChannels.push_back(ch);
  });
  meters.SetLateReplies(50, 250);
  Start();
  ASSERT_EQ(p->clientModeListeners().Count(), 1);
  ASSERT_EQ(p->transparentChannels().OpenCount(), 1);
  sim::TcpConnectingMeterServer converter(meters, "127.0.0.1", p->clientModeListeners().Port(0),
                                          std::chrono::milliseconds(20));

  std::vector<std::string> wrong;
  auto timersAndCheck = [&] {
    Timers();
    ValueStore::Reader r(p->tables().store);
    for (const auto& [item, value] : expected) {
      const double v = r.Value(item);
      if (v != 0.0 && v != value) wrong.push_back(std::to_string(item) + " showed " + std::to_string(v));
    }
    for (int32_t m = 1; m <= 2; ++m)
      if (r.Value(ItemNumbers::Meter(m, 0)) != 0.0) wrong.push_back("link alarm of meter " + std::to_string(m));
  };
  auto allShown = [&] {
    ValueStore::Reader r(p->tables().store);
    for (const auto& [item, value] : expected)
      if (r.Value(item) != value) return false;
    return true;
  };
  // Ten rounds of both meters' voltages.
  ASSERT_TRUE(WaitUntil([&] { return (converter.RepliesSent() >= 60 && allShown()) || !wrong.empty(); }, timersAndCheck,
                        std::chrono::seconds(120)));

  LoopbackClient tool(p->transparentChannels().Port(0));
  for (int i = 0; i < 9; ++i) {
    const size_t k = static_cast<size_t>(i) % 3;
    const TSET4TMParams& e = (*cat)[params[k]];
    tool.Send(ParamFrame(2, e.KodZaprosa1, e.KodParametra2, e.Parametry, kTypeCrcCrc16));
    const Bytes answer = BuildFrame(2, data(centivolts[1][k]), kTypeCrcCrc16);
    EXPECT_EQ(tool.Read(answer.size(), timersAndCheck), answer) << "request " << i;
  }
  const int before = converter.RepliesSent();
  ASSERT_TRUE(WaitUntil([&] { return (converter.RepliesSent() >= before + 12 && allShown()) || !wrong.empty(); },
                        timersAndCheck, std::chrono::seconds(60)));
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
  p.reset();  // ends with the converter still connected
}

}  // namespace
}  // namespace orv::app
