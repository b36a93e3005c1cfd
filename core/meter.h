#pragma once
// Records of the meter table and the tables that run parallel to it.
#include <array>
#include <bitset>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/shared_value.h"

namespace orv {

constexpr int kParamsPerMeter = 1400;     // ParamsPerMeter: item numbers that belong to one meter
constexpr int kCatalogueSlots = 1401;     // catalogue indexes 0..1400
constexpr int kMaxPollList = 1400;        // poll-list positions 1..1400
constexpr int kMaxPollGroups = 1000;
constexpr int kMaxGroupTimes = 100;
constexpr int kMaxGroupMeters = 220;
constexpr int kMaxTransparentChannels = 900;
constexpr int kMaxModems = 340;

// A fixed array indexed Lo..Hi, as the records number their slots; any other index throws.
template <typename T, size_t Lo, size_t Hi>
class IndexedArray {
 public:
  T& operator[](size_t i) { return data_.at(i - Lo); }
  const T& operator[](size_t i) const { return data_.at(i - Lo); }
  static constexpr size_t first() { return Lo; }
  static constexpr size_t last() { return Hi; }

 private:
  std::array<T, Hi - Lo + 1> data_{};
};

// A poll-list column of a meter record, numbered 0..Hi as the record numbers it, that holds only
// the positions written so far: a meter polls tens of entries, not 1400. Reading past them gives
// 0; writing grows the column; an index above Hi throws. Reading never changes the column, so
// threads may read a record that nobody writes; Fit sizes it before such reading starts.
template <typename T, size_t Hi>
class PollListColumn {
 public:
  T& operator[](size_t i) {
    if (i >= v_.size()) {
      if (i > Hi) throw std::out_of_range("poll-list position " + std::to_string(i));
      v_.resize(i + 1);
    }
    return v_[i];
  }
  const T& operator[](size_t i) const {
    static const T zero{};
    if (i > Hi) throw std::out_of_range("poll-list position " + std::to_string(i));
    return i < v_.size() ? v_[i] : zero;
  }
  // Positions 0..last are held (at most Hi).
  void Fit(size_t last) {
    if (last > Hi) last = Hi;
    if (v_.size() < last + 1) v_.resize(last + 1);
  }
  size_t Held() const { return v_.size(); }

 private:
  std::vector<T> v_;
};

// One daily-register capture (an element of Eday_before).
struct TEdayCapture {
  TDateTime CaptureTime = 0;
  TDateTime Unused = 0;  // a second date-time that nothing fills
  double Value = 0;
  int32_t CaptureFailed = 0;
  SharedFlag Due{false}; // set by the main tick during 00:05, cleared by the poll that reads it
};

// Power-averaging state of one averaged quantity (E_z slot).
struct TAveragingSlot {
  bool Flag = false;
  double Counter = 0;
};

// One meter's configuration and state (TSET4TM). Fields marked (file) are stored in SET4TM.cfg.
// Request flags that other threads set while a polling thread reads them are Shared.
struct TSET4TM {
  std::string Name;                 // (file) key of the value files and the reserve link
  std::string Node, Item;
  std::string Port;                 // (file) serial device or TCP host
  int32_t NomerSET = 0;
  int32_t skorost = 0;              // (file) baud rate
  std::string parity;               // (file)
  bool DTR = false, RTS = false;    // (file)
  bool AutoOpenChan = false;        // (file)
  bool AutoCRC = false;             // (file)
  int32_t Persent = 0;              // (file)
  int32_t Timeout = 0;              // (file) ms
  int32_t A_PostSchetch = 0;        // (file)
  uint8_t Adress = 0;               // (file)
  int32_t Kol_Params = 0;           // (file)
  std::string Password;             // (file) six characters
  PollListColumn<int32_t, kMaxPollList> Numbers_Of_Params_Which_IN_Opros;  // [1..Kol_Params] (file)
  PollListColumn<int32_t, kMaxPollList> Takt_Oprosa;                        // [1..Kol_Params] (file)
  int32_t NomerPC = 0;
  int32_t NomerPC_in_thread = 0;
  uint8_t TypeCRC = 0;              // (file) 1 XOR, 2 CRC-16
  int32_t Ki = 0, Ku = 0, Kc = 0, Ci = 0;  // (file)
  int32_t PeriodZasch = 0;          // (file)
  int32_t ReadZachPar = 0;          // (file)
  SharedFlag MustZachPar, MustGetProfil1, MustGetProfil2;
  std::bitset<kCatalogueSlots> Oproshen;
  std::array<TAveragingSlot, 5> E_z{};  // [1..4]
  SharedFlag Must_sync_Time;
  bool download_Profil_N_2 = false; // (file)
  bool Zapret_Avto_Opros = false;   // (file)
  SharedFlag Must_Opros_Data;
  SharedFlag Zapret_opros_from_OPC;
  int32_t Nomer_Thread_ = 0;
  std::string Rus_Name;             // (file)
  std::string FileStem;             // the stem of its file names, decided when polling starts (core/meter_files.h)
  int32_t RTU_TCP = 0;              // (file) 0 serial, non-zero TCP
  int32_t PortTCP = 0;              // (file)
  bool Virtual_com = false;         // (file)
  IndexedArray<TEdayCapture, 205, 240> Eday_before;

  // State of the poll, archive and profile readers.
  std::array<bool, 10> First_opros_profil_E_before30{};
  bool First_opros_Pmax = false;
  std::array<int32_t, 10> Last_ReadEday_tek_before30{};
  std::array<int32_t, 10> Last_ReadP_Maximum{};
  std::array<bool, 10> ReadEday_tek_before30{};
  std::array<bool, 102> ReadMounthMaximumP{};
  int32_t TypeCounterint = 0;
  bool First_opros_c = false;
  std::array<int32_t, 10> ProfilCountPeriod1{}, Num_In_Hour{}, Tek_Poz_In_Array_Tek_Profil{}, Kol_Zapis_TekProfil{}, bt{}, TekCicle{};
  std::array<uint16_t, 10> Tek_read_Adres_profil{}, Adres1_profil{};
  std::array<int32_t, 10> Adr_Tek_Sreza{};
  std::array<bool, 10> IsRead_2Part{}, End_Of_perepoln_massiv{}, reinit_profil{}, First_opros_profil{};
  std::array<uint8_t, 1000> TekProfil{};
  std::array<uint8_t, 100> GoodZagolovok{};

  bool ReadProfil1_HDA = false, ReadProfil2_HDA = false;  // (file)
  SharedFlag ReadProfil1_HDA_from_user, ReadProfil2_HDA_from_user;
  std::string Profil1_HDA_from_user_name_file;
  std::array<int32_t, 10> Interval_usredn_profil{};
  bool ignore_not_answer = false;   // (file)
  bool tcp_client_mode_c = false;   // (file)
  int32_t Nom_OPC_Alarm = 0;

  // Holds poll-list positions 1..Kol_Params before other threads read the record.
  void FitPollList() {
    const auto last = static_cast<size_t>(Kol_Params < 0 ? 0 : Kol_Params);
    Numbers_Of_Params_Which_IN_Opros.Fit(last);
    Takt_Oprosa.Fit(last);
  }
};

// A meter's telephone number and modem initialisation (parallel to the meter table).
struct TNomerTelefona {
  std::string NomerTelefona;
  std::string Strokainicializacii;  // its "AT+CBST=" parameters
  SharedFlag Connected;
};

// One transparent channel: an outside TCP port forwarded to a poll line.
struct TList_Of_Sootv {
  std::string Name;        // poll port text of the line it reaches
  int32_t TCPPort_OUT = 0;
  int32_t Timeout = 0;     // forwarding window, ms
  int32_t RTU_TCP = 0;     // kept with the record, not stored in the file
  std::string Comment;
};

// A poll group.
struct TGroup_oprosa {
  std::string Name;
  std::vector<std::string> Times;   // "hh:nn", at most 100 (Kol_Times = size)
  std::vector<std::string> DEVs;    // member meter names, at most 220 (Kol_DEVs = size)
  std::vector<int32_t> DEVs_Nums;   // member meter numbers, parallel to DEVs
  std::vector<int32_t> Thread_Nums; // polling-thread numbers of the members, parallel to DEVs
  int32_t Nom_OPC_Perem = 0;        // the group's item number
  SharedFlag Must_opros;
  int32_t Kol_Times() const { return static_cast<int32_t>(Times.size()); }
  int32_t Kol_DEVs() const { return static_cast<int32_t>(DEVs.size()); }
};

// OPC UA server settings kept with the meter list.
struct OpcUaSettings {
  bool Enabled = false;
  bool WritesAllowed = false;
  bool PasswordAccess = false;
  int32_t Port = 0;          // 0 = not set (the settings dialog offers 16680)
  std::string UserName;
  std::string Password;
  int32_t Reserved1 = 0, Reserved2 = 0;  // written back as read
};

}  // namespace orv
