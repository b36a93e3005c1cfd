#pragma once
// The state of one polling thread that the value-store update and the main tick reach into:
// the thread's copies of its meters, the result of the last exchange and the request flags
// that other threads set.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/meter.h"

namespace orv {

constexpr int kMaxPollThreads = 1000;
constexpr int kMaxMetersPerLine = 300;

struct ThreadState {
  int32_t Number_of_Thread = 0;
  int32_t Tekush_Nomer = 1;                 // meter being served, 1-based into SET4_Thread
  int32_t Kol_Devices_In_Thread = 0;
  std::vector<TSET4TM> SET4_Thread;         // copies of the line's meters, 1..Kol_Devices_In_Thread
  std::vector<TNomerTelefona> NomerTelefona_Thread;
  std::vector<uint16_t> Tek_Cicle_opros;    // per meter cycle counter, 1..Kol_Devices_In_Thread

  // Result of the last exchange, read by the value-store update.
  bool Alarm = false;
  bool Main_Alarm = false;
  uint8_t FlagError = 0;
  std::array<double, 5> E_peresch{};        // [1..4]
  std::array<double, 5> E_peresch1000{};    // [1..4]
  std::string sr;                           // last answer bytes
  int32_t GlobalNomerOfParam = 0;
  int32_t NomParamInTrArr_Numbers_Of_Params_Which_IN_Opros = 0;
  double NewValueInThread = 0;
  std::array<bool, kCatalogueSlots> TypParOproshen{};  // [1..1400]

  // Line identity.
  std::string Port;
  int32_t Port_TCP_Thread = 0;
  int32_t RTU_TCP_Thread = 0;
  std::string Host_Thread;
  int32_t Port_Thread = 0;
  bool RTU_TCP_tcp_cl_mode = false;
  std::string Port_Name;
  bool Opros_avtomat = false;
  bool All_DEVs_opros_po_zaprosu = false;
  int32_t Kol_SET4TM_temp = 0, Kol_params_SET4TM_temp = 0, kol_Group_oprosa_temp = 0;

  // Set by other threads, read by the thread between steps.
  std::atomic<bool> Zach_PQ{false};
  std::atomic<bool> Must_opros_thread{false};
  std::atomic<bool> Must_End_Opros{false};
  // A latch was requested for the line: set together with the meters' MustZachPar (RequestLatch),
  // so the thread looks at one flag after each parameter instead of at every meter.
  std::atomic<bool> LatchRequested{false};

  struct TelecontrolSlot {
    std::atomic<uint8_t> flag{0};
    std::atomic<int32_t> value{0};
  };
  std::array<TelecontrolSlot, 5> TU;

  TSET4TM& Meter(int32_t i) { return SET4_Thread.at(static_cast<size_t>(i)); }
  const TSET4TM& Meter(int32_t i) const { return SET4_Thread.at(static_cast<size_t>(i)); }
  // The latch command: every meter of the line asks for the broadcast latch.
  void RequestLatch() {
    for (int32_t i = 1; i <= Kol_Devices_In_Thread; ++i) Meter(i).MustZachPar = true;
    LatchRequested.store(true, std::memory_order_release);
  }
  // Adds a copy of a meter and its phone record; returns its place in the line.
  int32_t AddMeter(const TSET4TM& meter, const TNomerTelefona& phone);
};

}  // namespace orv
