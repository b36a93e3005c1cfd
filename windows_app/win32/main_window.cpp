/*
 * Builds and runs the program's main window: a panel of buttons, the list of meters and modems, a
 * grid of values for the selected row, the menus and the tray icon. Proc turns each system message
 * into a call of Handle, which passes commands to OnCommand and ticks to OnTimer. The data and
 * rules live in the Program object p_, and the code here calls it and then shows what it holds.
 * After a change to the tables the usual order is RefreshList, Select, ShowListIndex, because
 * refilling the list loses its selection. Polling state decides what may be edited, and
 * ApplyPollingState brings buttons, menu items and timers in line with it.
 */
#include "windows_app/win32/main_window.h"

#include <commctrl.h>

#include <algorithm>
#include <random>
#include <typeinfo>
#include <vector>

#include "core/meter_list_file.h"
#include "opc_da/engine/engine.h"
#include "opc_da/registration/registration.h"
#include "windows_app/model/main_menu.h"
#include "windows_app/model/settings_dialogs.h"
#include "windows_app/win32/dialogs.h"
#include "windows_app/win32/form.h"
#include "windows_app/win32/ids.h"

namespace orv::app::win {
using namespace orv::app::ids;

namespace {

// The numbers start at 1 because a timer id must not be zero. WM_DESTROY stops the timers by name,
// so a new one has to be added to its list as well.
enum TimerId : UINT_PTR {
  kMainTimer = 1, kLatchTimer, kAveragingTimer, kProfileTimer, kSqlTimer, kOpcTimer, kTransparentTimer, kClientModeTimer,
  kTrayMenuTimer
};
constexpr UINT kOpcTickMs = 50;  // the OPC groups' update check
constexpr int kTop = 36, kListWidth = 163, kPathHeight = 22;
// Grid columns as the list view shows them: our column 0 is the grid's column 1.
// Column 5 holds the poll's marker, 6 the answer's status byte, 7 the answer's bytes.
constexpr int kGridColumnOf[] = {1, 2, 3, 4, 5, 6, 7};
constexpr int kCellMargins = 16;  // a cell's text lies this much narrower than its column

// Makes a visible child control at a dummy 10 by 10 size; Layout gives it its real place. For a
// child window the menu argument of CreateWindowExW carries the control's id, hence the cast.
HWND Child(HWND parent, const wchar_t* cls, const std::string& text, DWORD style, int id, DWORD ex = 0) {
  HWND h = CreateWindowExW(ex, cls, Wide(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  NONCLIENTMETRICSW m{};
  m.cbSize = sizeof(m);
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(m), &m, 0);
  // Created on the first call only and shared by the controls from then on, so it must stay alive
  // as long as they do. A later change of the system's message font is not picked up.
  static HFONT font = CreateFontIndirectW(&m.lfMessageFont);
  SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return h;
}

// The top panel's buttons draw their own captions: wine draws a greyed caption into a bitmap as
// wide as the caption's measured width, cutting a last letter whose ink reaches past it.
void DrawPanelButton(const DRAWITEMSTRUCT& di) {
  RECT r = di.rcItem;
  const bool pushed = (di.itemState & ODS_SELECTED) != 0, grey = (di.itemState & ODS_DISABLED) != 0;
  DrawFrameControl(di.hDC, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0));
  wchar_t text[128] = {};
  // At most 127 characters and the terminator fit; a longer caption would be drawn cut.
  GetWindowTextW(di.hwndItem, text, 128);
  // The DC arrives with its own font selected, so the button's font is put in for the drawing and
  // the old one is put back at the end, as an owner-drawn control must leave the DC as it found
  // it.
  HGDIOBJ old = SelectObject(di.hDC, reinterpret_cast<HFONT>(SendMessageW(di.hwndItem, WM_GETFONT, 0, 0)));
  SetBkMode(di.hDC, TRANSPARENT);
  RECT t = r;
  // The caption moves one pixel down and right with the pressed frame; only the text's copy of the
  // rectangle moves, so the focus frame below stays centred on the button.
  if (pushed) OffsetRect(&t, 1, 1);
  constexpr UINT kFlags = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOCLIP | DT_NOPREFIX;
  if (grey) {  // etched, as the system draws a greyed caption
    RECT light = t;
    OffsetRect(&light, 1, 1);
    SetTextColor(di.hDC, GetSysColor(COLOR_3DHILIGHT));
    DrawTextW(di.hDC, text, -1, &light, kFlags);
    SetTextColor(di.hDC, GetSysColor(COLOR_GRAYTEXT));
  } else {
    SetTextColor(di.hDC, GetSysColor(COLOR_BTNTEXT));
  }
  DrawTextW(di.hDC, text, -1, &t, kFlags);
  if (di.itemState & ODS_FOCUS) {
    InflateRect(&r, -4, -4);
    DrawFocusRect(di.hDC, &r);
  }
  SelectObject(di.hDC, old);
}

// The menu bar draws each title clipped to its measured width, and the ink of the last letter
// reaches past that width: each title carries a little invisible room after it.
constexpr wchar_t kTitleRoom[] = L"\u00A0\u00A0\u00A0";
// A pop-up menu draws the shortcuts' column right where its widest caption ends ("ВосстановитьCtrl+R"):
// a caption with a shortcut keeps some invisible room before the tab that starts it.
constexpr wchar_t kShortcutRoom[] = L"\u00A0\u00A0\u00A0\u00A0\u00A0\u00A0";
// Puts the invisible room in front of the tab, if there is one: "Удалить\tDel" becomes "Удалить",
// six no-break spaces, the tab and "Del". A caption without a shortcut comes back unchanged.
std::wstring ItemText(const std::string& caption) {
  std::wstring text = Wide(caption);
  if (const size_t tab = text.find(L'\t'); tab != std::wstring::npos) text.insert(tab, kShortcutRoom);
  return text;
}
void Append(HMENU menu, int id, const std::string& caption) {
  AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(id), ItemText(caption).c_str());
}

// Create compares the bar's texts with this function's result when it removes entries, so titles
// must be both added and compared through it; a bare caption would not match because of the added
// spaces.
std::wstring BarTitle(const std::string& title) { return Wide(title) + kTitleRoom; }
// With MF_POPUP the id argument carries the handle of the pop-up menu. The bar then owns the
// pop-up and destroys it along with itself.
void AppendTitle(HMENU bar, HMENU popup, const std::string& title) {
  AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), BarTitle(title).c_str());
}
void AppendTitle(HMENU bar, int id, const std::string& title) {
  AppendMenuW(bar, MF_STRING, static_cast<UINT_PTR>(id), BarTitle(title).c_str());
}

}  // namespace

// Keeps a reference only, so the Program must outlive the window. No window exists until Create.
MainWindow::MainWindow(Program& program) : p_(program) {}

// WM_DESTROY has normally removed the icon already; DeleteTrayIcon does nothing the second time.
// This call covers a window object that goes away without that message.
MainWindow::~MainWindow() {
  DeleteTrayIcon();
  if (accel_) DestroyAcceleratorTable(accel_);
}

// Builds the window in an order that matters: menus, window, controls, then the program's data,
// and only then the timers that work on them. False means that the window itself could not be
// created.
bool MainWindow::Create() {
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&icc);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &MainWindow::Proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  // A window class takes a system colour as its index plus one, so that colour 0 is not mistaken
  // for no brush.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
  wc.lpszClassName = kMainWindowClass;
  RegisterClassExW(&wc);
  CreateMenus();
  // The last argument hands this object to Proc, which picks it up in WM_NCCREATE and ties it to
  // the handle. The menu bar must exist by now, as it is attached here.
  hwnd_ = CreateWindowExW(0, kMainWindowClass, Wide(MainWindowCaption()).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                          CW_USEDEFAULT, CW_USEDEFAULT, 1300, 560, nullptr, menu_, GetModuleHandleW(nullptr), this);
  if (!hwnd_) return false;
  CreateControls();
  // The hook keeps a copy of the handle and only posts a message, which returns at once from
  // whatever thread calls it. The waiting work then runs in Handle, on the window's own thread,
  // where controls may be touched.
  p_.dispatcher().SetArrivalHook([h = hwnd_] { PostMessageW(h, kDispatchMessage, 0, 0); });

  p_.Create();
  ShowExchangeLogState();
  RefreshList();
  if (p_.tables().MeterCount > 0) {
    // Setting the list's selection from code sends no LBN_SELCHANGE, so the grid has to be told
    // separately.
    Select(0);
    ShowListIndex(0);
  }
  ApplyPollingState();
  SetTimer(hwnd_, kMainTimer, 500, nullptr);
  SetTimer(hwnd_, kProfileTimer, 1000, nullptr);
  SetTimer(hwnd_, kOpcTimer, kOpcTickMs, nullptr);
  // The listeners of transparent channels, TCP client mode and the reserve link: they open only
  // with polling, so the ticks cost nothing while it is off.
  SetTimer(hwnd_, kTransparentTimer, 100, nullptr);
  SetTimer(hwnd_, kClientModeTimer, 200, nullptr);
  if (p_.configuratorMode()) {
    // The remote commands instead of the local server's.
    for (int id : {kAddModem, kOpenModems, kSaveModems, kTransparentChannels, kGroups, kTransparent})
      DeleteMenu(menu_, static_cast<UINT>(id), MF_BYCOMMAND);
    // Top-level entries with nothing left to offer go, menu and all.
    const auto titles = MainMenuTitles(true);
    // From the last entry to the first: deleting one shifts the positions after it, which a
    // forward walk would then skip.
    for (int i = GetMenuItemCount(menu_) - 1; i >= 0; --i) {
      wchar_t text[128] = {};
      GetMenuStringW(menu_, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
      if (std::none_of(titles.begin(), titles.end(), [&](const std::string& t) { return BarTitle(t) == text; }))
        DeleteMenu(menu_, static_cast<UINT>(i), MF_BYPOSITION);
    }
    ShowWindow(GetDlgItem(hwnd_, kGroups), SW_HIDE);
    ShowWindow(GetDlgItem(hwnd_, kTransparent), SW_HIDE);
    // The first Layout ran with the two buttons still visible; this one closes the gap they left.
    Layout();
    ShowWindow(hwnd_, SW_SHOW);
  } else {
    for (int id : {kRemoteWrite, kRemoteRead, kRemotePassword}) DeleteMenu(menu_, static_cast<UINT>(id), MF_BYCOMMAND);
    // Outside configurator mode the window is not shown here: it starts hidden, with the tray icon
    // as the way to it.
    CreateTrayIcon();
    // The window is already hidden, so only the restoring entry is offered.
    EnableMenuItem(tray_, kHide, MF_BYCOMMAND | MF_GRAYED);
  }
  // Changes to the menu bar of an existing window do not show until the bar is redrawn.
  DrawMenuBar(hwnd_);
  // A damaged SET4TM.cfg or cnf.ini: said once, before anything can write over them.
  if (const std::string problem = p_.TakeStartupMessage(); !problem.empty())
    MessageBoxUtf8(hwnd_, problem, kProductName, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  return true;
}

// Adds the commands of both modes; Create later deletes those that the current mode does not
// offer. The pop-ups kept as members are the ones used after this: the file menu for its changing
// caption, the others to be opened at the mouse.
void MainWindow::CreateMenus() {
  menu_ = CreateMenu();
  fileMenu_ = CreatePopupMenu();
  Append(fileMenu_, kOpenMeters, "Открыть  список счетчиков");
  Append(fileMenu_, kSaveMeters, "Сохранить список счетчиков");
  Append(fileMenu_, kRemoteWrite, "Записать конфигурацию в удаленный ОРС-сервер");
  Append(fileMenu_, kRemoteRead, "Считать конфигурацию из удаленного ОРС-сервера");
  Append(fileMenu_, kOpenModems, "Открыть список GSM-модемов");
  Append(fileMenu_, kSaveModems, "Сохранить список GSM-модемов");
  // A first caption only: Create sets the right one with ShowExchangeLogState once the program's
  // data is there.
  Append(fileMenu_, kExchangeLog, ExchangeLogCaption(false));
  Append(fileMenu_, kExit, "Выход");
  HMENU device = CreatePopupMenu();
  Append(device, kMenuAddMeter, "Добавить счетчик\tCtrl+N");
  Append(device, kAddModem, "Добавить GSM-модем\tCtrl+G");
  Append(device, kMenuEdit, "Изменить параметры\tCtrl+E");
  Append(device, kMenuDelete, "Удалить\tDel");
  Append(device, kProfile1All, "Скачать профиль мощности № 1 всех счетчиков");
  Append(device, kProfile2All, "Скачать профиль мощности № 2 всех счетчиков");
  Append(device, kCopyMeter, "Создать копию счетчика\tCtrl+C");
  HMENU server = CreatePopupMenu();
  Append(server, kRegister, "Зарегистрировать");
  Append(server, kUnregister, "Разрегистрировать");
  Append(server, kShowClients, "Показать соединения клиентов");
  Append(server, kOpcUaSettings, "Настройка OPC UA сервера");
  Append(server, kRemotePassword, "Установить пароль для удаленной загрузки конфигурации");
  HMENU reserve = CreatePopupMenu();
  Append(reserve, kReserveSettings, "Настройка");
  Append(reserve, kReserveState, "Просмотр состояния");
  AppendTitle(menu_, fileMenu_, "Файл");
  AppendTitle(menu_, device, "Устройство");
  AppendTitle(menu_, server, "Сервер");
  // This title and the last two have no pop-up under them: a click on the bar sends their command
  // directly.
  AppendTitle(menu_, kTransparentChannels, "Прозрачные каналы");
  AppendTitle(menu_, reserve, "Резервирование серверов");
  AppendTitle(menu_, kHelp, "Помощь");
  AppendTitle(menu_, kAbout, "О программе");

  tray_ = CreatePopupMenu();
  Append(tray_, kRestore, "&Восстановить\tCtrl+R");
  Append(tray_, kHide, "&Скрыть\tCtrl+H");
  AppendMenuW(tray_, MF_SEPARATOR, 0, nullptr);
  Append(tray_, kTrayExit, "В&ыход\tAlt+X");
  popupCopy_ = CreatePopupMenu();
  Append(popupCopy_, kPopupCopy, "Создать копию счетчика");
  Append(popupCopy_, kPopupDelete, "Удалить счетчик");
  popupProfile_ = CreatePopupMenu();
  Append(popupProfile_, kPopupProfile1, "Скачать профиль мощности №1 (весь за раз)");
  Append(popupProfile_, kPopupProfile2, "Скачать профиль мощности №2 (весь за раз)");
  Append(popupProfile_, kPopupProfileHda, "Скачать профиль мощности №1 одновременно с основным опросом");

  // The text after a caption's tab only displays a shortcut; this table makes it work. Each key
  // sends the id of its menu entry, so OnCommand handles both alike. The two have to be changed
  // together.
  ACCEL keys[] = {{FCONTROL | FVIRTKEY, 'N', static_cast<WORD>(kMenuAddMeter)},
                  {FCONTROL | FVIRTKEY, 'G', static_cast<WORD>(kAddModem)},
                  {FCONTROL | FVIRTKEY, 'E', static_cast<WORD>(kMenuEdit)},
                  {FVIRTKEY, VK_DELETE, static_cast<WORD>(kMenuDelete)},
                  {FCONTROL | FVIRTKEY, 'C', static_cast<WORD>(kCopyMeter)},
                  {FCONTROL | FVIRTKEY, 'R', static_cast<WORD>(kRestore)},
                  {FCONTROL | FVIRTKEY, 'H', static_cast<WORD>(kHide)},
                  {FALT | FVIRTKEY, 'X', static_cast<WORD>(kTrayExit)}};
  accel_ = CreateAcceleratorTableW(keys, static_cast<int>(std::size(keys)));
}

void MainWindow::CreateControls() {
  Child(hwnd_, L"BUTTON", "Добавить счетчик", BS_OWNERDRAW | WS_TABSTOP, kAddMeter);
  Child(hwnd_, L"BUTTON", "Изменить", BS_OWNERDRAW | WS_TABSTOP, kEdit);
  Child(hwnd_, L"BUTTON", "Удалить", BS_OWNERDRAW | WS_TABSTOP, kDelete);
  Child(hwnd_, L"BUTTON", PollingButtonCaption(false), BS_OWNERDRAW | WS_TABSTOP, kPolling);
  Child(hwnd_, L"BUTTON", "OPC UA", BS_OWNERDRAW | WS_TABSTOP, kOpcUa);
  Child(hwnd_, L"BUTTON", "Группы опроса", BS_OWNERDRAW | WS_TABSTOP, kGroups);
  Child(hwnd_, L"BUTTON", "Прозрачн. канал", BS_OWNERDRAW | WS_TABSTOP, kTransparent);
  Child(hwnd_, L"BUTTON", "Запретить считывать защелк. дан.", BS_AUTOCHECKBOX | WS_TABSTOP, kLatchBan);
  Child(hwnd_, L"STATIC", "Клиен:", SS_LEFT, kClientsLabel);
  Child(hwnd_, L"STATIC", "0", SS_LEFT, kClientCount);
  Child(hwnd_, L"STATIC", "Групп:", SS_LEFT, kGroupsLabel);
  Child(hwnd_, L"STATIC", "0", SS_LEFT, kGroupCount);
  Child(hwnd_, L"STATIC", "0", SS_LEFT, kThreadCount);
  // The list is deliberately not sorted by the control: row numbers are used as indexes into the
  // program's entries, so rows must stay in the order they were added. LBS_NOTIFY is what makes it
  // report a change of selection.
  list_ = Child(hwnd_, L"LISTBOX", "", LBS_NOTIFY | WS_VSCROLL | WS_BORDER | LBS_NOINTEGRALHEIGHT | WS_TABSTOP, kList);
  // With LVS_OWNERDATA the grid stores no texts, only a row count, and asks for each visible cell
  // through LVN_GETDISPINFOW, answered in OnGridDisplay.
  grid_ = Child(hwnd_, WC_LISTVIEWW, "", LVS_REPORT | LVS_OWNERDATA | LVS_SINGLESEL | WS_BORDER | WS_TABSTOP, kGrid);
  ListView_SetExtendedListViewStyle(grid_, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES | LVS_EX_DOUBLEBUFFER);
  for (int c = 0; c < static_cast<int>(std::size(kGridColumnOf)); ++c) {
    std::wstring header = Wide(GridHeader(kGridColumnOf[c]));
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT | LVCF_WIDTH;
    // Starting widths; the Layout call at the end fits them to the texts and the window.
    col.cx = kGridBaseWidths[static_cast<size_t>(c)];
    col.pszText = header.data();
    ListView_InsertColumn(grid_, c, &col);
  }
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  path_ = Child(hwnd_, L"STATIC", Narrow(cwd), SS_LEFT | SS_SUNKEN, kPath);
  Layout();
}

namespace {

// Width of a text in the control's font.
int TextWidth(HWND control, const std::string& text) {
  HDC dc = GetDC(control);
  // A fresh DC has the system's default font selected, so without this the width would be measured
  // in a font that the control does not draw with.
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
  const std::wstring w = Wide(text);
  SIZE size{};
  GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return size.cx;
}

}  // namespace

// Places the controls from the current client size. It runs at creation, on each WM_SIZE once the
// list exists, and after the configurator hides its buttons.
void MainWindow::Layout() {
  RECT r;
  GetClientRect(hwnd_, &r);
  const int w = r.right, h = r.bottom;
  // The top panel, left to right, each control as wide as its longest caption needs.
  enum Shape { Button, Box, Label };
  // Several captions for one control mean that it is sized for the widest, so the polling button
  // keeps its width when its text changes. The counters reserve room for five digits in the same
  // way.
  struct Place {
    int id;
    Shape shape;
    std::vector<std::string> captions;
  } top[] = {{kAddMeter, Button, {"Добавить счетчик"}},
             {kEdit, Button, {"Изменить"}},
             {kDelete, Button, {"Удалить"}},
             {kPolling, Button, {PollingButtonCaption(false), PollingButtonCaption(true)}},
             {kOpcUa, Button, {"OPC UA"}},
             {kGroups, Button, {"Группы опроса"}},
             {kTransparent, Button, {"Прозрачн. канал"}},
             {kLatchBan, Box, {"Запретить считывать защелк. дан."}},
             {kClientsLabel, Label, {"Клиен:"}},
             {kClientCount, Label, {"00000"}},
             {kGroupsLabel, Label, {"Групп:"}},
             {kGroupCount, Label, {"00000"}},
             {kThreadCount, Label, {"00000"}}};
  int x = 4;
  for (const Place& pl : top) {
    HWND c = GetDlgItem(hwnd_, pl.id);
    // Reads the control's own style rather than IsWindowVisible, which would report every control
    // as hidden while the main window itself is still hidden, as it is during Create.
    if (!(GetWindowLongW(c, GWL_STYLE) & WS_VISIBLE)) continue;  // hidden in configurator mode
    int text = 0;
    for (const auto& caption : pl.captions) text = std::max(text, TextWidth(c, caption));
    // A text 100 pixels wide gives a button of 120 or a label of 104. The check box adds the width
    // of its mark and 12 pixels instead.
    const int width = text + (pl.shape == Button ? 20 : pl.shape == Box ? GetSystemMetrics(SM_CXMENUCHECK) + 12 : 4);
    if (pl.shape == Label) MoveWindow(c, x, 10, width, 18, FALSE);
    else MoveWindow(c, x, 5, width, 26, FALSE);
    // Continues the example: a button of 120 starting at 4 puts the next control at 128.
    x += width + (pl.shape == Label ? 2 : 4);
  }
  // In a client area 500 pixels high the list and grid get 500 - 36 - 22 = 442 pixels, from 36 to
  // 478, and the path line takes the last 22.
  MoveWindow(list_, 0, kTop, kListWidth, h - kTop - kPathHeight, TRUE);
  MoveWindow(grid_, kListWidth, kTop, w - kListWidth, h - kTop - kPathHeight, TRUE);
  MoveWindow(path_, 0, h - kPathHeight, w, kPathHeight, TRUE);
  // Must follow the grid's move, because it reads the grid's new client width.
  FitGridColumns();
  // The panel's controls were moved without repainting, so the whole window is redrawn once here.
  InvalidateRect(hwnd_, nullptr, TRUE);
}

// Measures the description column over its header and every row, not just the visible ones, so the
// cost grows with the row count. That is why it runs on a resize or a change of what is shown and
// not on the timer.
void MainWindow::FitGridColumns() {
  int description = ListView_GetStringWidth(grid_, Wide(p_.GridHeaderText(2)).c_str());
  for (size_t r = 0, n = p_.GridRowCount(); r < n; ++r)
    description = std::max(description, ListView_GetStringWidth(grid_, Wide(p_.GridText(r, 2)).c_str()));
  RECT view;
  GetClientRect(grid_, &view);  // without the scroll bar while the rows need one
  // The margins are added because a list view cell draws its text inside the column's edges: a
  // longest text of 200 pixels asks for a column of 216.
  const auto widths = GridColumnWidths(view.right, description + kCellMargins);
  for (int c = 0; c < static_cast<int>(widths.size()); ++c) ListView_SetColumnWidth(grid_, c, widths[static_cast<size_t>(c)]);
}

LRESULT CALLBACK MainWindow::Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // The first message that carries the creation argument. The handle is stored here since
  // CreateWindowExW has not returned yet, while Handle already needs hwnd_ for the messages sent
  // during creation.
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    self->hwnd_ = h;
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  // Messages that come before WM_NCCREATE find no object yet and get the default handling.
  if (!self) return DefWindowProcW(h, msg, wp, lp);
  // An exception must not leave a window procedure, as the system's code lies between it and the
  // message loop. It is logged, the message counts as handled, and the program goes on.
  try {
    return self->Handle(msg, wp, lp);
  } catch (const std::exception& e) {
    self->p_.LogException(e.what(), typeid(e).name());
  } catch (...) {
    self->p_.LogException("unknown error", "unknown");
  }
  return 0;
}

// A case that returns has dealt with the message; one that breaks passes it on to the default
// handling at the end.
LRESULT MainWindow::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kDispatchMessage:
      p_.dispatcher().RunPending();
      return 0;
    case WM_TIMER:
      OnTimer(wp);
      return 0;
    case WM_SIZE:
      // A size message can arrive while the window is being created, before there are controls to
      // place.
      if (list_) Layout();
      return 0;
    case WM_COMMAND:
      // The list's notifications end here, so its id never reaches OnCommand. Only a change to a
      // real row is acted on.
      if (LOWORD(wp) == kList) {
        if (HIWORD(wp) == LBN_SELCHANGE && Selection() >= 0) ShowListIndex(Selection());
        return 0;
      }
      // Menu entries, shortcuts and buttons all carry their id in the low word, so one handler
      // serves the three.
      OnCommand(LOWORD(wp));
      return 0;
    case WM_DRAWITEM: {
      const auto* di = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      if (di->CtlType != ODT_BUTTON) break;
      DrawPanelButton(*di);
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* n = reinterpret_cast<NMHDR*>(lp);
      if (n->idFrom == kGrid && n->code == LVN_GETDISPINFOW) OnGridDisplay(reinterpret_cast<NMLVDISPINFOW*>(lp));
      return 0;
    }
    case WM_CONTEXTMENU:
      if (reinterpret_cast<HWND>(wp) == list_) {
        POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        // While polling runs the menu offers profile downloads, otherwise copying and deleting.
        // Its commands act on the selected row, and a right click does not select the row under
        // the mouse.
        TrackPopupMenu(p_.PollingActive() ? popupProfile_ : popupCopy_, TPM_LEFTALIGN, pt.x, pt.y, 0, hwnd_, nullptr);
        return 0;
      }
      break;
    case WM_INITMENUPOPUP:
      if (reinterpret_cast<HMENU>(wp) == fileMenu_) ShowExchangeLogState();  // the meter dialog may have switched it
      break;
    case kTrayMessage:
      // A press opens the tray menu only once a double click can no longer follow: opened at
      // once, the second click of a double click would land on one of its items ("Выход").
      if (lp == WM_LBUTTONDOWN) {
        SetTimer(hwnd_, kTrayMenuTimer, GetDoubleClickTime(), nullptr);
      } else if (lp == WM_LBUTTONDBLCLK) {
        KillTimer(hwnd_, kTrayMenuTimer);
        Restore();
      }
      return 0;
    case WM_SYSCOMMAND: {
      LRESULT r = DefWindowProcW(hwnd_, msg, wp, lp);
      // The system uses the low four bits of the command for itself, so they are masked off before
      // comparing. The default handling has already minimised the window, which is then hidden as
      // well.
      if ((wp & 0xFFF0) == SC_MINIMIZE) HideToTray();
      return r;
    }
    case WM_CLOSE:
      // Telling the OPC clients to go pumps messages while it waits; a second close arriving
      // then (the last client letting go) must not run the close again inside this one.
      if (closing_) return 0;
      // Never cleared again: once begun, the close goes through to DestroyWindow.
      closing_ = true;
      // A list that still cannot be written is said before the program ends with it.
      if (const std::string unsaved = p_.SaveOnClose(); !unsaved.empty())
        MessageBoxUtf8(hwnd_, unsaved, kProductName, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
      // Serving stops before the connected clients are shut down, so that no new activation comes
      // to an instance that is ending. Both need the window and its message loop still alive, so
      // DestroyWindow comes last.
      if (stopServing_) stopServing_();
      opcda::sOPC::Instance().ShutDown();
      DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      // Some of these may not be running; stopping such a timer has no effect.
      for (UINT_PTR t : {kMainTimer, kLatchTimer, kAveragingTimer, kProfileTimer, kSqlTimer, kOpcTimer, kTransparentTimer,
                         kClientModeTimer, kTrayMenuTimer})
        KillTimer(hwnd_, t);
      DeleteTrayIcon();
      // Makes GetMessageW return 0, which ends the loop in wWinMain.
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

void MainWindow::OnGridDisplay(NMLVDISPINFOW* info) {
  if (!(info->item.mask & LVIF_TEXT)) return;
  const int col = info->item.iSubItem;
  // Columns 0 to 6 of the list view stand for grid columns 1 to 7; another index would read past
  // the table.
  if (col < 0 || col >= static_cast<int>(std::size(kGridColumnOf))) return;
  // The list view reads the text through the pointer after this method has returned, so it lies in
  // a member; a local string would be gone by then. The next cell overwrites it.
  cell_ = Wide(p_.GridText(static_cast<size_t>(info->item.iItem), kGridColumnOf[col]));
  info->item.pszText = cell_.data();
}

void MainWindow::OnTimer(UINT_PTR id) {
  switch (id) {
    case kMainTimer: {
      p_.MainTick();
      SetDlgItemInt(hwnd_, kClientCount, static_cast<UINT>(opcda::sOPC::Instance().GetServerCount()), FALSE);
      SetDlgItemInt(hwnd_, kGroupCount, static_cast<UINT>(opcda::sOPC::Instance().GetGroupCount()), FALSE);
      SetDlgItemInt(hwnd_, kThreadCount, static_cast<UINT>(p_.PollThreadCount()), FALSE);
      const bool ban = p_.engine().ZapretFixPar.load();
      // The flag can differ from the box when something other than a click has set it. The box is
      // touched only on a difference, which spares a repaint at each tick, and setting it from
      // code sends no click back to OnCommand.
      if ((IsDlgButtonChecked(hwnd_, kLatchBan) == BST_CHECKED) != ban) CheckDlgButton(hwnd_, kLatchBan, ban ? BST_CHECKED : BST_UNCHECKED);
      if (IsWindowVisible(hwnd_) && !IsIconic(hwnd_)) {
        // Only the visible rows ask for their texts: cheap even for 1 400 rows.
        const int first = ListView_GetTopIndex(grid_);
        // The last index is included: with row 10 on top and 20 full rows on a page, rows 10 to 30
        // are redrawn, which covers a partly visible one at the bottom.
        ListView_RedrawItems(grid_, first, first + ListView_GetCountPerPage(grid_));
      }
      break;
    }
    case kLatchTimer: p_.LatchTick(); break;
    case kAveragingTimer: p_.AveragingTick(); break;
    case kProfileTimer: p_.ProfileTick(); break;
    case kSqlTimer: p_.SqlExportTick(); break;
    case kOpcTimer: opcda::sOPC::Instance().TickGroups(); break;
    case kTransparentTimer:
      p_.TransparentTick();
      p_.ReservePoll();
      break;
    case kClientModeTimer: p_.ClientModeTick(); break;
    case kTrayMenuTimer: {
      // A timer repeats until stopped, and the menu call below pumps messages while it is open, so
      // without this the next tick would try to open the menu again.
      KillTimer(hwnd_, kTrayMenuTimer);
      POINT pt;
      GetCursorPos(&pt);
      // A menu opened for a window that is not in the foreground would stay open when the user
      // clicks elsewhere.
      SetForegroundWindow(hwnd_);
      TrackPopupMenu(tray_, TPM_LEFTALIGN, pt.x, pt.y, 0, hwnd_, nullptr);
      PostMessageW(hwnd_, WM_NULL, 0, 0);  // so that the menu closes when the user clicks elsewhere
      break;
    }
    default: break;
  }
}

// Gives -1 when no row is selected, as LB_ERR has that value; callers test for it or pass it on.
int MainWindow::Selection() const { return static_cast<int>(SendMessageW(list_, LB_GETCURSEL, 0, 0)); }
// The control sends no LBN_SELCHANGE for this, so callers follow with ShowListIndex when the grid
// must change too. An index of -1 clears the selection.
void MainWindow::Select(int index) { SendMessageW(list_, LB_SETCURSEL, static_cast<WPARAM>(index), 0); }

// Refills the list from the program, which also drops the selection; a caller that needs one sets
// it again. Redrawing is off meanwhile, so a long list is painted once and not row by row.
void MainWindow::RefreshList() {
  SendMessageW(list_, WM_SETREDRAW, FALSE, 0);
  SendMessageW(list_, LB_RESETCONTENT, 0, 0);
  for (const auto& line : p_.ListLines()) SendMessageW(list_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(line).c_str()));
  SendMessageW(list_, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(list_, nullptr, TRUE);
}

// Tells the program first which entry is selected, because the headers, row count and texts read
// afterwards depend on it. The count goes to the grid before the columns are fitted, as it decides
// whether a scroll bar takes some of the width.
void MainWindow::ShowListIndex(int index) {
  p_.SelectListIndex(index);
  ShowGridHeaders();
  ListView_SetItemCountEx(grid_, static_cast<int>(p_.GridRowCount()), 0);
  FitGridColumns();
  InvalidateRect(grid_, nullptr, TRUE);
}

// A meter's headers, or the modem status grid's header row.
void MainWindow::ShowGridHeaders() {
  for (int c = 0; c < static_cast<int>(std::size(kGridColumnOf)); ++c) {
    std::wstring header = Wide(p_.GridHeaderText(kGridColumnOf[c]));
    LVCOLUMNW col{};
    // Only the text is replaced; the widths are left to FitGridColumns.
    col.mask = LVCF_TEXT;
    col.pszText = header.data();
    ListView_SetColumn(grid_, c, &col);
  }
}

void MainWindow::EnableEditing(bool on) {
  for (int id : {kAddMeter, kEdit, kDelete, kGroups, kOpcUa}) EnableWindow(GetDlgItem(hwnd_, id), on);
  static constexpr struct {
    int id;
    const char* name;
  } kCommands[] = {{kMenuAddMeter, "N4"}, {kMenuEdit, "N6"},        {kMenuDelete, "N5"},   {kAddModem, "GSM1"},
                   {kCopyMeter, "Make_copy_d"}, {kOpenModems, "GSM2"}, {kOpcUaSettings, "OPCUA1"}};
  // MenuCommandEnabled is asked with the polling state, the opposite of `on`, hence the negation.
  for (const auto& c : kCommands)
    EnableMenuItem(menu_, static_cast<UINT>(c.id), MF_BYCOMMAND | (MenuCommandEnabled(c.name, !on) ? MF_ENABLED : MF_GRAYED));
}

// Reads the actual state from the program instead of taking it as an argument, so it is right also
// after a start that was refused or a list that was opened.
void MainWindow::ApplyPollingState() {
  const bool active = p_.PollingActive();
  SetDlgItemTextW(hwnd_, kPolling, Wide(PollingButtonCaption(active)).c_str());
  EnableEditing(EditingEnabled(active));
  ApplyTimers();
}

// May be called repeatedly: setting a timer that already runs just restarts it with the new
// period. The checks for more than zero keep a switched-off period from becoming a timer that
// fires as fast as it can.
void MainWindow::ApplyTimers() {
  const PollingTimers& t = p_.Timers();
  if (t.latchMs > 0) SetTimer(hwnd_, kLatchTimer, static_cast<UINT>(t.latchMs), nullptr);
  if (t.averaging) SetTimer(hwnd_, kAveragingTimer, 1000, nullptr);
  if (t.sqlExportMs > 0) SetTimer(hwnd_, kSqlTimer, static_cast<UINT>(t.sqlExportMs), nullptr);
  else KillTimer(hwnd_, kSqlTimer);
}

// A refusal is shown as a message, and the button then shows whether polling really runs, not what
// was asked for.
void MainWindow::Toggle(bool polling) {
  if (std::string refused = p_.BeginPolling(polling); !refused.empty()) Message(refused);
  ApplyPollingState();
  ShowListIndex(Selection());
}

void MainWindow::CreateTrayIcon() {
  // Hiding can be asked for when the icon is already there; a second one must not be added under
  // the same id.
  if (trayIcon_) return;
  icon_ = {};
  icon_.cbSize = sizeof(icon_);
  icon_.hWnd = hwnd_;
  icon_.uID = 1;
  icon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  icon_.uCallbackMessage = kTrayMessage;
  icon_.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
  // The structure was zeroed above and one character is left free, so even a name cut to this
  // length stays terminated.
  wcsncpy(icon_.szTip, Wide(kProductName).c_str(), std::size(icon_.szTip) - 1);
  // When the shell refuses the icon the flag stays false, so the next HideToTray tries again.
  trayIcon_ = Shell_NotifyIconW(NIM_ADD, &icon_);
}

void MainWindow::DeleteTrayIcon() {
  if (!trayIcon_) return;
  Shell_NotifyIconW(NIM_DELETE, &icon_);
  trayIcon_ = false;
}

void MainWindow::HideToTray() {
  if (p_.configuratorMode()) return;  // the configurator stays on the taskbar
  ShowWindow(hwnd_, SW_HIDE);
  CreateTrayIcon();
  EnableMenuItem(tray_, kHide, MF_BYCOMMAND | MF_GRAYED);
  EnableMenuItem(tray_, kRestore, MF_BYCOMMAND | MF_ENABLED);
}

// Minimising leaves the window both iconic and hidden, so it is restored as well as shown. The
// icon goes away, since it exists only while the window is hidden.
void MainWindow::Restore() {
  ShowWindow(hwnd_, SW_RESTORE);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  DeleteTrayIcon();
  EnableMenuItem(tray_, kRestore, MF_BYCOMMAND | MF_GRAYED);
  EnableMenuItem(tray_, kHide, MF_BYCOMMAND | MF_ENABLED);
}

void MainWindow::Message(const std::string& text) const { MessageBoxUtf8(hwnd_, text, kProductName, MB_OK | MB_ICONINFORMATION); }

void MainWindow::OnCommand(int id) {
  // Checked here as well as by greying buttons and menu entries, since the same ids also arrive
  // from shortcuts and pop-up menus, which EnableEditing does not grey.
  const bool editing = EditingEnabled(p_.PollingActive());
  switch (id) {
    case kAddMeter:
    case kMenuAddMeter:
      if (editing) AddMeterCommand();
      break;
    case kEdit:
    case kMenuEdit:
      if (editing) EditCommand();
      break;
    case kDelete:
    case kMenuDelete:
    case kPopupDelete:
      if (editing) DeleteCommand();
      break;
    case kCopyMeter:
    case kPopupCopy:
      CopyCommand();
      break;
    case kPolling: Toggle(!p_.PollingActive()); break;
    case kOpcUa:
    case kOpcUaSettings:
      if (editing) OpcUaCommand();
      break;
    case kGroups:
      if (editing) GroupsCommand();
      break;
    // The box switches its own mark before it reports the click, so the state read here is already
    // the new one.
    case kLatchBan: p_.engine().ZapretFixPar = IsDlgButtonChecked(hwnd_, kLatchBan) == BST_CHECKED; break;
    case kOpenMeters: OpenMeterList(); break;
    case kSaveMeters: SaveMeterListAs(); break;
    case kRemoteWrite: RemoteCommand(true); break;
    case kRemoteRead: RemoteCommand(false); break;
    case kRemotePassword: PasswordCommand(); break;
    case kExchangeLog: ExchangeLogToggle(); break;
    // Posted, so that this command finishes first and the close takes the same path as the
    // window's own close button, saving included.
    case kExit: PostMessageW(hwnd_, WM_CLOSE, 0, 0); break;
    case kTrayExit: TrayExitCommand(); break;
    case kProfile1All: p_.ProfileOfAllMeters(1); break;
    case kProfile2All: p_.ProfileOfAllMeters(2); break;
    // Rows count from 0 and meters from 1, so row 0 is meter 1; with no selection the number
    // passed is 0.
    case kPopupProfile1: Message(p_.Requests().ProfileOfMeter(Selection() + 1, 1)); break;
    case kPopupProfile2: Message(p_.Requests().ProfileOfMeter(Selection() + 1, 2)); break;
    case kPopupProfileHda: {
      // The name is asked for through this callback, which gets a proposed name and gives nullopt
      // when the user cancels. An empty result text is not shown.
      const std::string text = p_.Requests().UserHdaProfileOfMeter(Selection() + 1, 1, [&](const std::string& proposed) {
        return AskFileName(hwnd_, true, "*.txt|*.txt", proposed, "txt");
      });
      if (!text.empty()) Message(text);
      break;
    }
    case kReserveSettings: RunReserveSettingsDialog(hwnd_, p_.dir()); break;
    case kReserveState: RunReserveStateWindow(hwnd_, p_.reserve()); break;
    case kAbout: RunAboutBox(hwnd_, p_.configuratorMode()); break;
    case kHelp: {
      const auto doc = p_.dir() / (p_.configuratorMode() ? "OPC_UA_manual.pdf" : "manual.pdf");
      ShellExecuteW(hwnd_, L"open", doc.wstring().c_str(), nullptr, p_.dir().wstring().c_str(), SW_SHOWMAXIMIZED);
      break;
    }
    case kRestore: Restore(); break;
    case kHide: HideToTray(); break;
    case kRegister: opcda::RegisterFromMenu(opcda::sOPC::Instance()); break;
    case kUnregister: opcda::UnregisterFromMenu(opcda::sOPC::Instance()); break;
    case kShowClients: Message(p_.ClientConnectionsText()); break;
    case kAddModem:
      if (editing) AddModemCommand();
      break;
    case kOpenModems: OpenModemList(); break;
    case kSaveModems: SaveModemListAs(); break;
    case kTransparent:
    case kTransparentChannels: TransparentCommand(); break;
    default:
      break;
  }
}

// Takes a slot in the tables before the dialog opens, since the form and the dialog both refer to
// it. The meter is added only when the dialog is accepted; otherwise the earlier selection is put
// back. The lists are saved in both cases.
void MainWindow::AddMeterCommand() {
  Tables& t = p_.tables();
  const int remembered = Selection();
  const int32_t slot = ReserveNewMeterSlot(t);
  MeterForm form = NewMeterForm(t, slot, p_.settings().Timeout_Merc230);
  form.PortTCP = 32100;
  form.DTR = true;
  if (RunMeterDialog(hwnd_, p_, slot, form)) {
    const int32_t m = AddMeter(t, form, remembered);
    RefreshList();
    // The new meter's number counts from 1, its row from 0.
    Select(m - 1);
    ShowListIndex(m - 1);
  } else {
    RefreshList();
    if (remembered >= 0) Select(remembered);
  }
  SaveMeterListOrSay();
  SaveModemListOrSay();
}

// The selected row may be a meter, a modem or neither. A meter's form is a copy, stored back only
// when the dialog is accepted, so cancelling leaves its values as they were. The lists are saved
// and shown again either way.
void MainWindow::EditCommand() {
  const int index = Selection();
  if (index < 0) return;
  const ListEntry e = p_.EntryAt(index);
  if (e.kind == ListEntry::Kind::Meter) {
    MeterForm form = MeterFormOf(p_.tables(), e.number, p_.settings().Timeout_Merc230);
    if (RunMeterDialog(hwnd_, p_, e.number, form)) StoreMeterForm(form, p_.tables(), e.number, "set4TM");
  } else if (e.kind == ListEntry::Kind::Modem) {
    EditModemCommand(e.number);
  }
  SaveMeterListOrSay();
  RefreshList();
  Select(index);
  ShowListIndex(index);
  SaveModemListOrSay();
}

void MainWindow::DeleteCommand() {
  const int index = Selection();
  if (index < 0) return;
  const ListEntry e = p_.EntryAt(index);
  int reselect = index;
  if (e.kind == ListEntry::Kind::Meter) {
    // Only a plain yes deletes; no, cancel or closing the box leave everything as it is.
    if (MessageBoxUtf8(hwnd_, "Вы действительно хотите удалить ?", kProductName, MB_YESNOCANCEL | MB_ICONWARNING) != IDYES)
      return;
    reselect = DeleteMeter(p_.tables(), e.number);
  } else if (e.kind == ListEntry::Kind::Modem) {
    if (!DeleteModemCommand(e.number)) return;
  }
  RefreshList();
  if (p_.tables().MeterCount > 0) ShowListIndex(0);
  if (reselect >= 0) {
    Select(reselect);
    ShowListIndex(reselect);
  } else {
    // A negative row means that nothing is left to select, so the grid is emptied by setting its
    // row count to zero.
    ListView_SetItemCountEx(grid_, 0, 0);
  }
  SaveMeterListOrSay();
  SaveModemListOrSay();
}

void MainWindow::CopyCommand() {
  // OnCommand calls this without the editing check that it makes for adding, changing and
  // deleting, so the check is here.
  if (p_.PollingActive()) return;
  // Seeded once and kept between calls. The callback below draws numbers from 0 to 98 from it.
  static std::mt19937 random{std::random_device{}()};
  if (!CopyMeter(p_.tables(), Selection() + 1, [] { return static_cast<int>(random() % 99); })) return;
  RefreshList();
  SaveMeterListOrSay();
  SaveModemListOrSay();
}

void MainWindow::OpenMeterList() {
  auto file = AskFileName(hwnd_, false, "*.cfg|*.cfg", "", "");
  if (!file) return;  // cancelled: nothing changes
  const std::string problem = p_.OpenMeterList(PathFromUtf8(*file));
  // The list and grid show what the program now holds, and the panel whether it polls.
  RefreshList();
  const int32_t meters = p_.tables().MeterCount;
  // Turns the program's selection back into a row. Meter 3 is row 2; with 3 meters, modem 1 is row
  // 3 + 1 + 1 = 5. With neither selected the row is -1.
  const int shown = p_.SelectedMeter() > 0 ? p_.SelectedMeter() - 1 : p_.SelectedModem() > 0 ? meters + 1 + p_.SelectedModem() : -1;
  if (shown >= 0) Select(shown);
  ShowListIndex(shown);
  ApplyPollingState();
  // Said last, so that the window behind the message already shows the state that it speaks of.
  if (!problem.empty()) MessageBoxUtf8(hwnd_, problem, kProductName, MB_OK | MB_ICONERROR);
}

void MainWindow::SaveMeterListAs() {
  auto file = AskFileName(hwnd_, true, "*.cfg|*.cfg", "", "cfg");
  if (!file) return;
  const std::filesystem::path chosen = PathFromUtf8(*file);
  if (!p_.SaveMeterListAs(chosen)) MessageBoxUtf8(hwnd_, NotSavedAsText(ListFile::Meters, chosen), kProductName, MB_OK | MB_ICONERROR);
}

void MainWindow::GroupsCommand() {
  RunGroupsDialog(hwnd_, p_);
  SaveGroupsOrSay();  // whatever the dialog's result
}

void MainWindow::OpcUaCommand() {
  RunOpcUaDialog(hwnd_, p_);
  SaveMeterListOrSay();
}

void MainWindow::RemoteCommand(bool write) {
  const auto confDev = p_.dir() / "conf_dev.ini";
  RemoteEndpoint endpoint = LoadRemoteEndpoint(confDev);
  std::string password;
  if (!RunRemoteDialog(hwnd_, write ? kRemoteWriteCaption : kRemoteReadCaption, endpoint, password)) return;
  // The exchange below runs on the window's thread and the window does not respond until it
  // returns, so the wait cursor is shown for that time.
  HCURSOR old = SetCursor(LoadCursor(nullptr, IDC_WAIT));
  RemoteOutcome r = write ? WriteRemoteConfig(endpoint, password, p_.dir()) : p_.ReadRemoteConfiguration(endpoint, password);
  SetCursor(old);
  // Settings are reloaded before the list is shown, and each only when the outcome says that it
  // changed.
  if (r.settingsChanged) p_.ReloadSettings();
  if (r.meterListChanged) {
    RefreshList();
    if (p_.tables().MeterCount > 0) {
      Select(0);
      ShowListIndex(0);
    }
  }
  if (!r.message.empty()) MessageBoxUtf8(hwnd_, r.message, kProductName, MB_OK | (r.error ? MB_ICONERROR : MB_ICONINFORMATION));
}

void MainWindow::PasswordCommand() {
  const std::string caption = "Установить пароль для удаленной загрузки конфигурации";
  // Written at OK: when cnf.ini refuses it, the question stays open with the password typed.
  AskText(hwnd_, caption, caption, true, [&](const std::string& pwd) { return SetRemotePassword(pwd, p_.dir()); });
}

void MainWindow::ExchangeLogToggle() {
  // The running lines follow the flag at their next exchange.
  if (const std::string warning = ToggleExchangeLog(p_.settings().Save_Obmen_v_File); !warning.empty()) Message(warning);
  ShowExchangeLogState();
}

void MainWindow::ShowExchangeLogState() {
  // Replaces the whole entry, so its id is given again; without it the command would no longer be
  // found.
  ModifyMenuW(fileMenu_, kExchangeLog, MF_BYCOMMAND | MF_STRING, kExchangeLog,
              Wide(ExchangeLogCaption(p_.settings().Save_Obmen_v_File)).c_str());
}

void MainWindow::TrayExitCommand() {
  // The message box pumps messages while it waits, so the tray menu or Alt+X could ask a second
  // time on top of the first question.
  if (askingExit_) return;  // the question is already on the screen
  askingExit_ = true;
  const int answer = MessageBoxUtf8(hwnd_, TrayExitQuestion(p_.PollingActive()), kProductName,
                                    MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND);
  askingExit_ = false;
  // Goes through WM_CLOSE, so the lists are saved and the clients told before the window is
  // destroyed.
  if (answer == IDYES) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

}  // namespace orv::app::win
