// Serial lines of the service: POSIX terminal devices.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/serial/serial_port.h"

namespace orv::platform {

namespace {

speed_t SpeedConstant(uint32_t rate) {
  switch (rate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 230400: return B230400;
    case 460800: return B460800;
    default: return B115200;
  }
}

}  // namespace

std::optional<termios> BuildTermios(const TDCB& d, int timeoutMerc230) {
  auto rate = TerminalRateFor(d.BaudRate);
  if (!rate) return std::nullopt;
  termios t{};
  ::cfmakeraw(&t);
  // Modem lines ignored: the device needs no carrier to be read and written.
  t.c_cflag |= CREAD | CLOCAL | HUPCL;
  if (d.Flags & kDcbRtsHandshake) t.c_cflag |= CRTSCTS;
  else t.c_cflag &= ~CRTSCTS;
  if (d.Flags & kDcbXonOut) t.c_iflag |= IXON | IXOFF | IXANY;
  else t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cflag &= ~CSIZE;
  switch (d.ByteSize) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  if (d.Flags & kDcbParity) {
    t.c_cflag |= PARENB;
    t.c_iflag |= INPCK;
    switch (d.Parity) {
      case 1: t.c_cflag |= PARODD; break;
      case 3: t.c_cflag |= CMSPAR | PARODD; break;  // mark: the parity bit always 1
      case 4: t.c_cflag |= CMSPAR; break;           // space: always 0
      default: break;                               // even
    }
  }
  if (d.StopBits > 0) t.c_cflag |= CSTOPB;
  else t.c_cflag &= ~CSTOPB;
  ::cfsetispeed(&t, SpeedConstant(*rate));
  ::cfsetospeed(&t, SpeedConstant(*rate));
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = VtimeFor(timeoutMerc230);
  return t;
}

PosixSerialTransport::PosixSerialTransport(std::string device, TransportContext ctx)
    : LineTransport(std::move(ctx)), device_(std::move(device)) {}

PosixSerialTransport::~PosixSerialTransport() { Close(); }

bool PosixSerialTransport::Open() {
  if (IsOpen()) return true;
  // Opened without waiting for carrier detect, then switched back to blocking reads that VTIME governs.
  fd_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_NONBLOCK | O_CLOEXEC, 0666);
  Log(" ComHandle " + std::to_string(fd_));
  if (fd_ < 0) return false;
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl != -1) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
  return true;
}

void PosixSerialTransport::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  appliedKey_.clear();
}

bool PosixSerialTransport::Setup(TSET4TM& meter, int) {
  std::string key = PortSettingsKey(meter.skorost, meter.parity);
  if (key == appliedKey_) return true;
  appliedKey_ = key;
  char parity = meter.parity.empty() ? '\0' : meter.parity[0];
  uint32_t rate = meter.skorost > 0 ? static_cast<uint32_t>(meter.skorost) : 0;
  ConfigurePort(rate, 8, parity, 0, false, false);
  if (!TerminalRateFor(rate)) {
    // Never applied, and not remembered, so the next set-up refuses it again.
    appliedKey_.clear();
    Log(" Error speed " + std::to_string(meter.skorost) + " is not supported");
    return false;
  }
  return true;
}

int PosixSerialTransport::ConfigurePort(uint32_t rate, int dataBits, char parity, int stopBits, bool softwareFlow,
                                        bool hardwareFlow) {
  dcb_ = MakeDcb(rate, dataBits, parity, stopBits, softwareFlow, hardwareFlow);
  return ApplyPortSettings();
}

bool PosixSerialTransport::BuildPortTermios() {
  auto t = BuildTermios(dcb_, ctx_.timings.Timeout_Merc230);
  if (!t) return false;
  termios_ = *t;
  return true;
}

int PosixSerialTransport::ApplyPortSettings() {
  if (!BuildPortTermios()) {
    errno = EINVAL;
    SetPortError(-1);
    return -1;
  }
  ++applyCount_;
  int r = ::tcsetattr(fd_, TCSANOW, &termios_);
  SetPortError(r);
  // A refused attribute (a pseudo-terminal refuses parity) is logged, and the line goes on.
  if (r != 0) Log(" Error " + lastErrorDesc_);
  return r;
}

void PosixSerialTransport::SetPortError(int result) {
  lastError_ = result == -1 ? errno : 0;
  lastErrorDesc_ = PortErrorText(lastError_);
}

void PosixSerialTransport::DiscardInput() {
  if (IsOpen()) ::tcflush(fd_, TCIFLUSH);
  mayHoldStale_ = false;
}

Bytes PosixSerialTransport::TakeArrived() {
  Bytes arrived;
  if (!IsOpen()) return arrived;
  uint8_t buf[2048];
  pollfd p{fd_, POLLIN, 0};
  // Only what is there: the read after a ready poll returns at once whatever VTIME says.
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    arrived.insert(arrived.end(), buf, buf + n);
  }
  return arrived;
}

int PosixSerialTransport::AnswerWaitMs() const {
  const int T = ctx_.timings.Timeout_Merc230;
  return T + VtimeFor(T) * 100;
}

void PosixSerialTransport::PassAnswer() {
  // The frame leaves the port first; then the pause a read would have begun with.
  if (IsOpen()) ::tcdrain(fd_);
  Sleep(ctx_.timings.Timeout_Merc230);
  AwaitPeerSilence();
  mayHoldStale_ = true;
}

bool PosixSerialTransport::Send(ByteView frame) {
  if (!IsOpen()) return false;
  if (frame.size() > ctx_.timings.MaxWriteBytes) {
    Log(" Error frame of " + std::to_string(frame.size()) + " bytes not sent");
    return false;
  }
  if (mayHoldStale_) DiscardInput();
  ssize_t r = ::write(fd_, frame.data(), frame.size());
  SetPortError(r < 0 ? -1 : 0);
  if (lastErrorDesc_ != "OK") Log(" Error " + lastErrorDesc_);
  return r == static_cast<ssize_t>(frame.size());
}

Bytes PosixSerialTransport::Receive(uint8_t typeCrc) {
  const LineTimings& t = ctx_.timings;
  Log(" Start read ");
  Bytes sr;
  firstByteUs_ = -1;
  if (!IsOpen()) return sr;
  mayHoldStale_ = true;  // until an answer is taken whole
  if (!Sleep(t.Timeout_Merc230)) return sr;
  if (ctx_.peerSilent && !AnswerComing()) return sr;
  uint8_t buf[2048];
  const size_t cap = std::min(sizeof buf, t.ReadChunkBytes);
  while (true) {
    // The counts are judged as unsigned, so a failed read (-1) shows as a huge number.
    auto u = static_cast<uint32_t>(::read(fd_, buf, cap));
    if (u > 50000) {
      if (!Sleep(t.SerialRetrySleepMs)) break;
      Log(" Wait " + std::to_string(u));
      u = static_cast<uint32_t>(::read(fd_, buf, cap));
    }
    if (u > 2000) Log(" BytesRead " + std::to_string(u));
    if (u > 45000) {
      Log(" Bad DATA. sllep BytesRead=" + std::to_string(u));
      Sleep(t.SerialBadDataSleepMs);
      u = 0;
    }
    if (u >= 1 && u <= 1999) {
      if (sr.empty()) firstByteUs_ = ctx_.clock->MonotonicUs();
      sr.insert(sr.end(), buf, buf + u);
      if (ctx_.partRead) ctx_.partRead();
    }
    if (u == 0 || sr.size() > 310 || u >= 311 || WholeFrames(sr, typeCrc)) break;
  }
  // What was not taken whole may still have a tail on its way: dropped before the next write.
  const bool judged = typeCrc == kTypeCrcXor || typeCrc == kTypeCrcCrc16;
  mayHoldStale_ = sr.empty() || !judged || !WholeFrames(sr, typeCrc);
  return sr;
}

// Test peers only: waits for the first byte in short slices until the peer says it stays silent
// (false then), so a silent peer costs no port time-out and an answer no race with one.
bool PosixSerialTransport::AnswerComing() {
  const auto failSafe = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < failSafe) {
    if (ctx_.stop && ctx_.stop->load()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return true;  // what is there already is read, silence or not
    if (ctx_.peerSilent()) return false;
    if (::poll(&p, 1, 5) > 0) return true;
  }
  return false;
}

std::unique_ptr<LineTransport> MakeSerialTransport(std::string device, TransportContext ctx) {
  return std::make_unique<PosixSerialTransport>(std::move(device), std::move(ctx));
}

}  // namespace orv::platform
