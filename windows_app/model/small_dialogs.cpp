#include "windows_app/model/small_dialogs.h"

#include "core/settings.h"

namespace orv::app {

OpcUaSettings OpcUaDialogValues(const OpcUaSettings& stored) {
  OpcUaSettings s = stored;
  if (s.Port == 0) s.Port = kDefaultOpcUaPort;
  return s;
}

ReserveSettings LoadReserveSettings(const std::filesystem::path& reservIni) {
  IniFile ini = IniFile::Load(reservIni);
  ReserveSettings d;
  ReserveSettings s;
  s.Use_Reserv = ini.ReadBool("reserv", "Use_Reserv", d.Use_Reserv);
  s.Role_reserv = ini.ReadInteger("reserv", "Role_reserv", d.Role_reserv);
  s.IP_adr_Osn_komp = ini.ReadString("reserv", "IP_adr_Osn_komp", d.IP_adr_Osn_komp);
  s.IP_adr_Reserv_komp = ini.ReadString("reserv", "IP_adr_Reserv_komp", d.IP_adr_Reserv_komp);
  s.IP_Port_Osn_komp = ini.ReadInteger("reserv", "IP_Port_Osn_komp", d.IP_Port_Osn_komp);
  s.Timeout_razriv_svyazi = ini.ReadInteger("reserv", "Timeout_razriv_svyazi", d.Timeout_razriv_svyazi);
  s.Timeout_reaktivacii = ini.ReadInteger("reserv", "Timeout_reaktivacii", d.Timeout_reaktivacii);
  return s;
}

bool SaveReserveSettings(const std::filesystem::path& reservIni, const ReserveSettings& s) {
  IniFile ini = IniFile::Load(reservIni);
  ini.WriteBool("reserv", "Use_Reserv", s.Use_Reserv);
  ini.WriteInteger("reserv", "Role_reserv", s.Role_reserv);
  ini.WriteString("reserv", "IP_adr_Osn_komp", s.IP_adr_Osn_komp);
  ini.WriteString("reserv", "IP_adr_Reserv_komp", s.IP_adr_Reserv_komp);
  ini.WriteInteger("reserv", "IP_Port_Osn_komp", s.IP_Port_Osn_komp);
  ini.WriteInteger("reserv", "Timeout_razriv_svyazi", s.Timeout_razriv_svyazi);
  ini.WriteInteger("reserv", "Timeout_reaktivacii", s.Timeout_reaktivacii);
  return ini.Save(reservIni);
}

}  // namespace orv::app
