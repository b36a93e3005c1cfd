#include "core/meter_list_file.h"

// Problems are built with designated initializers that leave the other fields at their defaults,
// which GCC 12 still reports as missing.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <vector>

#include "core/text.h"
#include "platform/files.h"

namespace orv {

namespace {

std::string Describe(const MeterListProblem& p) {
  switch (p.fault) {
    case MeterListFault::NotANumber:
      return "expected a number for " + p.field + ", found \"" + p.found + "\"";
    case MeterListFault::OutOfRange:
      return p.field + " " + std::to_string(p.value) + " is outside " + std::to_string(p.low) + ".." + std::to_string(p.high);
    case MeterListFault::CountDoesNotFit:
      return "meter count " + std::to_string(p.value) + " does not fit the file";
    case MeterListFault::ChecksumKind:
      return "meter " + std::to_string(p.meter) + " \"" + p.found + "\": checksum kind TypeCRC " + std::to_string(p.value) +
             " is none of 0, 1, 2";
    case MeterListFault::NotText:
      return p.text.fault == TextFault::Utf16 ? "UTF-16 text, not windows-1251" : "a NUL byte: not windows-1251 text";
    case MeterListFault::EndsEarly:
      return "the file ends here, before " + p.field;
    case MeterListFault::Utf8Text:
      return "UTF-8 text, not windows-1251";
    case MeterListFault::AfterTheEnd:
      return "more text after the end of the list (line " + std::to_string(p.value) + ")";
  }
  return {};
}

}  // namespace

MeterListError::MeterListError(MeterListProblem problem)
    : std::runtime_error("SET4TM.cfg, line " + std::to_string(problem.line) + ": " + Describe(problem)),
      problem_(std::move(problem)) {}

std::string TranslatePortName(const std::string& port) {
  if (port.size() == 5 && port.compare(0, 3, "Com") == 0 && port[3] >= '1' && port[3] <= '9' && port[4] == ':')
    return std::string("\\\\.\\COM") + port[3];
  return port;
}

namespace {

// Signals the end of the file: the fields not yet read keep their previous values.
struct EndOfFile {
  const char* field;
};

// Enough of a line to recognise it in a message: a line of random bytes can be very long.
std::string Quoted(std::string_view line) {
  constexpr size_t kShown = 40;
  return line.size() <= kShown ? Cp1251ToUtf8(line) : Cp1251ToUtf8(line.substr(0, kShown)) + "...";
}

class LineReader {
 public:
  explicit LineReader(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
      size_t end = bytes.find('\n', pos);
      std::string_view line = bytes.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(line);
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
  }
  size_t Remaining() const { return lines_.size() - next_; }
  // The first line (1-based) after those read that is not blank; 0 when there is none.
  int NextNonBlankLine() const {
    for (size_t i = next_; i < lines_.size(); ++i)
      if (!TrimBlanks(lines_[i]).empty()) return static_cast<int>(i) + 1;
    return 0;
  }
  int LineNumber() const { return static_cast<int>(next_); }  // of the line read last

  std::string Text(const char* what) {
    if (next_ >= lines_.size()) throw EndOfFile{what};
    return Cp1251ToUtf8(lines_[next_++]);
  }

  // An integer as the list's reader takes it: blank lines are skipped, the first word of the
  // line is the number and the rest of the line is passed over.
  int32_t Integer(const char* what) {
    while (next_ < lines_.size() && TrimBlanks(lines_[next_]).empty()) ++next_;
    if (next_ >= lines_.size()) throw EndOfFile{what};
    std::string_view t = TrimBlanks(lines_[next_++]);
    size_t sp = t.find_first_of(" \t");
    auto v = ParseInt32(t.substr(0, sp));
    if (!v) throw MeterListError({.fault = MeterListFault::NotANumber, .line = LineNumber(), .field = what, .found = Quoted(t)});
    return *v;
  }

  int32_t Bounded(const char* what, int32_t lo, int32_t hi) {
    int32_t v = Integer(what);
    if (v < lo || v > hi)
      throw MeterListError(
          {.fault = MeterListFault::OutOfRange, .line = LineNumber(), .field = what, .value = v, .low = lo, .high = hi});
    return v;
  }

  bool Boolean(const char* what) { return Integer(what) == 1; }

 private:
  std::vector<std::string_view> lines_;
  size_t next_ = 0;
};

// Everything the file carries, read into copies before it replaces the tables.
struct MeterListData {
  int32_t meterCount = 0;
  std::vector<TSET4TM> meters;
  std::vector<TNomerTelefona> phones;
  std::vector<TList_Of_Sootv> channels;
  OpcUaSettings opcUa;
};

void ReadSections(LineReader& in, MeterListData& d, const MeterListOptions& options) {
  // A meter takes at least 21 lines, which bounds the count by the file's size.
  const int32_t n = in.Integer("MeterCount");
  if (n < 0 || static_cast<size_t>(n) > in.Remaining() / 21)
    throw MeterListError({.fault = MeterListFault::CountDoesNotFit, .line = in.LineNumber(), .field = "MeterCount", .value = n});
  d.meterCount = n;
  d.meters.resize(static_cast<size_t>(n) + 2);
  d.phones.resize(static_cast<size_t>(n) + 2);
  auto meter = [&](int32_t i) -> TSET4TM& { return d.meters[static_cast<size_t>(i)]; };

  for (int32_t i = 1; i <= n; ++i) {
    TSET4TM& m = meter(i);
    m.Name = in.Text("Name");
    m.Port = TranslatePortName(in.Text("Port"));
    m.skorost = in.Integer("skorost");
    m.Adress = static_cast<uint8_t>(in.Bounded("Adress", 0, 255));
    m.Password = in.Text("Password");
    m.Kol_Params = in.Bounded("Kol_Params", 0, kMaxPollList);
    m.Ku = in.Integer("Ku");
    m.Ki = in.Integer("Ki");
    m.Kc = in.Integer("Kc");
    m.Ci = in.Integer("Ci");
    m.PeriodZasch = in.Integer("PeriodZasch");
    m.parity = in.Text("parity");
    m.DTR = in.Boolean("DTR");
    m.Timeout = in.Integer("Timeout");
    m.A_PostSchetch = in.Integer("A_PostSchetch");
    m.RTS = in.Boolean("RTS");
    m.AutoOpenChan = in.Boolean("AutoOpenChan");
    m.AutoCRC = in.Boolean("AutoCRC");
    m.Persent = in.Integer("Persent");
    // Only kinds 1 and 2 carry a checksum an answer is checked by (0: found at the first poll);
    // any other kind would let every answer through unchecked.
    const int32_t typeCrc = in.Integer("TypeCRC");
    if (typeCrc < 0 || typeCrc > 2)
      throw MeterListError({.fault = MeterListFault::ChecksumKind, .line = in.LineNumber(), .field = "TypeCRC", .found = m.Name,
                            .value = typeCrc, .meter = i});
    m.TypeCRC = static_cast<uint8_t>(typeCrc);
    m.ReadZachPar = in.Integer("ReadZachPar");
    for (int32_t j = 1; j <= m.Kol_Params; ++j)
      m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)] = in.Bounded("Numbers_Of_Params_Which_IN_Opros", 0, kCatalogueSlots - 1);
  }
  for (int32_t i = 1; i <= n; ++i) meter(i).download_Profil_N_2 = in.Boolean("download_Profil_N_2");
  for (int32_t i = 1; i <= n; ++i) d.phones[static_cast<size_t>(i)].NomerTelefona = in.Text("NomerTelefona");
  for (int32_t i = 1; i <= n; ++i) meter(i).Zapret_Avto_Opros = in.Boolean("Zapret_Avto_Opros");
  for (int32_t i = 1; i <= n; ++i) d.phones[static_cast<size_t>(i)].Strokainicializacii = in.Text("Strokainicializacii");
  for (int32_t i = 1; i <= n; ++i) meter(i).Rus_Name = in.Text("Rus_Name");
  for (int32_t i = 1; i <= n; ++i) {
    meter(i).RTU_TCP = in.Integer("RTU_TCP");
    meter(i).PortTCP = in.Integer("PortTCP");
  }
  for (int32_t i = 1; i <= n; ++i) meter(i).Virtual_com = in.Boolean("Virtual_com");
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= meter(i).Kol_Params; ++j) meter(i).Takt_Oprosa[static_cast<size_t>(j)] = in.Integer("Takt_Oprosa");

  const int32_t c = in.Bounded("ChannelCount", 0, kMaxTransparentChannels);
  d.channels.assign(static_cast<size_t>(c), TList_Of_Sootv{});
  for (auto& ch : d.channels) {
    ch.Name = in.Text("Channel.Name");
    ch.TCPPort_OUT = in.Integer("TCPPort_OUT");
    ch.Timeout = in.Integer("Channel.Timeout");
    ch.Comment = in.Text("Channel.Comment");
  }
  for (int32_t i = 1; i <= n; ++i) {
    meter(i).ReadProfil1_HDA = in.Boolean("ReadProfil1_HDA");
    meter(i).ReadProfil2_HDA = in.Boolean("ReadProfil2_HDA");
    if (options.configuratorMode) meter(i).ReadProfil1_HDA = meter(i).ReadProfil2_HDA = false;
  }
  for (int32_t i = 1; i <= n; ++i) meter(i).tcp_client_mode_c = in.Boolean("tcp_client_mode_c");
  for (int32_t i = 1; i <= n; ++i) meter(i).ignore_not_answer = in.Boolean("ignore_not_answer");

  d.opcUa.Enabled = in.Boolean("OpcUa.Enabled");
  d.opcUa.WritesAllowed = in.Boolean("OpcUa.WritesAllowed");
  d.opcUa.PasswordAccess = in.Boolean("OpcUa.PasswordAccess");
  d.opcUa.Port = in.Integer("OpcUa.Port");
  d.opcUa.UserName = in.Text("OpcUa.UserName");
  d.opcUa.Password = in.Text("OpcUa.Password");
  d.opcUa.Reserved1 = in.Integer("OpcUa.Reserved");
  d.opcUa.Reserved2 = in.Integer("OpcUa.Reserved");
  // The nine copies of settings follow; the running values come from cnf.ini, so they are only
  // counted: a file cut before them is cut all the same.
  for (const char* copy : {"Timeout_Merc230", "Calc_PQ_avg", "Time_Integr_PQ_avg", "Can_Sync_Time", "Time_Sync_Time",
                           "P_S_Q_kVt", "Group_Read_P_I_U", "Interval_oprosa_ch", "Povtor_Zapros"})
    in.Text(copy);
}

}  // namespace

namespace {
// Without a byte-order mark the file is windows-1251; a Cyrillic name in UTF-8 would be read as
// other letters (and name other files). Well-formed UTF-8 beyond ASCII is hardly ever
// windows-1251 text, whose letters seldom stand before the bytes UTF-8 continues with.
void RefuseUtf8Text(std::string_view fileBytes) {
  if (fileBytes.starts_with("\xEF\xBB\xBF")) return;  // marked UTF-8 is converted
  const auto high = std::find_if(fileBytes.begin(), fileBytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (high == fileBytes.end() || !IsUtf8(fileBytes)) return;
  throw MeterListError({.fault = MeterListFault::Utf8Text, .line = 1 + static_cast<int>(std::count(fileBytes.begin(), high, '\n'))});
}
}  // namespace

void ParseMeterList(std::string_view fileBytes, Tables& tables, const MeterListOptions& options) {
  const ConfigText text = PrepareConfigText(fileBytes);
  if (text.problem)
    throw MeterListError({.fault = MeterListFault::NotText, .line = std::max(text.problem.line, 1), .text = text.problem});
  if (options.strict) RefuseUtf8Text(fileBytes);
  LineReader in(text.bytes);
  MeterListData d;
  // Start from the current records, so that fields the file does not reach keep their values.
  d.meters = tables.SET4TM_Array;
  d.phones = tables.Telephones;
  d.channels = tables.TransparentChannels;
  d.opcUa = tables.opcUa;
  d.meterCount = options.fromEmptyList ? 0 : tables.MeterCount;
  try {
    ReadSections(in, d, options);
    // A list followed by anything else is not what the configurator writes: it may be two files
    // run together, or a list with junk of any size behind it.
    if (const int extra = options.strict ? in.NextNonBlankLine() : 0)
      throw MeterListError({.fault = MeterListFault::AfterTheEnd, .line = extra, .value = in.LineNumber()});
  } catch (const EndOfFile& end) {
    if (options.strict)
      throw MeterListError({.fault = MeterListFault::EndsEarly, .line = std::max(in.LineNumber(), 1), .field = end.field});
    if (d.meters.size() < static_cast<size_t>(d.meterCount) + 2) d.meters.resize(static_cast<size_t>(d.meterCount) + 2);
    if (d.phones.size() < d.meters.size()) d.phones.resize(d.meters.size());
  }
  auto edit = tables.EditList();
  tables.MeterCount = d.meterCount;
  tables.SET4TM_Array = std::move(d.meters);
  tables.Telephones = std::move(d.phones);
  tables.TransparentChannels = std::move(d.channels);
  tables.opcUa = std::move(d.opcUa);
}

bool LoadMeterListFile(const std::filesystem::path& path, Tables& tables, const MeterListOptions& options) {
  auto bytes = platform::ReadWholeFile(path);
  if (!bytes) return false;
  ParseMeterList(*bytes, tables, options);
  return true;
}

std::string MeterListText(const Tables& t) {
  std::string out;
  auto line = [&out](const std::string& utf8) {
    out += Utf8ToCp1251(utf8);
    out += "\r\n";
  };
  auto num = [&line](int64_t v) { line(std::to_string(v)); };
  auto flag = [&line](bool b) { line(b ? "1" : "0"); };
  const int32_t n = t.MeterCount;
  auto meter = [&t](int32_t i) -> const TSET4TM& { return t.SET4TM_Array.at(static_cast<size_t>(i)); };
  auto phone = [&t](int32_t i) -> const TNomerTelefona& { return t.Telephones.at(static_cast<size_t>(i)); };

  num(n);
  for (int32_t i = 1; i <= n; ++i) {
    const TSET4TM& m = meter(i);
    line(m.Name);
    line(m.Port);
    num(m.skorost);
    num(m.Adress);
    line(m.Password);
    num(m.Kol_Params);
    num(m.Ku);
    num(m.Ki);
    num(m.Kc);
    num(m.Ci);
    num(m.PeriodZasch);
    line(m.parity);
    flag(m.DTR);
    num(m.Timeout);
    num(m.A_PostSchetch);
    flag(m.RTS);
    flag(m.AutoOpenChan);
    flag(m.AutoCRC);
    num(m.Persent);
    num(m.TypeCRC);
    num(m.ReadZachPar);
    for (int32_t j = 1; j <= m.Kol_Params; ++j) num(m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)]);
  }
  for (int32_t i = 1; i <= n; ++i) flag(meter(i).download_Profil_N_2);
  for (int32_t i = 1; i <= n; ++i) line(phone(i).NomerTelefona);
  for (int32_t i = 1; i <= n; ++i) flag(meter(i).Zapret_Avto_Opros);
  for (int32_t i = 1; i <= n; ++i) line(phone(i).Strokainicializacii);
  for (int32_t i = 1; i <= n; ++i) line(meter(i).Rus_Name);
  for (int32_t i = 1; i <= n; ++i) {
    num(meter(i).RTU_TCP);
    num(meter(i).PortTCP);
  }
  for (int32_t i = 1; i <= n; ++i) flag(meter(i).Virtual_com);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= meter(i).Kol_Params; ++j) num(meter(i).Takt_Oprosa[static_cast<size_t>(j)]);
  num(static_cast<int64_t>(t.TransparentChannels.size()));
  for (const auto& ch : t.TransparentChannels) {
    line(ch.Name);
    num(ch.TCPPort_OUT);
    num(ch.Timeout);
    line(ch.Comment);
  }
  for (int32_t i = 1; i <= n; ++i) {
    flag(meter(i).ReadProfil1_HDA);
    flag(meter(i).ReadProfil2_HDA);
  }
  for (int32_t i = 1; i <= n; ++i) flag(meter(i).tcp_client_mode_c);
  for (int32_t i = 1; i <= n; ++i) flag(meter(i).ignore_not_answer);
  flag(t.opcUa.Enabled);
  flag(t.opcUa.WritesAllowed);
  flag(t.opcUa.PasswordAccess);
  num(t.opcUa.Port);
  line(t.opcUa.UserName);
  line(t.opcUa.Password);
  num(t.opcUa.Reserved1);
  num(t.opcUa.Reserved2);
  const Settings& s = t.settings;
  num(s.Timeout_Merc230);
  flag(s.Calc_PQ_avg);
  num(s.Time_Integr_PQ_avg);
  flag(s.Can_Sync_Time);
  line(FormatGeneral15(s.Time_Sync_Time));
  flag(s.P_S_Q_kVt);
  flag(s.Group_Read_P_I_U);
  num(s.Interval_oprosa_ch);
  num(s.Povtor_Zapros);
  return out;
}

bool SaveMeterListFile(const std::filesystem::path& path, const Tables& tables) {
  return !platform::WriteFileAtomically(path, MeterListText(tables), platform::FileAccess::OwnerOnly);
}

}  // namespace orv
