/*
 * Checks how a gateway channel frames requests and takes answers apart. Wrap numbers each packet
 * from modem.Nomer_Packeta, and Unwrap compares an answer with that last number, so the answer
 * test calls Wrap before it feeds in packets made by BuildGatewayPacket. Error texts are read back
 * through the modem's run-time state. Each test gets a fresh fixture, so numbering starts from 0
 * again.
 */
#include "core/gsm/gateway.h"

#include <gtest/gtest.h>

#include "core/archives/tests/temp_dir.h"
#include "core/text.h"

using namespace orv;

namespace {

struct GatewayFixture : ::testing::Test {
  GatewayFixture() {
    modem.Name = "gw";
    modem.NomerPortaMerc228 = 1;
  }
  TGSMmodem modem;
  ManualClock clock;
  // Stands after modem and clock because members are built in declaration order. The channel works
  // through the pointer, so modem fields that a test changes later take effect. The null third
  // argument means no log.
  GatewayChannel ch{&modem, clock, nullptr};
};

}  // namespace

TEST_F(GatewayFixture, WrapsTheWorkedExample) {
  EXPECT_EQ(Crc24(Bytes{0x01, 0x00, 0x03, 0x00, 0x01}), 0xFF5F0Fu);
  // The CRC comes first, low byte first (0xFF5F0F gives 0F 5F FF). The five bytes it was computed
  // from follow: number 1, length 3, port 1. Then come the payload and one trailer byte.
  EXPECT_EQ(ch.Wrap(Bytes{0x01, 0x00, 0xFE}),
            (Bytes{0x0F, 0x5F, 0xFF, 0x01, 0x00, 0x03, 0x00, 0x01, 0x01, 0x00, 0xFE, 0xFE}));
  EXPECT_EQ(modem.Nomer_Packeta, 1);

  // After 65000 the next number is 1, not 65001; bytes 3 and 4 hold it, low byte first.
  modem.Nomer_Packeta = 65000;
  Bytes p = ch.Wrap(Bytes{0x01});
  EXPECT_EQ(p[3], 1);
  EXPECT_EQ(p[4], 0);
  EXPECT_EQ(ch.WrapService(Bytes{0x01})[7], 0) << "service packets go to port 0";
}

TEST_F(GatewayFixture, TimeoutCodesAndSettingsPacket) {
  // 15001 gives 0x3C, not the 0x3F of 15000, so a value above 15000 is not clamped to the code of
  // 15000.
  const std::pair<int, uint8_t> cases[] = {{600, 0x26}, {4, 0x04}, {15000, 0x3F}, {15001, 0x3C}, {95, 0x19}, {1000, 0x31}};
  for (auto [ms, code] : cases) EXPECT_EQ(TimeoutCode(ms), code) << ms;
  Bytes s = ch.SettingsPacket();
  ASSERT_EQ(s.size(), 13u);
  // Leaves out CRC, number, length and trailer. What remains is port 0 and four payload bytes, the
  // last two equal to the codes of 600 and 4 above.
  EXPECT_EQ(Bytes(s.begin() + 7, s.end() - 1), (Bytes{0x00, 0x01, 0x16, 0x26, 0x04}));
  EXPECT_EQ(modem.Nomer_Packeta, 1) << "the settings packet uses up a number";
}

TEST_F(GatewayFixture, UnwrapChecksEveryPacket) {
  const Bytes frame = {0x11, 0x00, 0x20, 0x21};
  auto answerTo = [&](uint16_t n, const Bytes& payload) { return BuildGatewayPacket(n, 1, payload); };
  ch.Wrap(frame);
  ch.Wrap(frame);  // packet 2 is outstanding

  EXPECT_EQ(ch.Unwrap(answerTo(2, frame)), frame);
  EXPECT_EQ(modem.run.Snapshot().Errors, "Успешно получен пакет N 2");

  // Five '+' bytes mark an answer that is one packet late, which a caller can tell from the empty
  // result for number 7.
  EXPECT_EQ(ch.Unwrap(answerTo(1, frame)), Bytes(5, '+')) << "the answer to the packet before";
  EXPECT_EQ(modem.run.Snapshot().Errors, "Пришел пакет N1, а отправляли 2");
  EXPECT_TRUE(ch.Unwrap(answerTo(7, frame)).empty());

  Bytes bad = answerTo(2, frame);
  bad[1] ^= 0xFF;
  EXPECT_TRUE(ch.Unwrap(bad).empty());
  EXPECT_EQ(modem.run.Snapshot().Errors.rfind("Ошибка контрольной суммый CRC24 в пакете N 0 . Пакет: ", 0), 0u);

  Bytes cut = answerTo(2, frame);
  cut.pop_back();
  EXPECT_TRUE(ch.Unwrap(cut).empty()) << "a length beyond the bytes received";
  EXPECT_TRUE(ch.Unwrap(Bytes(9, 0)).empty());
  EXPECT_TRUE(ch.Unwrap(Bytes{}).empty());
  EXPECT_EQ(modem.run.Snapshot().Errors, "Нет ответа на запрос");

  // A late answer followed by the right one: the second packet counts.
  Bytes two = answerTo(1, Bytes(8, 0x55));
  Bytes second = answerTo(2, frame);
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(ch.Unwrap(two), frame);

  // A second packet that fails its check is never used.
  two.back() = 0;            // its trailer is not checked, so spoil its header instead
  // The size difference is the offset where the second packet starts, so this flips a bit in its
  // CRC while the first packet stays intact.
  two[two.size() - second.size()] ^= 0x01;
  EXPECT_TRUE(ch.Unwrap(two).empty());
  EXPECT_EQ(modem.run.Snapshot().Errors.rfind("()Ошибка контрольной суммый CRC24 в пакете N 1 . Пакет: ", 0), 0u);
  Bytes trailing = answerTo(1, Bytes(8, 0x55));
  trailing.insert(trailing.end(), second.begin(), second.end() - 2);
  EXPECT_TRUE(ch.Unwrap(trailing).empty()) << "a cut second packet";
}

TEST_F(GatewayFixture, PlainModemsPassBytesThroughAndErrorsAreLogged) {
  orv::testing::TempDir dir;
  ExchangeLog log(dir.path() / "Err_crc1.txt", clock);
  log.SetEnabled(true);
  GatewayChannel logged(&modem, clock, &log);
  Bytes bad = BuildGatewayPacket(1, 1, Bytes{1, 2, 3});
  bad[0] ^= 1;
  logged.Unwrap(bad);
  EXPECT_NE(orv::testing::ReadFile(log.File()).find(Utf8ToCp1251(" Ошибка контрольной суммый CRC24 в пакете N 0 . Пакет: ")), std::string::npos);

  // Must come after the log check: a modem of this type gets its bytes passed through, with no CRC
  // to fail.
  modem.TypeGSMmodem = kGsmTypeOther;
  EXPECT_EQ(ch.Wrap(Bytes{1, 2}), (Bytes{1, 2}));
  EXPECT_EQ(ch.Unwrap(Bytes{3, 4}), (Bytes{3, 4}));
  GatewayChannel none(nullptr, clock, nullptr);
  EXPECT_EQ(none.Wrap(Bytes{1}), Bytes{1});
}
