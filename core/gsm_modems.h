#pragma once
// GSM modems and gateways of the program (TGSMmodem), their list file SET4TM.gsm, and the
// grouping of meters by telephone number.
//
// A modem's stored fields are written only while polling is stopped. Its run-time state is
// written by the polling thread that owns the modem's line while the main thread reads it for
// the status grid and the "_stat" item, so it sits behind a lock of its own.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.h"
#include "core/meter.h"

namespace orv {

constexpr int kMaxPhoneGroups = 300;

enum : int32_t { kGsmTypeMercury228 = 0, kGsmTypeOther = 1 };

// Meters reached by one telephone number.
struct TGroupTelefons {
  std::string NomerTelefona;
  std::string Strokainicializacii;
  std::vector<int32_t> arr;  // meter numbers, from index 1 (index 0 unused)
  int32_t Kol_dev_on_telefon = 0;
  bool Must_connect = false;
};

// The texts and flags a modem's dialogue leaves for the user. Copies are snapshots.
struct GsmModemStatus {
  std::string Last_Uspesh_Zapros;  // last command the modem confirmed
  std::string Errors;              // last message about the modem
  std::string Otvet;               // last answer text
  std::string Status;              // the text of the modem's "_stat" item
  bool Connected = false;
};

// Run-time state shared between the owning polling thread and the main thread.
class GsmModemRuntime {
 public:
  GsmModemRuntime() = default;
  GsmModemRuntime(const GsmModemRuntime& o) : s_(o.Snapshot()) {}
  GsmModemRuntime& operator=(const GsmModemRuntime& o) {
    if (this != &o) {
      GsmModemStatus copy = o.Snapshot();
      std::lock_guard g(mu_);
      s_ = std::move(copy);
    }
    return *this;
  }
  GsmModemStatus Snapshot() const {
    std::lock_guard g(mu_);
    return s_;
  }
  void SetLastOk(std::string v) { Set(&GsmModemStatus::Last_Uspesh_Zapros, std::move(v)); }
  void SetErrors(std::string v) { Set(&GsmModemStatus::Errors, std::move(v)); }
  void SetOtvet(std::string v) { Set(&GsmModemStatus::Otvet, std::move(v)); }
  void SetStatus(std::string v) { Set(&GsmModemStatus::Status, std::move(v)); }
  void SetConnected(bool v) {
    std::lock_guard g(mu_);
    s_.Connected = v;
  }
  bool Connected() const {
    std::lock_guard g(mu_);
    return s_.Connected;
  }

 private:
  void Set(std::string GsmModemStatus::*field, std::string v) {
    std::lock_guard g(mu_);
    s_.*field = std::move(v);
  }
  mutable std::mutex mu_;
  GsmModemStatus s_;
};

// One modem or gateway (TGSMmodem).
struct TGSMmodem {
  // Stored in SET4TM.gsm.
  std::string Name;
  std::string ComPort;
  int32_t TypeGSMmodem = kGsmTypeMercury228;
  int32_t NomerPortaMerc228 = 1;
  std::string NomerTelefona;
  bool Disconnect_after_opros = false;
  int32_t Interval_megdu_sborom_dannih = 0;   // minutes
  int32_t count_povtor_nabor = 0;              // further dial attempts
  int32_t Interval_megdu_popitkami = 0;        // seconds
  int32_t Skorost_Porta_merc228 = 6;           // list index, 6 = 9600
  int32_t Timeout_Wait_otvet_from_GSMmodem = 400;  // ms
  bool Type_obmen228 = false;
  int32_t Timeout_propuska_packeta_merc228 = 600;  // ms
  int32_t Pauza_zavershenija_packeta_merc228 = 4;
  std::string Stroka_inicializacii = "71,0,1";
  bool Zvonit_na_neskolko_GSMmodemov = false;

  // Run time, used by the owning polling thread only.
  int32_t Nomer_Thread = 0;
  bool Must_Break_From_Thread = false;
  uint16_t Nomer_Packeta = 0;
  int64_t Last_Time_otvet_OK_ms = 0;   // monotonic ms of the last non-empty gateway answer
  TDateTime Last_Time_otvet_OK = 0;
  int64_t Time_Start_Nabor_ms = 0;
  bool Is_otvet = false;
  bool First_Zapusk = false;
  bool Param_Ustanovl = false;
  std::string Last_Stroka_inicializacii;
  std::string tek_Stroka_inicializacii;
  std::vector<TGroupTelefons> Array_nom_telef_main;  // from index 1
  int32_t Kol_Array_nom_telef_main = 0;

  // Shared with the main thread.
  GsmModemRuntime run;
};

// The modem table (GsmModems): entries 1..Count() are modems, index 0 means "no modem".
class GsmModemTable {
 public:
  GsmModemTable() : modems_(1) {}
  int32_t Count() const { return static_cast<int32_t>(modems_.size()) - 1; }
  TGSMmodem& operator[](int32_t i) { return modems_.at(static_cast<size_t>(i)); }
  const TGSMmodem& operator[](int32_t i) const { return modems_.at(static_cast<size_t>(i)); }
  bool Valid(int32_t i) const { return i >= 1 && i <= Count(); }

  // Appends a modem; an empty name becomes "GSMmodem" + the new count. False when full (340).
  bool Add(TGSMmodem m);
  // Writes a modem's stored fields back (an empty name becomes "GSMmodem" + the count).
  void Replace(int32_t i, const TGSMmodem& m);
  // The last modem moves into the place of the deleted one.
  void Delete(int32_t i);
  void Clear() { modems_.resize(1); }

  // FindGsmModemForPort: records the thread in every modem bound to `port` (exact text) and
  // returns the last of them; 0 when none.
  int32_t FindForPort(std::string_view port, int32_t threadNumber);
  int32_t Timeout(int32_t i) const { return Valid(i) ? (*this)[i].Timeout_Wait_otvet_from_GSMmodem : 0; }

  // FillGsmModemListBox: the lines the main window's list gets (none without modems).
  std::vector<std::string> ListLines() const;
  // ShowGsmModemStatus: the 12 x 8 grid, cells [row][column].
  std::vector<std::vector<std::string>> StatusGrid(int32_t i) const;

 private:
  std::vector<TGSMmodem> modems_;
};

// Parses SET4TM.gsm (windows-1251 text) into `table`: the modems read so far are kept when the
// text ends early or a value is not a number; at most 340 modems are taken.
void ParseGsmModemText(std::string_view bytes, GsmModemTable& table);
// LoadGsmModemFile: a missing file leaves the table unchanged; false then.
bool LoadGsmModemFile(const std::filesystem::path& path, GsmModemTable& table);
// The file's bytes (windows-1251, CR LF).
std::string GsmModemText(const GsmModemTable& table);
// SaveGsmModemFile: replaces the file whole; false when it could not be written.
bool SaveGsmModemFile(const std::filesystem::path& path, const GsmModemTable& table);

// GroupMetersByPhone: groups meters 1..meterCount of the telephone table by exact number, at
// most `limit` groups (meters beyond open no group). Result from index 1.
std::vector<TGroupTelefons> GroupMetersByPhone(const std::vector<TNomerTelefona>& phones, int32_t meterCount,
                                               int32_t limit = kMaxPhoneGroups);

// The initialisation commands sent before dialling (ModemInitCommands).
const std::vector<std::string>& ModemInitCommands();

}  // namespace orv
