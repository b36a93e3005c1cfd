// Orvanta: the tray program that polls the meters and serves their values.
#include <windows.h>
#include <objbase.h>

#include <shellapi.h>

#include <filesystem>
#include <string>
#include <vector>

#include "opc_da/address_space/address_space.h"
#include "opc_da/registration/registration.h"
#include "windows_app/model/program.h"
#include "windows_app/win32/form.h"
#include "windows_app/win32/main_window.h"

namespace {

std::filesystem::path ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path();
}

std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> args;
  int n = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 1; i < n; ++i) args.push_back(orv::app::win::Narrow(argv[i]));
    LocalFree(argv);
  }
  return args;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace orv::app;
  const std::filesystem::path dir = ProgramFolder();
  const bool configurator = IsConfiguratorMode(dir);

  // Relative file names of the program resolve in its folder.
  SetCurrentDirectoryW(dir.wstring().c_str());
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  using namespace orv::opcda;
  sOPC& opc = sOPC::Instance();
  opc.Init(kProgId, kServerDescription, true, false);
  // A registration switch only writes or removes registry keys and ends: an installer gets it
  // done (or a non-zero exit code) also while the program runs.
  const ComSwitch sw = ParseComSwitches(CommandLineArguments());
  int rc = 0;
  std::string failure;
  if (HandleRegistrationSwitch(sw, opc, rc, &failure)) {
    if (!failure.empty()) win::MessageBoxUtf8(nullptr, failure, kProductName, MB_OK | MB_ICONERROR);
    CoUninitialize();
    return rc;
  }

  // One instance at a time. The handle stays open (and owned) until the process ends; an
  // instance that died leaves the mutex abandoned, which lets the next one run.
  HANDLE single = CreateMutexW(nullptr, FALSE, L"SET4TM");
  if (single && WaitForSingleObject(single, 0) == WAIT_TIMEOUT) {
    win::MessageBoxUtf8(nullptr, "Приложение уже запущено! ОРС-сервер свёрнут в системный трей.", kProductName,
                        MB_OK | MB_ICONINFORMATION);
    CoUninitialize();
    return 0;
  }

  Program program(dir, configurator);
  AddressSpaceHooks hooks;
  hooks.configuratorMode = configurator;
  hooks.meterListPath = "SET4TM.cfg";
  hooks.logFolder = dir;
  hooks.latchCommand = [&program] { program.LatchTick(); };
  hooks.latchTime = [&program] {
    orv::ValueStore::Reader r(program.tables().store);
    return orv::ItemNumbers::kTimeFixPar < r.Size() ? r.Value(orv::ItemNumbers::kTimeFixPar) : 0.0;
  };
  // A modem deleted since the tree was built reads as empty text.
  hooks.modemName = [&program](int m) {
    const orv::GsmModemTable& t = program.tables().GsmModems;
    return t.Valid(m) ? t[m].Name : std::string();
  };
  hooks.modemStatus = [&program](int m) {
    const orv::GsmModemTable& t = program.tables().GsmModems;
    return t.Valid(m) ? t[m].run.Snapshot().Status : std::string();
  };
  hooks.phoneGroups = [&program] {
    const orv::Tables& t = program.tables();
    std::vector<std::string> phones;
    for (int32_t g = 1; g <= t.PhoneGroupCount && g < static_cast<int32_t>(t.PhoneGroups.size()); ++g)
      phones.push_back(t.PhoneGroups[static_cast<size_t>(g)].NomerTelefona);
    return phones;
  };
  ProgramAddressSpace space(opc, program.tables(), &program.engine(), hooks);
  space.Attach();

  win::MainWindow window(program);
  // Started by COM, the program ends with its last client, through the window's close so that
  // the value files are saved as at any other end.
  const bool embedded = sw == ComSwitch::Embedding;
  opc.OnLastServerReleased = [embedded, &window] {
    if (embedded && window.hwnd()) PostMessageW(window.hwnd(), WM_CLOSE, 0, 0);
  };
  if (!window.Create()) return 1;
  ServingSession serving(opc);
  window.OnStopServing([&serving] { serving.Revoke(); });

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (TranslateAcceleratorW(window.hwnd(), window.accelerators(), &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Before polling stops (the program's end): later activations start a new instance.
  serving.Revoke();
  opc.OnLastServerReleased = nullptr;
  CoUninitialize();
  return 0;
}
