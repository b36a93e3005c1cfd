// opc_da_host: the OPC DA engine with the program's address space over the meter list beside it,
// polling the meters that list names. It stands in for the Windows program in tests.
//   opc_da_host /RegServer | /UnregServer       register or unregister the server and end
//   opc_da_host --meter-list HOST PORT [N]      write SET4TM.cfg beside it: N TCP meters
//                                               (addresses 1..N) at HOST:PORT, then end
//   opc_da_host [-Embedding]                    serve; started by COM it ends with its last client
// While it serves, a file "shutdown.request" appearing beside it makes it send every client the
// shutdown request and end; so does the meter list's removal.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/meter_list_file.h"
#include "core/polling/dispatcher.h"
#include "core/polling/polling.h"
#include "opc_da/address_space/address_space.h"
#include "opc_da/registration/registration.h"

namespace fs = std::filesystem;
using namespace orv;
using namespace orv::opcda;

namespace {

constexpr const char* kProgId = "Orvanta.OPCServer";
constexpr const char* kDescription = "Orvanta OPC Server";
constexpr int kTickMs = 50;
constexpr ULONGLONG kIdleLimitMs = 60000;  // started by COM and nobody came: end

int WriteMeterList(const std::string& host, int port, int count) {
  Tables t;
  t.MeterCount = count;
  t.SizeMeterTables(count);
  const int params[] = {1, 2, 13, 14, 15, 20, 21, 22, 28, 32, 61, 62};
  for (int m = 1; m <= count; ++m) {
    TSET4TM& meter = t.SET4TM_Array[static_cast<size_t>(m)];
    meter.Name = "Meter" + std::to_string(m);
    meter.Port = host;
    meter.RTU_TCP = 1;
    meter.PortTCP = port;
    meter.skorost = 9600;
    meter.parity = "None";
    meter.Adress = static_cast<uint8_t>(m);
    meter.Password = "000000";
    meter.Ki = meter.Ku = meter.Kc = meter.Ci = 1;
    meter.Timeout = 1000;
    meter.A_PostSchetch = 1250;
    meter.AutoOpenChan = true;
    meter.TypeCRC = 2;
    for (int p : params) {
      ++meter.Kol_Params;
      meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(meter.Kol_Params)] = p;
      meter.Takt_Oprosa[static_cast<size_t>(meter.Kol_Params)] = 1;
    }
  }
  return SaveMeterListFile("SET4TM.cfg", t) ? 0 : 1;
}

int Serve(sOPC& opc, bool embedded) {
  Tables tables;
  try {
    LoadMeterListFile("SET4TM.cfg", tables);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "opc_da_host: SET4TM.cfg: %s\n", e.what());
  }
  MainThreadDispatcher dispatch;
  PollingHost host;
  host.host = Host::WindowsProgram;
  host.dispatcher = &dispatch;
  host.dataDir = fs::current_path();
  PollingEngine polling(tables, host);
  if (tables.MeterCount > 0) {
    const std::string why = polling.StartPolling();
    if (!why.empty()) std::fprintf(stderr, "opc_da_host: polling: %s\n", why.c_str());
  }
  AddressSpaceHooks hooks;
  hooks.meterListPath = "SET4TM.cfg";
  hooks.logFolder = fs::current_path();
  ProgramAddressSpace space(opc, tables, &polling, hooks);
  space.Attach();

  bool quit = false;
  bool served = false;
  opc.OnLastServerReleased = [&] {
    if (embedded) quit = true;
  };
  ServingSession serving(opc);
  if (FAILED(serving.Result())) {
    std::fprintf(stderr, "opc_da_host: CoRegisterClassObject: 0x%08lX\n", static_cast<unsigned long>(serving.Result()));
    return 3;
  }
  const ULONGLONG start = GetTickCount64();
  ULONGLONG lastTick = start;
  unsigned ticks = 0;
  while (!quit) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) quit = true;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    dispatch.RunPending();
    const ULONGLONG now = GetTickCount64();
    if (now - lastTick >= kTickMs) {
      lastTick = now;
      opc.TickGroups();
      served = served || opc.GetServerCount() > 0;
      if (++ticks % 10 == 0) {
        polling.ProcessMainTick();
        std::error_code ec;
        if (fs::exists("shutdown.request", ec)) {
          fs::remove("shutdown.request", ec);
          opc.ShutDown();
          quit = true;
        }
        if (embedded && !served && now - start > kIdleLimitMs) quit = true;
        // A host whose folder was cleared away (a finished test) must not linger.
        if (!fs::exists("SET4TM.cfg", ec)) quit = true;
      }
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
  // No activation may reach a host that has stopped serving: COM starts a new one instead.
  serving.Revoke();
  opc.OnLastServerReleased = nullptr;
  polling.StopPolling();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  sOPC& opc = sOPC::Instance();
  opc.Init(kProgId, kDescription, true, false);
  if (args.size() >= 3 && args[0] == "--meter-list")
    return WriteMeterList(args[1], std::stoi(args[2]), args.size() >= 4 ? std::stoi(args[3]) : 1);

  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
  const ComSwitch sw = ParseComSwitches(args);
  int rc = 0;
  std::string failure;
  if (!HandleRegistrationSwitch(sw, opc, rc, &failure)) rc = Serve(opc, sw == ComSwitch::Embedding);
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  CoUninitialize();
  return rc;
}
