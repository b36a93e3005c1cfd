#pragma once
// Program settings kept in cnf.ini, and the INI file routines that read and edit it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.h"
#include "core/shared_value.h"
#include "core/text.h"

namespace orv {

// An INI file held as its lines, so that writing one key keeps every other section, key and
// comment as it was. Section and key names compare without case, as the Windows routines do.
// Lines are kept in UTF-8; Load/Save convert from and to windows-1251.
class IniFile {
 public:
  IniFile() = default;
  // Reads a file; a missing or unreadable file gives an empty one, and so does a file that is
  // no windows-1251 text (`problem` says so). A UTF-8 byte-order mark is skipped.
  static IniFile Load(const std::filesystem::path& path, TextProblem* problem = nullptr);
  static IniFile Parse(std::string_view utf8Text);

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // Decimal or 0x-hexadecimal; anything else gives the default.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  // True for any non-zero integer; a non-number gives the default.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  // Time of day in the short time form; a text that is no time gives the default.
  TDateTime ReadTime(std::string_view section, std::string_view key, TDateTime def) const;

  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  void WriteTime(std::string_view section, std::string_view key, TDateTime value);

  std::string Text() const;  // UTF-8, lines ended by CR LF
  // The first line (1-based) that is none of what the file may hold: a blank line, a ";" or "#"
  // comment, a "[section]", or a "key=value" inside a section. The Windows routines pass over such
  // a line; a file that has one was not written as a settings file. 0 when there is none.
  int FirstStrayLine() const;
  // Writes the file (windows-1251) atomically; false when it could not be written.
  bool Save(const std::filesystem::path& path) const;

 private:
  std::vector<std::string> lines_;
};

enum class Host { WindowsProgram, LinuxService };

// Why a cnf.ini cannot be taken as it stands (an upload is checked so before it is stored).
struct SettingsProblem {
  std::string text;  // English, naming the line or the key
  explicit operator bool() const { return !text.empty(); }
};

// Every key of cnf.ini as a program-wide value.
struct Settings {
  int32_t Inteval_Zasch = 0;
  bool Get_Zach_Par = false;
  int32_t Arhc_Period_Timeout = 12;
  bool Can_Arhc_period = false;
  TDateTime TimeArch = EncodeTime(0, 0, 1);
  bool CanArch_Profil_by_Timer = false;
  std::string ProfilSeparator = ";";  // always ";" at start whatever the file says
  TDateTime Time_Sync_Time = EncodeTime(1, 1, 1);
  bool Can_Sync_Time = false;
  bool Eday_opros_one_raz = false;
  bool Calc_PQ_avg = true;
  int32_t Time_Integr_PQ_avg = 3;
  int32_t Timeout_Merc230 = 10;
  int32_t Povtor_Zapros = 0;
  int32_t Interval_oprosa_ch = 0;
  // Switched by the main window while polling runs; the lines' logs follow it at their next write.
  SharedFlag Save_Obmen_v_File = false;
  bool Group_Read_P_I_U = false;
  bool P_S_Q_kVt = false;
  bool UseWebServer = false;
  int32_t Port_WebServ = 80;
  bool Arch_To_bd_SQL = false;
  int32_t Interval_arch = 10;
  bool tcp_client_mode_perezpusk = false;
  int32_t tcp_client_mode_perezpusk_interval = 10;
  std::string pwd;  // password of the service's authenticated HTTP access; read by the service only
  // OPC UA clients may send the user password unencrypted (old clients); off: only encrypted.
  bool OPC_UA_allow_plain_password = false;

  static Settings Defaults(Host host);
  // Reads every key with its default. The Windows program neither reads `pwd` nor the separator.
  // With `problem`, the first key whose value is none of its type is reported (the value read
  // is then the default, as without), and so is a file that holds none of the keys.
  static Settings Read(const IniFile& ini, Host host, SettingsProblem* problem = nullptr);
  // The file's bytes read strictly: no text, a stray line, a key that does not read, or no key
  // at all is a problem.
  static Settings Check(std::string_view fileBytes, Host host, SettingsProblem& problem);
  // An upload of the service's cnf.ini: Check, and then the service started anew with the file
  // must be reachable again the way the upload came, for the next upload is the only other way
  // back. So the web server must be on, on a port 1..65535 that `portInUse` does not name (it
  // says why a port cannot be listened on now, or returns ""), and a password must open the
  // protected documents. Missing keys count with their defaults.
  static Settings CheckUpload(std::string_view fileBytes, SettingsProblem& problem,
                              const std::function<std::string(uint16_t port)>& portInUse);
  // A cnf.ini that is no text gives the defaults, and `problem` says why.
  static Settings Load(const std::filesystem::path& cnfIni, Host host, TextProblem* problem = nullptr);
};

// Writes one key of cnf.ini, keeping everything else in the file (the dialogs' way of saving).
// Files that hold the password are narrowed to their owner. A file that is no text is kept as
// "cnf.ini.bad" first; when that copy cannot be made nothing is written.
bool WriteSettingsKey(const std::filesystem::path& cnfIni, std::string_view section, std::string_view key,
                      std::string_view value);

// Several keys in the given order, the file written once.
struct SettingsKey {
  std::string section, key, value;
};
bool WriteSettingsKeys(const std::filesystem::path& cnfIni, const std::vector<SettingsKey>& keys);

}  // namespace orv
