#include "tools/gsm_modem_sim/gsm_modem_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/gsm/gateway.h"

namespace orv::sim {

namespace {

constexpr int kSettleMs = 5;

bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN);
}

}  // namespace

ScriptedGsmModem::ScriptedGsmModem(MeterSimulator& sim, ModemScript script, std::string linkPath)
    : sim_(sim), script_(std::move(script)), linkPath_(std::move(linkPath)) {
  char name[256] = {};
  if (::openpty(&masterFd_, &slaveFd_, name, nullptr, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "openpty");
  termios t{};
  ::tcgetattr(slaveFd_, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slaveFd_, TCSANOW, &t);
  ::fcntl(masterFd_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slaveFd_, F_SETFD, FD_CLOEXEC);
  slavePath_ = name;
  if (!linkPath_.empty()) {
    std::error_code ec;
    std::filesystem::remove(linkPath_, ec);
    std::filesystem::create_symlink(slavePath_, linkPath_, ec);
    if (ec) throw std::system_error(ec, "symlink " + linkPath_);
  }
  thread_ = std::thread([this] { Run(); });
}

ScriptedGsmModem::~ScriptedGsmModem() { Stop(); }

void ScriptedGsmModem::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (masterFd_ >= 0) ::close(masterFd_);
  if (slaveFd_ >= 0) ::close(slaveFd_);
  masterFd_ = slaveFd_ = -1;
  if (!linkPath_.empty()) {
    std::error_code ec;
    std::filesystem::remove(linkPath_, ec);
  }
}

std::vector<std::string> ScriptedGsmModem::Commands() const {
  std::lock_guard g(mu_);
  return commands_;
}

void ScriptedGsmModem::Write(std::string_view text) {
  if (!script_.answersCommands) return;
  [[maybe_unused]] ssize_t n = ::write(masterFd_, text.data(), text.size());
}

void ScriptedGsmModem::Write(const Bytes& bytes) {
  [[maybe_unused]] ssize_t n = ::write(masterFd_, bytes.data(), bytes.size());
}

void ScriptedGsmModem::Run() {
  while (!stop_) {
    if (!Readable(masterFd_, 20)) continue;
    Bytes in;
    uint8_t buf[2048];
    do {
      ssize_t n = ::read(masterFd_, buf, sizeof buf);
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
    } while (Readable(masterFd_, kSettleMs));
    if (in.empty()) continue;
    if (connected_) {
      Data(in);
      continue;
    }
    for (uint8_t c : in) {
      pending_ += static_cast<char>(c);
      if (pending_ == "+++") {  // escape while already in command mode
        Command("+++");
        pending_.clear();
      } else if (c == '\r') {
        pending_.pop_back();
        Command(pending_);
        pending_.clear();
      }
    }
  }
}

void ScriptedGsmModem::Command(const std::string& line) {
  {
    std::lock_guard g(mu_);
    commands_.push_back(line);
  }
  if (line == "AT+CREG?") {
    Write(std::string("\r\n+CREG: 0,") + script_.registration + "\r\n\r\nOK\r\n");
  } else if (line.rfind("ATD", 0) == 0) {
    ++dials_;
    const DialAnswer a = script_.dials.front();
    if (script_.dials.size() > 1) script_.dials.pop_front();
    switch (a) {
      case DialAnswer::Connect:
        Write("\r\nCONNECT 9600\r\n");
        connected_ = true;
        break;
      case DialAnswer::Busy: Write("\r\nBUSY\r\n"); break;
      case DialAnswer::NoCarrier: Write("\r\nNO CARRIER\r\n"); break;
      case DialAnswer::Silence: break;
    }
  } else if (line == "ATH") {
    ++hangUps_;
    Write("\r\nOK\r\n");
  } else {
    Write("\r\nOK\r\n");
  }
}

void ScriptedGsmModem::Data(const Bytes& bytes) {
  if (bytes.size() == 3 && bytes[0] == '+' && bytes[1] == '+' && bytes[2] == '+') {
    connected_ = false;
    {
      std::lock_guard g(mu_);
      commands_.push_back("+++");
    }
    Write("\r\nOK\r\n");
    return;
  }
  if (!script_.gateway) {
    Reply r = sim_.Handle(bytes);
    if (!r.bytes.empty()) Write(r.bytes);
    return;
  }
  auto head = CheckGatewayPacket(bytes);
  if (!head) return;  // a gateway drops what it cannot read
  const Bytes payload(bytes.begin() + kGatewayHeaderBytes, bytes.begin() + kGatewayHeaderBytes + head->length);
  const uint8_t port = bytes[7];
  if (port == 0) {
    ++settings_;
    Write(BuildGatewayPacket(head->number, 0, payload));
    return;
  }
  ++packets_;
  Reply r = sim_.Handle(payload);
  if (!r.bytes.empty()) Write(BuildGatewayPacket(head->number, port, r.bytes));
}

}  // namespace orv::sim
