#pragma once
// Small helpers shared by the polling tests: a meter table, and outlets that record what they got.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/outputs.h"
#include "core/protocol/frames.h"
#include "core/polling/reserve_link.h"
#include "core/protocol/transport.h"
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

// What a CountingLine saw: the frames that went out, those that went out (and the reads made)
// although the thread had already been asked to end, and a hook run after each frame with its number (from 1), e.g. to
// ask for the stop in the middle of an exchange.
struct LineCount {
  std::atomic<int> frames{0};
  std::atomic<int> framesAfterStop{0};
  std::atomic<int> readsAfterStop{0};  // waits for an answer although the thread was asked to end
  std::function<void(ByteView frame, int number)> onFrame;
};

// A line that passes everything to `inner`, counting the frames; without `inner`, a line that
// opens and never answers (GSM modems behind it included).
class CountingLine final : public LineTransport {
 public:
  CountingLine(TransportContext ctx, LineCount& count, std::unique_ptr<LineTransport> inner = nullptr)
      : LineTransport(std::move(ctx)), count_(count), inner_(std::move(inner)) {}
  bool Open() override { return inner_ ? inner_->Open() : true; }
  bool Setup(TSET4TM& m, int timeoutProfil) override { return inner_ ? inner_->Setup(m, timeoutProfil) : true; }
  void Close() override {
    if (inner_) inner_->Close();
  }
  bool IsOpen() const override { return inner_ ? inner_->IsOpen() : true; }
  bool Send(ByteView frame) override {
    if (ctx_.stop && ctx_.stop->load()) ++count_.framesAfterStop;
    const bool sent = inner_ ? inner_->Send(frame) : true;
    const int n = ++count_.frames;
    if (count_.onFrame) count_.onFrame(frame, n);
    return sent;
  }
  Bytes Receive(uint8_t typeCrc) override {
    if (ctx_.stop && ctx_.stop->load()) ++count_.readsAfterStop;
    return inner_ ? inner_->Receive(typeCrc) : Bytes{};
  }
  void PassAnswer() override {
    if (inner_) inner_->PassAnswer();
  }
  void DiscardInput() override {
    if (inner_) inner_->DiscardInput();
  }
  Bytes TakeArrived() override { return inner_ ? inner_->TakeArrived() : Bytes{}; }
  int AnswerWaitMs() const override { return inner_ ? inner_->AnswerWaitMs() : LineTransport::AnswerWaitMs(); }
  void Disconnect() override {
    if (inner_) inner_->Disconnect();
  }
  std::string Describe() const override { return inner_ ? inner_->Describe() : "counting line"; }

 private:
  LineCount& count_;
  std::unique_ptr<LineTransport> inner_;
};

}  // namespace orv::test
