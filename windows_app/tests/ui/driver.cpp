/*
 * Operates the program from outside its process: it starts the executable, finds its windows by
 * process id, class and caption, and works their controls with window messages. Actions that may
 * open a modal dialog are posted, so the caller is not blocked; reading and filling fields is
 * sent, so the result is there on return. Since both sides run independently, waiting for a window
 * goes through the polling in WaitUntil. List-view messages that carry a structure need it in the
 * target's memory, which RemoteCall arranges.
 */
#include "windows_app/tests/ui/driver.h"

#include <commctrl.h>
#include <dlgs.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/com/strings.h"

namespace orv::app::uitest {

std::wstring Wide(const std::string& utf8) {
  auto s = com::FromUtf8(utf8);
  return std::wstring(s.begin(), s.end());
}
std::string Narrow(const std::wstring& wide) { return com::ToUtf8(com::ComStringView(wide.data(), wide.size())); }

// The condition is tested once more after the deadline, so a change during the last 100 ms sleep
// still counts and a zero limit still gets one try.
bool WaitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ok();
}

// A failed start is not reported here: pi_ keeps its zero handles, so Running() gives false and
// WaitExit() gives nullopt.
AppProcess::AppProcess(const std::filesystem::path& exe, const std::wstring& arguments) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  std::wstring cmd = L"\"" + exe.wstring() + L"\"";
  if (!arguments.empty()) cmd += L" " + arguments;
  const std::wstring dir = std::filesystem::temp_directory_path().wstring();  // not the program's folder
  CreateProcessW(exe.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &pi_);
}

AppProcess::~AppProcess() {
  if (Running()) {
    TerminateProcess(pi_.hProcess, 1);
    // TerminateProcess returns before the process is gone; the wait, at most 30 seconds, keeps its
    // executable and files from still being in use when the destructor ends.
    WaitForSingleObject(pi_.hProcess, 30000);
  }
  if (pi_.hProcess) CloseHandle(pi_.hProcess);
  if (pi_.hThread) CloseHandle(pi_.hThread);
}

// A wait of zero only asks for the state: WAIT_TIMEOUT means the process handle is not signalled,
// so the process still runs.
bool AppProcess::Running() const { return pi_.hProcess && WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }

std::optional<DWORD> AppProcess::WaitExit(std::chrono::milliseconds limit) {
  if (!pi_.hProcess || WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(pi_.hProcess, &code);
  return code;
}

namespace {

struct Search {
  DWORD pid;
  const wchar_t* cls;
  std::wstring caption;
  bool anyCaption;
  bool visibleOnly;
  HWND found = nullptr;
};

BOOL CALLBACK EnumTop(HWND h, LPARAM lp) {
  auto* s = reinterpret_cast<Search*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  if (pid != s->pid) return TRUE;
  if (s->visibleOnly && !IsWindowVisible(h)) return TRUE;
  wchar_t cls[128];
  GetClassNameW(h, cls, 128);
  if (wcscmp(cls, s->cls) != 0) return TRUE;
  if (!s->anyCaption) {
    wchar_t text[512];
    GetWindowTextW(h, text, 512);
    if (s->caption != text) return TRUE;
  }
  s->found = h;
  return FALSE;
}

HWND Find(DWORD pid, const wchar_t* cls, const std::wstring& caption, bool anyCaption, bool visibleOnly) {
  Search s{pid, cls, caption, anyCaption, visibleOnly};
  EnumWindows(&EnumTop, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

}  // namespace

// Accepts a hidden window and any caption, because the main window may be sitting in the tray;
// gives nullptr after 60 seconds.
HWND WaitMainWindow(DWORD pid) {
  HWND h = nullptr;
  WaitUntil([&] { return (h = Find(pid, L"OrvantaMainWindow", L"", true, false)) != nullptr; });
  return h;
}

HWND WaitWindow(DWORD pid, const wchar_t* cls, const std::string& caption) {
  HWND h = nullptr;
  WaitUntil([&] { return (h = Find(pid, cls, Wide(caption), false, true)) != nullptr; });
  return h;
}

namespace {

// The pixels of a bitmap that no DC holds, 32 bits each, as 0x00RRGGBB.
std::vector<uint32_t> BitmapPixels(HDC dc, HBITMAP bmp, int w, int h) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = w;
  // A negative height asks for rows from the top down, so pixel (x, y) is px[y * w + x]; at 32
  // bits a row needs no padding.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  std::vector<uint32_t> px(static_cast<size_t>(w) * static_cast<size_t>(h));
  GetDIBits(dc, bmp, 0, static_cast<UINT>(h), px.data(), &bi, DIB_RGB_COLORS);
  for (auto& p : px) p &= 0xFFFFFF;
  return px;
}

// A screen rectangle's pixels, or (with `icon`) a system icon drawn on a plain `background`.
std::vector<uint32_t> Picture(int x, int y, int w, int h, LPCWSTR icon = nullptr, uint32_t background = 0) {
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  if (icon) {
    HBRUSH brush = CreateSolidBrush(RGB((background >> 16) & 0xFF, (background >> 8) & 0xFF, background & 0xFF));
    RECT r{0, 0, w, h};
    FillRect(mem, &r, brush);
    DeleteObject(brush);
    DrawIconEx(mem, 0, 0, LoadIconW(nullptr, icon), 0, 0, 0, nullptr, DI_NORMAL);
  } else {
    BitBlt(mem, 0, 0, w, h, screen, x, y, SRCCOPY);
  }
  // GetDIBits requires that the bitmap is not selected into a device context, so it is taken out
  // before BitmapPixels.
  SelectObject(mem, old);
  std::vector<uint32_t> px = BitmapPixels(mem, bmp, w, h);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return px;
}

// Tells the icon by drawing each of the four system icons on the box's own background colour and
// counting the pixels equal to those on the screen. None means that no icon is visible, Unknown
// that no picture matches well enough, for instance because the box is not painted yet.
BoxIcon IconOf(HWND box) {
  HWND icon = GetDlgItem(box, stc1);  // wine's message box template
  if (!icon) icon = GetDlgItem(box, 20);
  if (!icon || !IsWindowVisible(icon)) return BoxIcon::None;
  RECT r{};
  GetWindowRect(icon, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return BoxIcon::None;
  RedrawWindow(box, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  const std::vector<uint32_t> shown = Picture(r.left, r.top, w, h);
  const struct {
    LPCWSTR id;
    BoxIcon kind;
  } kinds[] = {{MAKEINTRESOURCEW(32513), BoxIcon::Error},  // IDI_HAND, IDI_EXCLAMATION, IDI_ASTERISK, IDI_QUESTION
               {MAKEINTRESOURCEW(32515), BoxIcon::Warning},
               {MAKEINTRESOURCEW(32516), BoxIcon::Information},
               {MAKEINTRESOURCEW(32514), BoxIcon::Question}};
  BoxIcon best = BoxIcon::Unknown;
  size_t bestSame = 0;
  for (const auto& k : kinds) {
    // The top left pixel stands for the background, which assumes that the icon does not reach
    // that corner.
    const std::vector<uint32_t> drawn = Picture(0, 0, w, h, k.id, shown.front());
    size_t same = 0;
    for (size_t i = 0; i < shown.size(); ++i) same += shown[i] == drawn[i];
    if (same > bestSame) bestSame = same, best = k.kind;
  }
  // For a 32 x 32 icon, 1024 pixels, 922 equal ones pass (9220 >= 9216) and 921 do not (9210).
  return bestSame * 10 >= shown.size() * 9 ? best : BoxIcon::Unknown;  // nine pixels of ten as drawn
}

}  // namespace

// Takes the first visible window of the standard dialog class, so no other such dialog may be
// open. The text is read before the button is posted, because the box is destroyed afterwards;
// waiting for it to vanish keeps the next call from finding the same box.
std::string WaitMessageBox(DWORD pid, int button, BoxIcon* icon) {
  HWND box = nullptr;
  if (!WaitUntil([&] { return (box = Find(pid, L"#32770", L"", true, true)) != nullptr; })) return "<no message box>";
  if (icon) {
    SetForegroundWindow(box);
    // Until the box has been drawn on the screen.
    WaitUntil([&] { return (*icon = IconOf(box)) != BoxIcon::Unknown; }, std::chrono::seconds(20));
  }
  std::string text = Text(GetDlgItem(box, 0xFFFF));
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  WaitUntil([&] { return !IsWindow(box) || !IsWindowVisible(box); });
  return text;
}

bool AnswerFileDialog(DWORD pid, const std::string& fileName) {
  HWND box = nullptr;
  if (!WaitUntil([&] { return (box = Find(pid, L"#32770", L"", true, true)) != nullptr; })) return false;
  if (!fileName.empty()) {
    HWND name = GetDlgItem(box, cmb13);  // the file name box of the explorer-style dialog
    if (!name) name = GetDlgItem(box, edt1);
    if (!name) return false;
    SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Wide(fileName).c_str()));
  }
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(fileName.empty() ? IDCANCEL : IDOK, BN_CLICKED), 0);
  return WaitUntil([&] { return !IsWindow(box) || !IsWindowVisible(box); });
}

void Command(HWND window, int id) { PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, 0), 0); }

void Click(HWND dialog, int id) {
  // A real button click carries the control's handle in lParam; Command passes 0, as a menu does.
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

std::string Text(HWND control) {
  const auto n = SendMessageW(control, WM_GETTEXTLENGTH, 0, 0);
  std::wstring s(static_cast<size_t>(n) + 1, L'\0');
  SendMessageW(control, WM_GETTEXT, s.size(), reinterpret_cast<LPARAM>(s.data()));
  s.resize(wcslen(s.c_str()));
  return Narrow(s);
}

void SetText(HWND control, const std::string& text) {
  SendMessageW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Wide(text).c_str()));
}

bool Checked(HWND control) { return SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED; }
void SetChecked(HWND dialog, int id, bool on) {
  // BM_SETCHECK does not notify the parent, so the dialog's click handler does not run; Press does
  // trigger it.
  SendMessageW(GetDlgItem(dialog, id), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}
bool Enabled(HWND control) { return IsWindowEnabled(control); }

std::vector<std::string> ListItems(HWND list) {
  std::vector<std::string> out;
  const auto n = SendMessageW(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    std::wstring s(static_cast<size_t>(SendMessageW(list, LB_GETTEXTLEN, i, 0)) + 1, L'\0');
    SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(s.data()));
    s.resize(wcslen(s.c_str()));
    out.push_back(Narrow(s));
  }
  return out;
}

void SelectListLine(HWND parent, int listId, int index) {
  HWND list = GetDlgItem(parent, listId);
  // LB_SETCURSEL sends no LBN_SELCHANGE, so the notification is posted separately.
  SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
  PostMessageW(parent, WM_COMMAND, MAKEWPARAM(listId, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
}

int GridRowCount(HWND grid) { return static_cast<int>(SendMessageW(grid, LVM_GETITEMCOUNT, 0, 0)); }

namespace {

// Sends `message` to `window` with a structure of type T placed in the window's process; its text
// field (when given) points to room for text there, which is returned.
template <typename T>
std::string RemoteCall(HWND window, UINT message, WPARAM wp, T data, wchar_t* T::*textField, int T::*sizeField) {
  // Windows copies structures between processes only for system messages below WM_USER. The
  // list-view messages lie above, and a pointer from here would mean nothing there, so both parts
  // go into one block allocated in the target: first the structure, then room for 512 characters.
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  HANDLE proc = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (!proc) return "<no access>";
  constexpr size_t kChars = 512;
  void* remote = VirtualAllocEx(proc, nullptr, sizeof(T) + kChars * sizeof(wchar_t), MEM_COMMIT, PAGE_READWRITE);
  auto* remoteText = reinterpret_cast<wchar_t*>(static_cast<char*>(remote) + sizeof(T));
  if (textField) {
    data.*textField = remoteText;
    data.*sizeField = kChars;
  }
  WriteProcessMemory(proc, remote, &data, sizeof(data), nullptr);
  // SendMessageW returns only after the target has handled the message, so the text can be read
  // and the block freed right after.
  SendMessageW(window, message, wp, reinterpret_cast<LPARAM>(remote));
  std::wstring text(kChars, L'\0');
  if (textField) ReadProcessMemory(proc, remoteText, text.data(), kChars * sizeof(wchar_t), nullptr);
  VirtualFreeEx(proc, remote, 0, MEM_RELEASE);
  CloseHandle(proc);
  text.resize(wcslen(text.c_str()));
  return Narrow(text);
}

}  // namespace

std::string GridText(HWND grid, int row, int column) {
  LVITEMW item{};
  item.iSubItem = column;
  return RemoteCall(grid, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), item, &LVITEMW::pszText, &LVITEMW::cchTextMax);
}

void GridSelectRow(HWND grid, int row) {
  LVITEMW item{};
  // stateMask names the bits to change and state their new values; here both are to be switched
  // on.
  item.stateMask = item.state = LVIS_SELECTED | LVIS_FOCUSED;
  RemoteCall<LVITEMW>(grid, LVM_SETITEMSTATE, static_cast<WPARAM>(row), item, nullptr, nullptr);
}

std::string GridColumnTitle(HWND grid, int column) {
  LVCOLUMNW col{};
  col.mask = LVCF_TEXT;
  return RemoteCall(grid, LVM_GETCOLUMNW, static_cast<WPARAM>(column), col, &LVCOLUMNW::pszText, &LVCOLUMNW::cchTextMax);
}

void Press(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }

void TabThrough(HWND edit) {
  PostMessageW(edit, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
  PostMessageW(edit, WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
  Key(edit, VK_TAB);
}

bool Paste(HWND edit, const std::string& text) {
  const std::wstring w = Wide(text);
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t))) {
    std::copy_n(w.c_str(), w.size() + 1, static_cast<wchar_t*>(GlobalLock(mem)));
    GlobalUnlock(mem);
    // The system owns the memory once SetClipboardData succeeds; only after a failure is it freed
    // here.
    if (!SetClipboardData(CF_UNICODETEXT, mem)) GlobalFree(mem);
  }
  CloseClipboard();
  // Under wine the clipboard reaches the other process through the display, a moment later: a
  // paste that still got the earlier contents is done again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Selecting everything first makes each attempt replace the earlier one. Twenty attempts of
    // three seconds bound the whole at about a minute.
    SendMessageW(edit, EM_SETSEL, 0, -1);
    PostMessageW(edit, WM_CHAR, 0x16, 1);  // Ctrl+V
    if (WaitUntil([&] { return Text(edit) == text; }, std::chrono::seconds(3))) return true;
  }
  return false;
}

HWND FocusOf(HWND window) {
  // GetFocus would see only the caller's own thread; GetGUIThreadInfo reads another one and needs
  // cbSize set beforehand.
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  return GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) ? info.hwndFocus : nullptr;
}

void Type(HWND window, const std::string& text) {
  HWND target = FocusOf(window);
  for (wchar_t c : Wide(text)) PostMessageW(target, WM_CHAR, c, 1);
}

void Key(HWND control, WPARAM virtualKey) {
  PostMessageW(control, WM_KEYDOWN, virtualKey, 1);
  // Bits 30 and 31 mark the key as previously down and now being released.
  PostMessageW(control, WM_KEYUP, virtualKey, 1 | (1u << 30) | (1u << 31));
}

}  // namespace orv::app::uitest
