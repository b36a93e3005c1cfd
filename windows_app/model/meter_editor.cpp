/*
 * Turns a meter record into dialog values and back, and inserts, copies, deletes and renumbers
 * meters together with their telephone entries. Meters are numbered from 1 up to MeterCount, while
 * the dialog's lists count from 0, so list entry i stands for meter i + 1; the poll list and the
 * catalogue are offset in the same way. Functions that change the tables hold the result of
 * EditList() until they return. A new meter is edited in slot MeterCount + 1 and becomes part of
 * the list only when AddMeter raises the count.
 */
#include "windows_app/model/meter_editor.h"

#include <cctype>

#include "core/protocol/frames.h"
#include "core/text.h"

namespace orv::app {

std::vector<std::string> PortChoices(bool configuratorMode) {
  std::vector<std::string> ports;
  ports.emplace_back("127.0.0.1");
  if (configuratorMode) {
    // Serial device numbers start at 0 here, while the COM ports below start at 1.
    for (int i = 0; i <= 30; ++i) ports.push_back("/dev/ttyS" + std::to_string(i));
    return ports;
  }
  for (int i = 1; i <= 36; ++i) ports.push_back("\\\\.\\COM" + std::to_string(i));
  ports.emplace_back("127.0.0.1");
  return ports;
}

std::string ParityChoiceOf(std::string_view stored) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes outside ASCII give where char is signed. Only the first letter counts: "even" gives "E",
  // and "None" gives "N".
  const char letter = stored.empty() ? 'N' : static_cast<char>(std::toupper(static_cast<unsigned char>(stored[0])));
  for (const auto& choice : kParityChoices)
    if (choice[0] == letter) return choice;
  return "N";
}

namespace {

// at() throws std::out_of_range for a slot that does not exist; a negative m turns into a huge
// index and throws too.
TSET4TM& MeterAt(Tables& t, int32_t m) { return t.SET4TM_Array.at(static_cast<size_t>(m)); }
const TSET4TM& MeterAt(const Tables& t, int32_t m) { return t.SET4TM_Array.at(static_cast<size_t>(m)); }

// Room for meter m in both tables; the meter count stays as it is.
void EnsureSlot(Tables& t, int32_t m) {
  // Slot 0 exists but holds no meter, so meter m needs m + 1 entries. The tables only grow here,
  // and growing may move the records, so references into them must be taken afterwards.
  const size_t need = static_cast<size_t>(m) + 1;
  if (t.SET4TM_Array.size() < need) t.SET4TM_Array.resize(need);
  if (t.Telephones.size() < need) t.Telephones.resize(need);
}

// Moves meter `from` (with its telephone entry) to `to`, keeping the request flags fresh.
void MoveMeter(Tables& t, int32_t from, int32_t to) {
  TSET4TM& dst = MeterAt(t, to);
  dst = MeterAt(t, from);
  t.Telephones.at(static_cast<size_t>(to)) = t.Telephones.at(static_cast<size_t>(from));
}

}  // namespace

// Both tables must already hold slot m, otherwise at() throws.
MeterForm MeterFormOf(const Tables& tables, int32_t m, int32_t timeout) {
  const TSET4TM& r = MeterAt(tables, m);
  const TNomerTelefona& ph = tables.Telephones.at(static_cast<size_t>(m));
  MeterForm f;
  f.Name = r.Name;
  f.Adress = r.Adress;
  f.Port = r.Port;
  f.Speed = std::to_string(r.skorost);
  f.Parity = ParityChoiceOf(r.parity);
  // Parity can show only an entry of the list, so the stored text travels beside it and StoreForm
  // can put it back unchanged.
  f.StoredParity = r.parity;
  f.Password = r.Password;
  f.Ku = r.Ku, f.Ki = r.Ki, f.Kc = r.Kc, f.Ci = r.Ci;
  f.DTR = r.DTR;
  // The record's own Timeout is not read, yet StoreForm writes the form's value into it.
  f.Timeout = timeout;
  f.A_PostSchetch = r.A_PostSchetch;
  f.AutoOpenChan = r.AutoOpenChan;
  f.AutoCRC = r.AutoCRC;
  // TypeCRC 1 and 2 map to the two check boxes; with any other value both stay off.
  f.Kc_Checked = r.TypeCRC == 1;
  f.Crc_Checked = r.TypeCRC == 2;
  f.Zapret_Avto_Opros = r.Zapret_Avto_Opros;
  f.Rus_Name = r.Rus_Name;
  f.Phone = ph.NomerTelefona;
  f.PhoneInit = ph.Strokainicializacii;
  f.UseTcp = r.RTU_TCP == 1;
  f.PortTCP = r.PortTCP;
  f.Virtual_com = r.Virtual_com;
  f.ReadProfil1_HDA = r.ReadProfil1_HDA;
  f.ReadProfil2_HDA = r.ReadProfil2_HDA;
  f.tcp_client_mode = r.tcp_client_mode_c;
  f.ignore_not_answer = r.ignore_not_answer;
  f.download_Profil_N_2 = r.download_Profil_N_2;
  return f;
}

MeterForm NewMeterForm(const Tables& tables, int32_t n, int32_t timeout) {
  MeterForm f;
  (void)tables;
  f.Name = "Set4_" + std::to_string(n);
  f.AutoCRC = false;
  f.Timeout = timeout;
  return f;
}

namespace {

// StoreMeterForm with the list already held for editing.
void StoreForm(const MeterForm& f, Tables& tables, int32_t m, const std::string& emptyNamePrefix) {
  // The slot must exist before the two references below are taken, since a later resize could
  // leave them dangling.
  EnsureSlot(tables, m);
  TSET4TM& r = MeterAt(tables, m);
  TNomerTelefona& ph = tables.Telephones.at(static_cast<size_t>(m));
  const bool useTcp = f.UseTcp || f.tcp_client_mode;  // a converter in client mode is a TCP line
  r.Name = f.Name.empty() ? emptyNamePrefix + std::to_string(tables.MeterCount + 1) : f.Name;
  // Clamping comes before the narrowing to a byte: 300 is stored as 255, where a bare cast would
  // wrap it to 44.
  r.Adress = static_cast<uint8_t>(std::clamp(f.Adress, 0, 255));
  r.Port = f.Port;
  // Text that does not parse as a number gives 9600, the same speed a new form starts with.
  auto speed = ParseInt32(TrimBlanks(f.Speed));
  r.skorost = speed ? *speed : 9600;
  // With "None" stored and "N" shown the text stays "None"; choosing "E" stores "E". A new form
  // has no stored text, so the chosen letter is written.
  r.parity = f.StoredParity && ParityChoiceOf(*f.StoredParity) == f.Parity ? *f.StoredParity : f.Parity;
  r.Password = f.Password;
  r.Ku = f.Ku, r.Ki = f.Ki, r.Kc = f.Kc, r.Ci = f.Ci;
  r.DTR = f.DTR;
  r.Timeout = f.Timeout;
  r.A_PostSchetch = f.A_PostSchetch;
  r.AutoOpenChan = f.AutoOpenChan;
  r.AutoCRC = f.AutoCRC;
  // The first box wins when both are on. With neither on, the record keeps the TypeCRC it had.
  if (f.Kc_Checked) r.TypeCRC = 1;
  else if (f.Crc_Checked) r.TypeCRC = 2;
  r.Zapret_Avto_Opros = f.Zapret_Avto_Opros;
  r.Rus_Name = f.Rus_Name;
  ph.NomerTelefona = f.Phone;
  ph.Strokainicializacii = f.PhoneInit;
  r.RTU_TCP = useTcp ? 1 : 0;
  r.PortTCP = f.PortTCP;
  r.Virtual_com = f.Virtual_com;
  r.ReadProfil1_HDA = f.ReadProfil1_HDA;
  r.ReadProfil2_HDA = f.ReadProfil2_HDA;
  r.tcp_client_mode_c = f.tcp_client_mode;
  r.ignore_not_answer = f.ignore_not_answer;
  r.download_Profil_N_2 = f.download_Profil_N_2;
}

}  // namespace

void StoreMeterForm(const MeterForm& f, Tables& tables, int32_t m, const std::string& emptyNamePrefix) {
  auto edit = tables.EditList();
  StoreForm(f, tables, m, emptyNamePrefix);
}

// The password is examined only when the channel is to be opened, so a meter without that option
// is stored without a question.
std::optional<std::string> ChannelPasswordQuestion(const MeterForm& form) {
  if (!form.AutoOpenChan) return std::nullopt;
  const std::string problem = ChannelPasswordProblem(form.Password);
  if (problem.empty()) return std::nullopt;
  return "Включено «Открывать канал связи», но " + problem +
         ".\nЗапрос открытия канала этому счетчику послан не будет, и счетчик может отвечать на каждый запрос "
         "«канал не открыт».\n\nСохранить счетчик так?";
}

// MeterCount stays unchanged, so the slot lies past the counted meters until AddMeter takes it in.
// Calling this again before that returns the same number.
int32_t ReserveNewMeterSlot(Tables& tables) {
  auto edit = tables.EditList();
  EnsureSlot(tables, tables.MeterCount + 1);
  return tables.MeterCount + 1;
}

// The meter is first stored at the end, then moved into place. With 3 meters and entry 0 selected
// it is stored in slot 4 and target is 2: meters 3 and 2 move to 4 and 3, and the new one goes to
// slot 2.
int32_t AddMeter(Tables& tables, const MeterForm& form, int32_t selectedIndex) {
  auto edit = tables.EditList();
  EnsureSlot(tables, tables.MeterCount + 1);
  const int32_t slot = tables.MeterCount + 1;
  // The name is settled against the old count, then the count grows.
  StoreForm(form, tables, slot, "SET4TM");
  if (form.Name.empty()) MeterAt(tables, slot).Name = "SET4TM" + std::to_string(slot + 1);
  tables.SizeMeterTables(slot);
  tables.MeterCount = slot;
  const int32_t count = tables.MeterCount;
  // Nothing selected, or a selection past the old list, leaves the new meter at the end.
  if (selectedIndex < 0 || selectedIndex >= count - 1) return count;
  const int32_t target = selectedIndex + 2;
  // Both records are copied by value because the first move of the loop overwrites slot `count`.
  TSET4TM fresh = MeterAt(tables, count);
  TNomerTelefona freshPhone = tables.Telephones.at(static_cast<size_t>(count));
  // The loop runs from the end down so that each meter is read before its slot is overwritten.
  for (int32_t i = count; i > target; --i) MoveMeter(tables, i - 1, i);
  MeterAt(tables, target) = fresh;
  tables.Telephones.at(static_cast<size_t>(target)) = freshPhone;
  return target;
}

bool CopyMeter(Tables& tables, int32_t m, const std::function<int()>& random0to98) {
  if (m <= 0 || m > tables.MeterCount) return false;
  auto edit = tables.EditList();
  const int32_t n = tables.MeterCount + 1;
  // The tables are sized before the new slot is addressed and before the count includes it.
  tables.SizeMeterTables(n);
  tables.MeterCount = n;
  MeterAt(tables, n) = MeterAt(tables, m);
  // The whole record was copied, name included, so the name is replaced afterwards. The callback
  // runs while the list is held for editing.
  MeterAt(tables, n).Name = MeterAt(tables, m).Name + "_copy_" + std::to_string(random0to98());
  tables.Telephones.at(static_cast<size_t>(n)).NomerTelefona = tables.Telephones.at(static_cast<size_t>(m)).NomerTelefona;
  return true;
}

int32_t DeleteMeter(Tables& tables, int32_t m) {
  if (m <= 0 || m > tables.MeterCount) return -1;
  auto edit = tables.EditList();
  // The loop runs upwards, so each meter moves into a slot already given up: deleting 2 of 5 moves
  // 3 to 2, 4 to 3 and 5 to 4. The arrays keep their size, and the old last record stays behind,
  // outside the count.
  for (int32_t i = m; i < tables.MeterCount; ++i) MoveMeter(tables, i + 1, i);
  tables.MeterCount -= 1;
  // Meter m was list entry m - 1, so this selects the entry before it: deleting meter 3 selects
  // entry 1, which is meter 2.
  return m - 2;
}

std::vector<std::string> CatalogueListLines(const Tables& tables) {
  auto cat = tables.catalogue.Get();
  std::vector<std::string> lines;
  for (int c = 1; c < kCatalogueSlots; ++c) {
    // Stopping at the first empty name, rather than skipping it, keeps line i equal to catalogue
    // entry i + 1, which AddPolledParam relies on.
    if ((*cat)[c].Name.empty()) break;
    lines.push_back((*cat)[c].Name + " - " + (*cat)[c].Comment);
  }
  return lines;
}

std::vector<std::string> PollListLines(const Tables& tables, int32_t m) {
  std::vector<std::string> lines;
  if (m < 1 || m >= static_cast<int32_t>(tables.SET4TM_Array.size())) return lines;
  auto cat = tables.catalogue.Get();
  const TSET4TM& r = MeterAt(tables, m);
  // The second limit keeps the loop inside the poll arrays even if the stored count is larger.
  for (int32_t p = 1; p <= r.Kol_Params && p <= kMaxPollList; ++p) {
    const int32_t c = r.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(p)];
    // A stored number outside the catalogue is pulled to its nearest slot, so the lookup stays
    // within bounds.
    const auto& e = (*cat)[std::clamp(c, 0, kCatalogueSlots - 1)];
    const int32_t takt = r.Takt_Oprosa[static_cast<size_t>(p)];
    // The period is shown only when it is above 1; a parameter polled every cycle gets the plain
    // line.
    lines.push_back(takt > 1 ? e.Name + " - (через " + std::to_string(takt) + ") " + e.Comment
                             : e.Name + " - " + e.Comment);
  }
  return lines;
}

bool AddPolledParam(Tables& tables, int32_t m, int32_t catalogueListIndex) {
  if (catalogueListIndex < 0 || m < 1) return false;
  auto edit = tables.EditList();
  // Parameters can be chosen for a meter that is still being edited past the count, so its slot is
  // created if needed.
  EnsureSlot(tables, m);
  TSET4TM& r = MeterAt(tables, m);
  const int32_t c = catalogueListIndex + 1;
  for (int32_t p = 1; p <= r.Kol_Params; ++p)
    if (r.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(p)] == c) return false;
  if (r.Kol_Params >= kMaxPollList) return false;
  r.Kol_Params += 1;
  r.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(r.Kol_Params)] = c;
  // A slot left from an earlier parameter keeps its period; a never-used one polls every cycle.
  if (r.Takt_Oprosa[static_cast<size_t>(r.Kol_Params)] < 1) r.Takt_Oprosa[static_cast<size_t>(r.Kol_Params)] = 1;
  return true;
}

// The order of the list is not kept: removing index 0 from 5, 8, 9 leaves 9, 8.
bool RemovePolledParam(Tables& tables, int32_t m, int32_t pollListIndex) {
  if (m < 1 || m >= static_cast<int32_t>(tables.SET4TM_Array.size())) return false;
  auto edit = tables.EditList();
  TSET4TM& r = MeterAt(tables, m);
  const int32_t p = pollListIndex + 1;
  if (pollListIndex < 0 || p > r.Kol_Params) return false;
  r.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(p)] = r.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(r.Kol_Params)];
  // The period moves along with its parameter. The vacated last slot keeps its old period, which
  // AddPolledParam may take over later.
  r.Takt_Oprosa[static_cast<size_t>(p)] = r.Takt_Oprosa[static_cast<size_t>(r.Kol_Params)];
  r.Kol_Params -= 1;
  return true;
}

int32_t PollPeriodAt(const Tables& tables, int32_t m, int32_t pollListIndex) {
  const TSET4TM& r = MeterAt(tables, m);
  // 0 means that there is no such entry, as SetPollPeriod stores nothing below 1.
  if (pollListIndex < 0 || pollListIndex >= r.Kol_Params) return 0;
  return r.Takt_Oprosa[static_cast<size_t>(pollListIndex + 1)];
}

bool SetPollPeriod(Tables& tables, int32_t m, int32_t pollListIndex, int32_t period) {
  auto edit = tables.EditList();
  TSET4TM& r = MeterAt(tables, m);
  if (pollListIndex < 0 || pollListIndex >= r.Kol_Params) return false;
  // A period of 0 or less becomes 1, which is polling in every cycle.
  r.Takt_Oprosa[static_cast<size_t>(pollListIndex + 1)] = std::clamp(period, 1, 6600000);
  return true;
}

}  // namespace orv::app
