#pragma once
// The meter editor: the meter half of the meter dialog, the meter's parameter lists, and the
// add, edit, copy and delete commands on the meter table. Every change keeps the telephone table
// in step with the meters.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tables.h"

namespace orv::app {

// The meter controls of the dialog.
struct MeterForm {
  std::string Name;
  int32_t Adress = 1;
  std::string Port = "\\\\.\\COM1";
  std::string Speed = "9600";
  std::string Parity = "E";  // the entry of kParityChoices the list shows
  // The meter's parity text as stored; kept when the list still shows its entry, so a text such
  // as "None" or "e" is not rewritten by a dialog that did not change it.
  std::optional<std::string> StoredParity;
  std::string Password;
  int32_t Ku = 1, Ki = 1, Kc = 1, Ci = 1;
  bool DTR = true;
  int32_t Timeout = 10;
  int32_t A_PostSchetch = 5000;
  bool AutoOpenChan = true;
  bool AutoCRC = true;
  bool Kc_Checked = false, Crc_Checked = true;  // "KC" / "CRC"
  bool Zapret_Avto_Opros = false;
  std::string Rus_Name;
  std::string Phone, PhoneInit;
  bool UseTcp = false;
  int32_t PortTCP = 32100;
  bool Virtual_com = false;
  bool ReadProfil1_HDA = false, ReadProfil2_HDA = false;
  bool tcp_client_mode = false;
  bool ignore_not_answer = false;
  bool download_Profil_N_2 = false;
};

// Port list of the dialog: Windows ports, or in configurator mode the service's devices.
std::vector<std::string> PortChoices(bool configuratorMode);
inline const std::vector<std::string> kSpeedChoices = {"38400", "19200", "9600", "4800", "2400", "1200", "300"};
inline const std::vector<std::string> kParityChoices = {"E", "O", "N", "M", "S"};
// The entry that stands for a stored parity text, read as the port layer reads it: the first
// letter in either case; any other text (or none) is no parity, "N".
std::string ParityChoiceOf(std::string_view stored);

// The controls for meter m; `timeout` is the global reply time-out the dialog opens with.
MeterForm MeterFormOf(const Tables& tables, int32_t m, int32_t timeout);
// A fresh meter's controls: proposed name "Set4_<n>", no automatic checksum detection.
MeterForm NewMeterForm(const Tables& tables, int32_t n, int32_t timeout);
// Stores the controls into meter m and its telephone entry. An empty name becomes
// `emptyNamePrefix` + (MeterCount + 1).
void StoreMeterForm(const MeterForm& form, Tables& tables, int32_t m, const std::string& emptyNamePrefix);

// At OK: the question the editor asks before it stores a meter whose "Открывать канал связи" is
// on while its password cannot be sent (so the meter may refuse every read); nullopt when there
// is nothing to ask.
std::optional<std::string> ChannelPasswordQuestion(const MeterForm& form);

// Makes sure the slot a new meter is edited in (MeterCount + 1) exists; returns its number.
int32_t ReserveNewMeterSlot(Tables& tables);
// Adds the meter edited in slot MeterCount + 1. With list entry `selectedIndex` (0-based; -1 for
// none) selected and below the new count, the new meter lands directly after it. Returns its number.
int32_t AddMeter(Tables& tables, const MeterForm& form, int32_t selectedIndex);
// Copies meter m to the end as "<name>_copy_<random 0..98>" with its telephone number.
// Returns false (nothing changed) for a number out of range.
bool CopyMeter(Tables& tables, int32_t m, const std::function<int()>& random0to98);
// Deletes meter m; returns the list index to select afterwards (m - 2), or nullopt-like -1 when
// m is out of range.
int32_t DeleteMeter(Tables& tables, int32_t m);

// Parameter lists of meter m.
std::vector<std::string> CatalogueListLines(const Tables& tables);
std::vector<std::string> PollListLines(const Tables& tables, int32_t m);
// Catalogue list index -> meter's poll list; nothing when already there or nothing selected.
bool AddPolledParam(Tables& tables, int32_t m, int32_t catalogueListIndex);
// Removes poll-list position (index + 1): the last entry takes its place.
bool RemovePolledParam(Tables& tables, int32_t m, int32_t pollListIndex);
int32_t PollPeriodAt(const Tables& tables, int32_t m, int32_t pollListIndex);
bool SetPollPeriod(Tables& tables, int32_t m, int32_t pollListIndex, int32_t period);

}  // namespace orv::app
