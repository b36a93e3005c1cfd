/*
 * Builds, for each test, a folder holding a generated configuration and one-minute CSV rows for
 * two of a meter's items, plus a clock that stands at 12:00 until the test moves it. ServerFixture
 * adds the COM side: it installs a host that creates historians on this folder, connects a server
 * object and takes a handle for each filled item. The host has to be set before the first
 * connection, because creating a server object is what starts a historian through it. Historians
 * keep pointers into the fixture, so the fixture must outlive them.
 */
#pragma once
// A folder with the configuration and history files the system writes for one simulated meter,
// and a historian (or server objects) on it with a clock the test drives.
#include <gtest/gtest.h>

#include <fstream>

#include "core/archives/hda_config_xml.h"
#include "core/archives/hda_csv.h"
#include "core/catalogue.h"
#include "core/meter.h"
#include "opc_hda/engine/tests/test_support.h"
#include "opc_hda/server/historian.h"
#include "opc_hda/server/module.h"
#include "opc_hda/server/server.h"
#include "opc_hda/server/convert.h"

namespace orv::hda::test {

inline constexpr const char* kDayItem = "M1/_N_1_P_plus";  // 1440 one-minute values of 2024-05-01
inline constexpr const char* kFewItem = "M1/_N_1_Q_plus";  // 25 values from 00:00
inline constexpr const char* kEmptyItem = "M1/_N_1_P_minus";

// The date stays fixed and hours are not wrapped, so hour0 * 60 + count must not exceed 1440. With
// hour0 = 0, row m = 125 becomes 02:05 with value 100 + 5 = 105.
inline std::string Rows(int count, int hour0 = 0) {
  std::string out;
  for (int m = 0; m < count; ++m) {
    const int total = hour0 * 60 + m;
    out += HdaRow({2024, 5, 1, total / 60, total % 60}, std::to_string(100 + m % 60), true) + "\r\n";
  }
  return out;
}

struct HistoryFolder {
  // Declared first, so the zone is in force before the other members are built and until they are
  // gone.
  ScopedTz tz{"UTC0"};
  DataFolder folder;
  ManualClock clock{Instant(At(12, 0))};

  HistoryFolder() {
    std::vector<TSET4TM> meters(3);
    meters[1].Name = "M1";
    meters[1].ReadProfil1_HDA = true;
    Catalogue catalogue{};
    folder.Write("Histavon.config.xml", BuildHdaConfigXml(meters, 1, catalogue));
    folder.Write("M1_N_1_P_plus.csv", Rows(1440));
    std::string few;
    // Minute m holds value m + 1, so 00:00 to 00:24 carry 1 to 25. The two minus items get no file
    // at all.
    for (int m = 0; m < 25; ++m) few += HdaRow({2024, 5, 1, 0, m}, std::to_string(m + 1), true) + "\r\n";
    folder.Write("M1_N_1_Q_plus.csv", few);
  }
  HistorianOptions Options(bool playbackThread = false) {
    HistorianOptions o;
    o.configFile = folder.Path() / "Histavon.config.xml";
    o.dataFolder = folder.Path();
    o.clock = &clock;
    o.userName = "operator";
    o.playbackThread = playbackThread;
    return o;
  }
  // Makes the process-wide historian host use this folder.
  void Host(std::function<void()> quit = {}) {
    // The lambda captures this object, and each call builds a new historian, so a restart reads
    // the folder as it is then.
    OpcHdaSetHistorianHost(HistorianHost{[this] { return std::make_unique<COpcHdaHistorian>(Options()); },
                                         std::move(quit)});
  }
};

}  // namespace orv::hda::test

namespace orv::hda::test {

inline OPCHDA_TIME TimeAt(FileTime t) {
  OPCHDA_TIME h{};
  // The cast keeps the low 32 bits and the shift below takes the high ones; bString stays FALSE,
  // which marks an absolute time.
  h.ftTime.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(t));
  h.ftTime.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
  return h;
}
// A relative-time text in task memory, as a client hands it over.
inline OPCHDA_TIME TimeText(const char* text) {
  OPCHDA_TIME h{};
  h.bString = TRUE;
  h.szTime = com::TaskMemStringUtf8(text);
  return h;
}
inline FILETIME Interval(int64_t ticks) {
  return FILETIME{static_cast<DWORD>(static_cast<uint64_t>(ticks)), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
}

// A server object on the history folder, with handles for the two filled items.
struct ServerFixture : HistoryFolder {
  com::ComPtr<IOPCHDA_Server> server;
  OPCHANDLE day = 0, few = 0;
  int quits = 0;

  ServerFixture() {
    Host([this] { ++quits; });
    server = Connect();
    // Both handles stay 0 here, so a test has to check server itself.
    if (!server) return;
    LPWSTR ids[2] = {com::TaskMemStringUtf8(kDayItem), com::TaskMemStringUtf8(kFewItem)};
    OPCHANDLE clients[2] = {101, 102};
    OPCHANDLE* handles = nullptr;
    HRESULT* errors = nullptr;
    if (server->GetItemHandles(2, ids, clients, &handles, &errors) == S_OK) {
      day = handles[0];
      few = handles[1];
    }
    CoTaskMemFree(handles);
    CoTaskMemFree(errors);
    CoTaskMemFree(ids[0]);
    CoTaskMemFree(ids[1]);
  }
  // Released in the body because quits is declared after server and would end first, while the
  // last release still calls the lambda that increments it.
  ~ServerFixture() { server = nullptr; }
  static com::ComPtr<IOPCHDA_Server> Connect() {
    com::ComPtr<IOPCHDA_Server> s;
    COpcHdaServer::CreateInstance(IID_IOPCHDA_Server, reinterpret_cast<void**>(s.Put()));
    return s;
  }
  COpcHdaHistorian& Historian() { return *OpcHdaGetHistorian(); }
};

inline void FreeItems(OPCHDA_ITEM* items, DWORD n) {
  for (DWORD i = 0; items && i < n; ++i) FreeItem(items[i]);
  CoTaskMemFree(items);
}

}  // namespace orv::hda::test
