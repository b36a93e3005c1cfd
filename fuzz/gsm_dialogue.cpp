// The AT dialogue with a GSM modem, on whatever the modem answers.
//
// Input: the modem's settings (kind, attempts, pauses, per-group dialling), the order of the
// dialogue steps, then the answers of the modem, one per read (each with its length first).
// Checks: nothing written to the modem is longer than the 400 bytes a write may hold; a dial
// counts as up only when the modem answered "CONNECT 9600" after the dial command, and a hang-up
// as confirmed only when it answered "OK"; every step ends within a bounded number of reads
// (the clock moves with each read, as a port's time-out does).
#include <string>
#include <vector>

#include "core/gsm/modem_dialogue.h"
#include "fuzz/fuzz_input.h"

using namespace orv;
using orv::fuzz::FuzzInput;

namespace {

constexpr int kMaxReadsPerStep = 4000;

class FuzzedModem final : public ModemPort {
 public:
  FuzzedModem(FuzzInput& in, ManualClock& clock) : in_(in), clock_(clock) {}
  void Write(std::string_view bytes) override {
    FUZZ_CHECK(bytes.size() <= 400, "a write longer than the modem takes");
    lastWrite = std::string(bytes);
    if (lastWrite.starts_with("ATD")) sinceDial.clear();
  }
  std::string Read() override {
    ++reads;
    clock_.Advance(std::chrono::milliseconds(50));
    std::string a(in_.Left() ? in_.Take(in_.Byte() % 64) : std::string_view{});
    sinceDial += a;
    lastAnswer = a;
    return a;
  }
  std::string lastWrite, lastAnswer, sinceDial;
  int reads = 0;

 private:
  FuzzInput& in_;
  ManualClock& clock_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  TGSMmodem modem;
  modem.Name = "gw";
  modem.NomerTelefona = "+79001112233";
  modem.TypeGSMmodem = in.Bool() ? kGsmTypeMercury228 : kGsmTypeOther;
  modem.count_povtor_nabor = in.Range(0, 3);
  modem.Interval_megdu_popitkami = in.Range(0, 5);
  modem.Interval_megdu_sborom_dannih = in.Range(0, 3);
  modem.Disconnect_after_opros = in.Bool();
  modem.Zvonit_na_neskolko_GSMmodemov = in.Bool();
  modem.First_Zapusk = in.Bool();
  const std::string group(in.Take(in.Range(0, 12)));
  const uint8_t steps = in.Byte();

  ManualClock clock;
  clock.SetLocal(EncodeDateTime({2024, 5, 1, 10, 30, 5}));
  FuzzedModem port(in, clock);
  GatewayChannel gateway(&modem, clock, nullptr);
  GsmDialogue dialogue(modem, port, clock, [] { return true; }, nullptr, &gateway);

  for (int s = 0; s < 4; ++s) {
    const int before = port.reads;
    switch (steps >> (2 * s) & 3) {
      case 0:
        dialogue.CheckRegistration();
        break;
      case 1: {
        const bool up = dialogue.Dial("+79005556677", group);
        FUZZ_CHECK(!up || port.sinceDial.find("CONNECT 9600") != std::string::npos, "a dial up without CONNECT 9600");
        FUZZ_CHECK(up == modem.run.Connected(), "the dial's result and the modem's state differ");
        break;
      }
      case 2: {
        const bool connected = modem.run.Connected();
        const bool ok = dialogue.HangUp();
        FUZZ_CHECK(!ok || (connected && port.lastAnswer.find("OK") != std::string::npos), "a hang-up confirmed without OK");
        FUZZ_CHECK(!modem.run.Connected(), "still connected after a hang-up");
        break;
      }
      default:
        dialogue.EndSession(false);
        break;
    }
    FUZZ_CHECK(port.reads - before <= kMaxReadsPerStep, "a dialogue step that does not end");
  }
  return 0;
}
