/*
 * Plays a modem on the master side of a pseudo-terminal, with one worker thread reading whatever
 * the other side writes. Until a dial is answered with Connect, bytes are gathered into lines and
 * handled as AT commands. After that each chunk read goes to the meter simulator, either bare or
 * unpacked from a gateway packet and packed again for the answer. The command list is guarded by a
 * mutex and the counters are atomic, so a test can look at them while the thread runs.
 */
#include "tools/gsm_modem_sim/gsm_modem_sim.h"

#include <unistd.h>

#include "core/gsm/gateway.h"

namespace orv::sim {

ScriptedGsmModem::ScriptedGsmModem(MeterSimulator& sim, ModemScript script, std::string linkPath)
    : sim_(sim), script_(std::move(script)), pty_(RawPty::Open(std::move(linkPath))) {
  // The thread starts in the constructor's body, when the members declared after thread_ are
  // already initialised.
  thread_ = std::thread([this] { Run(); });
}

ScriptedGsmModem::~ScriptedGsmModem() { Stop(); }

void ScriptedGsmModem::Stop() {
  // Run notices the flag within its 20 ms poll. The join comes before Close so that the thread
  // never works on a closed descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  pty_.Close();
}

std::vector<std::string> ScriptedGsmModem::Commands() const {
  std::lock_guard g(mu_);
  return commands_;
}

void ScriptedGsmModem::Write(std::string_view text) {
  if (!script_.answersCommands) return;
  [[maybe_unused]] ssize_t n = ::write(pty_.masterFd, text.data(), text.size());
}

void ScriptedGsmModem::Write(const Bytes& bytes) {
  if (!script_.answersCommands) return;
  [[maybe_unused]] ssize_t n = ::write(pty_.masterFd, bytes.data(), bytes.size());
}

void ScriptedGsmModem::Run() {
  while (!stop_) {
    if (!Readable(pty_.masterFd, 20)) continue;
    Bytes in;
    ReadFrame(pty_.masterFd, in);
    if (in.empty()) continue;
    if (connected_) {
      Data(in);
      continue;
    }
    // A read may hold part of a command or several: "AT\rAT" runs one "AT" and keeps the second in
    // pending_ until its CR comes.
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
    // A dead modem never takes the call: what follows the dial stays in command mode, unanswered.
    const DialAnswer a = script_.answersCommands ? script_.dials.front() : DialAnswer::Silence;
    // The last answer stays in the queue: {Busy, Connect} gives Busy, then Connect for every later
    // dial.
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
  // The escape counts only as a chunk of exactly three bytes, so plus signs inside a longer frame
  // stay data.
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
  // Port 0 carries gateway settings, which are echoed back under the same packet number; other
  // ports lead to the meter.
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
