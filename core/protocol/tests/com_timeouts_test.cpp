/*
 * Checks by a table of settings which serial port time-outs come out and what speed is left
 * afterwards, and by exact strings how a port's settings are spelled as a key.
 */
#include <gtest/gtest.h>

#include "core/protocol/transport.h"

namespace orv {
namespace {

TEST(ComTimeouts, FromTheSettings) {
  struct Case {
    const char* what;
    int T, readBase, speed, profil;
    std::optional<ModemTimeouts> modem;
    // In the rows with T 10 and no modem the first number fits T + 115200 / speed + profil, 10 +
    // 12 + 0 = 22 at 9600; readBase moves only the third.
    ComTimeouts want;
    int speedAfter;
  } cases[] = {
      {"9600 baud, T 10", 10, 10, 9600, 0, std::nullopt, {22, 0, 133, 0, 0}, 9600},
      {"profile reading adds its time", 10, 10, 9600, 10, std::nullopt, {32, 0, 143, 0, 0}, 9600},
      {"T 700: fixed read and write", 700, 700, 9600, 0, std::nullopt, {0, 0, 700, 1000, 1000}, 9600},
      {"T 700 ignores the speed", 700, 700, 0, 0, std::nullopt, {0, 0, 700, 1000, 1000}, 0},
      {"speed 0 runs at 300", 10, 10, 0, 0, std::nullopt, {394, 0, 843, 0, 0}, 300},
      {"halves round to even", 10, 10, 46080, 0, std::nullopt, {12, 0, 115, 0, 0}, 46080},  // 2.5 -> 2
      {"leaving modem mode uses the meter's time-out", 10, 50, 9600, 0, std::nullopt, {22, 0, 173, 0, 0}, 9600},
      {"modem: packet skip time", 10, 10, 9600, 0, ModemTimeouts{0, 3000}, {0, 0, 3000, 1000, 1000}, 9600},
      {"modem: at least 1100", 10, 10, 9600, 0, ModemTimeouts{0, -1}, {0, 0, 1100, 1000, 1000}, 9600},
      {"modem: T 111 wins", 111, 111, 9600, 0, ModemTimeouts{0, 5000}, {0, 0, 111, 200, 200}, 9600},
  };
  for (const auto& c : cases) {
    // The call may write the speed back (0 becomes 300, but stays 0 with T 700), so it gets a
    // mutable copy.
    int32_t speed = c.speed;
    EXPECT_EQ(ComputeComTimeouts(c.T, c.readBase, speed, c.profil, c.modem), c.want) << c.what;
    EXPECT_EQ(speed, c.speedAfter) << c.what;
  }
}

TEST(ComTimeouts, SettingsKey) {
  // By default the fields run together; passing true puts blanks between them, which makes a
  // different key.
  EXPECT_EQ(PortSettingsKey(9600, "E"), "baud=9600parity=Edata=8stop=1");
  EXPECT_EQ(PortSettingsKey(9600, "E", true), "baud=9600 parity=E data=8 stop=1");
}

}  // namespace
}  // namespace orv
