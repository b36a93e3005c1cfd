// meter_sim: simulated meters on a TCP port or a pseudo-terminal, for tests, benchmarks and demos.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "tools/meter_sim/archive_model.h"
#include "tools/meter_sim/servers.h"

namespace {

// The handlers only set these flags, as little else is allowed inside a signal handler; the
// serving loop in main polls them. g_stop stays set, while g_away and g_back are cleared when
// acted on, so several SIGUSR1 before the next pass close the port once.
volatile std::sig_atomic_t g_stop = 0, g_away = 0, g_back = 0;
void OnSignal(int) { g_stop = 1; }
// A converter that goes away and comes back, for fault runs by hand.
void OnAway(int) { g_away = 1; }
void OnBack(int) { g_back = 1; }

int Usage() {
  std::cerr << "usage: meter_sim [--tcp PORT] [--bind ADDRESS] [--pty LINK] [--connect HOST:PORT] [--late MIN-MAX]\n"
               "                 [--live] [--hold-answer N] [--answer-ms MIN-MAX] [--faults O,S,D[,SEED]]\n"
               "                 [--faults-late MIN-MAX] [--twice-gap MIN-MAX] [--strays N] [--echo]\n"
               "                 [--line-faults KIND=N[,KIND=N]...]\n"
               "                 [--distinct] [--values FILE] [--meter SPEC]...\n"
               "  SPEC = ADDRESS[,xor|crc][,pw=PASSWORD][,variant=N][,closed][,archives][,as=ADDRESS][,refuse=ENTRY]\n"
               "         [,ms=MIN-MAX]\n"
               "  (closed: reads need the open-channel request first;\n"
               "   refuse: the request of that catalogue entry is answered with status 05;\n"
               "   archives: the meter keeps sample day energy, maxima and a load profile;\n"
               "   as: its answers carry that address, as if another meter answered;\n"
               "   ms: its replies leave MIN to MAX ms after their request, whatever --answer-ms says)\n"
               "  --hold-answer: the N-th answer is held back until the next request, then both go\n"
               "  out at once (a converter answering past the read time-out)\n"
               "  --live: values move every second (instantaneous ones swing, energy grows)\n"
               "  --connect: connect out to a listening port, as a converter in TCP client mode\n"
               "  --late: every reply comes MIN to MAX milliseconds late (a slow converter)\n"
               "  --answer-ms: every reply leaves MIN to MAX ms after its request, the line listening on\n"
               "  --faults: per thousand replies O overdue and S overdue status bytes (6.0-9.5 s late,\n"
               "  crossing the next exchanges) and D replies sent twice; the counts print at the end\n"
               "  --faults-late: how late the overdue ones come instead, MIN-MAX ms\n"
               "  --twice-gap: how long after a reply its copy comes, MIN-MAX ms (0: at once)\n"
               "  --strays: per thousand replies, another meter's frame comes ahead of it\n"
               "  --echo: every request is heard back at once (a half-duplex converter)\n"
               "  --line-faults: per thousand replies N of each KIND: echo (the request back before the\n"
               "  reply), noise (1-3 bytes 00/FF before it), split (in two writes 5-40 ms apart), copy (the\n"
               "  meter's previous answer 5 ms after the request, its own 3-15 ms late), status-data (a\n"
               "  status frame, the data 2-20 ms later), stale (held, the connection dropped, sent after\n"
               "  the next request), stale-lost (the same, that request's own answer lost), short (one\n"
               "  data byte short), lost (not sent)\n"
               "  --distinct: every value of every meter differs from all others\n"
               "  --values: writes \"ADDRESS BODY DATA\" (hex) per value, for checking what a poller took\n"
               "Prints \"tcp PORT\", \"pty PATH\" and/or \"connect HOST:PORT\" once serving; ends on SIGINT or SIGTERM.\n"
               "SIGUSR1 closes the TCP port and its connection, SIGUSR2 opens the same port again.\n";
  return 2;
}

// Takes "MIN-MAX", or one number for both ends: "20-50" gives {20, 50} and "20" gives {20, 20}.
// Values outside 0..60000 or reversed ends, as in "50-20", give nullopt, so callers can rely on
// first <= second when they draw from the span.
std::optional<std::pair<int, int>> ParseSpan(const std::string& span) {
  const size_t dash = span.find('-');
  auto lo = orv::ParseInt32(span.substr(0, dash));
  auto hi = dash == std::string::npos ? lo : orv::ParseInt32(span.substr(dash + 1));
  if (!lo || !hi || *lo < 0 || *hi < *lo || *hi > 60000) return std::nullopt;
  return std::pair{*lo, *hi};
}

// Gives every value a 16-bit number of its own in its last two data bytes.
void MakeDistinct(orv::sim::SimMeter& m, uint32_t& next) {
  // The caller's counter runs on from meter to meter, which keeps the numbers apart between meters
  // too. Only its low 16 bits are written, so they stay distinct for up to 65536 values. The
  // latched copies are left alone.
  for (auto& [body, data] : m.values) {
    if (data.size() < 2) continue;
    // High byte first: number 300 (0x012C) ends the data with 01 2C.
    data[data.size() - 2] = static_cast<uint8_t>(next >> 8);
    data[data.size() - 1] = static_cast<uint8_t>(next);
    ++next;
  }
}

// Answers the requests of the listed catalogue entries with status 05 ("access denied").
void RefuseEntries(orv::sim::SimMeter& m, const orv::Catalogue& catalogue, const std::vector<int>& entries) {
  std::vector<orv::Bytes> refused;
  for (int n : entries) {
    const orv::TSET4TMParams& e = catalogue[n];
    orv::Bytes body{e.KodZaprosa1, e.KodParametra2};
    body.insert(body.end(), e.Parametry.begin(), e.Parametry.end());
    refused.push_back(std::move(body));
  }
  // The capture copies the hook already there, such as that of an attached archive model, before
  // the assignment replaces it. Refused bodies are answered first, the others go to the earlier
  // hook, and nullopt leaves the request to the simulator's own answer.
  m.hook = [refused, next = m.hook](orv::sim::SimMeter& self, orv::ByteView body) -> std::optional<orv::Bytes> {
    // This form of std::equal compares the lengths too, so a longer request that starts with a
    // refused body still gets its normal answer.
    for (const auto& r : refused)
      if (std::equal(body.begin(), body.end(), r.begin(), r.end())) return orv::Bytes{orv::sim::kStatusAccessDenied};
    return next ? next(self, body) : std::nullopt;
  };
}

// Splits the spec at commas. The address has to come first; the other parts may follow in any
// order, and a later setting replaces an earlier one, except that refused entries add up. They are
// kept as numbers, since turning them into request bodies takes the catalogue. On false both
// outputs may be partly filled and must be discarded.
bool ParseMeter(const std::string& spec, orv::sim::SimMeter& m, std::vector<int>& refused) {
  size_t start = 0;
  bool first = true;
  // The <= lets the empty part after a trailing comma be seen: for "5," start becomes 2, the size
  // of the spec, and the last branch refuses the empty part.
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    std::string part = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (first) {
      auto a = orv::ParseInt32(part);
      if (!a || *a < 1 || *a > 253) return false;
      m.address = static_cast<uint8_t>(*a);
      first = false;
    } else if (part == "xor") {
      m.typeCrc = orv::kTypeCrcXor;
    } else if (part == "crc") {
      m.typeCrc = orv::kTypeCrcCrc16;
    } else if (part == "closed") {
      m.requireOpenChannel = true;
    } else if (part == "archives") {
      orv::sim::FillSampleArchives(m, orv::LocalDateTimeOf(std::chrono::system_clock::now()));
    } else if (part.rfind("pw=", 0) == 0 && part.size() == 3 + orv::kPasswordLength) {
      m.password = part.substr(3);
    } else if (part.rfind("as=", 0) == 0) {
      auto v = orv::ParseInt32(part.substr(3));
      if (!v || *v < 1 || *v > 253) return false;
      m.answerAddress = static_cast<uint8_t>(*v);
    } else if (part.rfind("ms=", 0) == 0) {
      auto span = ParseSpan(part.substr(3));
      if (!span) return false;
      m.answerDelayMs = span->first, m.answerDelayMaxMs = span->second;
    } else if (part.rfind("refuse=", 0) == 0) {
      auto v = orv::ParseInt32(part.substr(7));
      if (!v || *v < 1 || *v >= orv::kCatalogueSlots) return false;
      refused.push_back(*v);
    } else if (part.rfind("variant=", 0) == 0) {
      auto v = orv::ParseInt32(part.substr(8));
      if (!v || *v < 0 || *v > 255) return false;
      m.variant = static_cast<uint8_t>(*v);
    } else {
      return false;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !first;
}

// "KIND=N,KIND=N...": per thousand replies of each line fault.
bool ParseLineFaults(const std::string& list, orv::sim::MeterSimulator::FaultMix& mix) {
  // Ties each option word to the FaultMix field it sets. A new kind needs a line here and a range
  // of its own in DrawFault.
  const std::pair<const char*, int orv::sim::MeterSimulator::FaultMix::*> kinds[] = {
      {"echo", &orv::sim::MeterSimulator::FaultMix::echoPerMille},
      {"noise", &orv::sim::MeterSimulator::FaultMix::noisePerMille},
      {"split", &orv::sim::MeterSimulator::FaultMix::splitPerMille},
      {"copy", &orv::sim::MeterSimulator::FaultMix::copyPerMille},
      {"status-data", &orv::sim::MeterSimulator::FaultMix::statusThenDataPerMille},
      {"stale", &orv::sim::MeterSimulator::FaultMix::stalePerMille},
      {"stale-lost", &orv::sim::MeterSimulator::FaultMix::staleLostPerMille},
      {"short", &orv::sim::MeterSimulator::FaultMix::wrongLengthPerMille},
      {"lost", &orv::sim::MeterSimulator::FaultMix::lostPerMille}};
  // With the extra comma the last item ends like the others. An empty list or a trailing comma
  // yields an item without '=', which is refused.
  const std::string all = list + ",";
  for (size_t at = 0, comma; (comma = all.find(',', at)) != std::string::npos; at = comma + 1) {
    const std::string item = all.substr(at, comma - at);
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    const auto n = orv::ParseInt32(item.substr(eq + 1));
    const auto kind = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return item.substr(0, eq) == k.first; });
    if (!n || *n < 0 || *n > 1000 || kind == std::end(kinds)) return false;
    mix.*(kind->second) = *n;
  }
  return true;
}

}  // namespace

// Options are read into local settings and the simulator; the mix, the distinct values and the
// held answer are applied after that, then the servers start and the loop runs until a stop
// signal. The exit status is 0 after a signal, 1 after an exception while serving and 2 for bad
// options.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // -1 means the option was not given. 0 is accepted for listening, which is why the printed port
  // is asked from the server and not taken from here.
  int tcpPort = -1;
  std::string bind = "127.0.0.1", ptyLink, connectHost;
  int connectPort = -1;
  bool pty = false, live = false;
  int holdAnswer = 0;
  bool faults = false, distinct = false;
  orv::sim::MeterSimulator::FaultMix mix{0, 0, 0, 6000, 9500, 0};
  uint32_t seed = 1;
  std::string valuesFile;
  auto catalogue = orv::BuildParamCatalogue({});
  orv::sim::MeterSimulator sim;
  std::vector<uint8_t> addresses;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasValue = i + 1 < args.size();
    if (a == "--tcp" && hasValue) {
      auto p = orv::ParseInt32(args[++i]);
      if (!p || *p < 0 || *p > 65535) return Usage();
      tcpPort = *p;
    } else if (a == "--bind" && hasValue) {
      bind = args[++i];
    } else if (a == "--pty" && hasValue) {
      pty = true;
      ptyLink = args[++i];
    } else if (a == "--connect" && hasValue) {
      const std::string target = args[++i];
      // Split at the last colon, so colons inside the host stay with it: "::1:4001" gives "::1"
      // and 4001.
      const size_t colon = target.rfind(':');
      auto p = colon == std::string::npos ? std::nullopt : orv::ParseInt32(target.substr(colon + 1));
      if (!p || *p < 1 || *p > 65535) return Usage();
      connectHost = target.substr(0, colon);
      connectPort = *p;
    } else if (a == "--hold-answer" && hasValue) {
      auto n = orv::ParseInt32(args[++i]);
      if (!n || *n < 1) return Usage();
      holdAnswer = *n;
    } else if (a == "--late" && hasValue) {
      auto span = ParseSpan(args[++i]);
      if (!span) return Usage();
      // A span ending above 0 takes the place of the random mix: HandleLocked then makes the reply
      // Late and does not get as far as DrawFault.
      sim.SetLateReplies(span->first, span->second);
    } else if (a == "--answer-ms" && hasValue) {
      auto span = ParseSpan(args[++i]);
      if (!span) return Usage();
      sim.SetAnswerDelay(span->first, span->second);
    } else if (a == "--faults" && hasValue) {
      std::vector<int> n;
      std::string list = args[++i] + ",";
      for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
        auto v = orv::ParseInt32(list.substr(at, comma - at));
        if (!v || *v < 0) return Usage();
        n.push_back(*v);
      }
      // The size is tested first because the sum reads three elements. "20,5,10,7" means 20
      // overdue, 5 status and 10 doubled per thousand, with seed 7.
      if (n.size() < 3 || n.size() > 4 || n[0] + n[1] + n[2] > 1000) return Usage();
      mix.overduePerMille = n[0], mix.statusPerMille = n[1], mix.twicePerMille = n[2];
      seed = n.size() == 4 ? static_cast<uint32_t>(n[3]) : 1u;
      faults = true;
    } else if (a == "--faults-late" && hasValue) {
      auto span = ParseSpan(args[++i]);
      if (!span) return Usage();
      // Changes the timing alone and does not switch the faults on. As the mix is handed over
      // after the loop, this option may stand before or after --faults.
      mix.lateMinMs = span->first, mix.lateMaxMs = span->second;
    } else if (a == "--twice-gap" && hasValue) {
      auto span = ParseSpan(args[++i]);
      if (!span) return Usage();
      mix.twiceGapMs = span->first, mix.twiceGapMaxMs = span->second;
    } else if (a == "--strays" && hasValue) {
      auto n = orv::ParseInt32(args[++i]);
      if (!n || *n < 0 || *n > 1000) return Usage();
      mix.strayPerMille = *n;
      faults = true;
    } else if (a == "--echo") {
      sim.SetEcho(true);
    } else if (a == "--line-faults" && hasValue) {
      if (!ParseLineFaults(args[++i], mix)) return Usage();
      faults = true;
    } else if (a == "--distinct") {
      distinct = true;
    } else if (a == "--values" && hasValue) {
      valuesFile = args[++i];
    } else if (a == "--live") {
      live = true;
    } else if (a == "--meter" && hasValue) {
      orv::sim::SimMeter m;
      std::vector<int> refused;
      if (!ParseMeter(args[++i], m, refused)) {
        std::cerr << "meter_sim: bad meter \"" << args[i] << "\"\n";
        return Usage();
      }
      m.FillFromCatalogue(*catalogue);
      // Done after ParseMeter, so that refusals are tried before a hook set up there, wherever
      // "refuse=" stood in the spec.
      if (!refused.empty()) RefuseEntries(m, *catalogue, refused);
      addresses.push_back(m.address);
      sim.AddMeter(std::move(m));
    } else {
      return Usage();
    }
  }
  if (tcpPort < 0 && !pty && connectPort < 0) return Usage();
  if (addresses.empty()) {
    orv::sim::SimMeter m;
    m.FillFromCatalogue(*catalogue);
    addresses.push_back(m.address);
    sim.AddMeter(std::move(m));
  }
  if (faults) sim.SetFaultMix(mix, seed);
  if (distinct) {
    uint32_t next = 1;
    for (uint8_t address : addresses) sim.WithMeter(address, [&](orv::sim::SimMeter& m) { MakeDistinct(m, next); });
  }
  if (!valuesFile.empty()) {
    // Written after MakeDistinct, so the file shows the numbers served at the start; with --live
    // they change from the first pass of the loop on.
    std::ofstream out(valuesFile);
    for (uint8_t address : addresses)
      sim.WithMeter(address, [&](orv::sim::SimMeter& m) {
        for (const auto& [body, data] : m.values)
          out << orv::HexDump(orv::Bytes{address}) << "| " << orv::HexDump(body) << "| " << orv::HexDump(data) << "\n";
      });
  }
  if (holdAnswer > 0) {
    // N - 1 faultless entries go ahead of the held one: --hold-answer 3 queues two plain answers
    // and then HeldToNext. Queued entries come before the other sources of faults, so the count
    // also holds beside --faults.
    sim.InjectFault({}, holdAnswer - 1);
    sim.InjectFault({orv::sim::FaultKind::HeldToNext});
  }
  // Installed before the servers print their lines, so a script that waits for such a line may
  // signal at once; by default SIGUSR1 would end the process.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGUSR1, OnAway);
  std::signal(SIGUSR2, OnBack);
  try {
    std::unique_ptr<orv::sim::TcpMeterServer> tcp;
    std::unique_ptr<orv::sim::PtyMeterServer> ptyServer;
    if (tcpPort >= 0) {
      tcp = std::make_unique<orv::sim::TcpMeterServer>(sim, static_cast<uint16_t>(tcpPort), bind);
      // std::endl flushes, so a parent process reading through a pipe gets the line at once.
      std::cout << "tcp " << tcp->Port() << std::endl;
    }
    if (pty) {
      ptyServer = std::make_unique<orv::sim::PtyMeterServer>(sim, ptyLink);
      std::cout << "pty " << (ptyLink.empty() ? ptyServer->SlavePath() : ptyLink) << std::endl;
    }
    std::unique_ptr<orv::sim::TcpConnectingMeterServer> connecting;
    if (connectPort > 0) {
      connecting = std::make_unique<orv::sim::TcpConnectingMeterServer>(sim, connectHost, static_cast<uint16_t>(connectPort),
                                                                         std::chrono::seconds(1));
      std::cout << "connect " << connectHost << ":" << connectPort << std::endl;
    }
    const auto start = std::chrono::steady_clock::now();
    while (!g_stop) {
      // Away is looked at before back, so with both pending the port closes and opens again in one
      // pass. Each flag is cleared before acting on it, so a signal that arrives meanwhile is kept
      // for the next pass.
      if (g_away && tcp) {
        g_away = 0;
        tcp->Stop();
      }
      if (g_back && tcp) {
        g_back = 0;
        tcp->Restart();
      }
      if (!live) {
        sleep(1);  // a signal ends it early
        continue;
      }
      // Taken from the clock and not from the number of passes, so a sleep cut short by a signal
      // does not speed the values up.
      auto step = static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
      // Twenty steps per address: 10 s into the run address 1 stands at step 30 and address 2 at
      // step 50. WithMeter holds the simulator's lock, so no reply is built from a half-updated
      // meter.
      for (uint8_t address : addresses)  // each meter a little apart from the others
        sim.WithMeter(address, [&](orv::sim::SimMeter& m) { m.SetValuesAt(*catalogue, step + 20u * address); });
      sleep(1);
    }
  } catch (const std::exception& e) {
    std::cerr << "meter_sim: " << e.what() << "\n";
    return 1;
  }
  if (faults) {
    // The kinds count faults drawn from the mix, not queued ones, and "stale" covers stale-lost as
    // well. "replies" counts the requests that got as far as the choice of a fault, including
    // those left unanswered.
    const auto c = sim.Counts();
    std::cout << "replies " << c.replies << " overdue " << c.overdue << " status " << c.status << " twice " << c.twice
              << " stray " << c.stray << " echo " << c.echo << " noise " << c.noise << " split " << c.split << " copy "
              << c.copy << " status-data " << c.statusThenData << " stale " << c.stale << " short " << c.wrongLength
              << " lost " << c.lost << std::endl;
  }
  return 0;
}
