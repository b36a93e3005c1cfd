#pragma once
// A scripted GSM modem (or gateway) on a pseudo-terminal, with the meter simulator behind it.
// In command mode it answers AT commands; a dial answers as scripted (CONNECT 9600, BUSY,
// NO CARRIER or nothing); once connected the line carries meter frames, wrapped in gateway
// packets when it plays a gateway; "+++" goes back to command mode.
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/meter_sim/meter_sim.h"
#include "tools/meter_sim/servers.h"

namespace orv::sim {

enum class DialAnswer { Connect, Busy, NoCarrier, Silence };

struct ModemScript {
  bool gateway = true;           // wrap meter traffic in gateway packets
  bool answersCommands = true;   // false: a dead modem, nothing at all comes back
  char registration = '1';       // the state in "+CREG: 0,<state>"
  // Answers of successive dials; the last one repeats.
  std::deque<DialAnswer> dials = {DialAnswer::Connect};
};

class ScriptedGsmModem {
 public:
  // Opens a pseudo-terminal; `linkPath`, when given, becomes a symlink to the slave.
  ScriptedGsmModem(MeterSimulator& sim, ModemScript script, std::string linkPath = "");
  ~ScriptedGsmModem();
  const std::string& SlavePath() const { return pty_.slavePath; }
  void Stop();

  // What the modem heard and did.
  std::vector<std::string> Commands() const;  // AT commands, without CR
  int Dials() const { return dials_.load(); }
  int HangUps() const { return hangUps_.load(); }
  int SettingsPackets() const { return settings_.load(); }
  int DataPackets() const { return packets_.load(); }
  bool Connected() const { return connected_.load(); }

 private:
  void Run();
  void Command(const std::string& line);
  void Data(const Bytes& bytes);
  void Write(std::string_view text);
  void Write(const Bytes& bytes);

  MeterSimulator& sim_;
  ModemScript script_;
  RawPty pty_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::string pending_;  // command text up to its CR
  std::atomic<bool> connected_{false};
  std::atomic<int> dials_{0}, hangUps_{0}, settings_{0}, packets_{0};
};

}  // namespace orv::sim
