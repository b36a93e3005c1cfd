#pragma once
// The main window: meter list, grid, top panel, menus, tray icon and timers. It shows what the
// Program holds and forwards every command to it.
#include <windows.h>
#include <shellapi.h>
#include <commctrl.h>
#include <windowsx.h>

#include <functional>
#include <memory>

#include "windows_app/model/config_file_messages.h"
#include "windows_app/model/gsm_dialog.h"
#include "windows_app/model/program.h"

namespace orv::app::win {

class MainWindow {
 public:
  explicit MainWindow(Program& program);
  ~MainWindow();
  // Creates the window and runs the program's start-up.
  bool Create();
  HWND hwnd() const { return hwnd_; }
  HACCEL accelerators() const { return accel_; }
  // Called at close before the OPC clients are asked to disconnect: the program stops serving.
  void OnStopServing(std::function<void()> f) { stopServing_ = std::move(f); }

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  void CreateControls();
  void CreateMenus();
  void Layout();
  void OnCommand(int id);
  void OnTimer(UINT_PTR id);
  void OnGridDisplay(NMLVDISPINFOW* info);

  void RefreshList();
  void ShowListIndex(int index);
  void ShowGridHeaders();
  // Columns as wide as the view: the description as its longest text needs, the last the rest.
  void FitGridColumns();
  void ApplyPollingState();
  void ApplyTimers();
  void EnableEditing(bool on);
  void Toggle(bool polling);
  int Selection() const;
  void Select(int index);

  void CreateTrayIcon();
  void DeleteTrayIcon();
  void HideToTray();
  void Restore();

  // Commands.
  void AddMeterCommand();
  void EditCommand();
  void DeleteCommand();
  void CopyCommand();
  void OpenMeterList();
  void SaveMeterListAs();
  void GroupsCommand();
  void OpcUaCommand();
  void RemoteCommand(bool write);
  void PasswordCommand();
  void ExchangeLogToggle();
  void ShowExchangeLogState();  // the log item offers the opposite of the lines' state
  // The tray menu's "Выход": asked first, as a slow double click on the icon can reach it.
  void TrayExitCommand();
  void Message(const std::string& text) const;
  // Write SET4TM.cfg, SET4TM.gsm, SET4TM.gr; when one cannot be written the user is told, since
  // the edit then lives in memory only.
  void SaveMeterListOrSay();
  void SaveModemListOrSay();
  void SaveGroupsOrSay();
  void SayNotWritten(ListFile list, const char* file) const;
  // GSM modems and transparent channels (main_window_periphery.cpp).
  void AddModemCommand();
  void EditModemCommand(int32_t modem);
  bool DeleteModemCommand(int32_t modem);  // false when the user said no
  void OpenModemList();
  void SaveModemListAs();
  void TransparentCommand();

  Program& p_;
  HWND hwnd_ = nullptr;
  HWND list_ = nullptr, grid_ = nullptr, path_ = nullptr;
  HMENU menu_ = nullptr, tray_ = nullptr, popupCopy_ = nullptr, popupProfile_ = nullptr, fileMenu_ = nullptr;
  HACCEL accel_ = nullptr;
  NOTIFYICONDATAW icon_{};
  bool trayIcon_ = false;
  bool closing_ = false;
  bool askingExit_ = false;
  std::function<void()> stopServing_;
  std::wstring cell_;  // the text handed to the grid for one cell
  GsmModemEditor gsm_;  // the modem dialog remembers what it showed last
};

}  // namespace orv::app::win
