// Serial lines of the Windows program: COM ports.
#ifdef _WIN32
#include <windows.h>

#include "platform/serial/serial_port.h"

namespace orv::platform {

namespace {

// Drives a COM port through one blocking handle. The time-outs written by Setup or
// SetModemTimeouts decide how long Send and Receive may block, so a set-up belongs between Open
// and the first exchange. appliedKey_ remembers the settings in force and spares the port a
// repeated set-up.
class ComPortTransport final : public LineTransport {
 public:
  ComPortTransport(std::string device, TransportContext ctx) : LineTransport(std::move(ctx)), device_(std::move(device)) {}
  ~ComPortTransport() override { Close(); }

  bool Open() override {
    if (IsOpen()) return true;
    // Share mode 0 keeps the port exclusive to this handle. Without the overlapped flag, reads and
    // writes return only when they finish or time out.
    handle_ = ::CreateFileA(device_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return IsOpen();
  }

  void Close() override {
    if (IsOpen()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    // A reopened port must be set up again, even with the same speed and parity.
    appliedKey_.clear();
  }

  bool IsOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }

  // Every step runs even after one failed; any failure makes the result false.
  bool Setup(TSET4TM& meter, int timeoutProfil) override {
    std::string key = PortSettingsKey(meter.skorost, meter.parity);
    // The key is made from speed and parity only; a change of profile or modem alone does not get
    // past this line and is written by SetModemTimeouts.
    if (key == appliedKey_) return true;
    appliedKey_ = key;
    bool ok = ::SetupComm(handle_, 1024, 1024) != 0;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // The current state is read first because BuildCommDCBA changes only the fields its mode
    // string names.
    ok = (::GetCommState(handle_, &dcb) != 0) && ok;
    std::string mode = PortSettingsKey(meter.skorost, meter.parity, true);
    ok = (::BuildCommDCBA(mode.c_str(), &dcb) != 0) && ok;
    // For a virtual port the block is built but not applied; the time-outs below are still
    // written.
    if (!meter.Virtual_com) ok = (::SetCommState(handle_, &dcb) != 0) && ok;
    const int T = ctx_.timings.Timeout_Merc230;
    ok = WriteTimeouts(ComputeComTimeouts(T, T, meter.skorost, timeoutProfil, modem_)) && ok;
    if (!ok) appliedKey_.clear();  // try again at the next set-up instead of trusting a half-applied state
    return ok;
  }

  // Only stored here; it counts when time-outs are next computed.
  void SetModem(std::optional<ModemTimeouts> modem) override { modem_ = modem; }

  void SetModemTimeouts(int mode, const TSET4TM& meter, int timeoutProfil) override {
    if (!IsOpen()) return;
    if (mode == 1) {
      ComTimeouts t;
      t.ReadTotalTimeoutConstant = modem_ ? static_cast<uint32_t>(modem_->Timeout_Wait_otvet_from_GSMmodem) : 0;
      // Windows multiplies this by the byte count and adds the constant, so a 10-byte write may
      // take 11 seconds.
      t.WriteTotalTimeoutMultiplier = 1000;
      t.WriteTotalTimeoutConstant = 1000;
      WriteTimeouts(t);
      return;
    }
    int32_t speed = meter.skorost;
    WriteTimeouts(ComputeComTimeouts(ctx_.timings.Timeout_Merc230, meter.Timeout, speed, timeoutProfil, modem_));
  }

  bool Send(ByteView frame) override {
    if (!IsOpen()) return false;
    if (frame.size() > ctx_.timings.MaxWriteBytes) {
      Log(" Error frame of " + std::to_string(frame.size()) + " bytes not sent");
      return false;
    }
    // Leftovers of an earlier answer would otherwise be read as the answer to this frame. A
    // refused frame returns earlier and leaves the input alone.
    DiscardInput();
    DWORD written = 0;
    BOOL ok = ::WriteFile(handle_, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr);
    // A write that times out can still report success with fewer bytes, so the count is compared
    // too.
    return ok && written == frame.size();
  }

  // One read, bounded by the port's time-outs.
  Bytes Receive(uint8_t) override {
    Bytes sr;
    if (!IsOpen()) return sr;
    // Sized to the largest read and then cut to what arrived; a time-out without data and a failed
    // read both give an empty result.
    sr.resize(ctx_.timings.ReadChunkBytes);
    DWORD got = 0;
    if (!::ReadFile(handle_, sr.data(), static_cast<DWORD>(sr.size()), &got, nullptr)) got = 0;
    sr.resize(got);
    return sr;
  }

  void DiscardInput() override {
    if (IsOpen()) ::PurgeComm(handle_, PURGE_RXCLEAR);
  }

  // Only the bytes the driver holds: a read of no more than those returns at once.
  Bytes TakeArrived() override {
    Bytes arrived;
    if (!IsOpen()) return arrived;
    DWORD errors = 0;
    COMSTAT stat{};
    // An empty queue returns here, because a read would then wait for the port's time-outs.
    if (!::ClearCommError(handle_, &errors, &stat) || stat.cbInQue == 0) return arrived;
    arrived.resize(stat.cbInQue);
    DWORD got = 0;
    if (!::ReadFile(handle_, arrived.data(), static_cast<DWORD>(arrived.size()), &got, nullptr)) got = 0;
    arrived.resize(got);
    return arrived;
  }

  // The read constant of the port's time-outs last written.
  int AnswerWaitMs() const override { return static_cast<int>(readConstantMs_); }

  std::string Describe() const override { return device_; }

 private:
  bool WriteTimeouts(const ComTimeouts& c) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = c.ReadIntervalTimeout;
    t.ReadTotalTimeoutMultiplier = c.ReadTotalTimeoutMultiplier;
    t.ReadTotalTimeoutConstant = c.ReadTotalTimeoutConstant;
    t.WriteTotalTimeoutMultiplier = c.WriteTotalTimeoutMultiplier;
    t.WriteTotalTimeoutConstant = c.WriteTotalTimeoutConstant;
    // Kept so that AnswerWaitMs can answer without asking the driver.
    readConstantMs_ = c.ReadTotalTimeoutConstant;
    return ::SetCommTimeouts(handle_, &t) != 0;
  }

  std::string device_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string appliedKey_;
  std::optional<ModemTimeouts> modem_;
  uint32_t readConstantMs_ = 133;  // until the first set-up: 9600 baud with T = 10
};

}  // namespace

std::unique_ptr<LineTransport> MakeSerialTransport(std::string device, TransportContext ctx) {
  return std::make_unique<ComPortTransport>(std::move(device), std::move(ctx));
}

}  // namespace orv::platform
#endif
