#pragma once
// The downloads' line, played by the meter simulator in-process: every request goes through the
// simulator's own frame handling and fault injection, with a manual clock for the pauses.
#include <string>
#include <tuple>
#include <vector>

#include "core/archives/meter_archives.h"
#include "core/clock.h"
#include "tools/meter_sim/archive_model.h"

namespace orv::testing {

class SimLink final : public ArchiveLink {
 public:
  SimLink(sim::MeterSimulator& sim, ManualClock& clock) : sim_(sim), clock_(clock) {}
  Bytes Exchange(const Bytes& frame) override {
    sim::Reply r = sim_.Handle(frame);
    pending_.clear();
    switch (r.fault.kind) {
      case sim::FaultKind::Silence:
      case sim::FaultKind::Drop:
        return {};
      case sim::FaultKind::Late:
        pending_ = r.bytes;
        return {};
      case sim::FaultKind::Pieces:  // the line breaks after the first piece
        return Bytes(r.bytes.begin(), r.bytes.begin() + static_cast<long>(r.bytes.size() / std::max(r.fault.pieces, 1)));
      default:
        return r.bytes;
    }
  }
  Bytes ReceiveAgain() override {
    Bytes r;
    r.swap(pending_);
    return r;
  }
  bool Sleep(int ms) override {
    clock_.Advance(std::chrono::milliseconds(ms));
    return true;
  }
  bool OpenAndSetup() override { return open; }
  bool PollingActive() const override { return polling; }
  void Log(std::string_view text) override { log.emplace_back(text); }
  void Fault(std::string_view text) override { faults.emplace_back(text); }
  void HandOver(int32_t p, int32_t place, double value) override { handed.emplace_back(p, place, value); }
  void ClearLatchRequest() override { ++latchCleared; }
  TDateTime Now() const override { return clock_.NowLocal(); }

  bool open = true;
  bool polling = true;
  int latchCleared = 0;
  std::vector<std::string> log;
  std::vector<std::string> faults;
  std::vector<std::tuple<int32_t, int32_t, double>> handed;

 private:
  sim::MeterSimulator& sim_;
  ManualClock& clock_;
  Bytes pending_;
};

}  // namespace orv::testing
