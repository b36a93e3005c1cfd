#pragma once
// A modal dialog whose controls come from a table (kind, id, caption, place), so each dialog is
// one table plus its rules. Texts are UTF-8 on our side and UTF-16 towards Windows.
#include <windows.h>

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "windows_app/model/number_fields.h"

namespace orv::app::win {

std::wstring Wide(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// The window class of every dialog: a test finds a dialog by this class and its caption.
inline constexpr wchar_t kDialogClass[] = L"OrvantaDialog";

// Number: typing takes digits only (a paste may bring anything); a number is shown in its plain
// form once left, and OK is refused with a message while the text is no number of its range.
// Spin: a Number with up-down arrows. Time: a time of day, refused at OK like a number. Host: an
// IPv4 address or a host name, refused at OK like a number.
// Radio: consecutive radio buttons form one group, only one of them checked.
enum class Kind { Label, Edit, Password, Number, Spin, Time, Host, Check, Radio, Combo, ComboEdit, List, Button, Group, Memo };

struct Field {
  int id;
  Kind kind;
  std::string caption;
  int x, y, w, h;
  std::vector<std::string> items;
  int min = 0, max = 0;  // Number, Spin: the range; Edit, Password: max is the longest text (0: any)
  std::string label;     // how OK's message names the field; empty: the label in front of it
};

// Lays out "label: control" rows in a column.
class Column {
 public:
  Column(std::vector<Field>& fields, int x, int y, int labelWidth, int controlWidth)
      : f_(fields), x_(x), y_(y), lw_(labelWidth), cw_(controlWidth) {}
  Column& Pair(int id, Kind kind, const std::string& label, std::vector<std::string> items = {}, int min = 0, int max = 0);
  Column& Number(int id, const std::string& label, NumberRange range, bool spin = false) {
    return Pair(id, spin ? Kind::Spin : Kind::Number, label, {}, range.min, range.max);
  }
  // A line of text of its own (a heading, a hint).
  Column& Label(const std::string& text, int indent = 0);
  Column& Check(int id, const std::string& caption);
  Column& Button(int id, const std::string& caption);
  Column& Gap(int h = 8) { y_ += h; return *this; }
  // The next pairs' labels start this much further right (under a heading), 0 again to end it.
  Column& Indent(int dx) { indent_ = dx; return *this; }
  int y() const { return y_; }

 private:
  std::vector<Field>& f_;
  int x_, y_, lw_, cw_;
  int indent_ = 0;
};

class FormDialog {
 public:
  FormDialog(HWND owner, const std::string& caption, int width, int height, std::vector<Field> fields);
  ~FormDialog();
  FormDialog(const FormDialog&) = delete;
  FormDialog& operator=(const FormDialog&) = delete;

  // Shows the dialog and runs its loop; IDOK or IDCANCEL.
  int ShowModal();
  void Close(int result);

  // A click of a button, check box or radio button, a list's double click (code LBN_DBLCLK)
  // or selection change; IDOK and IDCANCEL too. Return true when handled (IDOK: true closes).
  std::function<bool(int id, int code)> onCommand;
  // Before OK closes: false keeps the dialog open.
  std::function<bool()> onOk;
  // Notifications of controls made beside the table (a list view, for instance).
  std::function<void(const NMHDR&)> onNotify;

  std::string Text(int id) const;
  void SetText(int id, const std::string& text);
  int Number(int id) const;  // the field's number (after OK's check, exactly what it shows)
  // Shows a value within the field's range, which is what OK then stores.
  void SetNumber(int id, int64_t value);
  bool Checked(int id) const;
  void SetChecked(int id, bool on);
  void SetItems(int id, const std::vector<std::string>& items);
  int Selection(int id) const;  // -1 for none
  void SetSelection(int id, int index);
  void Enable(int id, bool on);
  void Show(int id, bool on);
  HWND Control(int id) const { return GetDlgItem(hwnd_, id); }
  HWND hwnd() const { return hwnd_; }
  void Message(const std::string& text, UINT flags = MB_OK | MB_ICONINFORMATION) const;

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  const Field* FieldOf(int id) const;
  std::string LabelOf(const Field& f) const;
  // Every caption whole in whatever font the system gives: a control narrower than its text is
  // widened, what lies to its right on its row moves along, and the dialog grows to hold it all.
  void FitCaptions();
  // OK's check of the number and time fields the user can reach: the first one whose text cannot
  // be stored is named in a message and gets the keyboard; false then.
  bool FieldsCanBeStored();

  HWND LabelOfBox(HWND box) const;  // the label beside a check or radio box, or none

  HWND owner_;
  HWND hwnd_ = nullptr;
  std::vector<std::pair<HWND, HWND>> labels_;  // (label, its box)
  std::vector<Field> fields_;
  int result_ = 0;
  bool done_ = false;
};

// Small pieces the dialogs share.
int MessageBoxUtf8(HWND owner, const std::string& text, const std::string& caption, UINT flags);
// A file dialog; nullopt when cancelled. `filter` as "*.cfg|*.cfg".
std::optional<std::string> AskFileName(HWND owner, bool save, const std::string& filter, const std::string& proposed,
                                       const std::string& defaultExtension);
// One masked or plain line of text; nullopt when cancelled. `refuse`, when given, is asked at OK:
// a text it returns is shown and the dialog stays open with what was typed.
std::optional<std::string> AskText(HWND owner, const std::string& caption, const std::string& prompt, bool masked,
                                   const std::function<std::string(const std::string&)>& refuse = nullptr);

}  // namespace orv::app::win
