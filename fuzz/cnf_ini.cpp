// cnf.ini as both programs read it, and the INI routines that edit it key by key.
//
// Input: the name of a section and a key, a value and a time of day for an edit, then the file's
// bytes. Checks: the windows-1251 conversion is lossless; the settings read the same from the
// text written back; an edited key reads back as written and every other setting stays as it
// was; a time written reads back to the second.
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/settings.h"
#include "core/text.h"
#include "fuzz/fuzz_input.h"

using namespace orv;
using orv::fuzz::FuzzInput;

namespace {

// Every setting as text, so two readings compare as a whole.
std::string Describe(const Settings& s) {
  std::string out;
  auto add = [&out](const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
      out += v;
    else
      out += std::to_string(v);
    out += '|';
  };
  add(s.Inteval_Zasch), add(s.Get_Zach_Par), add(s.Arhc_Period_Timeout), add(s.Can_Arhc_period), add(s.TimeArch);
  add(s.CanArch_Profil_by_Timer), add(s.ProfilSeparator), add(s.Time_Sync_Time), add(s.Can_Sync_Time);
  add(s.Eday_opros_one_raz), add(s.Calc_PQ_avg), add(s.Time_Integr_PQ_avg), add(s.Timeout_Merc230);
  add(s.Povtor_Zapros), add(s.Interval_oprosa_ch), add(s.Save_Obmen_v_File), add(s.Group_Read_P_I_U);
  add(s.P_S_Q_kVt), add(s.UseWebServer), add(s.Port_WebServ), add(s.Arch_To_bd_SQL), add(s.Interval_arch);
  add(s.tcp_client_mode_perezpusk), add(s.tcp_client_mode_perezpusk_interval), add(s.pwd);
  add(s.OPC_UA_allow_plain_password);
  return out;
}

// A section or key name the edit can use: printable, no brackets, '=', ';' or blanks at its ends.
std::string Name(std::string_view raw) {
  std::string n;
  for (char c : raw)
    if (c > ' ' && c < 0x7F && c != '[' && c != ']' && c != '=' && c != ';') n += c;
  return n.empty() ? "x" : n;
}

// A value: one line, no blanks at its ends.
std::string Value(std::string_view raw) {
  std::string v;
  for (char c : raw)
    if (c != '\r' && c != '\n') v += c;
  return std::string(TrimBlanks(v));
}

// The keys of the file (section, key).
constexpr std::pair<const char*, const char*> kSettingKeys[] = {
    {"Zasch", "Inteval_Zasch"}, {"Zasch", "Get_Zach_Par"}, {"Arhc_Period_Timeout", "Arhc_Period_Timeout"},
    {"Can_Arhc_period", "Can_Arhc_period"}, {"Profil", "TimeArch"}, {"Profil", "CanArch_Profil_by_Timer"},
    {"Profil", "ProfilSeparator"}, {"Time_Sync_Time", "Time_Sync_Time"}, {"Can_Sync_Time", "Can_Sync_Time"},
    {"Eday_opros_one_raz", "Eday_opros_one_raz"}, {"PQ_avg", "Calc_PQ_avg"}, {"PQ_avg", "Time_Integr_PQ_avg"},
    {"Timeout_Merc230", "Timeout_Merc230"}, {"Povtor_Zapros", "Povtor_Zapros"},
    {"Interval_oprosa_ch", "Interval_oprosa_ch"}, {"Save_Obmen_v_File", "Save_Obmen_v_File"},
    {"Group_Read_P_I_U", "Group_Read_P_I_U"}, {"P_S_Q_kVt", "P_S_Q_kVt"}, {"UseWebServer", "UseWebServer"},
    {"Port_WebServ", "Port_WebServ"}, {"Arch_To_bd_SQL", "Arch_To_bd_SQL"}, {"Interval_arch", "Interval_arch"},
    {"tcp_client_mode_perezpusk", "tcp_client_mode_perezpusk"},
    {"tcp_client_mode_perezpusk_interval", "tcp_client_mode_perezpusk_interval"}, {"pwd", "pwd"},
    {"OPC_UA_allow_plain_password", "OPC_UA_allow_plain_password"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const std::string section = Name(in.Take(in.Range(0, 24))), key = Name(in.Take(in.Range(0, 24)));
  const std::string value = Cp1251ToUtf8(Value(in.Take(in.Range(0, 40))));
  const int seconds = in.Range(0, 86399);
  const std::string_view bytes = in.Rest();

  const std::string utf8 = Cp1251ToUtf8(bytes);
  FUZZ_CHECK(Utf8ToCp1251(utf8) == bytes, "windows-1251 conversion loses bytes");

  // The bytes as the file readers take them: without a byte-order mark as they are, and nothing
  // taken as text holds a NUL byte.
  const ConfigText text = PrepareConfigText(bytes);
  FUZZ_CHECK(text.problem || text.bytes.find('\0') == std::string::npos, "a NUL byte taken as text");
  FUZZ_CHECK(text.problem || bytes.starts_with("\xEF\xBB\xBF") || text.bytes == bytes, "text without a mark changed");

  IniFile ini = IniFile::Parse(utf8);
  for (Host host : {Host::WindowsProgram, Host::LinuxService}) {
    const std::string read = Describe(Settings::Read(ini, host));
    // The strict check of an upload reads what the start-up reads, or names why it cannot.
    SettingsProblem problem;
    const Settings checked = Settings::Check(bytes, host, problem);
    FUZZ_CHECK(problem.text.empty() || problem.text.starts_with("cnf.ini"), "a refusal that does not name the file");
    FUZZ_CHECK(problem || (!text.problem && Describe(checked) == Describe(Settings::Read(IniFile::Parse(Cp1251ToUtf8(text.bytes)), host))),
               "an accepted file reads otherwise at start");
    FUZZ_CHECK(Describe(Settings::Read(IniFile::Parse(ini.Text()), host)) == read,
               "settings read differently from the text written back");
  }

  // One key edited as the dialogs do: it reads back, and no other key of the file moves.
  std::vector<std::optional<std::string>> others;
  for (const auto& [sec, k] : kSettingKeys) others.push_back(ini.Get(sec, k));
  ini.WriteString(section, key, value);
  FUZZ_CHECK(ini.Get(section, key) == value, "an edited key does not read back");
  const IniFile reread = IniFile::Parse(Cp1251ToUtf8(Utf8ToCp1251(ini.Text())));
  FUZZ_CHECK(reread.Get(section, key) == value, "an edited key does not read back from the file text");
  for (size_t i = 0; i < std::size(kSettingKeys); ++i) {
    const auto& [sec, k] = kSettingKeys[i];
    if (AsciiLower(sec) == AsciiLower(section) && AsciiLower(k) == AsciiLower(key)) continue;
    FUZZ_CHECK(reread.Get(sec, k) == others[i], "editing one key changed another");
  }

  // A time of day written and read back.
  const TDateTime t = EncodeTime(seconds / 3600, seconds / 60 % 60, seconds % 60);
  ini.WriteTime("Profil", "TimeArch", t);
  const TDateTime back = ini.ReadTime("Profil", "TimeArch", -1);
  FUZZ_CHECK(std::fabs(back - t) * 86400 < 0.001, "a time of day does not read back");
  return 0;
}
