#pragma once
// Small helpers shared by the polling tests: a meter table, and outlets that record what they got.
#include <mutex>
#include <string>
#include <vector>

#include "core/outputs.h"
#include "core/protocol/frames.h"
#include "core/polling/reserve_link.h"
#include "core/tables.h"

namespace orv::test {

// Sets meter m's name and poll list (periods 1).
inline void SetMeter(Tables& t, int32_t m, const std::string& name, std::initializer_list<int32_t> params) {
  TSET4TM& meter = t.SET4TM_Array.at(static_cast<size_t>(m));
  meter.Name = name;
  meter.NomerPC = m;
  meter.Kol_Params = 0;
  for (int32_t p : params) {
    ++meter.Kol_Params;
    meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(meter.Kol_Params)] = p;
    meter.Takt_Oprosa[static_cast<size_t>(meter.Kol_Params)] = 1;
  }
}

// Appends meter "M<n>" at `address` polling `params`: CRC-16, 9600 baud without parity,
// coefficients 1; the caller sets how it is reached.
inline TSET4TM& AddMeter(Tables& t, uint8_t address, std::initializer_list<int32_t> params) {
  const int32_t m = t.MeterCount + 1;
  t.SizeMeterTables(m);
  SetMeter(t, m, "M" + std::to_string(m), params);
  TSET4TM& r = t.SET4TM_Array[static_cast<size_t>(m)];
  r.Adress = address;
  r.TypeCRC = kTypeCrcCrc16;
  r.skorost = 9600;
  r.parity = "N";
  r.Ki = r.Ku = r.Kc = r.Ci = 1;
  return r;
}

struct Push {
  int32_t tag;
  bool good;
  double value;
};

class RecordingUa final : public UaPublisher {
 public:
  bool Active() const override { return true; }
  void PushValue(const TIndent& item, double value) override { Add({item.OPC_UA_nomer_tag, true, value}); }
  void PushBad(const TIndent& item) override { Add({item.OPC_UA_nomer_tag, false, 0}); }
  void PushLifebit(double second) override { Add({4, true, second}); }
  std::vector<Push> Take() {
    std::lock_guard g(mu_);
    return std::move(pushes_);
  }

 private:
  void Add(Push p) {
    std::lock_guard g(mu_);
    pushes_.push_back(p);
  }
  std::mutex mu_;
  std::vector<Push> pushes_;
};

class RecordingReserve final : public ReserveLink {
 public:
  bool use = true, reserveRole = false, mainWorking = false;
  TDateTime lastGood = 0;
  std::vector<std::string> lines;
  int sends = 0;
  bool UseReserv() const override { return use; }
  bool IsReserveRole() const override { return reserveRole; }
  bool MainServerWorking() const override { return mainWorking; }
  TDateTime LastGoodFromMain() const override { return lastGood; }
  void QueueChangeLine(const std::string& line) override { lines.push_back(line); }
  void SendPending() override { ++sends; }
};

}  // namespace orv::test
