/*
 * Carries the values edited in a dialog into cnf.ini first and into the live settings second, so a
 * failed write stops the transfer. The meter dialog edits a copy made by From; its click handlers
 * keep dependent controls of that copy in step, and two of them also change a live setting before
 * OK. The functions that write the file return an empty string for success and otherwise the text
 * to show.
 */
#include "windows_app/model/settings_dialogs.h"

#include <algorithm>
#include <system_error>

#include "core/text.h"
#include "windows_app/model/config_file_messages.h"

namespace orv::app {
namespace fs = std::filesystem;

// Copies the whole of the live settings, so later clicks change the form and not the running
// program. The two enabled states are derived from the switches they depend on; the fields of the
// meter half keep their defaults.
GlobalSettingsForm GlobalSettingsForm::From(const Settings& live, const std::string& separator) {
  GlobalSettingsForm f;
  f.values = live;
  f.separator = separator;
  f.latchIntervalEnabled = live.Get_Zach_Par;
  f.averagingPeriodEnabled = live.Calc_PQ_avg;
  return f;
}

// Clearing the box loses the interval: 30 becomes 0, and ticking the box again does not bring 30
// back. Latching and averaging exclude each other, so ticking it also clears Calc_PQ_avg in the
// form; the live settings are not touched here.
void OnLatchCheckClicked(GlobalSettingsForm& f) {
  if (!f.values.Get_Zach_Par) f.values.Inteval_Zasch = 0;
  f.latchIntervalEnabled = f.values.Get_Zach_Par;
  if (f.values.Get_Zach_Par) f.values.Calc_PQ_avg = false;
}

void OnAveragingClicked(GlobalSettingsForm& f, Settings& live) {
  // Switching averaging off stays in the form until OK; just switching it on goes further.
  if (!f.values.Calc_PQ_avg) return;
  // Must be cleared before the call, which reads it: being false, it makes the handler zero the
  // interval, disable its control and leave Calc_PQ_avg ticked.
  f.values.Get_Zach_Par = false;
  OnLatchCheckClicked(f);
  f.averagingPeriodEnabled = true;
  live.Calc_PQ_avg = true;
}

// Changes memory and not cnf.ini; the key reaches the file when ApplyGlobalSettings runs.
void OnPowerUnitClicked(GlobalSettingsForm& f, Settings& live) { live.P_S_Q_kVt = f.values.P_S_Q_kVt; }

// The fallback is taken when ParseInt32 yields no number; a parsed 0 counts as a number and is
// returned.
int ParseChoice(const std::string& text, int fallback) {
  auto v = ParseInt32(TrimBlanks(text));
  return v ? *v : fallback;
}

namespace {

std::string Flag(bool x) { return x ? "1" : "0"; }

// The keys go to cnf.ini first: settings that could not be written are not taken either, and the
// dialog keeps them for another try.
std::string WriteKeys(const fs::path& programDir, const std::vector<SettingsKey>& keys, const char* what) {
  // An empty result stands for success, which is why the callers test it with empty() before they
  // take anything over.
  const fs::path file = programDir / "cnf.ini";
  return WriteSettingsKeys(file, keys) ? std::string() : DialogNotWrittenText(what, file);
}

}  // namespace

// Each setting appears twice, as a key in the list and as an assignment below it; a new one needs
// both, or file and memory drift apart. The assignments go field by field because form.values is a
// full copy from when the form was filled: assigning it whole would also put back old values of
// settings this dialog does not write, such as OPC_UA_allow_plain_password.
std::string ApplyGlobalSettings(const GlobalSettingsForm& form, Settings& live, std::string& separator,
                                const fs::path& programDir) {
  const Settings& v = form.values;
  auto i = [](int32_t x) { return std::to_string(x); };
  const std::string refused =
      WriteKeys(programDir,
                {{"Profil", "CanArch_Profil_by_Timer", Flag(v.CanArch_Profil_by_Timer)},
                 {"Can_Arhc_period", "Can_Arhc_period", Flag(v.Can_Arhc_period)},
                 {"Timeout_Merc230", "Timeout_Merc230", i(v.Timeout_Merc230)},
                 {"Zasch", "Inteval_Zasch", i(v.Inteval_Zasch)},
                 {"Arhc_Period_Timeout", "Arhc_Period_Timeout", i(v.Arhc_Period_Timeout)},
                 {"Profil", "TimeArch", FormatTime(v.TimeArch)},
                 {"Time_Sync_Time", "Time_Sync_Time", FormatTime(v.Time_Sync_Time)},
                 {"Profil", "ProfilSeparator", form.separator},
                 {"PQ_avg", "Calc_PQ_avg", Flag(v.Calc_PQ_avg)},
                 {"Zasch", "Get_Zach_Par", Flag(v.Get_Zach_Par)},
                 {"Can_Sync_Time", "Can_Sync_Time", Flag(v.Can_Sync_Time)},
                 {"PQ_avg", "Time_Integr_PQ_avg", i(v.Time_Integr_PQ_avg)},
                 {"Povtor_Zapros", "Povtor_Zapros", i(v.Povtor_Zapros)},
                 {"Interval_oprosa_ch", "Interval_oprosa_ch", i(v.Interval_oprosa_ch)},
                 {"Save_Obmen_v_File", "Save_Obmen_v_File", Flag(v.Save_Obmen_v_File)},
                 {"Group_Read_P_I_U", "Group_Read_P_I_U", Flag(v.Group_Read_P_I_U)},
                 {"P_S_Q_kVt", "P_S_Q_kVt", Flag(v.P_S_Q_kVt)},
                 {"UseWebServer", "UseWebServer", Flag(v.UseWebServer)},
                 {"Port_WebServ", "Port_WebServ", i(v.Port_WebServ)},
                 {"Arch_To_bd_SQL", "Arch_To_bd_SQL", Flag(v.Arch_To_bd_SQL)},
                 {"Interval_arch", "Interval_arch", i(v.Interval_arch)}},
                "Настройки не записаны");
  // Leaving here also keeps SET4TM.val, which still matches the settings in force.
  if (!refused.empty()) return refused;
  live.Inteval_Zasch = v.Inteval_Zasch;
  live.TimeArch = v.TimeArch;
  live.Time_Sync_Time = v.Time_Sync_Time;
  live.Can_Sync_Time = v.Can_Sync_Time;
  live.Save_Obmen_v_File = v.Save_Obmen_v_File;
  live.Group_Read_P_I_U = v.Group_Read_P_I_U;
  // The edited separator lives in form.separator, while v.ProfilSeparator still holds what From
  // copied. It goes to two places, the caller's variable and the live settings, and both must
  // agree.
  separator = form.separator;
  live.ProfilSeparator = form.separator;
  live.Calc_PQ_avg = v.Calc_PQ_avg;
  live.Time_Integr_PQ_avg = v.Time_Integr_PQ_avg;
  live.Get_Zach_Par = v.Get_Zach_Par;
  live.Interval_oprosa_ch = v.Interval_oprosa_ch;
  live.Povtor_Zapros = v.Povtor_Zapros;
  live.Timeout_Merc230 = v.Timeout_Merc230;
  live.Can_Arhc_period = v.Can_Arhc_period;
  live.Arhc_Period_Timeout = v.Arhc_Period_Timeout;
  live.P_S_Q_kVt = v.P_S_Q_kVt;
  live.Arch_To_bd_SQL = v.Arch_To_bd_SQL;
  live.Interval_arch = v.Interval_arch;
  live.Port_WebServ = v.Port_WebServ;
  live.UseWebServer = v.UseWebServer;
  live.CanArch_Profil_by_Timer = v.CanArch_Profil_by_Timer;
  std::error_code ec;
  // The error_code form does not throw, and an absent file is no error, so OK succeeds whatever
  // happens here.
  fs::remove(programDir / "SET4TM.val", ec);  // a locked file stays; nothing else to do
  return {};
}

// Same order as ApplyGlobalSettings: one write for the three keys, then memory. Each key sits in a
// section of its own name.
std::string ApplyAdditionalSettings(const AdditionalSettingsForm& f, Settings& live, const fs::path& programDir) {
  const std::string refused =
      WriteKeys(programDir,
                {{"Eday_opros_one_raz", "Eday_opros_one_raz", Flag(f.Eday_opros_one_raz)},
                 {"tcp_client_mode_perezpusk", "tcp_client_mode_perezpusk", Flag(f.tcp_client_mode_perezpusk)},
                 {"tcp_client_mode_perezpusk_interval", "tcp_client_mode_perezpusk_interval",
                  std::to_string(f.tcp_client_mode_perezpusk_interval)}},
                "Дополнительные настройки не записаны");
  if (!refused.empty()) return refused;
  live.Eday_opros_one_raz = f.Eday_opros_one_raz;
  live.tcp_client_mode_perezpusk = f.tcp_client_mode_perezpusk;
  live.tcp_client_mode_perezpusk_interval = f.tcp_client_mode_perezpusk_interval;
  return {};
}

std::string SetRemotePassword(const std::string& password, const fs::path& programDir) {
  // Returning before the write keeps the stored password, so it cannot be cleared through this
  // command.
  if (password.empty()) return {};
  return WriteKeys(programDir, {{"pwd", "pwd", password}}, "Пароль не записан");
}

}  // namespace orv::app
