// The main window's commands for GSM modems and transparent channels, and the saves of the lists
// that say when a file could not be written.
#include "core/gsm_modems.h"
#include "windows_app/model/config_file_messages.h"
#include "windows_app/model/gsm_dialog.h"
#include "windows_app/win32/form.h"
#include "windows_app/win32/main_window.h"
#include "windows_app/win32/periphery_dialogs.h"

namespace orv::app::win {

void MainWindow::AddModemCommand() {
  if (p_.configuratorMode()) return;  // its menu item is gone there, its shortcut too
  GsmModemForm form = gsm_.ForAdd();
  const bool ok = RunGsmModemDialog(hwnd_, form);
  gsm_.Shown(form);
  if (!ok) return;
  if (!GsmModemEditor::Add(p_.tables(), form)) {
    Message(kModemTableFullMessage);
    return;
  }
  RefreshList();
  // Saved at once: the close of the program does not write the modem list.
  SaveModemListOrSay();
}

void MainWindow::EditModemCommand(int32_t modem) {
  GsmModemForm form = gsm_.ForEdit(p_.tables(), modem);
  const bool ok = RunGsmModemDialog(hwnd_, form);
  gsm_.Shown(form);
  if (ok) GsmModemEditor::Edit(p_.tables(), modem, form);
}

bool MainWindow::DeleteModemCommand(int32_t modem) {
  const std::string question = DeleteModemQuestion(p_.tables().GsmModems[modem].Name);
  if (MessageBoxUtf8(hwnd_, question, kProductName, MB_YESNOCANCEL | MB_ICONWARNING) != IDYES) return false;
  p_.tables().GsmModems.Delete(modem);
  return true;
}

void MainWindow::OpenModemList() {
  // Polling threads hold on to their modems: the table is replaced only while they are stopped.
  if (p_.PollingActive()) return;
  auto file = AskFileName(hwnd_, false, "*.gsm|*.gsm", "", "");
  if (!file) return;  // cancelled: nothing changes
  LoadGsmModemFile(PathFromUtf8(*file), p_.tables().GsmModems);
  RefreshList();
}

void MainWindow::SaveModemListAs() {
  auto file = AskFileName(hwnd_, true, "*.gsm|*.gsm", "", "");
  if (!file) return;
  const std::filesystem::path chosen = PathFromUtf8(WithDefaultExtension(*file, ".gsm"));
  if (!p_.SaveModemListAs(chosen)) MessageBoxUtf8(hwnd_, NotSavedAsText(ListFile::Modems, chosen), kProductName, MB_OK | MB_ICONERROR);
}

void MainWindow::SaveMeterListOrSay() {
  if (!p_.SaveMeterList()) SayNotWritten(ListFile::Meters, "SET4TM.cfg");
}

void MainWindow::SaveModemListOrSay() {
  if (!p_.SaveModemList()) SayNotWritten(ListFile::Modems, "SET4TM.gsm");
}

void MainWindow::SaveGroupsOrSay() {
  // Besides a failure, the name under which a damaged file was kept when the groups replaced it.
  std::string told;
  const bool written = p_.SaveGroups(&told);
  if (!told.empty()) MessageBoxUtf8(hwnd_, told, kProductName, MB_OK | (written ? MB_ICONINFORMATION : MB_ICONERROR));
}

void MainWindow::SayNotWritten(ListFile list, const char* file) const {
  MessageBoxUtf8(hwnd_, NotWrittenText(list, p_.dir() / file), kProductName, MB_OK | MB_ICONERROR);
}

void MainWindow::TransparentCommand() {
  if (!RunTransparentDialog(hwnd_, p_.tables())) return;
  SaveMeterListOrSay();
  p_.TransparentTableChanged();
}

}  // namespace orv::app::win
