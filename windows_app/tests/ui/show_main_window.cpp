// Brings a running Orvanta's main window out of the tray, shows the first meter and waits until
// its values have arrived: the state a screenshot of the program should show. With a file name
// as argument it writes "ok" there when done (it may run inside another wine desktop, whose exit
// code does not come back).
#include <windows.h>

#include <fstream>

#include "windows_app/tests/ui/driver.h"
#include "windows_app/win32/ids.h"

int main(int argc, char** argv) {
  using namespace orv::app::uitest;
  using namespace orv::app::ids;
  HWND main = nullptr;
  if (!WaitUntil([&] { return (main = FindWindowW(kMainWindowClass, nullptr)) != nullptr; })) return 1;
  Command(main, kRestore);
  SelectListLine(main, kList, 0);
  HWND grid = GetDlgItem(main, kGrid);
  const bool ok = WaitUntil([&] { const int n = GridRowCount(grid);
    return n > 1 && GridText(grid, n - 1, 3) == "Good"; }, std::chrono::seconds(150));
  if (ok && argc > 1) std::ofstream(argv[1]) << "ok";
  return ok ? 0 : 2;
}
