/*
 * Builds modal Win32 forms from a list of field descriptions and wraps the system's message, file
 * and text prompts, with UTF-8 strings on the program's side and UTF-16 at the API. Column
 * collects the fields row by row, and FormDialog's constructor turns them into child controls and
 * widens what its caption does not fit. ShowModal then runs its own message loop while Proc passes
 * commands to the caller's callbacks, checks the fields at OK and calls Close, which ends the
 * loop. The window is only hidden at that point, so field values stay readable until the
 * FormDialog is destroyed. Field kinds steer the work throughout: the same call sends different
 * messages to a list, a drop-down or an edit.
 */
#include "windows_app/win32/form.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <cstdint>

#include "core/text.h"
#include "platform/com/strings.h"

namespace orv::app::win {

std::wstring Wide(const std::string& utf8) {
  auto s = com::FromUtf8(utf8);
  return std::wstring(s.begin(), s.end());
}
std::string Narrow(const std::wstring& wide) { return com::ToUtf8(com::ComStringView(wide.data(), wide.size())); }

// Adds one row of a label and its control. The label ends 4 pixels before the control's column
// whatever the indent, because the indent is added to its x and taken off its width. The caption
// also goes into the field's own label, which LabelOf prefers when a message has to name the
// field.
Column& Column::Pair(int id, Kind kind, const std::string& label, std::vector<std::string> items, int min, int max) {
  f_.push_back({0, Kind::Label, label, x_ + indent_, y_ + 3, lw_ - 4 - indent_, 18});
  // A combo box's height covers its dropped list too, so 240 does not make the row taller: the
  // next one still starts 26 pixels down.
  const int h = kind == Kind::Combo || kind == Kind::ComboEdit ? 240 : 22;
  f_.push_back({id, kind, "", x_ + lw_, y_, cw_, h, std::move(items), min, max, label});
  y_ += 26;
  return *this;
}

// Spans both columns. The indent comes from the argument alone, not from indent_, and narrows the
// label so that its right edge stays at x_ + lw_ + cw_.
Column& Column::Label(const std::string& text, int indent) {
  f_.push_back({0, Kind::Label, text, x_ + indent, y_ + 3, lw_ + cw_ - indent, 18});
  y_ += 22;
  return *this;
}

Column& Column::Check(int id, const std::string& caption) {
  f_.push_back({id, Kind::Check, caption, x_, y_, lw_ + cw_, 22});
  y_ += 24;
  return *this;
}

Column& Column::Button(int id, const std::string& caption) {
  f_.push_back({id, Kind::Button, caption, x_, y_, lw_ + cw_, 26});
  y_ += 30;
  return *this;
}

namespace {

// Created at the first call and shared by the controls of each form, so a caller must not delete
// it after use.
HFONT DialogFont() {
  static HFONT font = [] {
    NONCLIENTMETRICSW m{};
    m.cbSize = sizeof(m);
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(m), &m, 0);
    return CreateFontIndirectW(&m.lfMessageFont);
  }();
  return font;
}

void RegisterDialogClass() {
  static bool done = false;
  if (done) return;
  // The up-down class has to be registered before the constructor can create the arrows of a Spin
  // field.
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_UPDOWN_CLASS};
  InitCommonControlsEx(&icc);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = DefWindowProcW;  // replaced per window
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  // A window class takes a system colour as its index plus one in place of a brush handle.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kDialogClass;
  wc.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
  RegisterClassExW(&wc);
  done = true;
}

}  // namespace

// width and height are the client area. AdjustWindowRectEx grows the rectangle outwards by the
// frame and caption, leaving left and top negative, which is why the window size is taken as
// differences. The window is created without WS_VISIBLE, so nothing appears while the controls are
// added and moved.
FormDialog::FormDialog(HWND owner, const std::string& caption, int width, int height, std::vector<Field> fields)
    : owner_(owner), fields_(std::move(fields)) {
  RegisterDialogClass();
  RECT r{0, 0, width, height};
  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  AdjustWindowRectEx(&r, style, FALSE, WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT);
  hwnd_ = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT, kDialogClass, Wide(caption).c_str(), style,
                          CW_USEDEFAULT, CW_USEDEFAULT, r.right - r.left, r.bottom - r.top, owner, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
  // The pointer goes in before the procedure because Proc finds its object through it. Both are
  // set before the controls exist, so notifications sent during construction already arrive in
  // Proc, at a time when the caller has had no chance to set its callbacks.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FormDialog::Proc));
  // Starts as a kind other than Radio so that a radio button in first place opens a group of its
  // own.
  Kind previous = Kind::Label;
  for (const Field& f : fields_) {
    const wchar_t* cls = L"STATIC";
    DWORD st = WS_CHILD | WS_VISIBLE;
    // A run of radio buttons is one group: the control after it starts the next.
    if (f.kind != Kind::Radio || previous != Kind::Radio) st |= WS_GROUP;
    previous = f.kind;
    DWORD ex = 0;
    switch (f.kind) {
      case Kind::Label: st |= SS_LEFT; break;
      case Kind::Edit:
      case Kind::Time:
      case Kind::Host: cls = L"EDIT"; st |= WS_TABSTOP | ES_AUTOHSCROLL | WS_BORDER; break;
      case Kind::Password: cls = L"EDIT"; st |= WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD | WS_BORDER; break;
      case Kind::Number:
      case Kind::Spin: cls = L"EDIT"; st |= WS_TABSTOP | ES_AUTOHSCROLL | ES_NUMBER | WS_BORDER; break;
      case Kind::Memo: cls = L"EDIT"; st |= WS_TABSTOP | ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_BORDER; break;
      case Kind::Check: cls = L"BUTTON"; st |= WS_TABSTOP | BS_AUTOCHECKBOX; break;
      case Kind::Radio: cls = L"BUTTON"; st |= WS_TABSTOP | BS_AUTORADIOBUTTON; break;
      case Kind::Button: cls = L"BUTTON"; st |= WS_TABSTOP | (f.id == IDOK ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON); break;
      case Kind::Group: cls = L"BUTTON"; st |= BS_GROUPBOX; break;
      case Kind::Combo: cls = L"COMBOBOX"; st |= WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL; break;
      case Kind::ComboEdit: cls = L"COMBOBOX"; st |= WS_TABSTOP | CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL; break;
      // Sideways scrolling shows the end of entries wider than the list (SetItems sets how far).
      case Kind::List: cls = L"LISTBOX"; st |= WS_TABSTOP | LBS_NOTIFY | WS_VSCROLL | WS_HSCROLL | WS_BORDER | LBS_NOINTEGRALHEIGHT; break;
    }
    // A check or radio box shows its caption in a label beside it: the system draws a button's
    // caption into a bitmap as wide as its measured width, and on a long caption the last letter
    // falls outside. The box keeps the caption as its text, and a click on the label is its click.
    const bool boxed = f.kind == Kind::Check || f.kind == Kind::Radio;
    // With a check mark metric of 15 and a field 200 wide, the box gets 19 pixels and its label
    // the remaining 181, starting at f.x + 19.
    const int boxWidth = boxed ? std::min(f.w, GetSystemMetrics(SM_CXMENUCHECK) + 4) : f.w;
    HWND c = CreateWindowExW(ex, cls, Wide(f.caption).c_str(), st, f.x, f.y, boxWidth, f.h, hwnd_,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(f.id)), GetModuleHandleW(nullptr), nullptr);
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(DialogFont()), FALSE);
    if (boxed && !f.caption.empty()) {
      HWND label = CreateWindowExW(0, L"STATIC", Wide(f.caption).c_str(), WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOTIFY | SS_CENTERIMAGE,
                                   f.x + boxWidth, f.y, f.w - boxWidth, f.h, hwnd_, nullptr, GetModuleHandleW(nullptr), nullptr);
      SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(DialogFont()), FALSE);
      // The label has no id of its own, so the pair of handles is the only link between the two:
      // Proc goes from label to box, LabelOfBox from box to label.
      labels_.push_back({label, c});
    }
    // SetItems finds the control again by its id, so a field with items needs an id that no other
    // field shares.
    if (!f.items.empty()) SetItems(f.id, f.items);
    // For these two kinds max is a length in characters, not a value; 0 leaves the system's own
    // limit in place.
    if ((f.kind == Kind::Edit || f.kind == Kind::Password) && f.max > 0)
      SendMessageW(c, EM_SETLIMITTEXT, static_cast<WPARAM>(f.max), 0);
    if (f.kind == Kind::Spin) {
      // The arrows sit at the field's right end and step within its range.
      HWND arrows = CreateWindowExW(0, UPDOWN_CLASSW, L"",
                                    WS_CHILD | WS_VISIBLE | UDS_ALIGNRIGHT | UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS,
                                    0, 0, 0, 0, hwnd_, nullptr, GetModuleHandleW(nullptr), nullptr);
      // Attaching the buddy positions the arrows and takes their room out of the edit, so the zero
      // position and size they were created with do not matter.
      SendMessageW(arrows, UDM_SETBUDDY, reinterpret_cast<WPARAM>(c), 0);
      SendMessageW(arrows, UDM_SETRANGE32, static_cast<WPARAM>(f.min), static_cast<LPARAM>(f.max));
    }
  }
  // Comes last because it measures and shifts the finished row of controls in their final font.
  // SetText does not run it again, so a longer caption set later gets no extra width.
  FitCaptions();
}

namespace {

// The ink of a last letter may reach a few pixels past its measured width: a control that ends
// exactly there cuts it.
constexpr int kInkRoom = 4;

// Measures a single line in whatever font is selected into dc; the caller selects it first and
// splits the text into lines.
int TextWidth(HDC dc, const std::wstring& text) {
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  return size.cx;
}

// A control's text as drawn: "&" marks the next letter ("&&" is one "&"), lines at line breaks.
std::vector<std::wstring> DrawnLines(std::wstring text) {
  std::wstring shown;
  for (size_t i = 0; i < text.size(); ++i) {
    // Skips the marker and lets the next character through whatever it is: "&Open" becomes "Open"
    // and "A && B" becomes "A & B". A lone "&" at the very end has nothing to mark and stays.
    if (text[i] == L'&' && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  // Starts with one line, so an empty text yields one empty line of width 0, which FitCaptions
  // passes over.
  std::vector<std::wstring> lines(1);
  for (wchar_t c : shown) {
    if (c == L'\n') lines.emplace_back();
    else if (c != L'\r') lines.back() += c;
  }
  return lines;
}

}  // namespace

// Widens each caption that needs more room than its control has, pushes the controls to its right
// along by the same amount, then widens the window to suit. Widths only grow and heights stay as
// they were.
void FormDialog::FitCaptions() {
  HDC dc = GetDC(hwnd_);
  HGDIOBJ old = SelectObject(dc, DialogFont());
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  // A child with its rectangle in the dialog's client coordinates. The rectangles are updated
  // along with the windows, so a control handled later is compared with where its neighbours now
  // stand.
  struct Child {
    HWND h;
    RECT r;
  };
  std::vector<Child> children;
  for (HWND c = GetWindow(hwnd_, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    RECT r;
    GetWindowRect(c, &r);
    // GetWindowRect answers in screen coordinates; the count of 2 converts both corners at once.
    MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&r), 2);
    children.push_back({c, r});
  }
  for (Child& c : children) {
    wchar_t cls[16] = {};
    GetClassNameW(c.h, cls, 16);
    const LONG style = GetWindowLongW(c.h, GWL_STYLE);
    // Room beyond the text itself, by kind of control. A push button, for instance, adds 8 for its
    // borders to the 4 of kInkRoom, making 12.
    int margin = kInkRoom;
    if (_wcsicmp(cls, L"Button") == 0) {
      switch (style & BS_TYPEMASK) {
        case BS_AUTOCHECKBOX: case BS_CHECKBOX: case BS_AUTORADIOBUTTON: case BS_RADIOBUTTON:
          margin += GetSystemMetrics(SM_CXMENUCHECK) + 6;
          break;
        case BS_GROUPBOX: margin += 16; break;
        default: margin += 8; break;
      }
    } else if (_wcsicmp(cls, L"Static") != 0 || ((style & SS_TYPEMASK) != SS_LEFT && (style & SS_TYPEMASK) != SS_LEFTNOWORDWRAP)) {
      // Edits, lists, combo boxes and arrows hold values rather than captions, so they keep the
      // width their field gave them.
      continue;
    }
    if (LabelOfBox(c.h)) continue;  // its label shows the caption
    // One character more than the length, for the terminator that GetWindowTextW writes; its
    // return value then trims the string to the real text.
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(c.h)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(c.h, text.data(), static_cast<int>(text.size()))));
    // The number of lines decides below whether a static text is a wrapping one. With a text
    // height of 15, a one-line label 18 high is under 2 * 15 = 30 and may be widened, while one 40
    // high is taken to wrap and keeps its width. The labels of check and radio boxes have a
    // no-wrap style and skip that test.
    const auto lines = DrawnLines(text);
    // A static text tall enough for more lines than it has wraps its words: its width is kept.
    if (_wcsicmp(cls, L"Static") == 0 && (style & SS_TYPEMASK) == SS_LEFT &&
        c.r.bottom - c.r.top >= static_cast<LONG>(lines.size() + 1) * tm.tmHeight)
      continue;
    int widest = 0;
    for (const auto& line : lines) widest = std::max(widest, TextWidth(dc, line));
    const int dx = widest + margin - (c.r.right - c.r.left);
    if (widest == 0 || dx <= 0) continue;
    // Moves what starts at or beyond c's old right edge and shares some of its height, so c's own
    // right edge may change only after this loop. Example: c spans 10 to 110, its text is 120 wide
    // and the margin 4, so dx is 24 and a neighbour at 115 goes to 139. A group box around c
    // begins left of that edge and stays put.
    for (Child& o : children) {
      if (o.h == c.h || o.r.left < c.r.right || o.r.bottom <= c.r.top || o.r.top >= c.r.bottom) continue;
      OffsetRect(&o.r, dx, 0);
      SetWindowPos(o.h, nullptr, o.r.left, o.r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    c.r.right += dx;
    SetWindowPos(c.h, nullptr, 0, 0, c.r.right - c.r.left, c.r.bottom - c.r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  SelectObject(dc, old);
  ReleaseDC(hwnd_, dc);

  // The dialog: room for every control and for its title beside the close box.
  RECT client;
  GetClientRect(hwnd_, &client);
  int width = client.right;
  // Keeps at least 10 pixels free to the right of the furthest control.
  for (const Child& c : children) width = std::max<int>(width, c.r.right + 10);
  RECT frame;
  GetWindowRect(hwnd_, &frame);
  // The frame's share is the window's width minus its client width; adding it turns the wanted
  // client width into a window width.
  int frameWidth = frame.right - frame.left + width - client.right;
  NONCLIENTMETRICSW m{};
  m.cbSize = sizeof(m);
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(m), &m, 0);
  HDC screen = GetDC(nullptr);
  HFONT captionFont = CreateFontIndirectW(&m.lfCaptionFont);
  // The title is drawn in the caption font, which can differ from the dialog font, so it is
  // measured separately. The font belongs to this function and has to be deselected before it is
  // deleted.
  HGDIOBJ before = SelectObject(screen, captionFont);
  std::wstring title(static_cast<size_t>(GetWindowTextLengthW(hwnd_)) + 1, L'\0');
  title.resize(static_cast<size_t>(GetWindowTextW(hwnd_, title.data(), static_cast<int>(title.size()))));
  const int titleNeeds = TextWidth(screen, title) + GetSystemMetrics(SM_CXSIZE) + 2 * GetSystemMetrics(SM_CXFRAME) + 12 + kInkRoom;
  SelectObject(screen, before);
  DeleteObject(captionFont);
  ReleaseDC(nullptr, screen);
  frameWidth = std::max(frameWidth, titleNeeds);
  if (frameWidth != frame.right - frame.left)
    SetWindowPos(hwnd_, nullptr, 0, 0, frameWidth, frame.bottom - frame.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// DestroyWindow still sends messages to Proc, which uses this object. That works because the
// members outlive the destructor's body.
FormDialog::~FormDialog() {
  if (hwnd_) DestroyWindow(hwnd_);
}

// Labels are left out because they carry no value and those made by Column share id 0. The result
// points into fields_, so that vector must not change while it is in use. Callers treat nullptr as
// a plain control with neither range nor list.
const Field* FormDialog::FieldOf(int id) const {
  for (const Field& f : fields_)
    if (f.id == id && f.kind != Kind::Label) return &f;
  return nullptr;
}

// Returns the result given to Close, or IDCANCEL if the loop ends without one. Resetting done_ and
// result_ here lets the same form be shown again, and hiding instead of destroying lets the caller
// read the fields after the return, as AskText does.
int FormDialog::ShowModal() {
  done_ = false;
  result_ = IDCANCEL;
  if (owner_) EnableWindow(owner_, FALSE);
  // Centre in the screen's work area (the part the taskbar leaves).
  RECT r, area;
  GetWindowRect(hwnd_, &r);
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0))
    area = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  const int w = r.right - r.left, h = r.bottom - r.top;
  // Centres the window but never left of or above the work area: in one 1920 wide, a dialog of 600
  // goes to 660, and one of 2000 would land at -40 and is put at 0, keeping its top left corner in
  // reach.
  SetWindowPos(hwnd_, HWND_TOP, std::max<int>(area.left, area.left + (area.right - area.left - w) / 2),
               std::max<int>(area.top, area.top + (area.bottom - area.top - h) / 2), 0, 0, SWP_NOSIZE);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  if (HWND first = GetNextDlgTabItem(hwnd_, nullptr, FALSE)) SetFocus(first);
  MSG msg;
  while (!done_ && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Handles Tab, Enter, Esc and the arrow keys within a radio group. A message it has taken must
    // not be dispatched a second time.
    if (IsDialogMessageW(hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The owner is enabled before the dialog is hidden; otherwise the system would find it disabled
  // when looking for the next window to activate and might bring another program to the front.
  if (owner_) EnableWindow(owner_, TRUE);
  ShowWindow(hwnd_, SW_HIDE);
  if (owner_) SetForegroundWindow(owner_);
  return result_;
}

void FormDialog::Close(int result) {
  result_ = result;
  done_ = true;
  PostMessageW(hwnd_, WM_NULL, 0, 0);  // lets the loop see it
}

LRESULT CALLBACK FormDialog::Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<FormDialog*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (!self) return DefWindowProcW(h, msg, wp, lp);
  switch (msg) {
    case WM_COMMAND: {
      const int id = LOWORD(wp), code = HIWORD(wp);
      for (const auto& [label, box] : self->labels_)
        if (reinterpret_cast<HWND>(lp) == label) {
          // The second of two quick clicks arrives as a double click, so both codes count, or the
          // box would miss a toggle. BM_CLICK makes the box send its own BN_CLICKED, so onCommand
          // hears of it just as after a click on the box.
          if (code == STN_CLICKED || code == STN_DBLCLK) {
            SetFocus(box);
            SendMessageW(box, BM_CLICK, 0, 0);
          }
          return 0;
        }
      if (code == EN_KILLFOCUS) {
        // A number left shows how it was read ("2 000" as 2000); any other text stays as typed,
        // never turned into some number: OK names it.
        const Field* f = self->FieldOf(id);
        // The kind is checked because codes are numbered separately for each control class, and
        // because other edits must keep their text untouched.
        if (f && (f->kind == Kind::Number || f->kind == Kind::Spin)) {
          const std::string text = self->Text(id), shown = LeftNumberText(text);
          // Written only when it differs, since setting the text makes the edit send EN_CHANGE
          // even for the same words.
          if (shown != text) self->SetText(id, shown);
        }
      }
      // The caller's handler goes first, and returning true means that it has dealt with the
      // command: OK and Cancel then do not close the form.
      const bool handled = self->onCommand && self->onCommand(id, code);
      if (id == IDOK && code == BN_CLICKED) {
        // The order matters: onOk runs only once the fields have passed their checks, so it can
        // rely on them, and its false keeps the form open.
        if (!handled && self->FieldsCanBeStored() && (!self->onOk || self->onOk())) self->Close(IDOK);
      } else if (id == IDCANCEL) {
        // The notification code is not tested here, unlike for OK.
        if (!handled) self->Close(IDCANCEL);
      }
      return 0;
    }
    case WM_CLOSE:
      // Ends the loop with IDCANCEL without asking onCommand. Letting DefWindowProcW have the
      // message would destroy the window while the form still needs it.
      self->Close(IDCANCEL);
      return 0;
    case WM_NOTIFY:
      // The callback's answer does not reach the control, which gets 0 in each case.
      if (self->onNotify) self->onNotify(*reinterpret_cast<const NMHDR*>(lp));
      return 0;
    default:
      return DefWindowProcW(h, msg, wp, lp);
  }
}

// A Combo has no edit part, so its text is read from the selected entry, and an empty string means
// that nothing is selected. Other kinds, ComboEdit included, give their window text.
std::string FormDialog::Text(int id) const {
  HWND c = Control(id);
  const Field* f = FieldOf(id);
  if (f && f->kind == Kind::Combo) {
    const int i = static_cast<int>(SendMessageW(c, CB_GETCURSEL, 0, 0));
    if (i < 0) return {};
    std::wstring s(static_cast<size_t>(SendMessageW(c, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
    SendMessageW(c, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(s.data()));
    s.resize(wcslen(s.c_str()));
    return Narrow(s);
  }
  std::wstring s(static_cast<size_t>(GetWindowTextLengthW(c)) + 1, L'\0');
  GetWindowTextW(c, s.data(), static_cast<int>(s.size()));
  s.resize(wcslen(s.c_str()));
  return Narrow(s);
}

// On a Combo this selects the entry equal to the text, ignoring case, and falls back to the first
// entry when there is none: with entries "A" and "B", setting "C" selects "A". The start index of
// -1 searches the whole list.
void FormDialog::SetText(int id, const std::string& text) {
  const Field* f = FieldOf(id);
  if (f && f->kind == Kind::Combo) {
    const auto i = SendMessageW(Control(id), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(Wide(text).c_str()));
    SendMessageW(Control(id), CB_SETCURSEL, i == CB_ERR ? 0 : i, 0);
    return;
  }
  SetWindowTextW(Control(id), Wide(text).c_str());
}

// A field has a range only if max is above min; with both left at 0 the number is read within 0 to
// INT32_MAX instead.
int FormDialog::Number(int id) const {
  const Field* f = FieldOf(id);
  if (f && f->max > f->min) return ClampNumber(Text(id), {f->min, f->max});
  return ClampNumber(Text(id), {0, INT32_MAX});
}

// Without a range the value is written as it is, not limited the way Number limits what it reads.
void FormDialog::SetNumber(int id, int64_t value) {
  const Field* f = FieldOf(id);
  SetText(id, std::to_string(f && f->max > f->min ? ClampValue(value, {f->min, f->max}) : value));
}

// The fallback is the last non-empty label before f in the order of fields_, not by position on
// screen. f must be an element of fields_, as the loop stops by comparing addresses.
std::string FormDialog::LabelOf(const Field& f) const {
  if (!f.label.empty()) return f.label;
  // The label in front of the field.
  std::string label;
  for (const Field& g : fields_) {
    if (&g == &f) break;
    if (g.kind == Kind::Label && !g.caption.empty()) label = g.caption;
  }
  return label;
}

// Stops at the first field with a problem, reports it and puts the user in that field, so several
// mistakes are shown one OK at a time.
bool FormDialog::FieldsCanBeStored() {
  for (const Field& f : fields_) {
    HWND c = Control(f.id);
    if (!c || !IsWindowVisible(c) || !IsWindowEnabled(c)) continue;  // only what the program itself filled
    std::string problem;
    // A number without a range is not checked here; Number reads it within its default limits.
    if ((f.kind == Kind::Number || f.kind == Kind::Spin) && f.max > f.min) {
      problem = NumberFieldProblem(LabelOf(f), Text(f.id), {f.min, f.max});
    } else if (f.kind == Kind::Time) {
      problem = TimeFieldProblem(LabelOf(f), Text(f.id));
    } else if (f.kind == Kind::Host) {
      problem = HostFieldProblem(LabelOf(f), Text(f.id));
    }
    if (problem.empty()) continue;
    Message(problem, MB_OK | MB_ICONWARNING);
    SetFocus(c);
    // Selects the whole text, so that typing replaces the refused value.
    SendMessageW(c, EM_SETSEL, 0, -1);
    return false;
  }
  return true;
}

bool FormDialog::Checked(int id) const { return SendMessageW(Control(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
void FormDialog::SetChecked(int id, bool on) { SendMessageW(Control(id), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0); }

// Replaces all entries of a list or combo box. The reset also drops the selection, so a caller
// that needs one sets it afterwards.
void FormDialog::SetItems(int id, const std::vector<std::string>& items) {
  HWND c = Control(id);
  const Field* f = FieldOf(id);
  const bool list = f && f->kind == Kind::List;
  SendMessageW(c, WM_SETREDRAW, FALSE, 0);
  SendMessageW(c, list ? LB_RESETCONTENT : CB_RESETCONTENT, 0, 0);
  int widest = 0;
  HDC dc = list ? GetDC(c) : nullptr;
  // A fresh device context holds the system's default font; the widths are right only in the font
  // the list draws with.
  HGDIOBJ font = dc ? SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0))) : nullptr;
  for (const auto& s : items) {
    const std::wstring w = Wide(s);
    SendMessageW(c, list ? LB_ADDSTRING : CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(w.c_str()));
    SIZE size{};
    if (dc && GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size)) widest = std::max(widest, static_cast<int>(size.cx));
  }
  if (dc) {
    SelectObject(dc, font);
    ReleaseDC(c, dc);
    // The list draws its entries a few pixels in from its edge.
    SendMessageW(c, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(widest + 8), 0);
  }
  // Nothing was painted while redrawing was off, so the control is invalidated to show the new
  // entries.
  SendMessageW(c, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(c, nullptr, TRUE);
}

// Gives the zero-based index, or -1 when nothing is selected.
int FormDialog::Selection(int id) const {
  const Field* f = FieldOf(id);
  const bool list = f && f->kind == Kind::List;
  return static_cast<int>(SendMessageW(Control(id), list ? LB_GETCURSEL : CB_GETCURSEL, 0, 0));
}

// An index of -1 clears the selection. The control sends no selection-change notification for
// this, so onCommand is not called and the caller updates whatever depends on it.
void FormDialog::SetSelection(int id, int index) {
  const Field* f = FieldOf(id);
  const bool list = f && f->kind == Kind::List;
  SendMessageW(Control(id), list ? LB_SETCURSEL : CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// The label follows its box: it turns grey too, and a disabled label no longer passes clicks on.
void FormDialog::Enable(int id, bool on) {
  EnableWindow(Control(id), on);
  if (HWND label = LabelOfBox(Control(id))) EnableWindow(label, on);
}
void FormDialog::Show(int id, bool on) {
  ShowWindow(Control(id), on ? SW_SHOW : SW_HIDE);
  if (HWND label = LabelOfBox(Control(id))) ShowWindow(label, on ? SW_SHOW : SW_HIDE);
}

// Gives nullptr for controls without a separate label, among them boxes whose caption is empty.
HWND FormDialog::LabelOfBox(HWND box) const {
  for (const auto& [label, b] : labels_)
    if (b == box) return label;
  return nullptr;
}

void FormDialog::Message(const std::string& text, UINT flags) const { MessageBoxUtf8(hwnd_, text, "Orvanta", flags); }

namespace {

// The system sizes a message box's text exactly to its measured width, wrapping long lines there,
// and a last letter whose ink reaches past that width loses its edge. The text gets the width at
// which every line it then wraps into (the static wraps at its own width) still has that room.
thread_local HHOOK messageHook = nullptr;

// Runs on this thread while MessageBoxUtf8 has its hook set. At activation the message box already
// has its controls, so they can be measured and resized before the user sees them. The property
// marks a box as done, because it is activated again when the user comes back to it.
LRESULT CALLBACK WidenMessageText(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_ACTIVATE) {
    HWND box = reinterpret_cast<HWND>(wp);
    wchar_t cls[16] = {};
    GetClassNameW(box, cls, 16);
    HWND text = GetDlgItem(box, 0xFFFF);
    if (wcscmp(cls, L"#32770") == 0 && text && !GetPropW(box, L"OrvantaWidened")) {
      SetPropW(box, L"OrvantaWidened", reinterpret_cast<HANDLE>(1));
      RECT t, client, frame, area;
      GetWindowRect(text, &t);
      MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&t), 2);
      GetClientRect(box, &client);
      if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) area = {0, 0, GetSystemMetrics(SM_CXSCREEN), 0};
      std::wstring s(static_cast<size_t>(GetWindowTextLengthW(text)) + 1, L'\0');
      s.resize(static_cast<size_t>(GetWindowTextW(text, s.data(), static_cast<int>(s.size()))));
      HDC dc = GetDC(text);
      HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(text, WM_GETFONT, 0, 0)));
      // The widest line at a width; a wider text may take words up into a line, so it is
      // measured again until every line leaves the room.
      auto widest = [&](int width) {
        RECT r{0, 0, width, 0};
        DrawTextW(dc, s.c_str(), static_cast<int>(s.size()), &r, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
        return static_cast<int>(r.right);
      };
      int width = t.right - t.left + kInkRoom;
      // Stops the widening 40 pixels short of the work area's width.
      const int limit = area.right - area.left - 40;
      // Example: a text 200 wide starts at 204. If the widest line is 202, it needs 206, so the
      // width becomes 206; measured again the line is still 202 and the loop ends. Each round
      // makes the width larger or reaches the limit, so it cannot run forever.
      for (int w = widest(width); w + kInkRoom > width && width < limit; w = widest(width)) width = std::min(limit, w + kInkRoom);
      SelectObject(dc, old);
      ReleaseDC(text, dc);
      SetWindowPos(text, nullptr, 0, 0, width, t.bottom - t.top, SWP_NOMOVE | SWP_NOZORDER);
      // The box grows only by what sticks out: a text at 60 that is now 206 wide ends at 266, so a
      // client area of 256 needs 10 more.
      if (const int over = t.left + width - client.right; over > 0) {
        GetWindowRect(box, &frame);
        SetWindowPos(box, nullptr, 0, 0, frame.right - frame.left + over, frame.bottom - frame.top, SWP_NOMOVE | SWP_NOZORDER);
      }
    }
  }
  return CallNextHookEx(messageHook, code, wp, lp);
}

}  // namespace

// The hook covers this thread only and just for the time of the box. A message box runs a message
// loop, so another can open inside it; saving the outer handle lets the inner call put it back. If
// the hook cannot be set, the box still appears, in the system's size.
int MessageBoxUtf8(HWND owner, const std::string& text, const std::string& caption, UINT flags) {
  HHOOK outer = messageHook;
  messageHook = SetWindowsHookExW(WH_CBT, &WidenMessageText, nullptr, GetCurrentThreadId());
  const int answer = MessageBoxW(owner, Wide(text).c_str(), Wide(caption).c_str(), flags);
  if (messageHook) UnhookWindowsHookEx(messageHook);
  messageHook = outer;
  return answer;
}

std::optional<std::string> AskFileName(HWND owner, bool save, const std::string& filter, const std::string& proposed,
                                       const std::string& defaultExtension) {
  // Win32 wants the parts of the filter separated by zeros and a double zero at the end.
  // "Ini|*.ini" becomes "Ini", zero, "*.ini", zero, and the string's own terminator supplies the
  // second one.
  std::wstring f = Wide(filter);
  std::replace(f.begin(), f.end(), L'|', L'\0');
  f.push_back(L'\0');
  std::wstring file = Wide(proposed);
  // The same buffer carries the proposed name in and the chosen path out, so it is stretched to
  // MAX_PATH * 4 characters, and a longer proposal is cut there.
  file.resize(MAX_PATH * 4, L'\0');
  std::wstring ext = Wide(defaultExtension);
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = f.c_str();
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrDefExt = ext.empty() ? nullptr : ext.c_str();
  ofn.Flags = OFN_NOCHANGEDIR | (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
  // Cancelling and a failed dialog both end here and look the same to the caller.
  if (!(save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn))) return std::nullopt;
  file.resize(wcslen(file.c_str()));
  return Narrow(file);
}

// nullopt means cancelled, while an empty string means OK on an empty field. refuse returns the
// reason for turning an answer down, or an empty string to accept it; after a refusal the form
// stays open with the text still in it.
std::optional<std::string> AskText(HWND owner, const std::string& caption, const std::string& prompt, bool masked,
                                   const std::function<std::string(const std::string&)>& refuse) {
  constexpr int kAnswer = 100;
  FormDialog d(owner, caption, 420, 110,
               {{0, Kind::Label, prompt, 10, 10, 400, 18},
                {kAnswer, masked ? Kind::Password : Kind::Edit, "", 10, 32, 400, 22},
                {IDOK, Kind::Button, "OK", 230, 70, 85, 28},
                {IDCANCEL, Kind::Button, "Cancel", 325, 70, 85, 28}});
  if (refuse) {
    // Capturing by reference is fine because the callback runs only inside ShowModal, while d and
    // refuse still exist.
    d.onOk = [&] {
      const std::string why = refuse(d.Text(kAnswer));
      if (!why.empty()) d.Message(why, MB_OK | MB_ICONERROR);
      return why.empty();
    };
  }
  if (d.ShowModal() != IDOK) return std::nullopt;
  return d.Text(kAnswer);
}

}  // namespace orv::app::win
