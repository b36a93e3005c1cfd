// Orvanta.exe as its user meets it, on a virtual display under wine: the main window with the
// simulated meters' values, the second start, the polling toggle, the meter editor, poll groups,
// the small dialogs, and the configurator against a real service. The script beside this file
// prepares the display, the simulator, the demo folder and the service.
#include <winsock2.h>  // before windows.h, which would bring the old socket header
#include <commctrl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "core/gsm_modems.h"
#include "core/meter_list_file.h"
#include "core/protocol/frames.h"
#include "core/text.h"
#include "windows_app/tests/ui/driver.h"
#include "windows_app/tests/ui/ui_fixture.h"
#include "windows_app/win32/ids.h"

namespace orv::app::uitest {
namespace {
namespace fs = std::filesystem;
using namespace orv::app::ids;

// A loopback TCP client of this process: a converter in TCP client mode, or a reserve server.
class Peer {
 public:
  explicit Peer(uint16_t port) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The program opens its ports with polling, shortly after its window appears.
    WaitUntil([&] {
      s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      if (connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return true;
      closesocket(s_);
      s_ = INVALID_SOCKET;
      Sleep(50);
      return false;
    });
    DWORD limit = 60000;  // a fail-safe only
    if (s_ != INVALID_SOCKET) setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof(limit));
  }
  ~Peer() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    WSACleanup();
  }
  bool Connected() const { return s_ != INVALID_SOCKET; }
  void Send(const std::string& text) { send(s_, text.data(), static_cast<int>(text.size()), 0); }
  // Reads until `text` came (or the connection ended).
  std::string ReadUntil(const std::string& text) {
    std::string got;
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      const int n = recv(s_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // A port free for the program to listen on.
  static uint16_t FreePort() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closesocket(s);
    WSACleanup();
    return ntohs(a.sin_port);
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

TEST_F(OrvantaUi, ShowsTheSimulatedMetersValuesAndSavesAtClose) {
  WithDemo();
  ASSERT_TRUE(Start());
  EXPECT_FALSE(IsWindowVisible(main));  // it starts in the tray
  Command(main, kRestore);
  ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(main) != FALSE; }));
  EXPECT_EQ(ListItems(Item(kList)),
            (std::vector<std::string>{"Feeder1 | Ввод 1", "Feeder2 | Ввод 2", "Boiler | Котельная"}));
  EXPECT_EQ(Text(Item(kPolling)), "Остановить опрос");
  EXPECT_FALSE(Enabled(Item(kAddMeter)));
  SelectListLine(main, kList, 2);
  HWND grid = Item(kGrid);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 13 && GridText(grid, 1, 0) == "Psum"; })) << GridRowCount(grid);
  // Values of the simulator arrive through polling and show with good quality.
  ASSERT_TRUE(WaitUntil([&] { return GridText(grid, 1, 3) == "Good" && !GridText(grid, 1, 2).empty(); }))
      << GridText(grid, 1, 2) << " " << GridText(grid, 1, 3);
  EXPECT_NE(GridText(grid, 0, 3), "Bad");  // the link alarm row

  // A second start shows its message and ends; the first goes on.
  AppProcess second(dir / "Orvanta.exe");
  EXPECT_EQ(WaitMessageBox(second.pid(), IDOK), "Приложение уже запущено! ОРС-сервер свёрнут в системный трей.");
  EXPECT_EQ(second.WaitExit(), std::optional<DWORD>(0));
  EXPECT_TRUE(app->Running());

  // Minimising puts it back into the tray; the tray menu's "Восстановить" brings it out again.
  PostMessageW(main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(main); }));
  Command(main, kRestore);
  ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(main) != FALSE; }));

  Close();
  EXPECT_TRUE(fs::exists(dir / "SET4TM.val"));
  EXPECT_EQ(FileText(dir / "SET4TM.gr"), "0\r\n");
  EXPECT_FALSE(fs::exists(dir / "error_set4.log"));
}

// A visible pop-up menu of the process `pid` (the tray menu), or none.
HWND OpenMenu(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found;
  } s{pid, nullptr};
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        wchar_t cls[16] = {};
        GetClassNameW(h, cls, 16);
        if (owner != s.pid || wcscmp(cls, L"#32768") != 0 || !IsWindowVisible(h)) return TRUE;
        s.found = h;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// The mouse on the tray icon, as the notification area reports it to the program.
void TrayMouse(HWND main, std::initializer_list<UINT> events) {
  for (UINT e : events) PostMessageW(main, kTrayMessage, 1, e);
}

// A click on the tray icon: the menu it opens (none when it did not open).
HWND TrayMenuOfAClick(HWND main, DWORD pid) {
  TrayMouse(main, {WM_LBUTTONDOWN, WM_LBUTTONUP});
  HWND menu = nullptr;
  WaitUntil([&] { return (menu = OpenMenu(pid)) != nullptr; });
  return menu;
}

// The system's double-click time for one test; the usual one again after it.
class DoubleClickTime {
 public:
  bool Set(UINT ms) { return SystemParametersInfoW(SPI_SETDOUBLECLICKTIME, ms, nullptr, SPIF_UPDATEINIFILE) != FALSE; }
  ~DoubleClickTime() { Set(usual_); }

 private:
  UINT usual_ = GetDoubleClickTime();
};

// A double click on the tray icon opens the main window and chooses nothing from the tray menu;
// a single click opens the menu once a double click can no longer follow. The double-click
// time is set long for the double click, so that the two clicks never count as two single ones
// however slowly this machine delivers them, and short for the single click.
TEST_F(OrvantaUi, TrayDoubleClickOpensTheWindowAndNeverChoosesFromTheMenu) {
  WithDemo();
  DoubleClickTime doubleClick;
  ASSERT_TRUE(doubleClick.Set(30000));
  ASSERT_TRUE(Start());
  EXPECT_FALSE(IsWindowVisible(main));
  TrayMouse(main, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP});
  ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(main) != FALSE; }));
  EXPECT_EQ(OpenMenu(app->pid()), nullptr) << "the tray menu opened under the second click";
  PostMessageW(main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(main); }));
  EXPECT_TRUE(app->Running());
  Close();

  ASSERT_TRUE(doubleClick.Set(100));
  ASSERT_TRUE(Start());
  HWND menu = TrayMenuOfAClick(main, app->pid());
  ASSERT_TRUE(menu);
  EXPECT_FALSE(IsWindowVisible(main));
  // Its first item, "Восстановить", by the keyboard.
  PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(main) != FALSE; }));
  EXPECT_TRUE(WaitUntil([&] { return OpenMenu(app->pid()) == nullptr; }));
  Close();
}

// The tray menu's "Выход", chosen as a user does (the icon clicked, the last item taken): the
// program asks first, goes on after "No" and ends after "Yes".
TEST_F(OrvantaUi, TrayMenuExitAsksBeforeEndingPolling) {
  WithDemo();
  DoubleClickTime doubleClick;
  ASSERT_TRUE(doubleClick.Set(100));
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUntil([&] { return Text(Item(kPolling)) == "Остановить опрос"; }));
  for (const int answer : {IDNO, IDYES}) {
    HWND menu = TrayMenuOfAClick(main, app->pid());
    ASSERT_TRUE(menu);
    PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);  // from no item up: the last, "Выход"
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    BoxIcon icon = BoxIcon::Unknown;
    EXPECT_EQ(WaitMessageBox(app->pid(), answer, &icon),
              "Завершить работу программы? Опрос счетчиков будет остановлен, клиенты OPC отключены.");
    EXPECT_EQ(icon, BoxIcon::Question);
  }
  const auto code = app->WaitExit();
  ASSERT_TRUE(code.has_value()) << "Orvanta did not end after \"Yes\"";
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(fs::exists(dir / "SET4TM.val"));  // an ordinary close, files saved
}

// "Открыть список счетчиков" while polling: the list, the grid and the lines all take the list
// opened, and the grid's columns fill the view.
TEST_F(OrvantaUi, AListOpenedWhilePollingIsPolledAndShown) {
  WithDemo();
  Tables t;
  ASSERT_TRUE(LoadMeterListFile(dir / "SET4TM.cfg", t));
  t.MeterCount = 1;
  TSET4TM& m = t.SET4TM_Array[1];
  m.Name = "Щит";
  m.Rus_Name.clear();
  m.Kol_Params = 2;  // its first two parameters of the demo's twelve
  ASSERT_TRUE(SaveMeterListFile(dir / "other.cfg", t));
  ASSERT_TRUE(StartShown());
  SelectListLine(main, kList, 2);
  HWND grid = Item(kGrid);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 13 && GridText(grid, 1, 3) == "Good"; }));

  Command(main, kOpenMeters);
  ASSERT_TRUE(AnswerFileDialog(app->pid(), Narrow((dir / "other.cfg").wstring())));
  ASSERT_TRUE(WaitUntil([&] { return ListItems(Item(kList)) == std::vector<std::string>{"Щит"}; }));
  EXPECT_EQ(Text(Item(kPolling)), "Остановить опрос");
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 3; })) << GridRowCount(grid);
  EXPECT_EQ(SendMessageW(Item(kList), LB_GETCURSEL, 0, 0), 0);
  // The new list's line polls: its values come.
  ASSERT_TRUE(WaitUntil([&] { return GridText(grid, 2, 3) == "Good"; })) << GridText(grid, 2, 3);
  // Nothing empty to the right of the last column.
  RECT view{};
  GetClientRect(grid, &view);
  int columns = 0;
  for (int c = 0; c < 7; ++c) columns += static_cast<int>(SendMessageW(grid, LVM_GETCOLUMNWIDTH, c, 0));
  EXPECT_EQ(columns, view.right);
  Close();
}

// The grid of a meter that refuses one parameter with status 05: each row shows the status
// byte and the answer its value came from, and the marker walks down the list with the poll.
TEST_F(OrvantaUi, GridShowsEachRowsStatusByteAndAnswerAndThePollsMarker) {
  WithDemo();
  // The demo's first meter at address 4, which refuses the phase B voltage (entry 14).
  Tables t;
  ASSERT_TRUE(LoadMeterListFile(dir / "SET4TM.cfg", t));
  t.SET4TM_Array[1].Adress = 4;
  ASSERT_TRUE(SaveMeterListFile(dir / "SET4TM.cfg", t));
  const auto& list = t.SET4TM_Array[1].Numbers_Of_Params_Which_IN_Opros;
  ASSERT_EQ(list[3], 13);
  ASSERT_EQ(list[4], 14);
  ASSERT_TRUE(StartShown());
  SelectListLine(main, kList, 0);
  HWND grid = Item(kGrid);
  EXPECT_EQ(GridColumnTitle(grid, 5), "Флаг");
  EXPECT_EQ(GridColumnTitle(grid, 6), "Ответ");
  // Rows: 0 the link alarm, then the poll list; list-view column c is the grid's column c + 1.
  const std::string refused = HexDump(BuildFrame(4, Bytes{0x05}, kTypeCrcCrc16));
  auto row = [&](int r) { return GridText(grid, r, 3) + " | " + GridText(grid, r, 5) + " | " + GridText(grid, r, 6); };
  // The refused parameter: bad, status 05 and the meter's four bytes; the one before it: good,
  // 00 and the answer with its data.
  EXPECT_TRUE(WaitUntil([&] { return row(4) == "Bad | 05 | " + refused; })) << row(4);
  EXPECT_TRUE(WaitUntil([&] { return row(3).rfind("Good | 00 | 04 00 ", 0) == 0; })) << row(3);
  // The marker walks down the list with the poll. (The rows are read one by one while the poll
  // goes on, so one sweep may see it in two places; the program's tests check that it is in one.)
  std::set<int> marked;
  const int rows = GridRowCount(grid);
  EXPECT_TRUE(WaitUntil([&] {
    for (int r = 0; r < rows; ++r)
      if (GridText(grid, r, 4) == "*") marked.insert(r);
    return marked.size() >= 3;
  })) << marked.size();
  Close();
}

// An installer registers or unregisters the program while it runs: done, and no message box.
TEST_F(OrvantaUi, RegistrationSwitchesWorkWhileTheProgramRuns) {
  WithDemo();
  ASSERT_TRUE(Start());
  const wchar_t* classKey = L"CLSID\\{3E097C8E-1D70-4D82-A028-1A44F7678CF0}";
  const std::wstring serverKey = std::wstring(classKey) + L"\\LocalServer32";
  for (const wchar_t* sw : {L"/RegServer", L"/UnregServer"}) {
    AppProcess reg(dir / "Orvanta.exe", sw);
    const auto code = reg.WaitExit();
    if (!code) ADD_FAILURE() << "no end, it shows: " << WaitMessageBox(reg.pid(), IDOK);
    EXPECT_EQ(code, std::optional<DWORD>(0)) << Narrow(sw);
    HKEY key = nullptr;
    const bool registered = RegOpenKeyExW(HKEY_CLASSES_ROOT, serverKey.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (key) RegCloseKey(key);
    EXPECT_EQ(registered, std::wstring(sw) == L"/RegServer") << Narrow(sw);
  }
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, classKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  if (key) RegCloseKey(key);
  EXPECT_TRUE(app->Running());
  Close();
}

// Bytes of a file, read as FileText reads it.
std::string FileBytes(const fs::path& p) { return Utf8ToCp1251(FileText(p)); }

TEST_F(OrvantaUi, DamagedMeterListIsReportedAtStartAndKeptBeforeItIsWritten) {
  WithDemo();
  // The first meter's speed (line 4) spoiled by a hand edit.
  std::string damaged = FileBytes(dir / "SET4TM.cfg");
  size_t line4 = 0;
  for (int i = 1; i < 4; ++i) line4 = damaged.find("\r\n", line4) + 2;
  damaged.replace(line4, damaged.find("\r\n", line4) - line4, "96OO");
  std::ofstream(dir / "SET4TM.cfg", std::ios::binary) << damaged;
  ASSERT_TRUE(Start());
  BoxIcon icon = BoxIcon::Unknown;
  const std::string told = WaitMessageBox(app->pid(), IDOK, &icon);
  EXPECT_NE(told.find("Ошибка в файле списка счетчиков «" + Narrow((dir / "SET4TM.cfg").wstring()) + "», строка 4: "),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("«96OO»"), std::string::npos) << told;
  EXPECT_EQ(icon, BoxIcon::Error);
  EXPECT_EQ(FileBytes(dir / "SET4TM.cfg"), damaged);
  EXPECT_FALSE(fs::exists(dir / "SET4TM.cfg.bad"));

  // "Добавить счетчик", Cancel: the list is written now, the damaged file kept beside it.
  Command(main, kMenuAddMeter);
  HWND d = Dialog(kMeterDialog);
  ASSERT_TRUE(d);
  Click(d, IDCANCEL);
  ASSERT_TRUE(WaitUntil([&] { return FileBytes(dir / "SET4TM.cfg") != damaged; }));
  EXPECT_EQ(FileBytes(dir / "SET4TM.cfg.bad"), damaged);

  // "Открыть список счетчиков" of another damaged file names that file.
  const fs::path other = dir / "other.cfg";
  std::ofstream(other, std::ios::binary) << std::string("1\r\nA\0B\r\n", 8);
  Command(main, kOpenMeters);
  ASSERT_TRUE(AnswerFileDialog(app->pid(), Narrow(other.wstring())));
  icon = BoxIcon::Unknown;
  const std::string opened = WaitMessageBox(app->pid(), IDOK, &icon);
  EXPECT_EQ(opened.rfind("Ошибка в файле списка счетчиков «" + Narrow(other.wstring()) + "»: в строке 2 нулевой байт", 0), 0u)
      << opened;
  EXPECT_EQ(icon, BoxIcon::Error);
  Close();
  // The start's failed read is in the exception log, as every caught failure is.
  EXPECT_NE(FileText(dir / "error_set4.log").find("MeterListError"), std::string::npos);
  fs::remove(dir / "error_set4.log");
}

// Files that cannot be read or written, as a user meets them: a damaged group file is named at
// start and left alone until the groups change, then kept beside it; a settings dialog whose
// file cannot be replaced (a folder stands in its place) says so and stays open with what was
// typed; a modem list not written is written at exit.
TEST_F(OrvantaUi, FilesThatCannotBeReadOrWrittenAreSaidAndNothingTypedIsLost) {
  WithDemo();
  const std::string damaged = Utf8ToCp1251("2\r\nУтро\r\n1\r\n07:30\r\n1\r\nFeeder1\r\nВечер\r\n");
  std::ofstream(dir / "SET4TM.gr", std::ios::binary) << damaged;
  ASSERT_TRUE(Start());
  BoxIcon icon = BoxIcon::Unknown;
  const std::string told = WaitMessageBox(app->pid(), IDOK, &icon);
  EXPECT_NE(told.find("Ошибка в файле групп опроса «" + Narrow((dir / "SET4TM.gr").wstring()) +
                      "», строка 7: файл обрывается, не дойдя до «число времен опроса группы 2»."),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("SET4TM.gr.bad"), std::string::npos) << told;
  EXPECT_EQ(icon, BoxIcon::Error);
  Command(main, kPolling);
  ASSERT_TRUE(WaitUntil([&] { return Text(Item(kPolling)) == "Начать опрос"; }));

  // "Закрыть" with the groups as read leaves the file; the dialog opened again shows the group.
  Command(main, kGroups);
  HWND groups = Dialog("Группы опроса счетчиков");
  ASSERT_TRUE(groups);
  EXPECT_EQ(ListItems(GetDlgItem(groups, kGroupList)), std::vector<std::string>{"Утро"});
  Click(groups, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(groups); }));
  Command(main, kGroups);
  groups = Dialog("Группы опроса счетчиков");
  ASSERT_TRUE(groups);
  EXPECT_EQ(FileBytes(dir / "SET4TM.gr"), damaged);
  EXPECT_FALSE(fs::exists(dir / "SET4TM.gr.bad"));
  // A group added: the groups replace the file, which is kept beside it.
  Click(groups, kGroupAdd);
  HWND editor = Dialog("Редактор группы опроса счетчиков");
  ASSERT_TRUE(editor);
  Click(editor, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return ListItems(GetDlgItem(groups, kGroupList)).size() == 2; }));
  Click(groups, IDOK);
  icon = BoxIcon::Unknown;
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK, &icon),
            "Группы опроса записаны в файл «" + Narrow((dir / "SET4TM.gr").wstring()) +
                "». Прежний файл, который не удалось прочитать при запуске, сохранен рядом под именем «SET4TM.gr.bad».");
  EXPECT_EQ(icon, BoxIcon::Information);
  EXPECT_EQ(FileBytes(dir / "SET4TM.gr.bad"), damaged);
  EXPECT_EQ(FileText(dir / "SET4TM.gr").rfind("2\r\nУтро\r\n1\r\n07:30\r\n", 0), 0u) << FileText(dir / "SET4TM.gr");

  // cnf.ini cannot be replaced: "Дополнительные настройки" and the meter dialog say so at OK and
  // stay open with the values typed; OK again once it can be written.
  const fs::path cnf = dir / "cnf.ini";
  auto block = [&](const fs::path& file) {
    fs::remove(file);
    fs::create_directories(file / "held");
  };
  block(cnf);
  SelectListLine(main, kList, 0);
  Command(main, kEdit);
  HWND d = Dialog(kMeterDialog);
  ASSERT_TRUE(d);
  HWND more = TimeoutAndDailyRegistersOk(d);
  ASSERT_TRUE(more);
  const std::string cnfText = Narrow(cnf.wstring());
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK, &icon).rfind("Дополнительные настройки не записаны в файл «" + cnfText + "»", 0), 0u);
  EXPECT_EQ(icon, BoxIcon::Error);
  EXPECT_TRUE(IsWindowVisible(more));
  EXPECT_TRUE(Checked(GetDlgItem(more, kEday)));
  fs::remove_all(cnf);
  Click(more, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return FileText(cnf).find("Eday_opros_one_raz=1") != std::string::npos; }));
  block(cnf);
  Click(d, IDOK);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK, &icon).rfind("Настройки не записаны в файл «" + cnfText + "»", 0), 0u);
  EXPECT_TRUE(IsWindowVisible(d));
  EXPECT_EQ(Text(GetDlgItem(d, kTimeout)), "250");
  fs::remove_all(cnf);
  Click(d, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return FileText(cnf).find("Timeout_Merc230=250") != std::string::npos; }));

  // "Использовать резервирование" with reserv.ini in the way: the same.
  block(dir / "reserv.ini");
  Command(main, kReserveSettings);
  HWND reserve = Dialog("Настройка резервирования серверов");
  ASSERT_TRUE(reserve);
  SetChecked(reserve, kReserveUse, true);
  Click(reserve, IDOK);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK)
                .rfind("Настройки резервирования не записаны в файл «" + Narrow((dir / "reserv.ini").wstring()) + "»", 0),
            0u);
  EXPECT_TRUE(IsWindowVisible(reserve));
  fs::remove_all(dir / "reserv.ini");
  Click(reserve, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return FileText(dir / "reserv.ini").find("Use_Reserv=1") != std::string::npos; }));

  // A modem added while SET4TM.gsm cannot be written: said, and written at exit once it can.
  block(dir / "SET4TM.gsm");
  Command(main, kAddModem);
  HWND modem = Dialog("Параметры GSM-модема");
  ASSERT_TRUE(modem);
  SetText(GetDlgItem(modem, kGsmName), "Шлюз1");
  Click(modem, IDOK);
  const std::string notWritten = WaitMessageBox(app->pid(), IDOK);
  EXPECT_EQ(notWritten.rfind("Список GSM-модемов не записан в файл «", 0), 0u) << notWritten;
  EXPECT_NE(notWritten.find("при выходе из программы"), std::string::npos) << notWritten;
  fs::remove_all(dir / "SET4TM.gsm");
  Close();
  EXPECT_NE(FileText(dir / "SET4TM.gsm").find("Шлюз1"), std::string::npos);
  EXPECT_NE(FileText(dir / "error_set4.log").find("SET4TM.gr"), std::string::npos);
  fs::remove(dir / "error_set4.log");
}

TEST_F(OrvantaUi, AStartAfterAKilledInstanceRuns) {
  WithDemo();
  ASSERT_TRUE(Start());
  app.reset();  // killed: its mutex is abandoned, not released
  ASSERT_TRUE(Start());
  EXPECT_TRUE(app->Running());
  Close();
}

TEST_F(OrvantaUi, MeterEditorAddsAndDeletesWhilePollingIsOff) {
  WithDemo();
  ASSERT_TRUE(Start());
  Command(main, kPolling);
  ASSERT_TRUE(WaitUntil([&] { return Text(Item(kPolling)) == "Начать опрос"; }));
  EXPECT_TRUE(Enabled(Item(kAddMeter)));

  SelectListLine(main, kList, 0);
  Command(main, kAddMeter);
  HWND d = Dialog(kMeterDialog);
  ASSERT_TRUE(d);
  EXPECT_EQ(Text(GetDlgItem(d, kNamePC)), "Set4_4");
  EXPECT_EQ(SendMessageW(GetDlgItem(d, kPwd), EM_GETLIMITTEXT, 0, 0), 6) << "a meter password has six characters";
  SetText(GetDlgItem(d, kNamePC), "Новый");
  SetText(GetDlgItem(d, kPhone), "+7000");
  // A new meter opens its channel, but with no password: OK asks first, and "No" goes back.
  EXPECT_TRUE(Checked(GetDlgItem(d, kAutoOpenCH)));
  Click(d, IDOK);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDNO).rfind("Включено «Открывать канал связи», но пароль не задан.", 0), 0u);
  EXPECT_TRUE(IsWindowVisible(d));
  EXPECT_EQ(ListItems(Item(kList)).size(), 3u);
  // Six Russian letters are a meter's password: stored as six windows-1251 bytes, nothing asked.
  SetText(GetDlgItem(d, kPwd), "пароль");
  Click(d, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return ListItems(Item(kList)).size() == 4; }));
  EXPECT_EQ(ListItems(Item(kList))[1], "Новый");  // right after the selected meter
  EXPECT_NE(FileText(dir / "SET4TM.cfg").find("Новый"), std::string::npos);
  EXPECT_NE(FileBytes(dir / "SET4TM.cfg").find("\r\n\xEF\xE0\xF0\xEE\xEB\xFC\r\n"), std::string::npos);

  // Cancel in the add dialog changes nothing.
  Command(main, kAddMeter);
  d = Dialog(kMeterDialog);
  ASSERT_TRUE(d);
  Click(d, IDCANCEL);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(d); }));
  EXPECT_EQ(ListItems(Item(kList)).size(), 4u);

  // The settings half of the same dialog writes cnf.ini and drops the kept values.
  // The main tick writes the value file anew at every even minute, so the kept file counts as
  // dropped once it is gone or holds something else than what was kept.
  const std::string kept = "kept under the old settings\n";
  std::ofstream(dir / "SET4TM.val") << kept;
  SelectListLine(main, kList, 0);
  Command(main, kEdit);
  d = Dialog(kMeterDialog);
  ASSERT_TRUE(d);
  EXPECT_EQ(Text(GetDlgItem(d, kNamePC)), "Feeder1");
  EXPECT_EQ(ListItems(GetDlgItem(d, kPollList)).size(), 12u);
  // Entries wider than the parameter lists scroll sideways to their end (the demo polls energy
  // registers whose descriptions are long).
  for (int id : {kCatalogueList, kPollList}) {
    HWND list = GetDlgItem(d, id);
    RECT r{};
    GetClientRect(list, &r);
    EXPECT_TRUE(GetWindowLongW(list, GWL_STYLE) & WS_HSCROLL) << id;
    EXPECT_GT(SendMessageW(list, LB_GETHORIZONTALEXTENT, 0, 0), r.right) << id;
  }
  SelectListLine(d, kCatalogueList, 2);  // entry 3, not polled yet
  Click(d, kAddParam);
  ASSERT_TRUE(WaitUntil([&] { return ListItems(GetDlgItem(d, kPollList)).size() == 13; }));
  HWND more = TimeoutAndDailyRegistersOk(d);
  ASSERT_TRUE(more);
  ASSERT_TRUE(WaitUntil([&] { return FileText(dir / "cnf.ini").find("Eday_opros_one_raz=1") != std::string::npos; }));
  Click(d, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return FileText(dir / "cnf.ini").find("Timeout_Merc230=250") != std::string::npos; }));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(dir / "SET4TM.val") || FileText(dir / "SET4TM.val") != kept; }));

  SelectListLine(main, kList, 1);
  Command(main, kDelete);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDNO), "Вы действительно хотите удалить ?");
  EXPECT_EQ(ListItems(Item(kList)).size(), 4u);
  Command(main, kDelete);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDYES), "Вы действительно хотите удалить ?");
  ASSERT_TRUE(WaitUntil([&] { return ListItems(Item(kList)).size() == 3; }));
  EXPECT_EQ(FileText(dir / "SET4TM.cfg").find("Новый"), std::string::npos);

  // A viewer holds the list open without delete sharing: the file is never rewritten in place, so
  // the copy is not written, the user is told, and the file stays whole; the next save writes it.
  const std::string before = FileBytes(dir / "SET4TM.cfg");
  HANDLE viewer = CreateFileW((dir / "SET4TM.cfg").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  SelectListLine(main, kList, 0);
  Command(main, kCopyMeter);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK).rfind("Список счетчиков не записан в файл «", 0), 0u);
  CloseHandle(viewer);
  EXPECT_EQ(FileBytes(dir / "SET4TM.cfg"), before);
  ASSERT_EQ(ListItems(Item(kList)).size(), 4u);
  SelectListLine(main, kList, 3);
  Command(main, kDelete);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDYES), "Вы действительно хотите удалить ?");
  ASSERT_TRUE(WaitUntil([&] { return ListItems(Item(kList)).size() == 3; }));
  EXPECT_EQ(FileBytes(dir / "SET4TM.cfg"), before);
  Close();
}

TEST_F(OrvantaUi, PollGroupsAndSmallDialogs) {
  WithDemo();
  ASSERT_TRUE(Start());
  Command(main, kPolling);
  ASSERT_TRUE(WaitUntil([&] { return Enabled(Item(kGroups)) != FALSE; }));

  Command(main, kGroups);
  HWND groups = Dialog("Группы опроса счетчиков");
  ASSERT_TRUE(groups);
  Click(groups, kGroupEdit);  // nothing selected
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK), "Не выделен ни один пункт");
  Click(groups, kGroupAdd);
  HWND editor = Dialog("Редактор группы опроса счетчиков");
  ASSERT_TRUE(editor);
  EXPECT_EQ(Text(GetDlgItem(editor, kGroupName)), "Group1");
  SetText(GetDlgItem(editor, kGroupName), "Утро");
  // The times are typed into the grid's rows; the second is one character short of a time.
  HWND times = GetDlgItem(editor, kGroupTimes);
  ASSERT_EQ(GridRowCount(times), 1);  // a new group starts with one empty row
  SetText(GetDlgItem(editor, kTimeText), "07:30");
  Click(editor, kTimeAdd);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(times) == 2; }));
  SetText(GetDlgItem(editor, kTimeText), "8:30");
  ASSERT_TRUE(WaitUntil([&] { return GridText(times, 1, 1) == "8:30"; }));
  Click(editor, kMeterAdd);
  ASSERT_TRUE(WaitUntil([&] { return ListItems(GetDlgItem(editor, kGroupMeters)).size() == 1; }));
  Click(editor, kMeterAdd);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK), "Такое имя уже есть в списке!");
  // A time the file cannot keep is named at OK, and the editor stays open at its row.
  Click(editor, IDOK);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK),
            "Строка 2: «8:30» — не время опроса.\nВремя записывается пятью знаками в виде чч:мм (часы от 00 до 23, "
            "минуты от 00 до 59), например 09:45.");
  EXPECT_TRUE(IsWindowVisible(editor));
  ASSERT_TRUE(WaitUntil([&] { return Text(GetDlgItem(editor, kTimeText)) == "8:30"; }));
  SetText(GetDlgItem(editor, kTimeText), "08:30");
  ASSERT_TRUE(WaitUntil([&] { return GridText(times, 1, 1) == "08:30"; }));
  Click(editor, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return ListItems(GetDlgItem(groups, kGroupList)) == std::vector<std::string>{"Утро"}; }));
  // A viewer holds the group file open: the groups are not written, the user is told, and the
  // program keeps them for the next save.
  HANDLE viewer = CreateFileW((dir / "SET4TM.gr").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  Click(groups, IDOK);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK).rfind("Группы опроса не записаны в файл «", 0), 0u);
  CloseHandle(viewer);
  EXPECT_EQ(FileText(dir / "SET4TM.gr"), "");
  Command(main, kGroups);
  groups = Dialog("Группы опроса счетчиков");
  ASSERT_TRUE(groups);
  EXPECT_EQ(ListItems(GetDlgItem(groups, kGroupList)), std::vector<std::string>{"Утро"});
  Click(groups, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return FileText(dir / "SET4TM.gr") == "1\r\nУтро\r\n2\r\n07:30\r\n08:30\r\n1\r\nFeeder1\r\n"; }))
      << FileText(dir / "SET4TM.gr");

  Command(main, kOpcUa);
  HWND ua = Dialog("Настройки ОРС UA сервера (Отдача данных по OPC UA)");
  ASSERT_TRUE(ua);
  EXPECT_EQ(Text(GetDlgItem(ua, kUaPort)), "16680");
  Click(ua, IDCANCEL);

  Command(main, kReserveState);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK), "Нет резервирования");
  Command(main, kAbout);
  HWND about = Dialog("О программе");
  ASSERT_TRUE(about);
  Click(about, IDOK);
  Close();
}

// A press on one list and a release over the other, as the mouse sends them.
void DragListLine(HWND dialog, int fromId, int index, int toId) {
  HWND from = GetDlgItem(dialog, fromId), to = GetDlgItem(dialog, toId);
  const int h = static_cast<int>(SendMessageW(from, LB_GETITEMHEIGHT, 0, 0));
  const int top = static_cast<int>(SendMessageW(from, LB_GETTOPINDEX, 0, 0));
  PostMessageW(from, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, (index - top) * h + h / 2));
  RECT r;
  GetWindowRect(to, &r);
  POINT over{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  ScreenToClient(from, &over);
  PostMessageW(from, WM_LBUTTONUP, 0, MAKELPARAM(over.x, over.y));
}

TEST_F(OrvantaUi, GsmModemsTransparentChannelsAndParameterDrag) {
  WithDemo();
  ASSERT_TRUE(Start());
  Command(main, kPolling);
  ASSERT_TRUE(WaitUntil([&] { return Text(Item(kPolling)) == "Начать опрос"; }));
  const std::string modemDialog = "Параметры GSM-модема";

  // A fresh dialog shows its defaults; an answer timeout out of its range is refused at OK.
  Command(main, kAddModem);
  HWND d = Dialog(modemDialog);
  ASSERT_TRUE(d);
  EXPECT_EQ(Text(GetDlgItem(d, kGsmCbst)), "71,0,1");
  EXPECT_EQ(Text(GetDlgItem(d, kGsmTimeout)), "400");
  EXPECT_EQ(Text(GetDlgItem(d, kGsmType)), "GSM-шлюз Меркурий 228");
  EXPECT_EQ(Text(GetDlgItem(d, kGsmGatewaySpeed)), "9600");
  EXPECT_EQ(Text(GetDlgItem(d, kGsmSkipTimeout)), "600");
  EXPECT_EQ(Text(GetDlgItem(d, kGsmEndPause)), "4");
  SetText(GetDlgItem(d, kGsmName), "Шлюз1");
  SetText(GetDlgItem(d, kGsmPort), "\\\\.\\COM5");
  SetText(GetDlgItem(d, kGsmTimeout), "100");
  Click(d, IDOK);
  EXPECT_NE(WaitMessageBox(app->pid(), IDOK).find("Поле «Таймаут ожидания ответа модема, мсек»: «100» — вне допустимых пределов."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "SET4TM.gsm"));
  SetText(GetDlgItem(d, kGsmTimeout), "300");
  Click(d, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return ListItems(Item(kList)).size() == 6; }));
  EXPECT_EQ(ListItems(Item(kList))[4], "GSM-модемы:");
  EXPECT_EQ(ListItems(Item(kList))[5], "Шлюз1 \\\\.\\COM5");
  EXPECT_NE(FileText(dir / "SET4TM.gsm").find("Шлюз1\r\n\\\\.\\COM5\r\n"), std::string::npos);

  // The next add shows what the dialog showed last; an emptied name is generated.
  Command(main, kAddModem);
  d = Dialog(modemDialog);
  ASSERT_TRUE(d);
  EXPECT_EQ(Text(GetDlgItem(d, kGsmName)), "Шлюз1");
  EXPECT_EQ(Text(GetDlgItem(d, kGsmTimeout)), "300");
  SetText(GetDlgItem(d, kGsmName), "");
  Click(d, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return ListItems(Item(kList)).size() == 7; }));
  EXPECT_EQ(ListItems(Item(kList))[6], "GSMmodem2 \\\\.\\COM5");

  SelectListLine(main, kList, 5);
  Command(main, kEdit);
  d = Dialog(modemDialog);
  ASSERT_TRUE(d);
  EXPECT_EQ(Text(GetDlgItem(d, kGsmName)), "Шлюз1");
  SetText(GetDlgItem(d, kGsmPhone), "+79001112233");
  Click(d, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return FileText(dir / "SET4TM.gsm").find("+79001112233") != std::string::npos; }));

  SelectListLine(main, kList, 6);
  Command(main, kDelete);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDNO), "Вы действительно хотите удалить GSM-модем GSMmodem2?");
  EXPECT_EQ(ListItems(Item(kList)).size(), 7u);
  Command(main, kDelete);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDYES), "Вы действительно хотите удалить GSM-модем GSMmodem2?");
  ASSERT_TRUE(WaitUntil([&] { return ListItems(Item(kList)).size() == 6; }));
  EXPECT_EQ(FileText(dir / "SET4TM.gsm").rfind("1\r\nШлюз1\r\n", 0), 0u);

  // The modem list under a chosen name gets ".gsm"; a cancelled file dialog does nothing.
  Command(main, kSaveModems);
  ASSERT_TRUE(AnswerFileDialog(app->pid(), ""));
  Command(main, kSaveModems);
  ASSERT_TRUE(AnswerFileDialog(app->pid(), (dir / "copy").string()));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir / "copy.gsm"); }));
  EXPECT_EQ(FileText(dir / "copy.gsm"), FileText(dir / "SET4TM.gsm"));
  std::ofstream(dir / "other.gsm", std::ios::binary)
      << Utf8ToCp1251("1\r\nДругой\r\nCOM2\r\n1\r\n1\r\n\r\n0\r\n0\r\n0\r\n6\r\n0\r\n600\r\n4\r\n0\r\n71,0,1\r\n400\r\n0\r\n");
  Command(main, kOpenModems);
  ASSERT_TRUE(AnswerFileDialog(app->pid(), ""));
  EXPECT_EQ(ListItems(Item(kList))[5], "Шлюз1 \\\\.\\COM5");
  Command(main, kOpenModems);
  ASSERT_TRUE(AnswerFileDialog(app->pid(), (dir / "other.gsm").string()));
  ASSERT_TRUE(WaitUntil([&] { return ListItems(Item(kList)).size() == 6 && ListItems(Item(kList))[5] == "Другой COM2"; }));

  // Transparent channels: a named row with a free port becomes a channel, a second row on the
  // same port does not; a row added and deleted again leaves nothing.
  const std::string channelDialog = "Настройка прозрачности каналов для конфигуратора";
  Command(main, kTransparentChannels);
  d = Dialog(channelDialog);
  ASSERT_TRUE(d);
  HWND grid = GetDlgItem(d, kChannelGrid);
  EXPECT_EQ(GridRowCount(grid), 0);  // an empty table: the header only
  EXPECT_GT(SendMessageW(GetDlgItem(d, kChannelPort), CB_GETCOUNT, 0, 0), 0);  // the poll ports
  Click(d, kChannelAddRow);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 1; }));
  auto fillRow = [&](const char* port, const char* tcp, const char* timeout, const char* comment) {
    SetText(GetDlgItem(d, kChannelPort), port);
    SetText(GetDlgItem(d, kChannelTcpPort), tcp);
    SetText(GetDlgItem(d, kChannelTimeout), timeout);
    SetText(GetDlgItem(d, kChannelComment), comment);
  };
  fillRow("\\\\.\\COM9", "5050", "скоро", "щит 1");
  Click(d, kChannelAddRow);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 2; }));
  EXPECT_EQ(GridText(grid, 0, 0), "\\\\.\\COM9");
  EXPECT_EQ(GridText(grid, 0, 3), "щит 1");
  fillRow("\\\\.\\COM8", "5050", "", "тот же порт");
  Click(d, kChannelAddRow);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 3; }));
  Click(d, kChannelDeleteRow);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 2; }));
  Click(d, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return FileText(dir / "SET4TM.cfg").find("\r\n1\r\n\\\\.\\COM9\r\n5050\r\n1000\r\nщит 1\r\n") != std::string::npos; }))
      << FileText(dir / "SET4TM.cfg");
  Command(main, kTransparent);
  d = Dialog(channelDialog);
  ASSERT_TRUE(d);
  grid = GetDlgItem(d, kChannelGrid);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 2; }));  // the channel and one empty row
  EXPECT_EQ(GridText(grid, 0, 2), "1000");
  EXPECT_EQ(GridText(grid, 1, 0), "");
  Click(d, IDCANCEL);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(d); }));

  // Dragging a catalogue line onto the poll list adds it; dragging it back removes it.
  SelectListLine(main, kList, 0);
  Command(main, kEdit);
  d = Dialog(kMeterDialog);
  ASSERT_TRUE(d);
  HWND polled = GetDlgItem(d, kPollList);
  ASSERT_EQ(ListItems(polled).size(), 12u);
  DragListLine(d, kCatalogueList, 2, kPollList);
  ASSERT_TRUE(WaitUntil([&] { return ListItems(polled).size() == 13; }));
  DragListLine(d, kPollList, 12, kCatalogueList);
  ASSERT_TRUE(WaitUntil([&] { return ListItems(polled).size() == 12; }));
  Click(d, IDCANCEL);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(d); }));
  Close();
}

TEST_F(OrvantaUi, ModemStatusGridClientConnectionsAndReserveState) {
  WithDemo();
  // The third meter's converter connects to us; a modem in the list; the main side of the link.
  Tables t;
  LoadMeterListFile(dir / "SET4TM.cfg", t);
  const uint16_t converterPort = Peer::FreePort(), reservePort = Peer::FreePort();
  t.SET4TM_Array[3].tcp_client_mode_c = true;
  t.SET4TM_Array[3].PortTCP = converterPort;
  ASSERT_TRUE(SaveMeterListFile(dir / "SET4TM.cfg", t));
  GsmModemTable modems;
  TGSMmodem modem;
  modem.Name = "Подстанция";
  modem.ComPort = "\\\\.\\COM9";
  modems.Add(modem);
  ASSERT_TRUE(SaveGsmModemFile(dir / "SET4TM.gsm", modems));
  std::ofstream(dir / "reserv.ini", std::ios::binary) << "[reserv]\r\nUse_Reserv=1\r\nRole_reserv=0\r\nIP_Port_Osn_komp=" << reservePort << "\r\n";

  ASSERT_TRUE(StartShown());
  EXPECT_EQ(ListItems(Item(kList)), (std::vector<std::string>{"Feeder1 | Ввод 1", "Feeder2 | Ввод 2", "Boiler | Котельная",
                                                              " ", "GSM-модемы:", "Подстанция \\\\.\\COM9"}));
  SelectListLine(main, kList, 5);
  HWND grid = Item(kGrid);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 11 && GridText(grid, 0, 0) == "Имя модема"; }));
  EXPECT_EQ(GridText(grid, 0, 1), "Подстанция");
  EXPECT_EQ(GridText(grid, 4, 0), "Соединение");
  EXPECT_EQ(GridText(grid, 4, 1), "Нет");

  Peer converter(converterPort);
  ASSERT_TRUE(converter.Connected());
  std::string text;
  const std::string expected = ":" + std::to_string(converterPort) + " <- 127.0.0.1:";
  EXPECT_TRUE(WaitUntil([&] {
    Command(main, kShowClients);
    text = WaitMessageBox(app->pid(), IDOK);
    return text.find(expected) != std::string::npos;
  })) << text;

  // A reserve server asks for the dump and is then seen in the state window.
  Peer reserve(reservePort);
  ASSERT_TRUE(reserve.Connected());
  reserve.Send("r\r\n");
  EXPECT_NE(reserve.ReadUntil("\r\n").find("\r\n"), std::string::npos);
  Command(main, kReserveState);
  HWND state = Dialog("Состояние рерервирования");
  ASSERT_TRUE(state);
  EXPECT_EQ(Text(GetDlgItem(state, kStateRole)), "Основной");
  EXPECT_EQ(Text(GetDlgItem(state, kStateOther)), "Работает");
  EXPECT_EQ(Text(GetDlgItem(state, kStateClients)).rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(Text(GetDlgItem(state, kStateLast)).empty());
  Click(state, IDOK);
  Close();  // with both peers still connected
}

// Feeder1 and Feeder2 behind a converter that connects to the program and answers 50 to 150 ms
// late (the script's second simulator, whose values never change), with a configuration tool on
// the line's transparent channel. Every value the grid shows stays the one first shown, every
// answer in the line's exchange log carries the address of the request before it, and the tool
// gets each of its answers.
TEST_F(OrvantaUi, LateConverterOnAClientModeLineKeepsEveryValueInItsPlace) {
  const std::string late = Env("ORV_UI_LATE_PORT");
  if (late.empty()) GTEST_SKIP() << "no late converter";
  WithDemo();
  {
    std::ofstream ini(dir / "cnf.ini", std::ios::binary | std::ios::app);
    ini << "[Save_Obmen_v_File]\r\nSave_Obmen_v_File=1\r\n";
  }
  Tables t;
  LoadMeterListFile(dir / "SET4TM.cfg", t);
  for (size_t m : {1u, 2u}) {
    t.SET4TM_Array[m].tcp_client_mode_c = true;
    t.SET4TM_Array[m].PortTCP = std::stoi(late);
  }
  const uint16_t toolPort = Peer::FreePort();
  TList_Of_Sootv ch;
  ch.Name = "tcpclient:" + late;
  ch.TCPPort_OUT = toolPort;
  ch.Timeout = 50;
  t.TransparentChannels.push_back(ch);
  ASSERT_TRUE(SaveMeterListFile(dir / "SET4TM.cfg", t));

  ASSERT_TRUE(StartShown());
  SelectListLine(main, kList, 0);
  HWND grid = Item(kGrid);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 13; }));
  auto allGood = [&] {
    for (int row = 1; row < 13; ++row)
      if (GridText(grid, row, 3) != "Good") return false;
    return true;
  };
  ASSERT_TRUE(WaitUntil(allGood, std::chrono::seconds(120)));
  std::vector<std::string> shown;
  for (int row = 0; row < 13; ++row) shown.push_back(GridText(grid, row, 2));
  EXPECT_EQ(shown[0], "0.00") << "no link alarm";
  std::vector<std::string> wrong;
  auto look = [&] {
    for (int row = 0; row < 13; ++row)
      if (GridText(grid, row, 2) != shown[static_cast<size_t>(row)])
        wrong.push_back(GridText(grid, row, 1) + " showed " + GridText(grid, row, 2) + " for " + shown[static_cast<size_t>(row)]);
  };

  // The line's exchange log: answers counted, each checked against the request before it.
  auto lineLog = [&] {
    for (const auto& f : fs::directory_iterator(dir)) {
      const std::string name = f.path().filename().string();
      if (name.rfind("Thread", 0) != 0) continue;
      const std::string text = FileText(f.path());
      if (text.find("Start Thread tcpclient:") != std::string::npos) return text;
    }
    return std::string();
  };
  int answers = 0;
  std::vector<std::string> mismatched;
  auto readLog = [&] {
    answers = 0;
    mismatched.clear();
    std::istringstream in(lineLog());
    std::string line, address;
    while (std::getline(in, line)) {
      if (size_t at = line.find(" -> "); at != std::string::npos) address = line.substr(at + 4, 2);
      if (size_t at = line.find(" <- "); at != std::string::npos && line.size() >= at + 6) {
        ++answers;
        if (line.substr(at + 4, 2) != address) mismatched.push_back(line);
      }
    }
  };

  // The tool reads Feeder2's phase voltages (230.00 V in the simulator) while polling goes on.
  Peer tool(toolPort);
  ASSERT_TRUE(tool.Connected());
  auto cat = BuildParamCatalogue({});
  auto asText = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  const std::string answer = asText(BuildFrame(2, Bytes{0x00, 0x59, 0xD8}, kTypeCrcCrc16));
  for (int i = 0; i < 9; ++i) {
    const TSET4TMParams& e = (*cat)[13 + i % 3];
    tool.Send(asText(ParamFrame(2, e.KodZaprosa1, e.KodParametra2, e.Parametry, kTypeCrcCrc16)));
    EXPECT_EQ(tool.ReadUntil(answer), answer) << "request " << i;
    look();
  }
  readLog();
  const int before = answers;
  // Five more rounds of Feeder1's and Feeder2's twelve values (with the channel openings).
  ASSERT_TRUE(WaitUntil([&] {
    look();
    readLog();
    return answers >= before + 130 || !wrong.empty() || !mismatched.empty();
  }, std::chrono::seconds(300)));
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
  EXPECT_TRUE(mismatched.empty()) << mismatched.size() << " answers from another address, first: " << mismatched.front();
  Close();
}

// "Временно включить запись лог файлов" while the demo's lines poll: the running lines start
// their exchange logs at their next exchange.
TEST_F(OrvantaUi, TheLogSwitchActsOnTheRunningLines) {
  WithDemo();
  ASSERT_TRUE(StartShown());
  SelectListLine(main, kList, 0);
  HWND grid = Item(kGrid);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) > 1 && GridText(grid, 1, 3) == "Good"; }));
  EXPECT_FALSE(fs::exists(dir / "Thread1.txt")) << "the logs are off in the demo's settings";
  Command(main, kExchangeLog);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK), "Потом обязательно Выключите запись лог файлов");
  ASSERT_TRUE(WaitUntil([&] { return FileText(dir / "Thread1.txt").find(" -> ") != std::string::npos; }))
      << "the running line logs its exchanges";
  Command(main, kExchangeLog);  // off again
  Close();
}

// A converter that takes every request and never answers, with "Повторов запроса" at its
// dialog's maximum: "Остановить опрос" is answered while a request is still at its tries, the line
// logs no run of empty answers on its way out, and polling starts again at once.
TEST_F(OrvantaUi, StopPollingAnswersWhileARequestIsAtItsTries) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(a);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 4), 0);  // connections wait in the backlog, their requests unread
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  struct CloseListener {
    SOCKET s;
    ~CloseListener() {
      closesocket(s);
      WSACleanup();
    }
  } closeListener{listener};

  Tables t;
  t.SizeMeterTables(1);
  TSET4TM& m = t.SET4TM_Array[1];
  m.Name = "Silent";
  m.Adress = 1;
  m.Port = "127.0.0.1";
  m.RTU_TCP = 1;
  m.PortTCP = ntohs(a.sin_port);
  m.TypeCRC = kTypeCrcCrc16;
  m.AutoOpenChan = true;
  m.Password = "000000";
  m.Kol_Params = 1;
  m.Numbers_Of_Params_Which_IN_Opros[1] = 13;
  m.Takt_Oprosa[1] = 1;
  ASSERT_TRUE(SaveMeterListFile(dir / "SET4TM.cfg", t));
  {
    std::ofstream ini(dir / "cnf.ini", std::ios::binary);
    ini << "[Povtor_Zapros]\r\nPovtor_Zapros=99999\r\n[Save_Obmen_v_File]\r\nSave_Obmen_v_File=1\r\n";
  }
  auto count = [&](const char* mark) {
    std::istringstream in(FileText(dir / "Thread1.txt"));
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(mark) != std::string::npos) ++n;
    return n;
  };

  ASSERT_TRUE(StartShown());
  ASSERT_EQ(Text(Item(kPolling)), "Остановить опрос");
  // The second try of the channel request is under way: 99998 more would follow.
  ASSERT_TRUE(WaitUntil([&] { return count(" -> ") >= 2; }, std::chrono::seconds(120)));
  Command(main, kPolling);
  ASSERT_TRUE(WaitUntil([&] { return Text(Item(kPolling)) == "Начать опрос"; })) << "the window still stops polling";
  const int requests = count(" -> ");
  EXPECT_LE(count(" <- "), requests) << "one answer line at most per request";

  Command(main, kPolling);
  ASSERT_TRUE(WaitUntil([&] { return Text(Item(kPolling)) == "Остановить опрос"; }));
  ASSERT_TRUE(WaitUntil([&] { return count(" -> ") > requests; }, std::chrono::seconds(120))) << "the line polls again";
  Close();
}

TEST_F(OrvantaUi, ConfiguratorReadsAndWritesTheServiceConfiguration) {
  const std::string port = Env("ORV_UI_SERVICE_PORT");
  if (port.empty()) GTEST_SKIP() << "no service";
  std::ofstream(dir / "configurator.mode") << "";
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(main) != FALSE; }));  // shown at start, no tray
  EXPECT_EQ(ListItems(Item(kList)).size(), 0u);

  // Cancel sends nothing and leaves conf_dev.ini alone.
  Command(main, kRemoteRead);
  HWND d = Dialog("Считать конфигурацию");
  ASSERT_TRUE(d);
  EXPECT_EQ(Text(GetDlgItem(d, kRemotePort)), "810");
  Click(d, IDCANCEL);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(d); }));
  EXPECT_FALSE(fs::exists(dir / "conf_dev.ini"));

  BoxIcon icon = BoxIcon::Unknown;
  auto read = [&](const std::string& password) {
    Command(main, kRemoteRead);
    HWND r = Dialog("Считать конфигурацию");
    SetText(GetDlgItem(r, kRemoteIp), "127.0.0.1");
    SetText(GetDlgItem(r, kRemotePort), port);
    SetText(GetDlgItem(r, kRemotePwd), password);
    Click(r, IDOK);
    return WaitMessageBox(app->pid(), IDOK, &icon);
  };
  EXPECT_EQ(read("wrong").rfind("Ошибка доступа: неверный пароль", 0), 0u);
  EXPECT_EQ(icon, BoxIcon::Error);
  EXPECT_FALSE(fs::exists(dir / "conf_dev.ini"));
  EXPECT_EQ(read(Env("ORV_UI_SERVICE_PWD")), "Конфигурация считана успешно ");
  EXPECT_EQ(icon, BoxIcon::Information);
  ASSERT_TRUE(WaitUntil([&] { return ListItems(Item(kList)).size() == 3; }));
  EXPECT_EQ(FileText(dir / "conf_dev.ini").find(Env("ORV_UI_SERVICE_PWD")), std::string::npos);

  Command(main, kRemoteWrite);
  HWND w = Dialog("Записать конфигурацию");
  ASSERT_TRUE(w);
  EXPECT_EQ(Text(GetDlgItem(w, kRemotePort)), port);  // remembered in conf_dev.ini
  SetText(GetDlgItem(w, kRemotePwd), Env("ORV_UI_SERVICE_PWD"));
  Click(w, IDOK);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK), "Конфигурация записана успешно ");

  // Minimising leaves the configurator on the taskbar.
  SendMessageW(main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(IsIconic(main) || IsWindowVisible(main));
  Close();
}

}  // namespace
}  // namespace orv::app::uitest
