#pragma once
// Drives Orvanta's windows from another process as a user would: commands, dialog fields and
// buttons through window messages, and reads back what the windows show. No pixels, no timing:
// every wait is a bounded poll whose limit only guards against a hang.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orv::app::uitest {

std::wstring Wide(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

bool WaitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A started Orvanta.exe.
class AppProcess {
 public:
  // `arguments`: the command line after the program's name ("/RegServer").
  explicit AppProcess(const std::filesystem::path& exe, const std::wstring& arguments = L"");
  ~AppProcess();  // ends the process when it still runs
  bool Running() const;
  // Waits for the process to end; its exit code, or nullopt when it did not end in time.
  std::optional<DWORD> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  DWORD pid() const { return pi_.dwProcessId; }

 private:
  PROCESS_INFORMATION pi_{};
};

// The main window of the process `pid`, once it exists.
HWND WaitMainWindow(DWORD pid);
// A visible top-level window of `pid` with this class and caption.
HWND WaitWindow(DWORD pid, const wchar_t* cls, const std::string& caption);
// The icon a message box shows, told by its picture on the screen.
enum class BoxIcon { None, Error, Warning, Information, Question, Unknown };
// A message box of `pid`: its text (and, when asked, its icon). Pressing `button` (IDOK,
// IDYES...) closes it.
std::string WaitMessageBox(DWORD pid, int button, BoxIcon* icon = nullptr);

// A file dialog of `pid`: types `fileName` and presses OK, or cancels it when the name is empty.
bool AnswerFileDialog(DWORD pid, const std::string& fileName);

// A menu command or a button of the main window (posted, so a modal dialog does not block us).
void Command(HWND window, int id);
// A button click in a dialog.
void Click(HWND dialog, int id);
std::string Text(HWND control);
void SetText(HWND control, const std::string& text);
bool Checked(HWND control);
void SetChecked(HWND dialog, int id, bool on);
bool Enabled(HWND control);

std::vector<std::string> ListItems(HWND listBox);
// Selects a list line as a click does (the parent gets LBN_SELCHANGE).
void SelectListLine(HWND parent, int listId, int index);
int GridRowCount(HWND grid);
// Makes a grid row the selected (current) one, as a click on it does.
void GridSelectRow(HWND grid, int row);
std::string GridColumnTitle(HWND grid, int column);
// A button, check box or radio button pressed as the mouse presses it (posted).
void Press(HWND button);
// Focus into an edit field by a click, then the Tab key out of it.
void TabThrough(HWND edit);
// A key pressed in a control (posted).
void Key(HWND control, WPARAM virtualKey);
// The text of a grid cell; the buffer lives in the target process.
std::string GridText(HWND grid, int row, int column);
// Pastes `text` into an edit field as a user does: all of its text selected, the clipboard
// holding `text`, then Ctrl+V as the keyboard delivers it to the field. False when the field
// never came to show `text`.
bool Paste(HWND edit, const std::string& text);
// The control of `window`'s thread that has the keyboard.
HWND FocusOf(HWND window);
// Types `text` into the control that has the keyboard in `window`'s thread, one character a key.
void Type(HWND window, const std::string& text);

}  // namespace orv::app::uitest
