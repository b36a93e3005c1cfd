/*
 * Builds the modal dialogs of the Windows program: each function lays out a list of form fields,
 * fills them from settings, tables or a caller's structure, runs the dialog and copies the answers
 * back. Closing with anything but OK normally leaves the source alone, while an onOk handler that
 * returns false keeps the dialog open, which is how a refused file write or a bad value gets back
 * to the user. Some edits skip this scheme and reach the shared program tables at once, namely the
 * list of polled parameters and the stored meter groups. The meter dialog holds a working copy of
 * the program-wide settings and shares it with its nested additional-settings dialog, so both
 * halves are written by the outer OK. List positions on screen count from 0, but meters and groups
 * in the tables count from 1.
 */
#include "windows_app/win32/dialogs.h"

#include <commctrl.h>

#include <algorithm>

#include "core/protocol/frames.h"
#include "core/text.h"
#include "windows_app/model/config_file_messages.h"
#include "windows_app/model/number_fields.h"
#include "windows_app/model/poll_groups.h"
#include "windows_app/model/settings_dialogs.h"
#include "windows_app/model/small_dialogs.h"
#include "windows_app/win32/form.h"
#include "windows_app/win32/ids.h"
#include "windows_app/win32/periphery_dialogs.h"

namespace orv::app::win {
using namespace orv::app::ids;

namespace {

// Turns integer choices into combo box items, so {1, 2, 3} gives "1", "2", "3". The dialogs select
// an entry by setting the same decimal text, so the two spellings must stay alike.
std::vector<std::string> Numbers(std::initializer_list<int> values) {
  std::vector<std::string> out;
  for (int v : values) out.push_back(std::to_string(v));
  return out;
}

// Appends both buttons with x and y as the left top corner of OK. Cancel starts 100 further right
// and is 90 wide, so the pair takes 190: callers that align it to a right edge subtract 190 from
// that edge.
void OkCancel(std::vector<Field>& f, int x, int y) {
  f.push_back({IDOK, Kind::Button, "OK", x, y, 90, 28});
  f.push_back({IDCANCEL, Kind::Button, "Cancel", x + 100, y, 90, 28});
}

// "Дополнительные настройки": three settings written at once, the rest kept for the meter dialog's OK.
void RunAdditionalSettings(HWND owner, Program& program, GlobalSettingsForm& global, MeterForm& meter) {
  std::vector<Field> f;
  // The column appends its fields to f and moves its y down as it goes, so c.y() after the last
  // call gives the place for the buttons and the height of the dialog.
  Column c(f, 10, 10, 300, 140);
  c.Check(kEday, "Считывать показания на начало суток один раз в сутки")
      .Check(kTcmRestart, "Перезапускать порты TCP client mode")
      .Number(kTcmInterval, "Интервал перезапуска, мин", kClientModeRestartRange, true)
      .Gap()
      .Check(kArchTimer, "Скачивать профили всех счетчиков в заданное время")
      .Pair(kArchTime, Kind::Time, "Время скачивания (чч:мм:сс)")
      .Pair(kSeparator, Kind::Edit, "Разделитель в файлах профиля")
      .Check(kArchPeriodOn, "Скачивать профили всех счетчиков периодически")
      .Pair(kArchPeriod, Kind::Combo, "Период скачивания, ч", Numbers({1, 2, 3, 4, 6, 12}))
      .Check(kDownloadProfile2, "Скачивать профиль мощности №2");
  OkCancel(f, 250, c.y() + 10);
  FormDialog d(owner, "Дополнительные настройки", 460, c.y() + 50, std::move(f));
  // The first three values come from the live program settings, the others from the working copies
  // passed in, so a second opening within the same meter dialog shows what the first one left
  // there.
  const Settings& s = program.settings();
  d.SetChecked(kEday, s.Eday_opros_one_raz);
  d.SetChecked(kTcmRestart, s.tcp_client_mode_perezpusk);
  d.SetNumber(kTcmInterval, s.tcp_client_mode_perezpusk_interval);
  d.SetChecked(kArchTimer, global.values.CanArch_Profil_by_Timer);
  d.SetText(kArchTime, FormatTime(global.values.TimeArch));
  d.SetText(kSeparator, global.separator);
  d.SetChecked(kArchPeriodOn, global.values.Can_Arhc_period);
  d.SetText(kArchPeriod, std::to_string(global.values.Arhc_Period_Timeout));
  d.SetChecked(kDownloadProfile2, meter.download_Profil_N_2);
  // Its own three are written at OK: when cnf.ini refuses them, the dialog stays open with them.
  d.onOk = [&] {
    // Returns the text of the refusal, or an empty string when the three settings were written.
    // They are stored at this dialog's own OK, so a later Cancel in the meter dialog does not take
    // them back.
    const std::string refused = ApplyAdditionalSettings({d.Checked(kEday), d.Checked(kTcmRestart), d.Number(kTcmInterval)},
                                                        program.settings(), program.dir());
    if (!refused.empty()) d.Message(refused, MB_OK | MB_ICONERROR);
    return refused.empty();
  };
  if (d.ShowModal() != IDOK) return;
  // From here on only the caller's working copies change. The values in global reach the program
  // when the meter dialog is accepted, and are dropped with it otherwise.
  global.values.CanArch_Profil_by_Timer = d.Checked(kArchTimer);
  // Text that does not parse as a time of day leaves the earlier time in place, without a message.
  if (auto t = ParseTimeOfDay(d.Text(kArchTime))) global.values.TimeArch = *t;
  global.separator = d.Text(kSeparator);
  global.values.Can_Arhc_period = d.Checked(kArchPeriodOn);
  global.values.Arhc_Period_Timeout = ParseChoice(d.Text(kArchPeriod), 12);
  meter.download_Profil_N_2 = d.Checked(kDownloadProfile2);
}

// Asks for one poll period. The caller's takt is both the starting value and the result, and it
// changes only when the function returns true.
bool RunTaktDialog(HWND owner, int32_t& takt) {
  std::vector<Field> f{{0, Kind::Label, "Введите такт опроса параметра", 10, 10, 300, 18},
                       {kTakt, Kind::Spin, "", 10, 32, 140, 22, {}, kTaktMin, kTaktMax, "Такт опроса"},
                       {0, Kind::Label, "Чем больше число, тем", 170, 30, 200, 18},
                       {0, Kind::Label, "реже опрос параметра", 170, 48, 200, 18}};
  OkCancel(f, 180, 80);
  FormDialog d(owner, "Такт опроса параметра", 380, 120, std::move(f));
  d.SetNumber(kTakt, takt);
  if (d.ShowModal() != IDOK) return false;
  takt = d.Number(kTakt);
  return true;
}

}  // namespace

// Edits meter m of the tables together with the program-wide settings. It runs in four steps: lay
// out the fields, load them from form and from a copy of the settings, handle clicks while the
// dialog is open, then write the settings in onOk and the meter's values into form after it. The
// fields of form are meant for use when the result is true; m must be a valid index into
// SET4TM_Array.
bool RunMeterDialog(HWND owner, Program& program, int32_t m, MeterForm& form) {
  const bool cfg = program.configuratorMode();
  std::vector<Field> f;
  // Three columns: the meter's line, its remaining switches with the program-wide settings, and
  // the parameter lists. The whole dialog fits a 1366x768 screen with its taskbar.
  Column a(f, 10, 10, 180, 180);
  a.Pair(kNamePC, Kind::Edit, "Название счётчика")
      .Pair(kRusName, Kind::Edit, "Русское название счетчика")
      .Number(kAdress, "Адрес устройства", kMeterAddressRange)
      .Pair(kCommport, Kind::ComboEdit, "COM-порт или IP-адрес", PortChoices(cfg))
      .Pair(kSkorost, Kind::ComboEdit, "Скорость", kSpeedChoices)
      .Pair(kParity, Kind::Combo, "Контроль четности", kParityChoices)
      .Label("E-чет; O-нечет, N-нет", 180)
      .Pair(kPwd, Kind::Password, "Пароль", {}, 0, static_cast<int>(kPasswordLength))
      .Pair(kPhone, Kind::Edit, "Номер телефона")
      .Pair(kPhoneInit, Kind::Edit, "Строка инициализации")
      .Check(kUseTcp, "Подключение по TCP IP")
      .Number(kTcpPort, "TCP порт", kMeterTcpPortRange, true)
      .Label("Коэффициент трансформации")
      .Indent(12)
      .Number(kKu, "Про напряжению", kVoltageRatioRange)
      .Number(kKi, "По току", kCurrentRatioRange)
      .Indent(0)
      .Number(kKc, "Kc", kKcRange)
      .Number(kCi, "Ci", kCiRange)
      .Number(kTimeout, "Таймаут, мсек", kReplyTimeoutRange, true);
  {
    // Two lines of label beside one field.
    const int y = a.y();
    // These fields are placed by hand because the column puts one label line beside a field. The
    // two 16 high lines cover y to y + 32, the 22 high field starts at y + 6 to sit about midway,
    // and the gap of 38 moves the column past both.
    f.push_back({0, Kind::Label, "Постоянная счетчика А,", 10, y, 176, 16});
    f.push_back({0, Kind::Label, "имп/ кВт ч (имп/ квар ч)", 10, y + 16, 176, 16});
    f.push_back({kPostA, Kind::Number, "", 190, y + 6, 180, 22, {}, kMeterConstantRange.min, kMeterConstantRange.max,
                 "Постоянная счетчика А, имп/ кВт ч (имп/ квар ч)"});
    a.Gap(38);
  }
  a.Check(kAutoOpenCH, "Открывать канал связи").Check(kAutoCRC, "Автоопределение типа контрольной суммы протокола");
  {
    // "Контр. сумма": one of two.
    const int y = a.y();
    // The radio pair also bypasses the column, so the gap below must cover its 22 high row or the
    // next check box would overlap it.
    f.push_back({0, Kind::Label, "Контр. сумма", 10, y + 3, 176, 18});
    f.push_back({kRbKC, Kind::Radio, "KC", 190, y, 70, 22});
    f.push_back({kRbCRC, Kind::Radio, "CRC", 270, y, 80, 22});
    a.Gap(24);
  }
  a.Check(kZapretAvto, "Запретить автоматический опрос");
  Column b(f, 390, 10, 250, 180);
  b.Check(kDTR, "Пересчитывать напряжения и токи, используя коэффициент трансформации")
      .Check(kVirtualCom, "Виртуальн. СОМ")
      .Check(kProfil1Hda, "Считывать профиль мощности №1 (OPC HDA)")
      .Check(kProfil2Hda, "Считывать профиль мощности №2 (OPC HDA)")
      .Check(kTcpClientMode, "Работа с Ethernet/RS-485 в качестве сервера (MOXA NPort в TCP client mode)")
      .Check(kIgnoreNotAnswer, "Игнорировать пропадание канала")
      .Gap()
      .Check(kReadZach, "Считывать защелкнутые параметры")
      .Number(kSpinZach, "Интервал защелкивания данных, сек", kLatchIntervalRange, true)
      .Check(kAvgPQ, "Усреднять мощность")
      .Pair(kTimeAvg, Kind::Combo, "Период усреднения, мин", Numbers({1, 2, 3, 5, 10, 15, 20, 30}))
      .Number(kRepeats, "Повторов запроса", kRequestRepeatsRange)
      .Number(kPause, "Пауза между циклами опроса, сек", kRoundPauseRange)
      .Check(kSaveExchange, "Сохранять обмен в файл (Только для тестирования!)")
      .Check(kGroupRead, "Групповое чтение I, P, U")
      .Check(kKvt, "Мощность в кВт, кВА, квар")
      .Check(kUseWeb, "Использовать WEB-сервер")
      .Number(kWebPort, "Порт WEB-сервера", kWebPortRange, true)
      .Check(kArchToSql, "Создавать временные файлы для базы данных")
      .Number(kSqlInterval, "Период записи, мин", kSqlIntervalRange, true)
      .Check(kSyncOn, "Синхронизировать время счетчиков")
      .Pair(kSyncTime, Kind::Time, "Время синхронизации (чч:мм:сс)")
      .Gap(4)
      .Button(kMoreSettings, "Дополнительные настройки");
  constexpr int kListX = 840, kListW = 380;
  f.push_back({0, Kind::Label, "Параметры в каталоге", kListX, 10, kListW, 18});
  f.push_back({kCatalogueList, Kind::List, "", kListX, 30, kListW, 250});
  f.push_back({kAddParam, Kind::Button, ">", kListX, 286, 60, 26});
  f.push_back({kRemoveParam, Kind::Button, "<", kListX + 70, 286, 60, 26});
  f.push_back({kTaktButton, Kind::Button, "Такт опроса", kListX + 140, 286, 120, 26});
  f.push_back({0, Kind::Label, "Опрашиваемые параметры", kListX, 318, kListW, 18});
  // The parameter lists stretch to the longest column, with 590 as the least height. With a.y() at
  // 700 and b.y() at 650, bottom is 708, the poll list is 708 - 338 = 370 high and the dialog 756.
  const int bottom = std::max({a.y(), b.y(), 590}) + 8;
  f.push_back({kPollList, Kind::List, "", kListX, 338, kListW, bottom - 338});
  OkCancel(f, kListX + kListW - 190, bottom + 10);
  FormDialog d(owner, "Параметры связи с устройством", kListX + kListW + 10, bottom + 48, std::move(f));

  // Global half: the current settings.
  GlobalSettingsForm global = GlobalSettingsForm::From(program.settings(), program.profileSeparator());
  // Redraws the latch and averaging fields, with their enabled state, from the working copy. It
  // overwrites what those controls hold, so a handler has to store the box just clicked in global
  // before calling it.
  auto showGlobal = [&] {
    const Settings& v = global.values;
    d.SetChecked(kReadZach, v.Get_Zach_Par);
    d.SetNumber(kSpinZach, v.Inteval_Zasch);
    d.Enable(kSpinZach, global.latchIntervalEnabled);
    d.SetChecked(kAvgPQ, v.Calc_PQ_avg);
    d.SetText(kTimeAvg, std::to_string(v.Time_Integr_PQ_avg));
    d.Enable(kTimeAvg, global.averagingPeriodEnabled);
  };
  // A reference to the working copy, not to the program's settings. It serves the first filling of
  // the fields; the handlers and onOk go through global themselves.
  const Settings& v = global.values;
  showGlobal();
  d.SetNumber(kRepeats, v.Povtor_Zapros);
  d.SetNumber(kPause, v.Interval_oprosa_ch);
  d.SetChecked(kSaveExchange, v.Save_Obmen_v_File);
  d.SetChecked(kGroupRead, v.Group_Read_P_I_U);
  d.SetChecked(kKvt, v.P_S_Q_kVt);
  d.SetChecked(kUseWeb, v.UseWebServer);
  d.SetNumber(kWebPort, v.Port_WebServ);
  d.SetChecked(kArchToSql, v.Arch_To_bd_SQL);
  d.SetNumber(kSqlInterval, v.Interval_arch);
  d.SetChecked(kSyncOn, v.Can_Sync_Time);
  d.SetText(kSyncTime, FormatTime(v.Time_Sync_Time));

  // Meter half.
  d.SetText(kNamePC, form.Name);
  d.SetText(kRusName, form.Rus_Name);
  d.SetNumber(kAdress, form.Adress);
  d.SetText(kCommport, form.Port);
  d.SetText(kSkorost, form.Speed);
  d.SetText(kParity, form.Parity);
  d.SetText(kPwd, form.Password);
  d.SetNumber(kKu, form.Ku);
  d.SetNumber(kKi, form.Ki);
  d.SetNumber(kKc, form.Kc);
  d.SetNumber(kCi, form.Ci);
  d.SetChecked(kDTR, form.DTR);
  d.SetNumber(kTimeout, form.Timeout);
  d.SetNumber(kPostA, form.A_PostSchetch);
  d.SetChecked(kAutoOpenCH, form.AutoOpenChan);
  d.SetChecked(kAutoCRC, form.AutoCRC);
  d.SetChecked(kRbKC, form.Kc_Checked);
  d.SetChecked(kRbCRC, form.Crc_Checked);
  d.SetChecked(kZapretAvto, form.Zapret_Avto_Opros);
  d.SetText(kPhone, form.Phone);
  d.SetText(kPhoneInit, form.PhoneInit);
  d.SetChecked(kUseTcp, form.UseTcp);
  d.SetNumber(kTcpPort, form.PortTCP);
  d.SetChecked(kVirtualCom, form.Virtual_com);
  d.SetChecked(kProfil1Hda, form.ReadProfil1_HDA);
  d.SetChecked(kProfil2Hda, form.ReadProfil2_HDA);
  d.SetChecked(kTcpClientMode, form.tcp_client_mode);
  d.SetChecked(kIgnoreNotAnswer, form.ignore_not_answer);
  // The three boxes are hidden but still filled above and read at OK, so in configurator mode the
  // form keeps the values it came with.
  if (cfg) {
    d.Show(kProfil1Hda, false);
    d.Show(kProfil2Hda, false);
    d.Show(kTcpClientMode, false);
  }

  Tables& t = program.tables();
  // Both lists are read again from the tables. This is needed when the catalogue itself changes;
  // after an edit of the polled parameters alone, refreshPollList is enough and leaves the
  // catalogue's selection as it is.
  auto refreshLists = [&] {
    d.SetItems(kCatalogueList, CatalogueListLines(t));
    d.SetItems(kPollList, PollListLines(t, m));
  };
  // Filling the list again loses its selection, so the caller names the row to select; -1 selects
  // none.
  auto refreshPollList = [&](int select) {
    d.SetItems(kPollList, PollListLines(t, m));
    d.SetSelection(kPollList, select);
  };
  refreshLists();
  // The period is read from and written to the tables by position in the poll list, and a position
  // of -1 means nothing is selected. The row is selected again afterwards, also on Cancel, so that
  // several tries can follow each other.
  auto editTakt = [&] {
    const int i = d.Selection(kPollList);
    if (i < 0) return;
    int32_t takt = PollPeriodAt(t, m, i);
    if (RunTaktDialog(d.hwnd(), takt)) SetPollPeriod(t, m, i, takt);
    refreshPollList(i);
  };

  const auto drag = LinkParamListDrag(d.hwnd(), kCatalogueList, kPollList, kAddParam, kRemoveParam);
  // Returning true marks the command as dealt with; false leaves it to the form's own handling,
  // which OK depends on to reach onOk.
  d.onCommand = [&](int id, int code) {
    switch (id) {
      case kReadZach:
        // The box and the interval are taken from the screen first, because showGlobal writes both
        // back from the working copy.
        global.values.Get_Zach_Par = d.Checked(kReadZach);
        global.values.Inteval_Zasch = d.Number(kSpinZach);
        OnLatchCheckClicked(global);
        showGlobal();
        return true;
      case kUseWeb:  // shares the latch box's handler
        OnLatchCheckClicked(global);
        showGlobal();
        return true;
      case kAvgPQ:
        // Same order as for the latch box: store the click, let the rule adjust the working copy,
        // then redraw. The rule also gets the program's current settings.
        global.values.Calc_PQ_avg = d.Checked(kAvgPQ);
        OnAveragingClicked(global, program.settings());
        showGlobal();
        return true;
      case kKvt:
        global.values.P_S_Q_kVt = d.Checked(kKvt);
        OnPowerUnitClicked(global, program.settings());
        // The lists show text from the tables, so the catalogue is rebuilt after the unit change
        // and before they are filled again. This happens on the click, not at OK.
        program.RebuildCatalogue();
        refreshLists();
        return true;
      case kAddParam:
        // Adds to the meter's list in the tables straight away, without waiting for OK. Kol_Params
        // is a count, so with 5 parameters the last row, selected next, is 4.
        AddPolledParam(t, m, d.Selection(kCatalogueList));
        refreshPollList(t.SET4TM_Array[static_cast<size_t>(m)].Kol_Params - 1);
        return true;
      case kCatalogueList:
        // A list box sends this id for selection changes too; only a double click adds the
        // parameter.
        if (code == LBN_DBLCLK) {
          AddPolledParam(t, m, d.Selection(kCatalogueList));
          refreshPollList(t.SET4TM_Array[static_cast<size_t>(m)].Kol_Params - 1);
        }
        return true;
      case kRemoveParam:
        RemovePolledParam(t, m, d.Selection(kPollList));
        refreshPollList(-1);
        return true;
      case kPollList:
        if (code == LBN_DBLCLK) editTakt();
        return true;
      case kTaktButton:
        editTakt();
        return true;
      case kMoreSettings:
        RunAdditionalSettings(d.hwnd(), program, global, form);
        return true;
      case kTcpClientMode:
        // Client mode implies a TCP connection, so ticking it ticks the TCP box. Unticking it
        // leaves the TCP box alone.
        if (d.Checked(kTcpClientMode)) d.SetChecked(kUseTcp, true);
        return true;
      case IDOK: {  // "No" keeps the dialog open at the password
        // The question depends on what is typed now, so a scratch form carries the two relevant
        // fields and the caller's form stays untouched. The order of the tests matters: the
        // question is opened only after it is known to exist, and no message box appears for a
        // notification other than a click.
        MeterForm asked;
        asked.AutoOpenChan = d.Checked(kAutoOpenCH);
        asked.Password = d.Text(kPwd);
        const auto question = ChannelPasswordQuestion(asked);
        if (code != BN_CLICKED || !question || MessageBoxUtf8(d.hwnd(), *question, "Параметры связи с устройством", MB_YESNO | MB_ICONWARNING) == IDYES)
          return false;
        // The answer was not Yes: the cursor goes to the password and true stops the click here,
        // so onOk does not run and nothing is written.
        SetFocus(d.Control(kPwd));
        return true;
      }
      default:
        return false;
    }
  };
  // The global half is written at OK: when cnf.ini refuses it, the dialog stays open with
  // everything as typed.
  d.onOk = [&] {
    // Every field is read again, as most of them have no click handler and the working copy still
    // holds their opening values. Values set by the nested dialog, such as the separator, are not
    // touched here and go out with the rest.
    Settings& gv = global.values;
    gv.Get_Zach_Par = d.Checked(kReadZach);
    gv.Inteval_Zasch = d.Number(kSpinZach);
    gv.Calc_PQ_avg = d.Checked(kAvgPQ);
    gv.Time_Integr_PQ_avg = ParseChoice(d.Text(kTimeAvg), 3);
    gv.Povtor_Zapros = d.Number(kRepeats);
    gv.Interval_oprosa_ch = d.Number(kPause);
    gv.Save_Obmen_v_File = d.Checked(kSaveExchange);
    gv.Group_Read_P_I_U = d.Checked(kGroupRead);
    gv.P_S_Q_kVt = d.Checked(kKvt);
    gv.UseWebServer = d.Checked(kUseWeb);
    gv.Port_WebServ = d.Number(kWebPort);
    gv.Arch_To_bd_SQL = d.Checked(kArchToSql);
    gv.Interval_arch = d.Number(kSqlInterval);
    gv.Can_Sync_Time = d.Checked(kSyncOn);
    // A time that does not parse keeps the previous one and does not block OK.
    if (auto st = ParseTimeOfDay(d.Text(kSyncTime))) gv.Time_Sync_Time = *st;
    // The meter's reply timeout is stored in the program-wide settings here and in the meter's
    // form below.
    gv.Timeout_Merc230 = d.Number(kTimeout);
    // An empty result means the settings were written. With a refusal the dialog stays open, and
    // since the meter's fields are copied after ShowModal, form has not received them yet.
    const std::string refused = ApplyGlobalSettings(global, program.settings(), program.profileSeparator(), program.dir());
    if (!refused.empty()) d.Message(refused, MB_OK | MB_ICONERROR);
    return refused.empty();
  };
  if (d.ShowModal() != IDOK) return false;

  // The click handler covers only the moment client mode is ticked; the user can untick TCP
  // afterwards. Repeating the rule here, before kUseTcp is read, keeps client mode from being
  // saved without TCP.
  if (d.Checked(kTcpClientMode)) d.SetChecked(kUseTcp, true);

  form.Name = d.Text(kNamePC);
  form.Rus_Name = d.Text(kRusName);
  form.Adress = d.Number(kAdress);
  form.Port = d.Text(kCommport);
  form.Speed = d.Text(kSkorost);
  form.Parity = d.Text(kParity);
  form.Password = d.Text(kPwd);
  form.Ku = d.Number(kKu);
  form.Ki = d.Number(kKi);
  form.Kc = d.Number(kKc);
  form.Ci = d.Number(kCi);
  form.DTR = d.Checked(kDTR);
  form.Timeout = d.Number(kTimeout);
  form.A_PostSchetch = d.Number(kPostA);
  form.AutoOpenChan = d.Checked(kAutoOpenCH);
  form.AutoCRC = d.Checked(kAutoCRC);
  form.Kc_Checked = d.Checked(kRbKC);
  form.Crc_Checked = d.Checked(kRbCRC);
  form.Zapret_Avto_Opros = d.Checked(kZapretAvto);
  form.Phone = d.Text(kPhone);
  form.PhoneInit = d.Text(kPhoneInit);
  form.UseTcp = d.Checked(kUseTcp);
  form.PortTCP = d.Number(kTcpPort);
  form.Virtual_com = d.Checked(kVirtualCom);
  form.ReadProfil1_HDA = d.Checked(kProfil1Hda);
  form.ReadProfil2_HDA = d.Checked(kProfil2Hda);
  form.tcp_client_mode = d.Checked(kTcpClientMode);
  form.ignore_not_answer = d.Checked(kIgnoreNotAnswer);
  return true;
}

namespace {

// "Редактор группы опроса счетчиков": the times in a two-column grid edited in place, then the
// member meters.
bool RunGroupEditor(HWND owner, const Tables& tables, GroupEditor& e) {
  // Edits one group in e, which must hold at least one time row. Rows and meters change in e as
  // the user works, and only the name waits for OK, so after false the caller must not store e.
  // The grid shows a copy of e.timeRows, and one edit field is moved over the time cell of the
  // current row to give editing in place.
  constexpr int kGridX = 10, kGridY = 40, kGridW = 240, kGridH = 200, kRight = 260, kRightW = 220;
  std::vector<Field> f;
  Column c(f, 10, 10, 120, 350);
  c.Pair(kGroupName, Kind::Edit, "Имя группы");
  // The grid itself is made beside the table below; its cell editor is this field.
  f.push_back({kTimeText, Kind::Edit, "", 0, 0, 0, 0});
  f.push_back({kTimeAdd, Kind::Button, "Добавить строку в таблицу", kRight, kGridY, kRightW, 26});
  f.push_back({kTimeDelete, Kind::Button, "Удалить строку из таблицы", kRight, kGridY + 32, kRightW, 26});
  f.push_back({kMeterCombo, Kind::ComboEdit, "", 10, 252, 240, 240});
  f.push_back({kMeterAdd, Kind::Button, "Добавить этот счетчик", kRight, 250, kRightW, 26});
  f.push_back({kGroupMeters, Kind::List, "", 10, 282, 240, 160});
  f.push_back({kMeterDelete, Kind::Button, "Удалить выделенный счетчик", kRight, 282, kRightW, 26});
  OkCancel(f, kRight + kRightW - 190, 452);
  FormDialog d(owner, "Редактор группы опроса счетчиков", kRight + kRightW + 10, 490, std::move(f));

  // The grid is not a form field, so it is created directly as a child of the dialog. Its id
  // travels in the menu argument, as Win32 expects for child windows, and is what onNotify
  // compares. WS_CLIPSIBLINGS stops the grid from painting over the edit field that lies on it.
  HWND grid = CreateWindowExW(0, WC_LISTVIEWW, L"",
                              WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | WS_CLIPSIBLINGS | LVS_REPORT | LVS_SINGLESEL |
                                  LVS_SHOWSELALWAYS | LVS_NOSORTHEADER,
                              kGridX, kGridY, kGridW, kGridH, d.hwnd(),
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(kGroupTimes)), GetModuleHandleW(nullptr), nullptr);
  // A window created directly starts with the system font, so the grid borrows the font of a
  // button the form has already set up.
  SendMessageW(grid, WM_SETFONT, SendMessageW(d.Control(kTimeAdd), WM_GETFONT, 0, 0), FALSE);
  ListView_SetExtendedListViewStyle(grid, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
  const std::string headers[] = {e.numberHeader, kTimeHeader};
  const int widths[] = {33, 183};
  for (int col = 0; col < 2; ++col) {
    // The column structure takes a writable pointer, hence a local wide string that lives until
    // the column is inserted.
    std::wstring text = Wide(headers[col]);
    LVCOLUMNW lc{};
    lc.mask = LVCF_TEXT | LVCF_WIDTH;
    lc.cx = widths[col];
    lc.pszText = text.data();
    ListView_InsertColumn(grid, col, &lc);
  }
  HWND cell = d.Control(kTimeText);
  // Raises the edit field above the grid; without this it could end up hidden beneath it.
  SetWindowPos(cell, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);

  // Row under the edit field, an index into both e.timeRows and the grid; the two must keep the
  // same order and length.
  int current = 0;
  // True while the code itself changes the grid or the edit field. The handlers then ignore the
  // resulting notifications, which would otherwise be taken for typing or for the user choosing
  // another row.
  bool placing = false;
  auto setCell = [&](int row, int col, const std::string& text) {
    std::wstring w = Wide(text);
    ListView_SetItemText(grid, row, col, w.data());
  };
  // The cell editor lies over the time of the current row.
  auto placeEditor = [&] {
    placing = true;
    // Setting the text raises EN_CHANGE, so the flag is up around it; otherwise loading a row
    // would count as editing it.
    d.SetText(kTimeText, e.timeRows[static_cast<size_t>(current)]);
    placing = false;
    RECT r{};
    // Column 1 holds the time. If the grid gives no rectangle, the edit field stays where it was.
    if (!ListView_GetSubItemRect(grid, current, 1, LVIR_BOUNDS, &r)) return;
    // The rectangle is in grid coordinates while the edit field is a child of the dialog. The
    // count of 2 converts the RECT as two points, its left top and right bottom corners.
    MapWindowPoints(grid, d.hwnd(), reinterpret_cast<POINT*>(&r), 2);
    SetWindowPos(cell, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_SHOWWINDOW);
  };
  // Typing after a row was added or deleted goes into that row's time, not into the grid.
  auto editCell = [&] {
    SetFocus(cell);
    // The range 0 to -1 selects the whole text, so the first key typed replaces it.
    SendMessageW(cell, EM_SETSEL, 0, -1);
  };
  auto select = [&](int row) {
    // Current is set before the grid's selection on purpose: the grid reports the change during
    // the call below, and onNotify skips a row that is already current. The clamp takes any row
    // number, so with 3 rows a request for 3 ends at 2, but it needs at least one row to have a
    // valid range.
    current = std::clamp(row, 0, static_cast<int>(e.timeRows.size()) - 1);
    ListView_SetItemState(grid, current, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    // Scrolling comes before the edit field is placed, since it moves the cell.
    ListView_EnsureVisible(grid, current, FALSE);
    placeEditor();
  };
  // Adds the grid line for e.timeRows[r], which must already exist. The first column shows the
  // number counted from 1, so r = 2 appears as "3".
  auto insertRow = [&](size_t r) {
    std::wstring number = Wide(std::to_string(r + 1));
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = static_cast<int>(r);
    item.pszText = number.data();
    ListView_InsertItem(grid, &item);
    setCell(static_cast<int>(r), 1, e.timeRows[r]);
  };
  // Rebuilds the grid from e.timeRows and selects the given row. Redrawing is off during the
  // rebuild to avoid flicker, and the flag hides the notifications of lines being removed and
  // added while current may point to a row that is gone.
  auto showRows = [&](int select_) {
    placing = true;
    SendMessageW(grid, WM_SETREDRAW, FALSE, 0);
    ListView_DeleteAllItems(grid);
    for (size_t r = 0; r < e.timeRows.size(); ++r) insertRow(r);
    SendMessageW(grid, WM_SETREDRAW, TRUE, 0);
    placing = false;
    select(select_);
  };

  std::vector<std::string> names;
  // Meters occupy 1 to MeterCount in the array, so slot 0 is skipped and the upper bound is
  // included.
  for (int32_t m = 1; m <= tables.MeterCount; ++m) names.push_back(tables.SET4TM_Array[static_cast<size_t>(m)].Name);
  d.SetItems(kMeterCombo, names);
  if (!names.empty()) d.SetText(kMeterCombo, names.front());
  d.SetText(kGroupName, e.name);
  showRows(0);
  d.SetItems(kGroupMeters, e.meters);
  d.onNotify = [&](const NMHDR& n) {
    if (n.idFrom != kGroupTimes || placing) return;
    if (n.code == LVN_ITEMCHANGED) {
      const auto& change = reinterpret_cast<const NMLISTVIEW&>(n);
      // Moving the selection also reports the row that loses it, so only a newly selected row
      // counts. The edit field then follows the user to that row.
      if ((change.uNewState & LVIS_SELECTED) && change.iItem >= 0 && change.iItem != current) {
        current = change.iItem;
        placeEditor();
      }
    } else if (n.code == LVN_ENDSCROLL) {
      // After scrolling, the cell has moved under the edit field, which has to be placed over it
      // again.
      placeEditor();
    }
  };
  d.onCommand = [&](int id, int code) {
    switch (id) {
      case kTimeText:
        if (code == EN_CHANGE && !placing) {
          // Each keystroke goes into e, and the grid cell is then set from the stored row, so both
          // show what e really holds.
          e.SetTime(static_cast<size_t>(current), d.Text(kTimeText));
          setCell(current, 1, e.timeRows[static_cast<size_t>(current)]);
        }
        return true;
      case kTimeAdd:
        // At the limit e refuses the row and the grid stays as it is.
        if (!e.AddTimeRow()) {
          d.Message(kTooManyTimesMessage, MB_OK | MB_ICONWARNING);
          return true;
        }
        // The new row alone: the rows above stay as they are.
        placing = true;
        insertRow(e.timeRows.size() - 1);
        placing = false;
        select(static_cast<int>(e.timeRows.size()) - 1);
        editCell();
        return true;
      case kTimeDelete:
        // The row is deleted first, as the argument is evaluated before the call, and its result
        // is the row to select. The whole grid is rebuilt because the numbers of all later rows
        // shift down by one.
        showRows(static_cast<int>(e.DeleteTimeRow(static_cast<size_t>(current))));
        editCell();
        return true;
      case kMeterAdd:
        // An empty result means the name was appended to e.meters, so its last element is the line
        // to add to the list box. The temporary wide string lives until SendMessageW has returned.
        if (const std::string refused = e.AddMeterName(d.Text(kMeterCombo)); !refused.empty()) d.Message(refused);
        else SendMessageW(d.Control(kGroupMeters), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(e.meters.back()).c_str()));
        return true;
      case kMeterDelete:
        if (int i = d.Selection(kGroupMeters); i >= 0) {
          // The list is filled in the order of e.meters, so the selected position is also the
          // index there. The reference n is used for the question only, because the erase below
          // invalidates it.
          const std::string& n = e.meters[static_cast<size_t>(i)];
          if (MessageBoxUtf8(d.hwnd(), "Вы действительно хотите удалить " + n + "?", "Orvanta",
                             MB_YESNOCANCEL | MB_ICONWARNING) == IDYES) {
            e.meters.erase(e.meters.begin() + i);
            d.SetItems(kGroupMeters, e.meters);
          }
        }
        return true;
      default:
        return false;
    }
  };
  // A time the file cannot keep, or one too many, is named before anything is taken.
  d.onOk = [&] {
    size_t row = 0;
    // On a problem, row receives the offending line. It is selected and opened for editing, and
    // the dialog stays open.
    const std::string problem = e.TimesProblem(&row);
    if (problem.empty()) return true;
    d.Message(problem, MB_OK | MB_ICONWARNING);
    select(static_cast<int>(row));
    editCell();
    return false;
  };
  if (d.ShowModal() != IDOK) return false;
  e.name = d.Text(kGroupName);
  return true;
}

}  // namespace

// Lists the meter groups and changes them in the tables immediately, one action at a time. There
// is therefore nothing to confirm at the end: the single button merely closes the dialog, and its
// result is not used.
void RunGroupsDialog(HWND owner, Program& program) {
  Tables& t = program.tables();
  std::vector<Field> f{{kGroupList, Kind::List, "", 10, 10, 260, 260},
                       {kGroupAdd, Kind::Button, "Добавить", 280, 10, 130, 28},
                       {kGroupEdit, Kind::Button, "Редактировать", 280, 44, 130, 28},
                       {kGroupDelete, Kind::Button, "Удалить", 280, 78, 130, 28},
                       {IDOK, Kind::Button, "Закрыть", 280, 242, 130, 28}};
  FormDialog d(owner, "Группы опроса счетчиков", 420, 280, std::move(f));
  // Row count handed to the next new group's editor, starting at 1. It is updated after adding and
  // after editing, also when the editor was cancelled, because the editor changes e.timeRows as
  // the user works.
  size_t lastRows = 1;
  auto refresh = [&] { d.SetItems(kGroupList, GroupNames(t)); };
  refresh();
  d.onCommand = [&](int id, int) {
    switch (id) {
      case kGroupAdd: {
        GroupEditor e = NewGroupEditor(t, lastRows);
        // AddGroup runs only when the editor was accepted, so the message about the limit cannot
        // follow a Cancel.
        if (RunGroupEditor(d.hwnd(), t, e) && !AddGroup(t, e)) d.Message("Групп не может быть больше 1000");
        lastRows = e.timeRows.size();  // the grid keeps its row count for the next new group
        refresh();
        return true;
      }
      case kGroupEdit: {
        const int i = d.Selection(kGroupList);
        if (i < 0) {
          d.Message(kNoGroupSelectedMessage);
        } else {
          // List position 0 is group 1 in the tables, hence i + 1 here, in StoreGroup and in the
          // deletion below. The editor works on its own GroupEditor, and the group changes only
          // when that is stored.
          GroupEditor e = EditorOf(t, i + 1);
          if (RunGroupEditor(d.hwnd(), t, e)) StoreGroup(t, i + 1, e);
          lastRows = e.timeRows.size();
        }
        refresh();
        return true;
      }
      case kGroupDelete: {
        const int i = d.Selection(kGroupList);
        if (i >= 0 && MessageBoxUtf8(d.hwnd(), "Вы действительно хотите удалить " + t.Group_Array[static_cast<size_t>(i + 1)].Name + "?",
                                     "Orvanta", MB_YESNOCANCEL | MB_ICONWARNING) == IDYES)
          DeleteGroup(t, i + 1);
        refresh();
        return true;
      }
      default:
        return false;
    }
  };
  d.ShowModal();
}

bool RunOpcUaDialog(HWND owner, Program& program) {
  // A reference into the program's tables: the assignments after ShowModal take effect there
  // directly, so none may be made before OK.
  OpcUaSettings& settings = program.tables().opcUa;
  const bool cfg = program.configuratorMode();
  std::vector<Field> f;
  Column c(f, 10, 10, 120, 360);
  c.Check(kUaUse, "Использовать OPC UA сервер")
      .Check(kUaWritable, "Разрешать запись в тэги")
      .Check(kUaByPwd, "Парольный доступ");
  // How the password travels is said where password access is chosen.
  f.push_back({kUaPasswordNote, Kind::Label, OpcUaPasswordNote(cfg), 30, c.y(), 460, 54});
  f.push_back({kUaPlainPassword, Kind::Check, kOpcUaPlainPasswordCheck, 30, c.y() + 58, 460, 22});
  // Steps over the two fields placed by hand. From y = 100 the note covers 100 to 154 and the
  // check box 158 to 180, so the next row starts at 186.
  c.Gap(86);
  c.Pair(kUaUser, Kind::Edit, "Логин")
      .Pair(kUaPassword, Kind::Password, "Пароль")
      .Number(kUaPort, "Порт", kOpcUaPortRange, true);
  OkCancel(f, 300, c.y() + 10);
  FormDialog d(owner, "Настройки ОРС UA сервера (Отдача данных по OPC UA)", 500, c.y() + 50, std::move(f));
  const OpcUaSettings shown = OpcUaDialogValues(settings);
  d.SetChecked(kUaUse, shown.Enabled);
  d.SetChecked(kUaWritable, shown.WritesAllowed);
  d.SetChecked(kUaByPwd, shown.PasswordAccess);
  d.SetChecked(kUaPlainPassword, program.settings().OPC_UA_allow_plain_password);
  d.SetText(kUaUser, shown.UserName);
  d.SetText(kUaPassword, shown.Password);
  d.SetNumber(kUaPort, shown.Port);
  // Judges the two boxes as they stand on screen; an empty string means the combination is
  // allowed.
  auto problem = [&] { return OpcUaPasswordAccessProblem(d.Checked(kUaByPwd), d.Checked(kUaPlainPassword), cfg); };
  d.onCommand = [&](int id, int code) {
    // Either box can create the forbidden pair: ticking password access, or unticking the plain
    // password while access is on. In both cases it is password access that gets switched off.
    if ((id != kUaByPwd && id != kUaPlainPassword) || code != BN_CLICKED) return false;
    // Password access cannot be on without the plain password here: it goes off, and says why.
    if (const std::string why = problem(); !why.empty()) {
      d.SetChecked(kUaByPwd, false);
      d.Message(why, MB_OK | MB_ICONWARNING);
    }
    return true;
  };
  d.onOk = [&] {
    // The values loaded at opening did not pass through the click handler, so the pair is checked
    // again before anything is written.
    const std::string why = problem();
    if (!why.empty()) {
      d.Message(why, MB_OK | MB_ICONWARNING);
      return false;
    }
    // The plain-password key goes to cnf.ini at OK: when it cannot be written, the dialog stays open.
    if (ApplyOpcUaPlainPassword(d.Checked(kUaPlainPassword), program.settings(), program.dir())) return true;
    d.Message(DialogNotWrittenText("Разрешение пароля в открытом виде не записано", program.dir() / "cnf.ini"),
              MB_OK | MB_ICONERROR);
    return false;
  };
  if (d.ShowModal() != IDOK) return false;
  settings.Enabled = d.Checked(kUaUse);
  settings.WritesAllowed = d.Checked(kUaWritable);
  settings.PasswordAccess = d.Checked(kUaByPwd);
  settings.UserName = d.Text(kUaUser);
  settings.Password = d.Text(kUaPassword);
  settings.Port = d.Number(kUaPort);
  return true;
}

void RunReserveSettingsDialog(HWND owner, const std::filesystem::path& programDir) {
  const auto path = programDir / "reserv.ini";
  // Loaded anew at each opening. The local copy is filled again from the fields on every press of
  // OK, so a failed save can simply be tried again.
  ReserveSettings s = LoadReserveSettings(path);
  std::vector<Field> f;
  Column c(f, 10, 10, 200, 160);
  c.Check(kReserveUse, "Использовать резервирование")
      .Pair(kReserveRole, Kind::Combo, "Роль в резервировании", {kRoleNames[0], kRoleNames[1]})
      .Pair(kReserveIp, Kind::Host, "IP-адрес основного сервера")
      .Number(kReservePort, "IP-порт основного сервера", kReservePortRange, true)
      .Number(kReserveBreak, "Таймаут разрыва связи (c)", kReserveTimeoutRange, true)
      .Number(kReserveReactivate, "Таймаут реактивации (c)", kReserveTimeoutRange, true);
  OkCancel(f, 170, c.y() + 10);
  FormDialog d(owner, "Настройка резервирования серверов", 380, c.y() + 50, std::move(f));
  d.SetChecked(kReserveUse, s.Use_Reserv);
  // A stored role other than 0 is shown as the second entry, so a 2 in the file appears as 1 and
  // is saved as 1 at OK.
  d.SetSelection(kReserveRole, s.Role_reserv == 0 ? 0 : 1);
  d.SetText(kReserveIp, s.IP_adr_Osn_komp);
  d.SetNumber(kReservePort, s.IP_Port_Osn_komp);
  d.SetNumber(kReserveBreak, s.Timeout_razriv_svyazi);
  d.SetNumber(kReserveReactivate, s.Timeout_reaktivacii);
  // Written at OK: when reserv.ini refuses, the dialog stays open with what was typed.
  d.onOk = [&] {
    s.Use_Reserv = d.Checked(kReserveUse);
    // No selection is reported as a negative number; it is stored as role 0.
    s.Role_reserv = std::max(0, d.Selection(kReserveRole));
    s.IP_adr_Osn_komp = HostFieldText(d.Text(kReserveIp));
    s.IP_Port_Osn_komp = d.Number(kReservePort);
    s.Timeout_razriv_svyazi = d.Number(kReserveBreak);
    s.Timeout_reaktivacii = d.Number(kReserveReactivate);
    if (SaveReserveSettings(path, s)) return true;
    d.Message(DialogNotWrittenText("Настройки резервирования не записаны", path), MB_OK | MB_ICONERROR);
    return false;
  };
  d.ShowModal();
}

// Shows the state of the reserve link as it was when the window opened. The values are read once,
// before the form is built, and nothing typed into the fields is copied back.
void RunReserveStateWindow(HWND owner, const MainReserveLink& link) {
  std::optional<ReserveStateView> v;
  try {
    v = ReserveState(link);
  } catch (...) {
    return;  // a state that cannot be read shows no window
  }
  // No state to show: a message says so and no window opens.
  if (!v) {
    MessageBoxUtf8(owner, kNoReserve, kProductName, MB_OK | MB_ICONINFORMATION);
    return;
  }
  std::vector<Field> f;
  Column c(f, 10, 10, 150, 200);
  c.Pair(kStateRole, Kind::Edit, "Роль").Pair(kStateLast, Kind::Edit, "Последний приём").Pair(kStateOther, Kind::Edit, "Другой сервер");
  f.push_back({0, Kind::Label, "Активные соединения (для основного)", 10, c.y(), 350, 18});
  f.push_back({kStateClients, Kind::Memo, "", 10, c.y() + 20, 350, 100});
  f.push_back({IDOK, Kind::Button, "OK", 270, c.y() + 130, 90, 28});
  FormDialog d(owner, "Состояние рерервирования", 370, c.y() + 170, std::move(f));
  d.SetText(kStateRole, v->role);
  d.SetText(kStateLast, v->lastReceipt);
  d.SetText(kStateOther, v->otherServer);
  d.SetText(kStateClients, v->clients);
  d.ShowModal();
}

// Shows fixed texts; configuratorMode only chooses the line that names the kind of program.
void RunAboutBox(HWND owner, bool configuratorMode) {
  std::vector<Field> f{{0, Kind::Label, std::string(kProductName) + " 1.0", 10, 10, 380, 20},
                       {0, Kind::Label, std::string("Счетчики: ") + kMeterModels, 10, 34, 380, 20},
                       {0, Kind::Label, "Orvanta project, https://orvanta.example, support@orvanta.example", 10, 58, 380, 36},
                       {0, Kind::Label, configuratorMode ? "Конфигуратор для Linux версии" : "OPC DA / OPC UA сервер", 10, 98, 380, 20},
                       {IDOK, Kind::Button, "OK", 300, 126, 90, 28}};
  FormDialog d(owner, "О программе", 400, 164, std::move(f));
  d.ShowModal();
}

// Asks for an address, a port and a password, with the caller supplying the title. Cancel leaves
// both endpoint and password as they were.
bool RunRemoteDialog(HWND owner, const std::string& caption, RemoteEndpoint& endpoint, std::string& password) {
  std::vector<Field> f;
  Column c(f, 10, 10, 100, 200);
  c.Pair(kRemoteIp, Kind::Edit, "IP-адрес")
      .Number(kRemotePort, "порт", kRemotePortRange, true)
      .Pair(kRemotePwd, Kind::Password, "Пароль");
  f.push_back({kRemoteLogin, Kind::Edit, "", 0, 0, 0, 0});  // "Логин": carried through, hidden
  OkCancel(f, 110, c.y() + 10);
  FormDialog d(owner, caption, 320, c.y() + 50, std::move(f));
  d.SetText(kRemoteIp, endpoint.address);
  d.SetNumber(kRemotePort, endpoint.port);
  d.SetText(kRemoteLogin, endpoint.login);
  // The login has no visible field, so it passes through the hidden one and comes back unchanged
  // at OK.
  d.Show(kRemoteLogin, false);
  if (d.ShowModal() != IDOK) return false;
  endpoint.address = d.Text(kRemoteIp);
  endpoint.port = d.Number(kRemotePort);
  endpoint.login = d.Text(kRemoteLogin);
  // The password is output only: the field is not filled from the caller's value, and OK replaces
  // that value with whatever was typed, even if it is empty.
  password = d.Text(kRemotePwd);
  return true;
}

}  // namespace orv::app::win
