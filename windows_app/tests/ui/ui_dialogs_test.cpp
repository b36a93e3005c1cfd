// Orvanta's dialogs as a user sees them: every caption fits its control, every dialog fits a
// 1366x768 screen with its taskbar, and the controls behave as they look (one of two check-sum
// radio buttons, numbers shown clamped once left, the time grid edited in place).
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/datetime.h"
#include "core/meter_list_file.h"
#include "core/settings.h"
#include "windows_app/tests/ui/driver.h"
#include "windows_app/tests/ui/ui_fixture.h"
#include "windows_app/win32/ids.h"

namespace orv::app::uitest {
namespace {
using namespace orv::app::ids;

std::wstring ClassOf(HWND h) {
  wchar_t cls[64] = {};
  GetClassNameW(h, cls, 64);
  return cls;
}

bool Is(HWND h, const wchar_t* cls) { return _wcsicmp(ClassOf(h).c_str(), cls) == 0; }

// The program's windows use the system's message font, captions the caption font. Font handles
// do not cross processes, so the same fonts are made here.
HFONT SystemFont(bool caption) {
  NONCLIENTMETRICSW m{};
  m.cbSize = sizeof(m);
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(m), &m, 0);
  return CreateFontIndirectW(caption ? &m.lfCaptionFont : &m.lfMessageFont);
}

class Measure {
 public:
  Measure() : dc_(GetDC(nullptr)), text_(SystemFont(false)), caption_(SystemFont(true)) {}
  ~Measure() {
    DeleteObject(text_);
    DeleteObject(caption_);
    ReleaseDC(nullptr, dc_);
  }
  SIZE Extent(const std::wstring& s, bool caption = false) const {
    HGDIOBJ old = SelectObject(dc_, caption ? caption_ : text_);
    SIZE size{};
    GetTextExtentPoint32W(dc_, s.c_str(), static_cast<int>(s.size()), &size);
    SelectObject(dc_, old);
    return size;
  }

 private:
  HDC dc_;
  HFONT text_, caption_;
};

constexpr int kInkRoom = 3;

// What does not fit in a window: its title, and each visible static text or button whose text is
// wider (or, for texts over several lines, taller) than the control leaves room for.
std::vector<std::string> CutTexts(HWND window) {
  const Measure measure;
  std::vector<std::string> cut;
  RECT wr;
  GetWindowRect(window, &wr);
  const std::string title = Text(window);
  const int titleRoom = wr.right - wr.left - GetSystemMetrics(SM_CXSIZE) - 2 * GetSystemMetrics(SM_CXFRAME) - 12;
  if (!title.empty() && measure.Extent(Wide(title), true).cx > titleRoom) cut.push_back("title: " + title);

  struct Walk {
    const Measure& m;
    std::vector<std::string>& cut;
  } walk{measure, cut};
  EnumChildWindows(
      window,
      [](HWND c, LPARAM lp) -> BOOL {
        auto& w = *reinterpret_cast<Walk*>(lp);
        if (!IsWindowVisible(c)) return TRUE;
        const bool isStatic = Is(c, L"Static"), isButton = Is(c, L"Button");
        if (!isStatic && !isButton) return TRUE;
        std::wstring text = Wide(Text(c));
        if (text.empty()) return TRUE;
        const LONG style = GetWindowLongW(c, GWL_STYLE);
        int margin = 0;
        if (isButton) {
          switch (style & BS_TYPEMASK) {
            case BS_CHECKBOX: case BS_AUTOCHECKBOX: case BS_RADIOBUTTON: case BS_AUTORADIOBUTTON:
            case BS_3STATE: case BS_AUTO3STATE: {
              // A bare box whose caption a label beside it shows: the label is measured.
              RECT box;
              GetClientRect(c, &box);
              if (box.right <= GetSystemMetrics(SM_CXMENUCHECK) + 6) return TRUE;
              margin = GetSystemMetrics(SM_CXMENUCHECK) + 6;
              break;
            }
            case BS_GROUPBOX: margin = 16; break;
            default: margin = 8; break;  // a push button's edges
          }
          std::erase(text, L'&');
        }
        RECT r;
        GetClientRect(c, &r);
        // One line per line break; a static text tall enough for several lines may wrap.
        std::wstringstream lines(text);
        std::wstring line;
        int count = 0, widest = 0, height = 0;
        while (std::getline(lines, line)) {
          if (!line.empty() && line.back() == L'\r') line.pop_back();
          const SIZE s = w.m.Extent(line);
          widest = std::max<int>(widest, s.cx);
          height = static_cast<int>(s.cy);
          ++count;
        }
        // The ink of a last letter may reach a few pixels past its measured width; a control that
        // ends exactly at that width cuts it.
        margin += kInkRoom;
        bool fits = widest + margin <= r.right && count * height <= r.bottom;
        if (!fits && isStatic && r.bottom >= 2 * height) {
          // Wrapped at its width, each line must still leave the ink its room: wrapped with that
          // room less, the text must take no more lines.
          HDC dc = GetDC(nullptr);
          HFONT font = SystemFont(false);
          HGDIOBJ old = SelectObject(dc, font);
          RECT calc{0, 0, r.right - kInkRoom, 0};
          DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &calc,
                    DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
          SelectObject(dc, old);
          DeleteObject(font);
          ReleaseDC(nullptr, dc);
          fits = calc.right + kInkRoom <= r.right && calc.bottom <= r.bottom;
        }
        if (!fits) {
          std::ostringstream o;
          o << Narrow(text) << " (" << widest + margin << "x" << count * height << " in " << r.right << "x" << r.bottom << ")";
          w.cut.push_back(o.str());
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&walk));
  return cut;
}

// The work area of a 1366x768 screen whose taskbar (40 pixels, the usual height) is at the bottom,
// and the real one of the display the test runs on.
std::string FitsTheScreen(HWND window) {
  RECT r, area;
  GetWindowRect(window, &r);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  const int w = r.right - r.left, h = r.bottom - r.top;
  std::ostringstream o;
  if (w > 1366 || h > 768 - 40) o << w << "x" << h << " is larger than 1366x728; ";
  if (r.left < area.left || r.top < area.top || r.right > area.right || r.bottom > area.bottom)
    o << "(" << r.left << "," << r.top << ")-(" << r.right << "," << r.bottom << ") lies outside the work area";
  return o.str();
}

#define EXPECT_FITS(window, name)                                                      \
  do {                                                                                 \
    EXPECT_EQ(CutTexts(window), std::vector<std::string>{}) << (name);                 \
    EXPECT_EQ(FitsTheScreen(window), "") << (name);                                    \
  } while (0)

class OrvantaDialogs : public OrvantaUi {
 protected:
  // Polling off, so the editing commands are open.
  void StopPolling() {
    Command(main, kPolling);
    ASSERT_TRUE(WaitUntil([&] { return Text(Item(kPolling)) == "Начать опрос"; }));
  }
  // Opens a dialog by a command, checks it, and closes it with `button`.
  void CheckDialog(HWND owner, int command, const std::string& caption, int button = IDCANCEL) {
    if (owner == main) Command(main, command);
    else Click(owner, command);
    HWND d = Dialog(caption);
    ASSERT_TRUE(d) << caption;
    EXPECT_FITS(d, caption);
    Click(d, button);
    ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(d); })) << caption;
  }
  HWND Field(HWND dialog, int id) const { return GetDlgItem(dialog, id); }
  // Polling off, then the meter editor of the first meter.
  HWND OpenMeterEditor() {
    StopPolling();
    SelectListLine(main, kList, 0);
    Command(main, kEdit);
    return Dialog(kMeterDialog);
  }
};

TEST_F(OrvantaDialogs, EveryCaptionFitsAndEveryDialogFitsTheScreen) {
  WithDemo();
  ASSERT_TRUE(StartShown());
  // The reserve link is off: its state is a message.
  Command(main, kReserveState);
  HWND box = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (box = WaitWindow(app->pid(), L"#32770", "Orvanta")) != nullptr; }));
  EXPECT_FITS(box, "Нет резервирования");
  Click(box, IDOK);
  StopPolling();
  EXPECT_FITS(main, "main window");  // the greyed and the enabled captions alike

  SelectListLine(main, kList, 0);
  Command(main, kEdit);
  HWND meter = Dialog(kMeterDialog);
  ASSERT_TRUE(meter);
  EXPECT_FITS(meter, kMeterDialog);
  // A question whose long line the message box wraps: each wrapped line whole.
  SetChecked(meter, kAutoOpenCH, true);
  SetText(GetDlgItem(meter, kPwd), "123");
  Click(meter, IDOK);
  HWND question = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (question = WaitWindow(app->pid(), L"#32770", kMeterDialog)) != nullptr; }));
  EXPECT_NE(Text(GetDlgItem(question, 0xFFFF)).find("на каждый запрос"), std::string::npos);
  EXPECT_FITS(question, "Сохранить счетчик так?");
  Click(question, IDNO);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(question) || !IsWindowVisible(question); }));
  CheckDialog(meter, kMoreSettings, "Дополнительные настройки");
  SelectListLine(meter, kPollList, 0);
  CheckDialog(meter, kTaktButton, "Такт опроса параметра");
  Click(meter, IDCANCEL);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(meter); }));

  Command(main, kGroups);
  HWND groups = Dialog("Группы опроса счетчиков");
  ASSERT_TRUE(groups);
  EXPECT_FITS(groups, "Группы опроса счетчиков");
  CheckDialog(groups, kGroupAdd, "Редактор группы опроса счетчиков");
  Click(groups, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(groups); }));

  CheckDialog(main, kOpcUa, "Настройки ОРС UA сервера (Отдача данных по OPC UA)");
  CheckDialog(main, kReserveSettings, "Настройка резервирования серверов");
  CheckDialog(main, kAddModem, "Параметры GSM-модема");
  CheckDialog(main, kTransparentChannels, "Настройка прозрачности каналов для конфигуратора");
  CheckDialog(main, kAbout, "О программе", IDOK);
  Close();

  // The reserve link on, in the main role: the state window.
  std::ofstream(dir / "reserv.ini", std::ios::binary) << "[reserv]\r\nUse_Reserv=1\r\nRole_reserv=0\r\nIP_Port_Osn_komp=0\r\n";
  ASSERT_TRUE(Start());
  CheckDialog(main, kReserveState, "Состояние рерервирования", IDOK);
  Close();

  // The configurator's own dialogs.
  std::ofstream(dir / "configurator.mode") << "";
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(main) != FALSE; }));
  EXPECT_FITS(main, "configurator");
  CheckDialog(main, kRemoteRead, "Считать конфигурацию");
  CheckDialog(main, kRemotePassword, "Установить пароль для удаленной загрузки конфигурации");
  Close();
}

// The system's message font a third larger, as a user's settings or another code page's fonts
// make it: the dialogs widen their controls, and the controls' neighbours move, so that every
// caption stays whole.
TEST_F(OrvantaDialogs, CaptionsStayWholeInALargerFont) {
  NONCLIENTMETRICSW usual{};
  usual.cbSize = sizeof(usual);
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(usual), &usual, 0));
  struct Restored {
    NONCLIENTMETRICSW m;
    ~Restored() { SystemParametersInfoW(SPI_SETNONCLIENTMETRICS, sizeof(m), &m, SPIF_UPDATEINIFILE); }
  } restored{usual};
  NONCLIENTMETRICSW larger = usual;
  larger.lfMessageFont.lfHeight = usual.lfMessageFont.lfHeight * 4 / 3;
  ASSERT_TRUE(SystemParametersInfoW(SPI_SETNONCLIENTMETRICS, sizeof(larger), &larger, SPIF_UPDATEINIFILE));
  WithDemo();
  ASSERT_TRUE(Start());
  HWND meter = OpenMeterEditor();
  ASSERT_TRUE(meter);
  EXPECT_EQ(CutTexts(meter), std::vector<std::string>{});
  Click(meter, kMoreSettings);
  HWND more = Dialog("Дополнительные настройки");
  ASSERT_TRUE(more);
  EXPECT_EQ(CutTexts(more), std::vector<std::string>{});
  Click(more, IDCANCEL);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(more); }));
  Click(meter, IDCANCEL);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(meter); }));
  for (const auto& [command, caption] : {std::pair{kReserveSettings, "Настройка резервирования серверов"},
                                         std::pair{kAddModem, "Параметры GSM-модема"}}) {
    Command(main, command);
    HWND d = Dialog(caption);
    ASSERT_TRUE(d) << caption;
    EXPECT_EQ(CutTexts(d), std::vector<std::string>{}) << caption;
    Click(d, IDCANCEL);
    ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(d); })) << caption;
  }
  Close();
}

TEST_F(OrvantaDialogs, CheckSumIsOneOfTwoAndNumbersShowWhatOkStores) {
  WithDemo();
  ASSERT_TRUE(Start());
  HWND d = OpenMeterEditor();
  ASSERT_TRUE(d);
  HWND kc = Field(d, kRbKC), crc = Field(d, kRbCRC);
  EXPECT_EQ(GetWindowLongW(kc, GWL_STYLE) & BS_TYPEMASK, BS_AUTORADIOBUTTON);
  EXPECT_FALSE(Checked(kc));  // the first meter checks its sums with CRC
  EXPECT_TRUE(Checked(crc));
  Press(kc);
  ASSERT_TRUE(WaitUntil([&] { return Checked(kc); }));
  EXPECT_FALSE(Checked(crc));
  Press(crc);
  ASSERT_TRUE(WaitUntil([&] { return Checked(crc); }));
  EXPECT_FALSE(Checked(kc));
  Press(kc);
  ASSERT_TRUE(WaitUntil([&] { return Checked(kc); }));

  // Typing takes digits only; a field left shows a number in its plain form, and anything else
  // as it stands, never some other number in its place (OK names it).
  for (int id : {kAdress, kKu, kTcpPort, kTimeout, kPostA, kSpinZach, kWebPort})
    EXPECT_TRUE(GetWindowLongW(Field(d, id), GWL_STYLE) & ES_NUMBER) << id;
  struct Case {
    int id;
    const char* typed;
    const char* shown;
  } cases[] = {{kAdress, "300", "300"}, {kAdress, "abc", "abc"}, {kPostA, " 7 ", "7"}, {kTcpPort, "65 000", "65000"}};
  for (const Case& c : cases) {
    SetText(Field(d, c.id), c.typed);
    TabThrough(Field(d, c.id));
    EXPECT_TRUE(WaitUntil([&] { return Text(Field(d, c.id)) == c.shown; })) << c.typed << " -> " << Text(Field(d, c.id));
  }
  SetText(Field(d, kAdress), "0");
  SetText(Field(d, kPostA), "100");
  // The arrows of a spin field stop at its range's end.
  SetText(Field(d, kTcpPort), "65999");
  Key(Field(d, kTcpPort), VK_UP);
  ASSERT_TRUE(WaitUntil([&] { return Text(Field(d, kTcpPort)) == "66000"; })) << Text(Field(d, kTcpPort));
  Key(Field(d, kTcpPort), VK_UP);
  Key(Field(d, kTcpPort), VK_DOWN);
  ASSERT_TRUE(WaitUntil([&] { return Text(Field(d, kTcpPort)) == "65999"; })) << Text(Field(d, kTcpPort));
  Click(d, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(d); }));

  // What the fields showed is what was stored.
  Command(main, kEdit);
  d = Dialog(kMeterDialog);
  ASSERT_TRUE(d);
  EXPECT_EQ(Text(Field(d, kAdress)), "0");
  EXPECT_EQ(Text(Field(d, kPostA)), "100");
  EXPECT_TRUE(Checked(Field(d, kRbKC)));
  EXPECT_FALSE(Checked(Field(d, kRbCRC)));
  Click(d, IDCANCEL);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(d); }));

  Command(main, kReserveSettings);
  d = Dialog("Настройка резервирования серверов");
  ASSERT_TRUE(d);
  SetText(Field(d, kReservePort), "abc");
  TabThrough(Field(d, kReservePort));
  Click(d, IDOK);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK),
            "Поле «IP-порт основного сервера»: «abc» — не целое число.\nВведите целое число от 10 до 65500.");
  EXPECT_EQ(Text(Field(d, kReservePort)), "abc");
  EXPECT_TRUE(IsWindowVisible(d));
  EXPECT_FALSE(fs::exists(dir / "reserv.ini"));
  // The main server's address: a name with a blank and Cyrillic letters is neither an address
  // nor a host name.
  SetText(Field(d, kReservePort), "100");
  SetText(Field(d, kReserveIp), "основной пк");
  Click(d, IDOK);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK),
            "Поле «IP-адрес основного сервера»: «основной пк» — не IP-адрес и не имя компьютера.\nВведите IP-адрес из "
            "четырех чисел от 0 до 255 через точку (например 192.168.1.10) или имя компьютера из латинских букв, цифр и "
            "дефисов.");
  EXPECT_TRUE(IsWindowVisible(d));
  EXPECT_FALSE(fs::exists(dir / "reserv.ini"));
  SetText(Field(d, kReserveIp), "main-server");
  Click(d, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(d); }));
  EXPECT_TRUE(WaitUntil([&] { return FileText(dir / "reserv.ini").find("IP_adr_Osn_komp=main-server") != std::string::npos; }))
      << FileText(dir / "reserv.ini");
  Close();
}

TEST_F(OrvantaDialogs, GroupTimesAreAGridEditedInPlace) {
  WithDemo();
  ASSERT_TRUE(Start());
  StopPolling();
  Command(main, kGroups);
  HWND groups = Dialog("Группы опроса счетчиков");
  ASSERT_TRUE(groups);
  Click(groups, kGroupAdd);
  HWND editor = Dialog("Редактор группы опроса счетчиков");
  ASSERT_TRUE(editor);
  HWND grid = GetDlgItem(editor, kGroupTimes), cell = GetDlgItem(editor, kTimeText);
  EXPECT_EQ(GridColumnTitle(grid, 1), "Время (чч:мм)");
  ASSERT_EQ(GridRowCount(grid), 1);
  RECT gr, cr;
  GetWindowRect(grid, &gr);
  auto cellTop = [&] {
    GetWindowRect(cell, &cr);
    return cr.top;
  };
  // The cell editor lies over the current row's time, inside the grid.
  ASSERT_TRUE(IsWindowVisible(cell));
  const int firstTop = cellTop();
  EXPECT_GT(cr.left, gr.left + 20);
  EXPECT_LT(cr.bottom, gr.bottom);
  auto type = [&](const char* text, int row) {
    SetText(cell, text);
    EXPECT_TRUE(WaitUntil([&] { return GridText(grid, row, 1) == text; })) << row << ": " << GridText(grid, row, 1);
  };
  type("07:30", 0);
  Press(GetDlgItem(editor, kTimeAdd));  // a new row at the end becomes current, and its time the keyboard
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 2 && cellTop() > firstTop; }));
  EXPECT_EQ(Text(cell), "");
  ASSERT_TRUE(WaitUntil([&] { return FocusOf(editor) == cell; })) << "the keyboard is elsewhere";
  Type(editor, "8:30");
  EXPECT_TRUE(WaitUntil([&] { return GridText(grid, 1, 1) == "8:30"; })) << GridText(grid, 1, 1);
  EXPECT_EQ(GridText(grid, 0, 1), "07:30");
  Click(editor, kTimeAdd);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 3; }));
  type("12:00", 2);
  GridSelectRow(grid, 1);
  ASSERT_TRUE(WaitUntil([&] { return Text(cell) == "8:30"; })) << Text(cell);
  Click(editor, kTimeDelete);  // the rows below move up
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 2; }));
  EXPECT_EQ(GridText(grid, 0, 1), "07:30");
  EXPECT_EQ(GridText(grid, 1, 1), "12:00");
  EXPECT_EQ(GridText(grid, 1, 0), "2");
  EXPECT_TRUE(WaitUntil([&] { return Text(cell) == "12:00"; }));
  Click(editor, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return ListItems(GetDlgItem(groups, kGroupList)).size() == 1; }));

  // Editing shows the times with one spare row.
  SelectListLine(groups, kGroupList, 0);
  Click(groups, kGroupEdit);
  editor = Dialog("Редактор группы опроса счетчиков");
  ASSERT_TRUE(editor);
  grid = GetDlgItem(editor, kGroupTimes);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 3; }));
  EXPECT_EQ(GridColumnTitle(grid, 0), "№");
  EXPECT_EQ(GridText(grid, 1, 1), "12:00");
  EXPECT_EQ(GridText(grid, 2, 1), "");
  Click(editor, IDCANCEL);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(editor); }));
  // The grid grows one row at a time up to the 100 times a group holds; the 101st is refused.
  Click(groups, kGroupAdd);
  editor = Dialog("Редактор группы опроса счетчиков");
  ASSERT_TRUE(editor);
  grid = GetDlgItem(editor, kGroupTimes);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 3; }));  // as many rows as the editor had last
  for (int r = 3; r < 100; ++r) Click(editor, kTimeAdd);
  ASSERT_TRUE(WaitUntil([&] { return GridRowCount(grid) == 100; })) << GridRowCount(grid);
  EXPECT_EQ(GridText(grid, 99, 0), "100");
  Click(editor, kTimeAdd);
  EXPECT_EQ(WaitMessageBox(app->pid(), IDOK), "В группе не может быть больше 100 времен опроса.");
  EXPECT_EQ(GridRowCount(grid), 100);
  Click(editor, IDCANCEL);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(editor); }));
  Click(groups, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return FileText(dir / "SET4TM.gr") == "1\r\nGroup1\r\n2\r\n07:30\r\n12:00\r\n0\r\n"; }))
      << FileText(dir / "SET4TM.gr");
  Close();
}

// Text pasted into a number field, numbers out of range and times that are no time are refused
// at OK with a message naming the field; nothing is stored until every field holds what it shows.
TEST_F(OrvantaDialogs, PastedNumbersAndTimesAreStoredAsShownOrRefusedAloud) {
  WithDemo();
  // A web port the dialog cannot offer: it shows what OK will store.
  std::ofstream(dir / "cnf.ini", std::ios::binary) << "[UseWebServer]\r\nUseWebServer=0\r\n[Port_WebServ]\r\nPort_WebServ=0\r\n";
  ASSERT_TRUE(Start());
  HWND d = OpenMeterEditor();
  ASSERT_TRUE(d);
  EXPECT_EQ(Text(Field(d, kWebPort)), "80");
  const std::string cfgBefore = FileText(dir / "SET4TM.cfg"), cnfBefore = FileText(dir / "cnf.ini");
  auto refused = [&](const std::string& message) {
    Click(d, IDOK);
    EXPECT_EQ(WaitMessageBox(app->pid(), IDOK), message);
    EXPECT_TRUE(IsWindowVisible(d));
    EXPECT_EQ(FileText(dir / "SET4TM.cfg"), cfgBefore);
    EXPECT_EQ(FileText(dir / "cnf.ini"), cnfBefore);
  };

  ASSERT_TRUE(Paste(Field(d, kKi), "2 000")) << Text(Field(d, kKi));  // a digit-group blank, as numbers are copied
  TabThrough(Field(d, kKi));
  EXPECT_TRUE(WaitUntil([&] { return Text(Field(d, kKi)) == "2000"; })) << Text(Field(d, kKi));
  ASSERT_TRUE(Paste(Field(d, kKc), "2000x")) << Text(Field(d, kKc));
  TabThrough(Field(d, kKc));
  refused("Поле «Kc»: «2000x» — не целое число.\nВведите целое число от 1 до 1000000.");
  EXPECT_TRUE(WaitUntil([&] { return FocusOf(d) == Field(d, kKc); })) << "the field named has the keyboard";
  ASSERT_TRUE(Paste(Field(d, kKc), "3"));
  ASSERT_TRUE(Paste(Field(d, kAdress), "300"));
  refused("Поле «Адрес устройства»: «300» — вне допустимых пределов.\nВведите целое число от 0 до 255.");
  SetText(Field(d, kAdress), "7");

  for (const char* time : {"25:61:00", "12.30"}) {
    SetText(Field(d, kSyncTime), time);
    refused(std::string("Поле «Время синхронизации (чч:мм:сс)»: «") + time +
            "» — не время суток.\nВведите время в виде чч:мм:сс (часы от 0 до 23, минуты и секунды от 0 до 59), "
            "например 01:30:00.");
  }
  SetText(Field(d, kSyncTime), "02:30:00");

  Click(d, kMoreSettings);
  HWND more = Dialog("Дополнительные настройки");
  ASSERT_TRUE(more);
  SetText(GetDlgItem(more, kArchTime), "12.30");
  Click(more, IDOK);
  EXPECT_NE(WaitMessageBox(app->pid(), IDOK).find("Поле «Время скачивания (чч:мм:сс)»: «12.30» — не время суток."),
            std::string::npos);
  EXPECT_TRUE(IsWindowVisible(more));
  SetText(GetDlgItem(more, kArchTime), "03:15:00");
  Click(more, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(more); }));

  Click(d, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(d); }));
  // What the fields showed is what the files hold.
  Tables t;
  ASSERT_TRUE(WaitUntil([&] { return LoadMeterListFile(dir / "SET4TM.cfg", t) && t.SET4TM_Array[1].Ki == 2000; }));
  EXPECT_EQ(t.SET4TM_Array[1].Kc, 3);
  EXPECT_EQ(t.SET4TM_Array[1].Adress, 7);
  const Settings s = Settings::Load(dir / "cnf.ini", Host::WindowsProgram);
  EXPECT_EQ(s.Port_WebServ, 80);
  EXPECT_EQ(FormatTime(s.Time_Sync_Time), "02:30:00");
  EXPECT_EQ(FormatTime(s.TimeArch), "03:15:00");
  Close();
}

TEST_F(OrvantaDialogs, PasswordAccessShowsThatThePasswordTravelsInTheClear) {
  WithDemo();
  ASSERT_TRUE(Start());
  StopPolling();
  Command(main, kOpcUa);
  const std::string caption = "Настройки ОРС UA сервера (Отдача данных по OPC UA)";
  HWND d = Dialog(caption);
  ASSERT_TRUE(d);
  EXPECT_FITS(d, caption);
  EXPECT_NE(Text(Field(d, kUaPasswordNote)).find("без шифрования"), std::string::npos) << Text(Field(d, kUaPasswordNote));
  EXPECT_EQ(Text(Field(d, kUaPlainPassword)), "Разрешать пароль в открытом виде (OPC_UA_allow_plain_password в cnf.ini)");
  EXPECT_FALSE(Checked(Field(d, kUaPlainPassword)));
  // Without the plain password password access cannot go on, and the user is told why.
  Press(Field(d, kUaByPwd));
  EXPECT_NE(WaitMessageBox(app->pid(), IDOK).find("Парольный доступ нельзя включить"), std::string::npos);
  EXPECT_FALSE(Checked(Field(d, kUaByPwd)));
  Press(Field(d, kUaPlainPassword));
  ASSERT_TRUE(WaitUntil([&] { return Checked(Field(d, kUaPlainPassword)); }));
  Press(Field(d, kUaByPwd));
  ASSERT_TRUE(WaitUntil([&] { return Checked(Field(d, kUaByPwd)); }));
  SetText(Field(d, kUaUser), "op");
  SetText(Field(d, kUaPassword), "secret");
  Click(d, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(d); }));
  Tables t;
  ASSERT_TRUE(WaitUntil([&] { return LoadMeterListFile(dir / "SET4TM.cfg", t) && t.opcUa.PasswordAccess; }));
  EXPECT_TRUE(Settings::Load(dir / "cnf.ini", Host::WindowsProgram).OPC_UA_allow_plain_password);

  // Taking the permission back takes password access with it, aloud; Cancel keeps both.
  Command(main, kOpcUa);
  d = Dialog(caption);
  ASSERT_TRUE(d);
  EXPECT_TRUE(Checked(Field(d, kUaPlainPassword)));
  EXPECT_TRUE(Checked(Field(d, kUaByPwd)));
  Press(Field(d, kUaPlainPassword));
  EXPECT_NE(WaitMessageBox(app->pid(), IDOK).find("Парольный доступ нельзя включить"), std::string::npos);
  EXPECT_FALSE(Checked(Field(d, kUaByPwd)));
  Click(d, IDCANCEL);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(d); }));
  EXPECT_TRUE(Settings::Load(dir / "cnf.ini", Host::WindowsProgram).OPC_UA_allow_plain_password);
  Close();
}

}  // namespace
}  // namespace orv::app::uitest
