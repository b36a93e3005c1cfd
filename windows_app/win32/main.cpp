// Orvanta: the tray program that polls the meters and serves their values.
#include <windows.h>
#include <objbase.h>

#include <filesystem>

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

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace orv::app;
  const std::filesystem::path dir = ProgramFolder();
  const bool configurator = IsConfiguratorMode(dir);

  // One instance at a time. The handle stays open (and owned) until the process ends; an
  // instance that died leaves the mutex abandoned, which lets the next one run.
  HANDLE single = CreateMutexW(nullptr, FALSE, L"SET4TM");
  if (single && WaitForSingleObject(single, 0) == WAIT_TIMEOUT) {
    win::MessageBoxUtf8(nullptr, "Приложение уже запущено! ОРС-сервер свёрнут в системный трей.", kProductName,
                        MB_OK | MB_ICONINFORMATION);
    return 0;
  }

  // Relative file names of the program resolve in its folder.
  SetCurrentDirectoryW(dir.wstring().c_str());
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  Program program(dir, configurator);
  win::MainWindow window(program);
  if (!window.Create()) return 1;

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (TranslateAcceleratorW(window.hwnd(), window.accelerators(), &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  CoUninitialize();
  return 0;
}
