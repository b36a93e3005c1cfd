/*
 * Runs two modal forms and ties two lists of a parameter dialog together by drag and drop. Each
 * form is described as a list of fields, handed to a FormDialog, filled, shown, and read back
 * after ShowModal returns. The modem form copies its controls into the caller's struct whatever
 * the user pressed, while the channel form stores its rows after OK alone. The channel table adds
 * a grid by hand and keeps grid, row data and one line of editors in step through a shared current
 * row. The drag link subclasses both lists and turns a finished drop into a click on the dialog's
 * add or remove button.
 */
#include "windows_app/win32/periphery_dialogs.h"

#include <commctrl.h>
#include <windowsx.h>

#include <array>

#include "windows_app/model/transparent_dialog.h"
#include "windows_app/win32/form.h"
#include "windows_app/win32/ids.h"

namespace orv::app::win {
using namespace orv::app::ids;

// The form is input and output: its values fill the controls and are overwritten from them even
// after Cancel. The result says whether OK was pressed, so a caller must check it before applying
// the form.
bool RunGsmModemDialog(HWND owner, GsmModemForm& form) {
  std::vector<Field> f;
  Column c(f, 10, 10, 250, 200);
  c.Pair(kGsmName, Kind::Edit, "Название модема")
      .Pair(kGsmPort, Kind::ComboEdit, "COM-порт", GsmPortChoices())
      .Pair(kGsmType, Kind::Combo, "Тип модема", kGsmTypeChoices)
      .Pair(kGsmPhone, Kind::Edit, "Номер телефона")
      .Check(kGsmDisconnect, "После опроса разъединяться")
      .Pair(kGsmRepeats, Kind::Number, "Количество повторов набора", {}, kGsmCountRange.min, kGsmCountRange.max)
      .Pair(kGsmAttemptPause, Kind::Number, "Интервал между попытками, сек", {}, kGsmCountRange.min, kGsmCountRange.max)
      .Pair(kGsmCollectPause, Kind::Number, "Интервал между сбором данных, мин", {}, kGsmCountRange.min,
            kGsmCountRange.max)
      .Pair(kGsmCbst, Kind::Edit, "Параметры AT+CBST=")
      .Pair(kGsmTimeout, Kind::Number, "Таймаут ожидания ответа модема, мсек", {}, kGsmAnswerTimeoutRange.min,
            kGsmAnswerTimeoutRange.max)
      .Check(kGsmPerGroup, "Звонить на несколько модемов по")
      .Gap(4);
  // Read after the whole chain has been laid out, so the gateway block and the buttons move down
  // by themselves when a row is added above.
  const int groupTop = c.y();
  // A heading rather than a group box: the dialog clips its children, so a box would stay unpainted inside.
  f.push_back({0, Kind::Label, "Настройки GSM-шлюза Меркурий-228", 10, groupTop + 4, 450, 18});
  Column g(f, 24, groupTop + 26, 236, 200);
  g.Pair(kGsmGatewayPort, Kind::Combo, "Порт шлюза", kGatewayPortChoices)
      .Pair(kGsmGatewaySpeed, Kind::Combo, "Скорость порта шлюза", GatewaySpeedChoices())
      .Pair(kGsmSkipTimeout, Kind::Number, "Таймаут пропуска пакета, мсек", {}, kGatewaySkipTimeoutRange.min,
            kGatewaySkipTimeoutRange.max)
      .Pair(kGsmEndPause, Kind::Number, "Пауза завершения пакета", {}, kGatewayEndPauseRange.min,
            kGatewayEndPauseRange.max);
  const int bottom = g.y() + 20;
  f.push_back({IDOK, Kind::Button, "OK", 270, bottom, 90, 28});
  f.push_back({IDCANCEL, Kind::Button, "Cancel", 370, bottom, 90, 28});
  // The field list is moved into the dialog here, so every field must have been pushed before this
  // line.
  FormDialog d(owner, kGsmDialogCaption, 470, bottom + 40, std::move(f));

  d.SetText(kGsmName, form.Name);
  d.SetText(kGsmPort, form.ComPort);
  d.SetText(kGsmType, form.Type);
  d.SetText(kGsmPhone, form.Phone);
  d.SetChecked(kGsmDisconnect, form.Disconnect);
  d.SetNumber(kGsmRepeats, form.DialRepeats);
  d.SetNumber(kGsmAttemptPause, form.SecondsBetweenAttempts);
  d.SetNumber(kGsmCollectPause, form.MinutesBetweenCollections);
  d.SetText(kGsmCbst, form.Cbst);
  d.SetNumber(kGsmTimeout, form.AnswerTimeout);
  d.SetChecked(kGsmPerGroup, form.DialPerPhoneGroup);
  d.SetText(kGsmGatewayPort, form.GatewayPort);
  d.SetText(kGsmGatewaySpeed, form.GatewaySpeed);
  d.SetNumber(kGsmSkipTimeout, form.SkipTimeout);
  d.SetNumber(kGsmEndPause, form.EndPause);
  const bool ok = d.ShowModal() == IDOK;

  // Read back without testing ok: AddModemCommand and EditModemCommand pass the form to gsm_.Shown
  // before they look at the result, so cancelled input is remembered too.
  form.Name = d.Text(kGsmName);
  form.ComPort = d.Text(kGsmPort);
  form.Type = d.Text(kGsmType);
  form.Phone = d.Text(kGsmPhone);
  form.Disconnect = d.Checked(kGsmDisconnect);
  form.DialRepeats = d.Number(kGsmRepeats);
  form.SecondsBetweenAttempts = d.Number(kGsmAttemptPause);
  form.MinutesBetweenCollections = d.Number(kGsmCollectPause);
  form.Cbst = d.Text(kGsmCbst);
  form.AnswerTimeout = d.Number(kGsmTimeout);
  form.DialPerPhoneGroup = d.Checked(kGsmPerGroup);
  form.GatewayPort = d.Text(kGsmGatewayPort);
  form.GatewaySpeed = d.Text(kGsmGatewaySpeed);
  form.SkipTimeout = d.Number(kGsmSkipTimeout);
  form.EndPause = d.Number(kGsmEndPause);
  return ok;
}

namespace {

// The list view message takes a non-const wide pointer, hence the local copy. The control keeps
// its own copy of the text, so the local may go out of scope.
void SetGridCell(HWND grid, int row, int column, const std::string& text) {
  std::wstring w = Wide(text);
  ListView_SetItemText(grid, row, column, w.data());
}

}  // namespace

// Edits collect in rows, and rows.Store is reached after OK alone. True means OK was pressed, not
// that something changed; TransparentCommand then saves the meter list and reports the table
// change.
bool RunTransparentDialog(HWND owner, Tables& tables) {
  constexpr int kWidths[] = {170, 150, 110, 180};
  constexpr int kLeft = 10, kGridTop = 44, kGridHeight = 230, kEditTop = kGridTop + kGridHeight + 6;
  // The position in this array is also the grid column and the cell index in a row, so the order
  // must match kWidths and kChannelHeaders.
  constexpr std::array<int, 4> kEditors = {kChannelPort, kChannelTcpPort, kChannelTimeout, kChannelComment};
  std::vector<Field> f{{kChannelAddRow, Kind::Button, "Добавить строку", kLeft, 10, 140, 26},
                       {kChannelDeleteRow, Kind::Button, "Удалить строку", kLeft + 150, 10, 140, 26}};
  // The selected row is edited in a line of controls under the table, one under each column;
  // the first offers the poll ports in its drop-down list.
  int x = kLeft;
  // Each editor starts where its column does: x runs 10, 180, 330, 440 and ends at 620, which
  // makes the dialog 634 wide. The combo gets 240 in height because a drop-down's height includes
  // its opened list.
  for (size_t c = 0; c < kEditors.size(); ++c) {
    const bool port = c == 0;
    f.push_back({kEditors[c], port ? Kind::ComboEdit : Kind::Edit, "", x, kEditTop, kWidths[c], port ? 240 : 22,
                 port ? PollPortChoices(tables) : std::vector<std::string>{}});
    x += kWidths[c];
  }
  const int width = x + kLeft + 4;
  f.push_back({IDOK, Kind::Button, "OK", width - 200, kEditTop + 40, 90, 28});
  f.push_back({IDCANCEL, Kind::Button, "Cancel", width - 100, kEditTop + 40, 90, 28});
  FormDialog d(owner, kTransparentDialogCaption, width, kEditTop + 80, std::move(f));

  // Created by hand as a child of the dialog, so it must follow the FormDialog constructor. The
  // menu argument carries the control id, which onNotify compares with idFrom.
  HWND grid = CreateWindowExW(0, WC_LISTVIEWW, L"",
                              WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                              kLeft, kGridTop, x - kLeft + 4, kGridHeight, d.hwnd(),
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(kChannelGrid)), GetModuleHandleW(nullptr), nullptr);
  // A window created directly starts with the system font, so the grid borrows the one the form
  // gave its button.
  SendMessageW(grid, WM_SETFONT, SendMessageW(d.Control(kChannelAddRow), WM_GETFONT, 0, 0), FALSE);
  ListView_SetExtendedListViewStyle(grid, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
  for (int c = 0; c < 4; ++c) {
    std::wstring header = Wide(kChannelHeaders[static_cast<size_t>(c)]);
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT | LVCF_WIDTH;
    col.cx = kWidths[c];
    col.pszText = header.data();
    ListView_InsertColumn(grid, c, &col);
  }

  ChannelRows rows(tables.TransparentChannels);
  // The row whose values the editors hold, or -1 when there is none. It can differ from the grid's
  // selection: a click on empty space deselects, yet the editors stay with their row.
  int current = -1;
  // Set while load fills the editors and moves the selection, so that the notifications this
  // causes are not taken for user actions.
  bool loading = false;
  // Rebuilds the grid from rows, which drops the selection; callers follow it with load to restore
  // one. An item must be inserted before its cells can be set.
  auto showRows = [&] {
    ListView_DeleteAllItems(grid);
    for (size_t r = 0; r < rows.rows().size(); ++r) {
      LVITEMW item{};
      item.mask = LVIF_TEXT;
      item.iItem = static_cast<int>(r);
      item.pszText = const_cast<wchar_t*>(L"");
      ListView_InsertItem(grid, &item);
      for (int c = 0; c < 4; ++c) SetGridCell(grid, static_cast<int>(r), c, rows.rows()[r][static_cast<size_t>(c)]);
    }
  };
  // Leaving a row writes what its controls hold into it.
  auto commit = [&] {
    if (current < 0 || current >= static_cast<int>(rows.rows().size())) return;
    for (int c = 0; c < 4; ++c) {
      rows.SetCell(current, c, d.Text(kEditors[static_cast<size_t>(c)]));
      // Shows the cell as rows holds it after SetCell, not the raw editor text.
      SetGridCell(grid, current, c, rows.rows()[static_cast<size_t>(current)][static_cast<size_t>(c)]);
    }
  };
  // Makes a row current without saving the previous one, so callers commit first if its edits
  // matter. An index out of range, such as 0 in an empty table, becomes -1: the editors are
  // emptied and disabled.
  auto load = [&](int row) {
    loading = true;
    current = row >= 0 && row < static_cast<int>(rows.rows().size()) ? row : -1;
    for (int c = 0; c < 4; ++c) {
      d.SetText(kEditors[static_cast<size_t>(c)], current < 0 ? "" : rows.rows()[static_cast<size_t>(current)][static_cast<size_t>(c)]);
      d.Enable(kEditors[static_cast<size_t>(c)], current >= 0);
    }
    if (current >= 0) {
      ListView_SetItemState(grid, current, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
      ListView_EnsureVisible(grid, current, FALSE);
    }
    loading = false;
  };
  showRows();
  load(0);

  d.onNotify = [&](const NMHDR& n) {
    if (n.idFrom != kChannelGrid || n.code != LVN_ITEMCHANGED || loading) return;
    const auto& change = reinterpret_cast<const NMLISTVIEW&>(n);
    // Passes only a row that has just gained the selection. Going from row 0 to row 2 also reports
    // row 0 losing it, which is dropped here. Then commit must precede load, since load overwrites
    // the editors and current.
    if (!(change.uNewState & LVIS_SELECTED) || (change.uOldState & LVIS_SELECTED) || change.iItem == current) return;
    commit();
    load(change.iItem);
  };
  d.onCommand = [&](int id, int code) {
    switch (id) {
      case kChannelAddRow:
        // Saves the typed text first, because load is about to replace it with the new row's
        // cells.
        commit();
        {
          const int row = rows.AddRow();
          showRows();
          load(row);
        }
        return true;
      case kChannelDeleteRow:
        if (current >= 0) {
          const int row = current;
          rows.DeleteRow(row);
          // Cleared before the redraw, as the old index may now mean the following row. No commit
          // is made, since the edited row is gone.
          current = -1;
          showRows();
          // Selects the row that moved up, or the new last one. Deleting row 2 of three gives
          // min(2, 1) = 1; deleting the sole row gives min(0, -1) = -1, which disables the
          // editors.
          load(std::min(row, static_cast<int>(rows.rows().size()) - 1));
        }
        return true;
      case kChannelPort:
        // Choosing a port from the list writes it into the cell at once.
        if (code == CBN_SELCHANGE && current >= 0 && !loading) {
          HWND combo = d.Control(kChannelPort);
          // The text is taken from the list by index because, at CBN_SELCHANGE, the combo's edit
          // part still shows the previous text.
          const auto i = SendMessageW(combo, CB_GETCURSEL, 0, 0);
          if (i >= 0) {
            // The reported length leaves out the terminator that CB_GETLBTEXT writes. For "COM3"
            // it is 4, so the buffer has 5 characters and is cut back to 4 below.
            std::wstring s(static_cast<size_t>(SendMessageW(combo, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
            SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(s.data()));
            s.resize(wcslen(s.c_str()));
            rows.SetCell(current, 0, Narrow(s));
            SetGridCell(grid, current, 0, Narrow(s));
          }
        }
        return true;
      default:
        return false;
    }
  };
  d.onOk = [&] {
    // The current row may still have text that lives in the editors alone, as no change of row has
    // committed it.
    commit();
    return true;
  };
  if (d.ShowModal() != IDOK) return false;
  rows.Store(tables);
  return true;
}

// Drag and drop between the parameter lists.
class ParamListDragLink {
 public:
  // Both lists get the same procedure with this object as reference data, so the object must stay
  // at its address while they are subclassed. The controls must already exist.
  ParamListDragLink(HWND dialog, HWND catalogue, HWND poll, int add, int remove)
      : dialog_(dialog), catalogue_(catalogue), poll_(poll), add_(add), remove_(remove) {
    SetWindowSubclass(catalogue_, &ParamListDragLink::Proc, 1, reinterpret_cast<DWORD_PTR>(this));
    SetWindowSubclass(poll_, &ParamListDragLink::Proc, 1, reinterpret_cast<DWORD_PTR>(this));
  }
  // Must run before the memory goes, or the next message to either list would reach a dead object.
  // Procedure and id have to match those used to install it.
  ~ParamListDragLink() {
    RemoveWindowSubclass(catalogue_, &ParamListDragLink::Proc, 1);
    RemoveWindowSubclass(poll_, &ParamListDragLink::Proc, 1);
  }

 private:
  using List = orv::app::ParamListDrag::List;
  // Expects screen coordinates, as GetWindowRect returns them. The poll list is tested first and
  // wins where the rectangles overlap.
  List Over(POINT screen) const {
    RECT r;
    if (GetWindowRect(poll_, &r) && PtInRect(&r, screen)) return List::Poll;
    if (GetWindowRect(catalogue_, &r) && PtInRect(&r, screen)) return List::Catalogue;
    return List::None;
  }
  // Sends what a real button click sends, so a drop runs the dialog's own handler. The call
  // returns after that handler has finished.
  void Click(int button) const {
    SendMessageW(dialog_, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog_, button)));
  }

  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
    auto* self = reinterpret_cast<ParamListDragLink*>(ref);
    const List list = h == self->catalogue_ ? List::Catalogue : List::Poll;
    switch (msg) {
      case WM_LBUTTONDOWN: {
        const LRESULT r = DefSubclassProc(h, msg, wp, lp);  // selects the pressed line
        self->drag_.Press(list);
        // With the capture held here, the button release arrives at this list even when the
        // pointer is over the other one.
        if (self->drag_.Dragging() && GetCapture() != h) SetCapture(h);
        return r;
      }
      case WM_MOUSEMOVE:
        // While dragging the list must not move its selection after the pointer.
        if (self->drag_.Dragging()) {
          SetCursor(LoadCursor(nullptr, IDC_HAND));
          return 0;
        }
        break;
      case WM_LBUTTONUP:
        if (self->drag_.Dragging()) {
          // Under capture the point may lie outside the list and be negative, so the signed macros
          // are needed: -20 read as an unsigned word would be 65516.
          POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
          ClientToScreen(h, &pt);
          // The drop is settled before the capture goes. Losing it sends WM_CAPTURECHANGED back
          // into this procedure, and that branch would end a drag still running with List::None.
          const auto drop = self->drag_.Release(self->Over(pt));
          const LRESULT r = DefSubclassProc(h, msg, wp, lp);
          if (GetCapture() == h) ReleaseCapture();
          // Clicked last, once the list has finished with the mouse and the capture is free, since
          // the handler may change the lists or open a window.
          if (drop == orv::app::ParamListDrag::Drop::Add) self->Click(self->add_);
          if (drop == orv::app::ParamListDrag::Drop::Remove) self->Click(self->remove_);
          return r;
        }
        break;
      case WM_CAPTURECHANGED:
        // The capture was taken away without a button release, so the drag ends over no list and
        // its result is ignored.
        if (self->drag_.Dragging()) self->drag_.Release(List::None);
        break;
      case WM_LBUTTONDBLCLK:
        if (list == List::Poll) {
          // The period dialog runs inside the default handling, so the mark stays set for as long
          // as it is open and is removed after it closes.
          self->drag_.BeginDoubleClick();
          const LRESULT r = DefSubclassProc(h, msg, wp, lp);  // the poll period dialog
          self->drag_.EndDoubleClick();
          return r;
        }
        break;
      default:
        break;
    }
    return DefSubclassProc(h, msg, wp, lp);
  }

  HWND dialog_, catalogue_, poll_;
  int add_, remove_;
  // One state serves both lists, as a drag starts in one and may end over the other.
  orv::app::ParamListDrag drag_;
};

// The caller keeps the result for as long as dragging should work; destroying it removes the
// subclassing. The deleter is created here, where the class is complete, so the holder needs no
// more than its declaration.
std::unique_ptr<ParamListDragLink, void (*)(ParamListDragLink*)> LinkParamListDrag(HWND dialog, int catalogueList,
                                                                                   int pollList, int addButton,
                                                                                   int removeButton) {
  return {new ParamListDragLink(dialog, GetDlgItem(dialog, catalogueList), GetDlgItem(dialog, pollList), addButton,
                                removeButton),
          [](ParamListDragLink* p) { delete p; }};
}

}  // namespace orv::app::win
