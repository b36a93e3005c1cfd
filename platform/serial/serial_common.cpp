// The parts of the serial layer that are the same on every host.
#include <system_error>

#include "platform/serial/serial_port.h"

namespace orv::platform {

// The record starts zeroed, so the limits and the unused characters stay 0. stopBits is the code
// stored in the record, not a count: 0 means one stop bit, 2 means two. For example, 9600 with 'e'
// and no flow control gives Parity 2 and Flags 0x3.
TDCB MakeDcb(uint32_t rate, int dataBits, char parity, int stopBits, bool softwareFlow, bool hardwareFlow) {
  TDCB d{};
  d.DCBlength = sizeof(TDCB);
  d.BaudRate = rate;
  d.ByteSize = static_cast<uint8_t>(dataBits);
  switch (parity) {
    case 'N': case 'n': d.Parity = 0; break;
    case 'O': case 'o': d.Parity = 1; break;
    case 'E': case 'e': d.Parity = 2; break;
    case 'M': case 'm': d.Parity = 3; break;
    case 'S': case 's': d.Parity = 4; break;
    default: d.Parity = 0; break;
  }
  d.StopBits = static_cast<uint8_t>(stopBits);
  d.XonChar = 17;
  d.XoffChar = 19;
  d.Flags = kDcbBinary;
  // This assigns the whole word, so it must come before the lines that add the hardware-flow and
  // parity bits.
  if (softwareFlow) d.Flags = kDcbBinary | kDcbXonOut | kDcbXonIn;
  if (hardwareFlow) d.Flags |= kDcbRtsHandshake | kDcbCtsOut;
  // Judged by the stored code rather than the letter, so an unknown letter leaves parity checking
  // off.
  if (d.Parity != 0) d.Flags |= kDcbParity;
  return d;
}

std::optional<uint32_t> TerminalRateFor(uint32_t rate) {
  switch (rate) {
    case 50: case 75: case 110: case 134: case 150: case 200: case 300: case 600: case 1200: case 1800:
    case 2400: case 4800: case 9600: case 19200: case 38400: case 57600: case 115200: case 230400: case 460800:
      return rate;
    // The very high rates run at 115200, as the line has always run them.
    case 500000: case 576000: case 921600: case 1000000: case 1152000: case 1500000: case 2000000:
    case 2500000: case 3000000: case 3500000: case 4000000:
      return 115200;
    default:
      // Rate 0 would hang the line up: refused like any rate the table does not know.
      return std::nullopt;
  }
}

// Whole tenths only: 99 gives 0 and so becomes 3, while 250 gives 2 and is kept. The cap comes
// before the narrowing cast, since 1000 would otherwise wrap to 232.
uint8_t VtimeFor(int timeoutMerc230) {
  int v = timeoutMerc230 / 100;
  if (v < 1) return 3;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

std::string PortErrorText(int code) {
  switch (code) {
    case 0: return "OK";
    case 9991: return "Port owned by other process";
    case 9992: return "Instance already in use";
    case 9993: return "Wrong parameter at call";
    case 9994: return "Instance not yet connected";
    case 9995: return "No device answer detected";
    case 9996: return "Maximal buffer length exceeded";
    case 9997: return "Timeout during operation";
    case 9998: return "Reading of data failed";
    case 9999: return "Receive framing error";
    case 10000: return "Receive Overrun Error";
    case 10001: return "Receive Queue overflow";
    case 10002: return "Receive Parity Error";
    case 10003: return "Tranceive Queue is full";
    // Other codes, such as an errno, get the host's own text.
    default: return std::system_category().message(code);
  }
}

}  // namespace orv::platform
