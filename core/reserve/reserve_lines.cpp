/*
 * Turns the text of the main/reserve link into values and back, and fills the item descriptors the
 * link relies on. A received line goes through the splitter, then through number and time parsing,
 * and each unreadable field gets a default instead of failing the line. The caller then asks
 * Usable() and compares the name with the descriptor, so FillIndentTable has to run before
 * received values can find their items. Only that fill changes shared state; the rest works on its
 * arguments and the settings file.
 */
#include "core/reserve/reserve_lines.h"

#include <cmath>

#include "core/polling/value_update.h"
#include "core/settings.h"
#include "core/text.h"

namespace orv {

namespace {
constexpr const char* kSection = "reserv";
}

// Each read passes the field's initial value as its default, so a missing file or key leaves the
// values of ReserveSettings in place.
ReserveSettings LoadReserveSettings(const std::filesystem::path& reservIni) {
  const IniFile ini = IniFile::Load(reservIni);
  ReserveSettings s;
  s.Use_Reserv = ini.ReadBool(kSection, "Use_Reserv", s.Use_Reserv);
  s.Role_reserv = ini.ReadInteger(kSection, "Role_reserv", s.Role_reserv);
  s.IP_adr_Osn_komp = ini.ReadString(kSection, "IP_adr_Osn_komp", s.IP_adr_Osn_komp);
  s.IP_Port_Osn_komp = ini.ReadInteger(kSection, "IP_Port_Osn_komp", s.IP_Port_Osn_komp);
  s.Timeout_razriv_svyazi = ini.ReadInteger(kSection, "Timeout_razriv_svyazi", s.Timeout_razriv_svyazi);
  s.Timeout_reaktivacii = ini.ReadInteger(kSection, "Timeout_reaktivacii", s.Timeout_reaktivacii);
  s.IP_adr_Reserv_komp = ini.ReadString(kSection, "IP_adr_Reserv_komp", s.IP_adr_Reserv_komp);
  return s;
}

bool SaveReserveSettings(const std::filesystem::path& reservIni, const ReserveSettings& s) {
  IniFile ini = IniFile::Load(reservIni);
  ini.WriteBool(kSection, "Use_Reserv", s.Use_Reserv);
  ini.WriteInteger(kSection, "Role_reserv", s.Role_reserv);
  ini.WriteString(kSection, "IP_adr_Osn_komp", s.IP_adr_Osn_komp);
  ini.WriteInteger(kSection, "IP_Port_Osn_komp", s.IP_Port_Osn_komp);
  ini.WriteInteger(kSection, "Timeout_razriv_svyazi", s.Timeout_razriv_svyazi);
  ini.WriteInteger(kSection, "Timeout_reaktivacii", s.Timeout_reaktivacii);
  ini.WriteString(kSection, "IP_adr_Reserv_komp", s.IP_adr_Reserv_komp);
  return ini.Save(reservIni);
}

void TSplitArrayvvv::SplitString(std::string_view line) {
  List.clear();
  bool quoted = false;
  size_t start = 0;
  // Scanning ends once FSize fields exist, and the rest of the line is dropped, not joined to the
  // last field.
  for (size_t i = 0; i < line.size() && static_cast<int>(List.size()) < FSize; ++i) {
    const char c = line[i];
    // The toggle comes before the skip, so a closing quote as the last character still ends its
    // field. With a quote left open, everything from the start of that field is lost.
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    const bool sep = c == Fdev;
    // The last character closes a field too and belongs to it unless it is the separator: "a,b"
    // gives [0,1) and [2,3).
    if (sep || i + 1 == line.size()) {
      const size_t end = sep ? i : i + 1;
      List.emplace_back(TrimBlanks(line.substr(start, end - start)));
      start = i + 1;
    }
  }
}

std::string TSplitArrayvvv::GetField(int index) const {
  if (index < 0 || index >= Count()) return {};
  return List[static_cast<size_t>(index)];
}

int TSplitArrayvvv::FindField(std::string_view text) const {
  for (int i = 0; i < Count(); ++i)
    if (List[static_cast<size_t>(i)] == text) return i;
  return -1;
}

std::optional<TDateTime> ParseDateTimeText(std::string_view t) {
  t = TrimBlanks(t);
  // Returns -1 for a non-digit, which no real field can produce, so one sign check below covers
  // all parts.
  auto num = [&t](size_t pos, size_t len) -> int {
    if (pos + len > t.size()) return -1;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  // The length test must come first: it keeps the fixed positions read below inside the text.
  if (t.size() != 19 && t.size() != 23) return std::nullopt;
  if (t[2] != '.' || t[5] != '.' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return std::nullopt;
  CivilDateTime c{num(6, 4), num(3, 2), num(0, 2), num(11, 2), num(14, 2), num(17, 2), 0};
  if (t.size() == 23) {
    if (t[19] != '.') return std::nullopt;
    c.millisecond = num(20, 3);
  }
  if (c.year < 0 || c.month < 0 || c.day < 0 || c.hour < 0 || c.minute < 0 || c.second < 0 || c.millisecond < 0)
    return std::nullopt;
  // Milliseconds need no upper limit, as three digits end at 999.
  if (!IsValidDate(c.year, c.month, c.day) || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  return EncodeDateTime(c);
}

// Example: "12,x,q,yesterday,N" gives id 12, value 0, the bad-quality marker, time `now` and name
// "N". The marker makes it unusable, as an unreadable id (0) would; an unreadable value alone does
// not.
ReserveValueLine ParseReserveValueLine(std::string_view line, TDateTime now) {
  TSplitArrayvvv split(20, ',');
  split.SplitString(line);
  ReserveValueLine v;
  v.t_id = ParseInt32(split.GetField(0)).value_or(0);
  // "nan", "inf" and the like are no numbers for the link: they count as 0 like any other text.
  v.t_val = ParseDouble(split.GetField(1)).value_or(0.0);
  if (!std::isfinite(v.t_val)) v.t_val = 0.0;
  v.t_Quality = ParseInt32(split.GetField(2)).value_or(ReserveValueLine::kBadQualityField);
  v.t_timestamp = ParseDateTimeText(split.GetField(3)).value_or(now);
  v.t_name = split.GetField(4);
  return v;
}

std::string ReserveDumpLine(int32_t item, double value, int32_t quality, TDateTime stamp, std::string_view name) {
  return ReserveLineText(item, value, quality, FormatDefaultDateTime(stamp), name);
}

int32_t FillIndentTable(Tables& tables) {
  auto cat = tables.catalogue.Get();
  ValueStore::ShapeEditor ed(tables.store);
  int32_t count = 0;
  for (int32_t i = 1; i <= tables.MeterCount && i < static_cast<int32_t>(tables.SET4TM_Array.size()); ++i) {
    const TSET4TM& meter = tables.SET4TM_Array[static_cast<size_t>(i)];
    for (int32_t j = 0; j < kCatalogueSlots; ++j) {
      const int32_t item = ItemNumbers::Meter(i, j);
      if (item >= ed.Size()) break;
      // These two slots are described even without a catalogue name or a place in the meter's
      // parameter list, because their names are fixed below.
      const bool special = j == cat->Opros_DEV || j == cat->Date_Last_opros;
      if (!special && ((*cat)[j].Name.empty() || !MeterHasParam(meter, j))) continue;
      TIndent& d = ed.Indent(item);
      d.Name = j == cat->Opros_DEV ? std::string("Opros_DEV") : j == cat->Date_Last_opros ? std::string("Date_Last_opros") : (*cat)[j].Name;
      d.NamePC = meter.Name;
      d.NomerPC = i;
      d.Nomer_Tag = item;
      // BuildDump sends only items with this flag set.
      d.in_work = true;
      d.vtDataType = j == 0 || j == cat->Opros_DEV ? kVtBool : j == cat->Date_Last_opros ? kVtDate : kVtDouble;
    }
    // The last meter wins: two meters give 2 * 1400 + 1401 = 4201, the upper bound of BuildDump's
    // loop.
    count = i * kParamsPerMeter + 1401;
  }
  return count;
}

}  // namespace orv
