/*
 * Keeps the list of GSM modems, converts it to and from its windows-1251 text file, and groups
 * meters by telephone number. Loading passes the file's bytes to ParseGsmModemText, which pulls
 * lines through GsmLineReader into modems and adds them to the table; saving runs GsmModemText and
 * replaces the file. The format has no field names, so reader and writer must list the fields in
 * the same order. The flag Zvonit_na_neskolko_GSMmodemov stands apart, in a block after the last
 * modem.
 */
#include "core/gsm_modems.h"

#include "core/text.h"
#include "platform/files.h"

namespace orv {

namespace {

std::string DefaultName(int32_t count) { return "GSMmodem" + std::to_string(count); }

// Reads the file line by line; a missing line or a bad number ends reading.
class GsmLineReader {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the reader.
  explicit GsmLineReader(std::string_view bytes) : rest_(bytes) {}
  // An empty line counts as a line and succeeds. A last line without a line feed is still
  // delivered once: "A\r\nB" gives "A", "B", then false. Text ending in a line feed yields no
  // extra empty line.
  bool Text(std::string& out) {
    if (done_) return false;
    size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      done_ = rest_.empty();
      rest_ = {};
      if (done_) return false;
      done_ = true;
    } else {
      rest_.remove_prefix(nl + 1);
    }
    out = Cp1251ToUtf8(line);
    return true;
  }
  bool Integer(int32_t& out) {
    std::string t;
    if (!Text(t)) return false;
    auto v = ParseInt32(t);
    if (!v) {
      // Makes every later read fail too, so nothing after a bad number can slip into the wrong
      // field. `out` keeps its former value, which for a new modem is the default.
      done_ = true;
      return false;
    }
    out = *v;
    return true;
  }
  bool Boolean(bool& out) {
    int32_t v = 0;
    if (!Integer(v)) return false;
    // Only 1 means true; another number reads as false without ending the reading.
    out = v == 1;
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

bool ReadModem(GsmLineReader& r, TGSMmodem& m) {
  // && runs from left to right and stops at the first failure, so the order here is the order in
  // the file and must match GsmModemText. Fields after the failure keep their defaults.
  return r.Text(m.Name) && r.Text(m.ComPort) && r.Integer(m.TypeGSMmodem) && r.Integer(m.NomerPortaMerc228) &&
         r.Text(m.NomerTelefona) && r.Boolean(m.Disconnect_after_opros) && r.Integer(m.count_povtor_nabor) &&
         r.Integer(m.Interval_megdu_popitkami) && r.Integer(m.Skorost_Porta_merc228) && r.Boolean(m.Type_obmen228) &&
         r.Integer(m.Timeout_propuska_packeta_merc228) && r.Integer(m.Pauza_zavershenija_packeta_merc228) &&
         r.Integer(m.Interval_megdu_sborom_dannih) && r.Text(m.Stroka_inicializacii) &&
         r.Integer(m.Timeout_Wait_otvet_from_GSMmodem);
}

}  // namespace

bool GsmModemTable::Add(TGSMmodem m) {
  if (Count() >= kMaxModems) return false;
  if (m.Name.empty()) m.Name = DefaultName(Count() + 1);
  modems_.push_back(std::move(m));
  return true;
}

void GsmModemTable::Replace(int32_t i, const TGSMmodem& m) {
  if (!Valid(i)) return;
  TGSMmodem& t = (*this)[i];
  // The assignment below copies `run` as well, so the live status is set aside and put back. The
  // other run-time members, such as Nomer_Packeta, come from m.
  GsmModemRuntime keep = t.run;
  t = m;
  t.run = keep;
  // Uses the count, not i: clearing the name of modem 1 of 3 gives "GSMmodem3".
  if (t.Name.empty()) t.Name = DefaultName(Count());
}

void GsmModemTable::Delete(int32_t i) {
  if (!Valid(i)) return;
  // Order is not kept: deleting 2 of 3 turns modem 3 into modem 2, so an index held elsewhere may
  // now mean another modem or none. The last entry needs no move.
  if (i != Count()) modems_[static_cast<size_t>(i)] = modems_.back();
  modems_.pop_back();
}

int32_t GsmModemTable::FindForPort(std::string_view port, int32_t threadNumber) {
  int32_t found = 0;
  for (int32_t i = 1; i <= Count(); ++i) {
    if ((*this)[i].ComPort != port) continue;
    (*this)[i].Nomer_Thread = threadNumber;
    // The loop goes on after a match, because each modem on the port must get the thread number;
    // the last match wins.
    found = i;
  }
  return found;
}

std::vector<std::string> GsmModemTable::ListLines() const {
  std::vector<std::string> lines;
  if (Count() == 0) return lines;
  lines.push_back(" ");
  lines.push_back("GSM-модемы:");
  for (int32_t i = 1; i <= Count(); ++i) lines.push_back((*this)[i].Name + " " + (*this)[i].ComPort);
  return lines;
}

std::vector<std::vector<std::string>> GsmModemTable::StatusGrid(int32_t i) const {
  std::vector<std::vector<std::string>> grid(12, std::vector<std::string>(8));
  if (!Valid(i)) return grid;
  const TGSMmodem& m = (*this)[i];
  // One snapshot under one lock, so the rows belong to the same moment even while the polling
  // thread writes.
  const GsmModemStatus s = m.run.Snapshot();
  const std::pair<const char*, std::string> rows[] = {
      {"Параметр", "Состояние"},
      {"Имя модема", m.Name},
      {"Последний успешный запрос", s.Last_Uspesh_Zapros},
      {"Сообщение", s.Errors},
      {"Последний ответ от модема", s.Otvet},
      {"Соединение", s.Connected ? "Есть" : "Нет"},
  };
  // Fills rows 0 to 5 in columns 1 and 2; the rest of the 12 x 8 grid stays empty.
  for (size_t r = 0; r < std::size(rows); ++r) {
    grid[r][1] = rows[r].first;
    grid[r][2] = rows[r].second;
  }
  return grid;
}

void ParseGsmModemText(std::string_view bytes, GsmModemTable& table) {
  GsmLineReader r(bytes);
  int32_t count = 0;
  // Returns before Clear, so text without a readable count leaves the table as it was. A negative
  // count gets past this, and the table ends up empty.
  if (!r.Integer(count)) return;
  if (count > kMaxModems) count = kMaxModems;
  table.Clear();
  for (int32_t i = 1; i <= count; ++i) {
    TGSMmodem m;
    const bool whole = ReadModem(r, m);
    // A modem cut short keeps the fields it got, as the fields read so far stay.
    if (whole || !m.Name.empty()) table.Add(std::move(m));
    // Reading has ended here, so the flag block cannot be reached and the flags stay false.
    if (!whole) return;
  }
  for (int32_t i = 1; i <= table.Count(); ++i) {
    if (!r.Boolean(table[i].Zvonit_na_neskolko_GSMmodemov)) return;
  }
}

bool LoadGsmModemFile(const std::filesystem::path& path, GsmModemTable& table) {
  auto bytes = platform::ReadWholeFile(path);
  if (!bytes) return false;
  ParseGsmModemText(*bytes, table);
  // True means only that the file was read; its text may still have ended early.
  return true;
}

std::string GsmModemText(const GsmModemTable& table) {
  std::string out;
  auto line = [&out](const std::string& s) {
    out += Utf8ToCp1251(s);
    out += "\r\n";
  };
  auto num = [&line](int32_t v) { line(std::to_string(v)); };
  auto flag = [&line](bool v) { line(v ? "1" : "0"); };
  num(table.Count());
  for (int32_t i = 1; i <= table.Count(); ++i) {
    const TGSMmodem& m = table[i];
    line(m.Name);
    line(m.ComPort);
    num(m.TypeGSMmodem);
    num(m.NomerPortaMerc228);
    line(m.NomerTelefona);
    flag(m.Disconnect_after_opros);
    num(m.count_povtor_nabor);
    num(m.Interval_megdu_popitkami);
    num(m.Skorost_Porta_merc228);
    flag(m.Type_obmen228);
    num(m.Timeout_propuska_packeta_merc228);
    num(m.Pauza_zavershenija_packeta_merc228);
    num(m.Interval_megdu_sborom_dannih);
    line(m.Stroka_inicializacii);
    num(m.Timeout_Wait_otvet_from_GSMmodem);
  }
  for (int32_t i = 1; i <= table.Count(); ++i) flag(table[i].Zvonit_na_neskolko_GSMmodemov);
  return out;
}

bool SaveGsmModemFile(const std::filesystem::path& path, const GsmModemTable& table) {
  // The write call's result tests true on failure, hence the negation.
  return !platform::WriteFileAtomically(path, GsmModemText(table));
}

std::vector<TGroupTelefons> GroupMetersByPhone(const std::vector<TNomerTelefona>& phones, int32_t meterCount,
                                               int32_t limit) {
  std::vector<TGroupTelefons> groups(1);
  // Entry 0 of phones is unused, so its size less one is the highest meter number. An empty vector
  // gives -1 and the loop does not run.
  const int32_t n = std::min<int32_t>(meterCount, static_cast<int32_t>(phones.size()) - 1);
  for (int32_t i = 1; i <= n; ++i) {
    const TNomerTelefona& p = phones[static_cast<size_t>(i)];
    TGroupTelefons* match = nullptr;
    for (size_t g = 1; g < groups.size() && !match; ++g)
      if (groups[g].NomerTelefona == p.NomerTelefona) match = &groups[g];
    if (!match) {
      // Skips this meter but not the rest, since later ones may still join an open group. Meters
      // with an empty number match each other and share a group too.
      if (static_cast<int32_t>(groups.size()) - 1 >= limit) continue;
      TGroupTelefons g;
      g.NomerTelefona = p.NomerTelefona;
      g.Strokainicializacii = p.Strokainicializacii;
      // Fills the unused index 0, so the first meter lands at index 1 and arr stays one longer
      // than Kol_dev_on_telefon.
      g.arr.push_back(0);
      groups.push_back(std::move(g));
      // Taken only after push_back, which may move the groups in memory.
      match = &groups.back();
    }
    match->arr.push_back(i);
    ++match->Kol_dev_on_telefon;
  }
  return groups;
}

const std::vector<std::string>& ModemInitCommands() {
  // "AT+CBST=" is only a beginning: the dialogue tests expect it sent with the initialisation
  // string added, as in "AT+CBST=71,0,1". The list is built on the first call, and the returned
  // reference stays valid afterwards.
  static const std::vector<std::string> commands = {"ATE1", "AT&W", "ATZ", "AT+CBST=", "AT&D2", "ATS7=60"};
  return commands;
}

}  // namespace orv
