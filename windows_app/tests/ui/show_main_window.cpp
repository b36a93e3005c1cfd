// Brings a running Orvanta's main window out of the tray, shows the first meter and waits until
// its values have arrived: the state a screenshot of the program should show. With a file name
// as argument it writes there when done (it may run inside another wine desktop, whose exit
// code does not come back): the place on the screen of the window shown, "left top width
// height". A second argument opens a dialog on top instead: "meter" the meter editor of the
// first meter, "more" its additional settings, "question" its question about a password of the
// wrong length, "group" the editor of a new poll group with a few times filled in, "group-bad"
// that editor refusing a time typed as "9:45".
#include <windows.h>

#include <fstream>
#include <string>

#include "windows_app/tests/ui/driver.h"
#include "windows_app/win32/ids.h"

namespace {
using namespace orv::app::uitest;
using namespace orv::app::ids;

HWND WaitDialog(HWND main, const char* caption) {
  DWORD pid = 0;
  GetWindowThreadProcessId(main, &pid);
  return WaitWindow(pid, L"OrvantaDialog", caption);
}

// Polling off, so the editing commands are open; the values shown stay.
bool StopPolling(HWND main) {
  Command(main, kPolling);
  return WaitUntil([&] { return Text(GetDlgItem(main, kPolling)) == "Начать опрос"; });
}

HWND ShowMeterEditor(HWND main) {
  if (!StopPolling(main)) return nullptr;
  SelectListLine(main, kList, 0);
  Command(main, kEdit);
  return WaitDialog(main, "Параметры связи с устройством");
}

HWND ShowAdditionalSettings(HWND main) {
  HWND meter = ShowMeterEditor(main);
  if (!meter) return nullptr;
  Click(meter, kMoreSettings);
  return WaitDialog(main, "Дополнительные настройки");
}

HWND ShowPasswordQuestion(HWND main) {
  HWND meter = ShowMeterEditor(main);
  if (!meter) return nullptr;
  SetChecked(meter, kAutoOpenCH, true);
  SetText(GetDlgItem(meter, kPwd), "123");
  Click(meter, IDOK);
  DWORD pid = 0;
  GetWindowThreadProcessId(main, &pid);
  return WaitWindow(pid, L"#32770", "Параметры связи с устройством");
}

HWND ShowGroupEditor(HWND main) {
  if (!StopPolling(main)) return nullptr;
  Command(main, kGroups);
  HWND groups = WaitDialog(main, "Группы опроса счетчиков");
  if (!groups) return nullptr;
  Click(groups, kGroupAdd);
  HWND editor = WaitDialog(main, "Редактор группы опроса счетчиков");
  if (!editor) return nullptr;
  SetText(GetDlgItem(editor, kGroupName), "Утро");
  HWND grid = GetDlgItem(editor, kGroupTimes), cell = GetDlgItem(editor, kTimeText);
  const char* times[] = {"06:00", "07:30", "08:15"};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) Click(editor, kTimeAdd);
    if (!WaitUntil([&] { return GridRowCount(grid) == i + 1; })) return nullptr;
    SetText(cell, times[i]);
  }
  for (int i = 0; i < 2; ++i) {
    SendMessageW(GetDlgItem(editor, kMeterCombo), CB_SETCURSEL, static_cast<WPARAM>(i), 0);
    Click(editor, kMeterAdd);
    if (!WaitUntil([&] { return ListItems(GetDlgItem(editor, kGroupMeters)).size() == static_cast<size_t>(i + 1); }))
      return nullptr;
  }
  GridSelectRow(grid, 1);
  return WaitUntil([&] { return Text(cell) == "07:30"; }) ? editor : nullptr;
}

HWND ShowRefusedTime(HWND main) {
  HWND editor = ShowGroupEditor(main);
  if (!editor) return nullptr;
  SetText(GetDlgItem(editor, kTimeText), "9:45");
  Click(editor, IDOK);
  DWORD pid = 0;
  GetWindowThreadProcessId(main, &pid);
  return WaitWindow(pid, L"#32770", "Orvanta") ? editor : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  HWND main = nullptr;
  if (!WaitUntil([&] { return (main = FindWindowW(kMainWindowClass, nullptr)) != nullptr; })) return 1;
  Command(main, kRestore);
  SelectListLine(main, kList, 0);
  HWND grid = GetDlgItem(main, kGrid);
  const bool ok = WaitUntil([&] { const int n = GridRowCount(grid);
    return n > 1 && GridText(grid, n - 1, 3) == "Good"; }, std::chrono::seconds(150));
  if (!ok) return 2;
  const std::string view = argc > 2 ? argv[2] : "";
  HWND shown = main;
  if (!view.empty()) {
    shown = view == "meter"   ? ShowMeterEditor(main)
            : view == "more"  ? ShowAdditionalSettings(main)
            : view == "question" ? ShowPasswordQuestion(main)
            : view == "group" ? ShowGroupEditor(main)
            : view == "group-bad" ? ShowRefusedTime(main)
                              : nullptr;
    if (!shown) return 3;
  } else if (!WaitUntil([&] { return GridText(grid, 1, 6) != ""; }, std::chrono::seconds(150))) {
    return 2;  // the answer column of the first row
  }
  RECT r;
  GetWindowRect(shown, &r);
  if (argc > 1) std::ofstream(argv[1]) << r.left << ' ' << r.top << ' ' << r.right - r.left << ' ' << r.bottom - r.top << '\n';
  return 0;
}
