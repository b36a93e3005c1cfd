/*
 * Keeps an INI text as a list of lines and turns it into the typed Settings. The text is
 * windows-1251 on disk and UTF-8 in memory, so loading and saving convert on the way. Lookups and
 * edits scan the lines afresh, so changing one key leaves the other lines and their comments in
 * place. Settings::Read starts from the host's defaults and pulls the keys through SettingsReader,
 * which notes the first bad value. Check puts tests of the raw text before that, and CheckUpload
 * adds rules for a file that is to replace the service's own. WriteSettingsKeys goes the other
 * way: load, change, save.
 */
#include "core/settings.h"

#include <algorithm>

#include "core/text.h"
#include "platform/files.h"

namespace orv {
namespace {

// Both sides are trimmed and lowered, so "[ profil ]" in a file answers a lookup of "Profil".
bool SameName(std::string_view a, std::string_view b) { return AsciiLower(TrimBlanks(a)) == AsciiLower(TrimBlanks(b)); }

// Section name of a "[name]" line, or nullopt.
std::optional<std::string_view> SectionOf(std::string_view line) {
  // The size test also keeps front() and back() off an empty view. The result points into the
  // caller's line and must not outlive it; "[]" gives an empty name, not nullopt.
  std::string_view t = TrimBlanks(line);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return t.substr(1, t.size() - 2);
  return std::nullopt;
}

// Key and value of a "key=value" line; both without the blanks around them, as the Windows INI
// routines read them ("pwd = s3cret" is "s3cret").
bool SplitKey(std::string_view line, std::string_view& key, std::string_view& value) {
  // Only the first '=' divides, so "a=b=c" gives the key "a" and the value "b=c".
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = TrimBlanks(line.substr(0, eq));
  value = TrimBlanks(line.substr(eq + 1));
  // key and value are already filled when this turns out false, so callers must test the result
  // before using them.
  return !key.empty() && key.front() != ';';
}

}  // namespace

// A final newline adds no empty line: "a\r\n" becomes one line. Text() ends each line with CRLF,
// so a file with bare '\n' or without a final newline comes back with CRLF throughout.
IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ini.lines_.emplace_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return ini;
}

// The result counts from 1, which leaves 0 free to mean that no line is stray. A key=value line
// above the first section counts as stray because Get, which needs a section, could not find it.
int IniFile::FirstStrayLine() const {
  bool inSection = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::string_view t = TrimBlanks(lines_[i]);
    std::string_view k, v;
    // The empty test must come first, since front() on an empty view is undefined.
    if (t.empty() || t.front() == ';' || t.front() == '#') continue;
    if (SectionOf(t)) {
      inSection = true;
    } else if (!inSection || !SplitKey(t, k, v)) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

// An unreadable file and a damaged one both give an empty IniFile; only the damaged one sets the
// problem. A caller that means to save the result has to look at it, or it would replace the
// damaged text with an almost empty file.
IniFile IniFile::Load(const std::filesystem::path& path, TextProblem* problem) {
  if (problem) *problem = {};
  auto bytes = platform::ReadWholeFile(path);
  if (!bytes) return {};
  ConfigText text = PrepareConfigText(*bytes);
  if (problem) *problem = text.problem;
  if (text.problem) return {};
  return Parse(Cp1251ToUtf8(text.bytes));
}

// The first match wins, and sections that share a name are searched as if they were one. "key="
// gives an empty string, which callers can tell from the nullopt of a missing key.
std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  bool inSection = false;
  for (const auto& line : lines_) {
    if (auto s = SectionOf(line)) {
      inSection = SameName(*s, section);
      continue;
    }
    std::string_view k, v;
    if (inSection && SplitKey(line, k, v) && SameName(k, key)) return std::string(v);
  }
  return std::nullopt;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  auto v = Get(section, key);
  return v ? *v : std::string(def);
}

// A value that is no integer falls back to def without a word; SettingsReader::Integer is the
// variant that reports it.
int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  auto v = Get(section, key);
  if (!v) return def;
  auto n = ParseInt32(*v);
  return n ? *n : def;
}

// Any integer but 0 counts as true, "-1" included, while a word such as "true" is no integer and
// gives def.
bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

TDateTime IniFile::ReadTime(std::string_view section, std::string_view key, TDateTime def) const {
  auto v = Get(section, key);
  if (!v) return def;
  auto t = ParseTimeOfDay(*v);
  return t ? *t : def;
}

// Replaces the first entry of that key in the first section of that name, and otherwise adds one
// there. If a later section of the same name holds the key, that entry stays, but the new one
// stands before it and so is what Get finds.
void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value);
  bool inSection = false;
  // Stays at the end of the file when the section is the last one, as no following header then
  // moves it.
  size_t sectionEnd = lines_.size();
  bool found = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (auto s = SectionOf(lines_[i])) {
      if (inSection) {
        sectionEnd = i;
        break;
      }
      inSection = SameName(*s, section);
      if (inSection) found = true;
      continue;
    }
    std::string_view k, v;
    if (inSection && SplitKey(lines_[i], k, v) && SameName(k, key)) {
      lines_[i] = entry;
      return;
    }
  }
  if (!found) {
    // Sets a new section off with a blank line, but adds none at the top of an empty file or after
    // a line that is already blank.
    if (!lines_.empty() && !TrimBlanks(lines_.back()).empty()) lines_.emplace_back();
    lines_.push_back("[" + std::string(section) + "]");
    lines_.push_back(entry);
    return;
  }
  // Insert after the last non-blank line of the section.
  size_t at = sectionEnd;
  while (at > 0 && TrimBlanks(lines_[at - 1]).empty()) --at;
  // With "[a]", "x=1", "", "[b]" the section ends at index 3 and the step back gives 2, so the
  // entry lands under "x=1" and the blank line still divides the sections. In a section without
  // entries the step back stops right after its header.
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), entry);
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniFile::WriteTime(std::string_view section, std::string_view key, TDateTime value) {
  WriteString(section, key, FormatTime(value));
}

std::string IniFile::Text() const {
  std::string out;
  for (const auto& l : lines_) out += l + "\r\n";
  return out;
}

bool IniFile::Save(const std::filesystem::path& path) const {
  // The write reports failure as a true value, hence the negation. The mere presence of the
  // password key, even with an empty value, restricts the file to its owner.
  return !platform::WriteFileAtomically(path, Utf8ToCp1251(Text()),
                                        Get("pwd", "pwd") ? platform::FileAccess::OwnerOnly : platform::FileAccess::Normal);
}

// These values double as the fallbacks in Read, which passes each field's current value as the
// default of its key.
Settings Settings::Defaults(Host host) {
  Settings s;
  if (host == Host::LinuxService) s.Port_WebServ = 8077;
  return s;
}

namespace {

// The settings reader: each key with its default, and, when asked, a word on the first key whose
// value is none of its type and on a file that holds none of the keys.
class SettingsReader {
 public:
  // Keeps a reference and a pointer, so the IniFile and the problem must outlive the reader. A
  // null problem turns reporting off and leaves the values the same.
  SettingsReader(const IniFile& ini, SettingsProblem* problem) : ini_(ini), problem_(problem) {}

  // A missing key takes the default silently; one that is present but malformed takes it too and
  // is reported.
  int32_t Integer(std::string_view section, std::string_view key, int32_t def) {
    auto v = Found(section, key);
    if (!v) return def;
    if (auto n = ParseInt32(*v)) return *n;
    Refuse(section, key, *v, "no integer");
    return def;
  }
  // Goes through Integer, so "yes" is refused as no integer.
  bool Bool(std::string_view section, std::string_view key, bool def) { return Integer(section, key, def ? 1 : 0) != 0; }
  TDateTime Time(std::string_view section, std::string_view key, TDateTime def) {
    auto v = Found(section, key);
    if (!v) return def;
    if (auto t = ParseTimeOfDay(*v)) return *t;
    Refuse(section, key, *v, "no time of day");
    return def;
  }
  std::string String(std::string_view section, std::string_view key, std::string_view def) {
    auto v = Found(section, key);
    return v ? *v : std::string(def);
  }
  // Must run after the last key is read, since found_ is complete only then. An earlier complaint
  // is kept.
  void Finish() {
    if (problem_ && !*problem_ && found_ == 0) problem_->text = "cnf.ini holds none of the settings";
  }

 private:
  std::optional<std::string> Found(std::string_view section, std::string_view key) {
    auto v = ini_.Get(section, key);
    // Malformed values count too, so a file holding just one bad key is reported for that key and
    // not as holding none.
    if (v) ++found_;
    return v;
  }
  void Refuse(std::string_view section, std::string_view key, const std::string& value, const char* what) {
    // Only the first bad value is kept, so the order of the reads in Settings::Read decides which
    // one is named.
    if (!problem_ || *problem_) return;
    // Enough of the value to recognise it: a line of random bytes can be very long.
    constexpr size_t kShown = 40;
    // The cut at 40 bytes may fall inside a UTF-8 character, so it moves back while the byte after
    // it is a continuation byte. One ASCII letter followed by 30 two-byte letters makes 61 bytes:
    // byte 40 is a second half, so 39 bytes are shown.
    size_t n = std::min(value.size(), kShown);
    while (n > 0 && n < value.size() && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;  // a whole character
    const std::string shown = value.substr(0, n) + (n < value.size() ? "..." : "");
    problem_->text = "cnf.ini, [" + std::string(section) + "] " + std::string(key) + "=" + shown + ": " + what;
  }

  const IniFile& ini_;
  SettingsProblem* problem_;
  int found_ = 0;
};

}  // namespace

Settings Settings::Read(const IniFile& ini, Host host, SettingsProblem* problem) {
  Settings s = Defaults(host);
  SettingsReader r(ini, problem);
  s.Inteval_Zasch = r.Integer("Zasch", "Inteval_Zasch", s.Inteval_Zasch);
  s.Get_Zach_Par = r.Bool("Zasch", "Get_Zach_Par", s.Get_Zach_Par);
  s.Arhc_Period_Timeout = r.Integer("Arhc_Period_Timeout", "Arhc_Period_Timeout", s.Arhc_Period_Timeout);
  s.Can_Arhc_period = r.Bool("Can_Arhc_period", "Can_Arhc_period", s.Can_Arhc_period);
  s.TimeArch = r.Time("Profil", "TimeArch", s.TimeArch);
  s.CanArch_Profil_by_Timer = r.Bool("Profil", "CanArch_Profil_by_Timer", s.CanArch_Profil_by_Timer);
  s.Time_Sync_Time = r.Time("Time_Sync_Time", "Time_Sync_Time", s.Time_Sync_Time);
  s.Can_Sync_Time = r.Bool("Can_Sync_Time", "Can_Sync_Time", s.Can_Sync_Time);
  s.Eday_opros_one_raz = r.Bool("Eday_opros_one_raz", "Eday_opros_one_raz", s.Eday_opros_one_raz);
  s.Calc_PQ_avg = r.Bool("PQ_avg", "Calc_PQ_avg", s.Calc_PQ_avg);
  s.Time_Integr_PQ_avg = r.Integer("PQ_avg", "Time_Integr_PQ_avg", s.Time_Integr_PQ_avg);
  s.Timeout_Merc230 = r.Integer("Timeout_Merc230", "Timeout_Merc230", s.Timeout_Merc230);
  s.Povtor_Zapros = r.Integer("Povtor_Zapros", "Povtor_Zapros", s.Povtor_Zapros);
  s.Interval_oprosa_ch = r.Integer("Interval_oprosa_ch", "Interval_oprosa_ch", s.Interval_oprosa_ch);
  s.Save_Obmen_v_File = r.Bool("Save_Obmen_v_File", "Save_Obmen_v_File", s.Save_Obmen_v_File);
  s.Group_Read_P_I_U = r.Bool("Group_Read_P_I_U", "Group_Read_P_I_U", s.Group_Read_P_I_U);
  s.P_S_Q_kVt = r.Bool("P_S_Q_kVt", "P_S_Q_kVt", s.P_S_Q_kVt);
  s.UseWebServer = r.Bool("UseWebServer", "UseWebServer", s.UseWebServer);
  s.Port_WebServ = r.Integer("Port_WebServ", "Port_WebServ", s.Port_WebServ);
  s.Arch_To_bd_SQL = r.Bool("Arch_To_bd_SQL", "Arch_To_bd_SQL", s.Arch_To_bd_SQL);
  s.Interval_arch = r.Integer("Interval_arch", "Interval_arch", s.Interval_arch);
  s.tcp_client_mode_perezpusk = r.Bool("tcp_client_mode_perezpusk", "tcp_client_mode_perezpusk", s.tcp_client_mode_perezpusk);
  s.tcp_client_mode_perezpusk_interval =
      r.Integer("tcp_client_mode_perezpusk_interval", "tcp_client_mode_perezpusk_interval", s.tcp_client_mode_perezpusk_interval);
  s.OPC_UA_allow_plain_password =
      r.Bool("OPC_UA_allow_plain_password", "OPC_UA_allow_plain_password", s.OPC_UA_allow_plain_password);
  // Fixed here and not read from the file.
  s.ProfilSeparator = ";";
  // On other hosts the key is not looked up, so it does not count for Finish either.
  if (host == Host::LinuxService) s.pwd = r.String("pwd", "pwd", "");
  r.Finish();
  return s;
}

// Runs from coarse to fine: encoding, line structure, then values. The first two faults return
// plain defaults, while a bad value costs only its own key. The caller must test problem, as the
// returned settings look usable in each case.
Settings Settings::Check(std::string_view fileBytes, Host host, SettingsProblem& problem) {
  problem = {};
  const ConfigText text = PrepareConfigText(fileBytes);
  if (text.problem) {
    problem.text = text.problem.fault == TextFault::Utf16
                       ? "cnf.ini, line 1: UTF-16 text, not windows-1251"
                       : "cnf.ini, line " + std::to_string(text.problem.line) + ": a NUL byte: not windows-1251 text";
    return Defaults(host);
  }
  const IniFile ini = IniFile::Parse(Cp1251ToUtf8(text.bytes));
  if (const int stray = ini.FirstStrayLine()) {
    problem.text = "cnf.ini, line " + std::to_string(stray) + ": neither [section], key=value nor ;comment";
    return Defaults(host);
  }
  return Read(ini, host, &problem);
}

Settings Settings::CheckUpload(std::string_view fileBytes, SettingsProblem& problem,
                               const std::function<std::string(uint16_t port)>& portInUse) {
  const Settings s = Check(fileBytes, Host::LinuxService, problem);
  if (problem) return s;
  // Parsed a second time because Check hands back typed values only, while the refusals quote the
  // text of the file.
  const IniFile ini = IniFile::Parse(Cp1251ToUtf8(PrepareConfigText(fileBytes).bytes));
  // "[section] key=value" as the file has it, or what a missing key stands for. The password is
  // named only when it is empty.
  auto refuse = [&](std::string_view key, const std::string& def, const std::string& why) {
    // One name serves as section and key, which works because the three keys refused here each
    // live in a section of their own name.
    const auto value = ini.Get(key, key);
    problem.text = "cnf.ini, [" + std::string(key) + "] " + std::string(key) +
                   (value ? "=" + *value : " is missing, so " + def) + ": " + why;
    return s;
  };
  if (!s.UseWebServer)
    return refuse("UseWebServer", "0",
                  "the web server would be off, and with it every way to this service but its own box; "
                  "switch it off there");
  const std::string port = std::to_string(s.Port_WebServ);
  if (s.Port_WebServ < 1 || s.Port_WebServ > 65535)
    return refuse("Port_WebServ", port, "no port of 1..65535: the web server would not start");
  if (s.pwd.empty()) return refuse("pwd", "empty", "without a password every download and upload would be refused");
  // The range test above must come first: cast to 16 bits, 65537 would turn into port 1. An empty
  // answer from portInUse means the port can be had.
  if (const std::string busy = portInUse(static_cast<uint16_t>(s.Port_WebServ)); !busy.empty())
    return refuse("Port_WebServ", port, "the web server could not listen on it (" + busy + ")");
  return s;
}

// Reports faults of the text only; a value of the wrong type becomes its default without the
// caller learning of it.
Settings Settings::Load(const std::filesystem::path& cnfIni, Host host, TextProblem* problem) {
  return Read(IniFile::Load(cnfIni, problem), host);
}

bool WriteSettingsKey(const std::filesystem::path& cnfIni, std::string_view section, std::string_view key,
                      std::string_view value) {
  return WriteSettingsKeys(cnfIni, {{std::string(section), std::string(key), std::string(value)}});
}

// The keys go out in a single save, so they reach the file together; if one is listed twice, the
// later value stays.
bool WriteSettingsKeys(const std::filesystem::path& cnfIni, const std::vector<SettingsKey>& keys) {
  TextProblem problem;
  IniFile ini = IniFile::Load(cnfIni, &problem);
  // A damaged file was loaded as empty, so saving would wipe its content. The copy is therefore
  // made first, and if that fails nothing is written.
  if (problem && platform::KeepDamagedCopy(cnfIni)) return false;
  for (const SettingsKey& k : keys) ini.WriteString(k.section, k.key, k.value);
  return ini.Save(cnfIni);
}

}  // namespace orv
