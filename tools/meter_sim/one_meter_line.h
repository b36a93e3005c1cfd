#pragma once
// A test peer in one piece: one simulated meter (address 1, CRC-16, plausible replies, phase A
// voltage fixed at 230.00 V) behind a TCP server on loopback, and a meter list of one meter
// that polls that voltage over the line.
#include <memory>

#include "core/catalogue.h"
#include "core/protocol/frames.h"
#include "core/tables.h"
#include "tools/meter_sim/meter_sim.h"
#include "tools/meter_sim/servers.h"

namespace orv::sim {

class OneMeterLine {
 public:
  static constexpr int32_t kUa = 13;  // catalogue entry of the phase A voltage

  OneMeterLine() {
    simulator_.AddMeter(MeterShowing230V(*BuildParamCatalogue({}), 1));
    server_ = std::make_unique<TcpMeterServer>(simulator_);
  }

  // A simulated meter (CRC-16) whose phase A voltage reads 230.00 V.
  static SimMeter MeterShowing230V(const Catalogue& cat, uint8_t address) {
    SimMeter sm;
    sm.address = address;
    sm.typeCrc = kTypeCrcCrc16;
    sm.FillFromCatalogue(cat);
    const TSET4TMParams& e = cat[kUa];
    Bytes body{e.KodZaprosa1, e.KodParametra2};
    body.insert(body.end(), e.Parametry.begin(), e.Parametry.end());
    sm.values[body] = {0x00, 0x59, 0xD8};  // 230.00 V
    return sm;
  }

  uint16_t Port() const { return server_->Port(); }
  // Changes the simulated meter while it serves (its values, a hook for some requests).
  void WithMeter(const std::function<void(SimMeter&)>& f) { simulator_.WithMeter(1, f); }
  // The converter goes away (stops accepting, closes its connection) and comes back on the same port.
  void Stop() { server_->Stop(); }
  void Restart() { server_->Restart(); }

  // Makes the tables' meter list the one meter "Ввод 1" on this line.
  void FillMeterList(Tables& t) const {
    t.SizeMeterTables(1);
    TSET4TM& m = t.SET4TM_Array[1];
    m.Name = "Ввод 1";
    m.Port = "127.0.0.1";
    m.RTU_TCP = 1;
    m.PortTCP = Port();
    m.Adress = 1;
    m.TypeCRC = kTypeCrcCrc16;
    m.AutoOpenChan = true;
    m.Password = "000000";
    m.Ki = m.Ku = m.Kc = m.Ci = 1;
    m.A_PostSchetch = 1250;
    m.Kol_Params = 1;
    m.Numbers_Of_Params_Which_IN_Opros[1] = kUa;
    m.Takt_Oprosa[1] = 1;
  }

 private:
  MeterSimulator simulator_;
  std::unique_ptr<TcpMeterServer> server_;
};

}  // namespace orv::sim
