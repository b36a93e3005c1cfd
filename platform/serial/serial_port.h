#pragma once
// Serial lines behind the line-transport interface: POSIX terminals in the service, COM ports in
// the Windows program. The pure parts (settings record, speed table, read timing, error texts)
// build on every host so they can be tested anywhere.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/protocol/transport.h"

namespace orv::platform {

// The wanted line settings, laid out as the Windows device-control block.
struct TDCB {
  uint32_t DCBlength = 0;
  uint32_t BaudRate = 0;
  uint32_t Flags = 0;        // 1 binary, 2 parity check, 4 CTS out, 0x100 XON/XOFF out, 0x200 in, 0x2000 RTS handshake
  uint16_t wReserved = 0;
  uint16_t XonLim = 0;
  uint16_t XoffLim = 0;
  uint8_t ByteSize = 0;
  uint8_t Parity = 0;        // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t StopBits = 0;      // 0 one, 1 one and a half, 2 two
  char XonChar = 0;
  char XoffChar = 0;
  char ErrorChar = 0;
  char EofChar = 0;
  char EvtChar = 0;
  uint16_t wReserved1 = 0;
};
static_assert(sizeof(TDCB) == 28);

constexpr uint32_t kDcbBinary = 0x1, kDcbParity = 0x2, kDcbCtsOut = 0x4, kDcbXonOut = 0x100,
                   kDcbXonIn = 0x200, kDcbRtsHandshake = 0x2000;

// The settings record of ConfigurePort: parity letter N/O/E/M/S in either case (anything else none).
TDCB MakeDcb(uint32_t rate, int dataBits, char parity, int stopBits, bool softwareFlow, bool hardwareFlow);

// The speed table: the supported rates map to their own terminal speed, the very high rates to
// 115200. Returned as the rate (not the Bxxx constant) so the table is testable anywhere;
// nullopt for a rate the table does not know, which the port refuses.
std::optional<uint32_t> TerminalRateFor(uint32_t rate);

// VTIME in tenths of a second for the time-out T: T / 100, at least 3, at most 255.
uint8_t VtimeFor(int timeoutMerc230);

// "OK", the port layer's own codes 9991..10003, or the system's message.
std::string PortErrorText(int code);

// Serial port of this host behind the transport interface (POSIX terminal or COM port).
std::unique_ptr<LineTransport> MakeSerialTransport(std::string device, TransportContext ctx);

}  // namespace orv::platform

#ifndef _WIN32
#include <termios.h>

namespace orv::platform {

// The terminal attributes of a settings record: raw mode, receiver on, modem lines ignored
// (so the line needs no carrier), parity (mark and space through CMSPAR), stop bits, flow
// control, the speed and the read timing. nullopt when the speed is not in the table.
std::optional<termios> BuildTermios(const TDCB& dcb, int timeoutMerc230);

// The POSIX serial transport, public so tests can look at what it applied.
class PosixSerialTransport final : public LineTransport {
 public:
  PosixSerialTransport(std::string device, TransportContext ctx);
  ~PosixSerialTransport() override;
  bool Open() override;
  bool Setup(TSET4TM& meter, int timeoutProfil) override;
  void Close() override;
  bool IsOpen() const override { return fd_ >= 0; }
  bool Send(ByteView frame) override;
  Bytes Receive(uint8_t typeCrc) override;
  void PassAnswer() override;
  void DiscardInput() override;
  Bytes TakeArrived() override;
  // The port's read timer (VTIME) and the pause before the read.
  int AnswerWaitMs() const override;
  int64_t FirstByteUs() const override { return firstByteUs_; }
  std::string Describe() const override { return device_; }

  // The operations of the port, in the order Setup calls them.
  int ConfigurePort(uint32_t rate, int dataBits, char parity, int stopBits, bool softwareFlow, bool hardwareFlow);
  int ApplyPortSettings();
  // PortDcb -> PortTermios; false when the speed is not in the table.
  bool BuildPortTermios();
  void SetPortError(int result);

  const TDCB& PortDcb() const { return dcb_; }
  const termios& PortTermios() const { return termios_; }
  const std::string& AppliedKey() const { return appliedKey_; }
  int LastError() const { return lastError_; }
  const std::string& LastErrorDesc() const { return lastErrorDesc_; }
  int ApplyCount() const { return applyCount_; }
  int Fhandle() const { return fd_; }

 private:
  bool AnswerComing();
  std::string device_;
  int fd_ = -1;
  TDCB dcb_{};
  termios termios_{};
  std::string appliedKey_;
  int lastError_ = 0;
  std::string lastErrorDesc_ = "OK";
  int applyCount_ = 0;
  bool mayHoldStale_ = true;  // input may hold bytes nobody asked for (nothing read yet)
  int64_t firstByteUs_ = -1;  // when the last Receive read its first bytes
};

}  // namespace orv::platform
#endif
