/*
 * Gives line transports their stoppable waits and the re-read of an incomplete answer, and
 * computes serial port settings and time-outs. Ordinary waits run on the injected clock, but
 * waiting for a test peer takes real time. The port functions touch no device.
 */
#include "core/protocol/transport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace orv {

bool LineTransport::Sleep(int ms) {
  if (ms <= 0) return !(ctx_.stop && ctx_.stop->load());
  return !ctx_.clock->SleepFor(std::chrono::milliseconds(ms), ctx_.stop);
}

void LineTransport::AwaitPeerSilence() {
  if (!ctx_.peerSilent) return;
  // Real time is needed here: a manual clock could use up the 30 s before the peer had done
  // anything.
  const auto failSafe = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ctx_.peerSilent() && std::chrono::steady_clock::now() < failSafe && !(ctx_.stop && ctx_.stop->load()))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool LineTransport::AwaitWhole(Bytes& answer, uint8_t typeCrc, int ms) {
  constexpr int kStepMs = 5;
  for (int waited = 0; waited < ms; waited += kStepMs) {
    if (!Sleep(std::min(kStepMs, ms - waited))) return false;
    const Bytes more = TakeArrived();
    answer.insert(answer.end(), more.begin(), more.end());
    // Completeness is judged only when new bytes came, so without any the full wait ends in false.
    // Bytes already taken stay in `answer` either way.
    if (!more.empty() && WholeFrames(answer, typeCrc)) return true;
  }
  return false;
}

void LineTransport::Log(std::string_view text) {
  if (ctx_.log) ctx_.log->Line(text);
}

std::string PortSettingsKey(int32_t speed, std::string_view parity, bool blanks) {
  const char* sep = blanks ? " " : "";
  return "baud=" + std::to_string(speed) + sep + "parity=" + std::string(parity) + sep + "data=8" + sep + "stop=1";
}

namespace {
// Rounds to the nearest integer, halves to even.
uint32_t RoundHalfEven(double x) {
  double r = std::round(x);
  // std::round takes 2.5 to 3; halving first gives round(1.25) = 1, doubled to 2.
  if (std::fabs(x - std::trunc(x)) == 0.5) r = 2.0 * std::round(x / 2.0);
  return r < 0 ? 0 : static_cast<uint32_t>(r);
}
}  // namespace

ComTimeouts ComputeComTimeouts(int T, int readBase, int32_t& speed, int timeoutProfil,
                               const std::optional<ModemTimeouts>& modem) {
  ComTimeouts t;
  if (T >= 700) {
    t.ReadTotalTimeoutConstant = static_cast<uint32_t>(T);
    t.WriteTotalTimeoutMultiplier = 1000;
    t.WriteTotalTimeoutConstant = 1000;
  } else {
    if (speed < 1) speed = 300;
    // With T and readBase 10, speed 9600 and timeoutProfil 0, the interval is 12 + 10 = 22 and the
    // constant 23 + 110 = 133.
    t.ReadIntervalTimeout = RoundHalfEven((timeoutProfil + 12) * 9600.0 / speed) + static_cast<uint32_t>(T);
    t.ReadTotalTimeoutConstant =
        RoundHalfEven(220.0 / speed * 1000) + static_cast<uint32_t>(timeoutProfil + 100 + readBase);
  }
  if (modem) {
    auto slowRead = [&t](uint32_t constant) {
      t.ReadIntervalTimeout = 0;
      t.ReadTotalTimeoutMultiplier = 0;
      t.ReadTotalTimeoutConstant = constant;
      t.WriteTotalTimeoutMultiplier = 1000;
      t.WriteTotalTimeoutConstant = 1000;
    };
    int skip = modem->Timeout_propuska_packeta_merc228;
    // A negative skip is ruled out before the cast, which would make it a huge unsigned value.
    if (skip >= 0 && t.ReadTotalTimeoutConstant < static_cast<uint32_t>(skip)) slowRead(static_cast<uint32_t>(skip));
    if (t.ReadTotalTimeoutConstant < 1100) slowRead(1100);
    // Must come last, or the 1100 floor above would raise the 111 again.
    if (T == 111) {
      t.ReadTotalTimeoutConstant = 111;
      t.WriteTotalTimeoutMultiplier = 200;
      t.WriteTotalTimeoutConstant = 200;
    }
  }
  return t;
}

}  // namespace orv
