#include <gtest/gtest.h>

#include "core/protocol/frames.h"

namespace orv {
namespace {

TEST(Checksums, KnownValues) {
  const Bytes f{0x01, 0x00};
  EXPECT_EQ(XorChecksum(f), 0xFE);
  EXPECT_EQ(Crc16Modbus(f), (std::array<uint8_t, 2>{0x00, 0x20}));
  EXPECT_EQ(Crc16Modbus(AsBytes("123456789")), (std::array<uint8_t, 2>{0x37, 0x4B}));
  EXPECT_EQ(XorChecksum({}), 0xFF);
  EXPECT_EQ(Crc16Modbus({}), (std::array<uint8_t, 2>{0xFF, 0xFF}));
}

TEST(Checksums, AnswerCheck) {
  struct Case {
    Bytes answer;
    uint8_t typeCrc;
    bool passes;
  } cases[] = {
      {{0x01, 0x00}, 0, false},                    // two bytes never pass
      {{0x01, 0xFE}, 1, false},
      {{0x01, 0x00, 0xFE}, 1, true},               // XOR of 01 00
      {{0x01, 0x00, 0xFF}, 1, false},
      {BuildFrame(0x01, Bytes{}, 2), 2, true},     // 3 bytes: one byte plus two CRC bytes
      {{0x01, 0x00, 0x20}, 2, false},              // the CRC of 01 00 after the wrong byte count
      {{0x01, 0x00, 0x00, 0x20}, 2, true},
      {{0x01, 0x00, 0x00, 0x21}, 2, false},
      {{0x01, 0x02, 0x03}, 0, true},               // kind not known yet: any 3 bytes
      {{0x01, 0x02, 0x03, 0x04, 0x05}, 0, true},
      {{0x01, 0x02, 0x03}, 3, false},              // a foreign kind has nothing to check by: never passes
      {{0x01, 0x00, 0xFE}, 3, false},
      {BuildFrame(0x01, Bytes{0x00}, 2), 255, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckAnswerChecksum(c.answer, c.typeCrc), c.passes) << HexDump(c.answer) << int(c.typeCrc);
  // A real answer passes with its own kind and fails with the other.
  Bytes a = BuildFrame(0x11, Bytes{0x00, 0x59, 0xD8}, 2);
  EXPECT_TRUE(CheckAnswerChecksum(a, 2));
  EXPECT_FALSE(CheckAnswerChecksum(a, 1));
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// What a line hears is cut into whole frames: those of the meter awaited by its checksum kind and
// the length its request may have, others of either kind (one line may carry meters of both),
// and noise skipped. A piece missing at the end is left for the next read.
TEST(Frames, CutIntoWholeFramesPastNoise) {
  const AnswerShape three = AnswerShape::Exactly(3);
  const Bytes answer = BuildFrame(7, Bytes{0x00, 0x12, 0x34}, kTypeCrcCrc16);
  // The head of `headed` is a status frame itself: 07 00 ... whose CRC happens to fit.
  Bytes headed;
  for (uint8_t v = 0; headed.empty(); ++v) {
    const Bytes status = BuildFrame(7, Bytes{v}, kTypeCrcCrc16);
    const Bytes f = BuildFrame(7, Bytes{v, status[2], status[3]}, kTypeCrcCrc16);
    if (CheckAnswerChecksum(ByteView(f).first(4), kTypeCrcCrc16)) headed = f;
  }
  const Bytes other = BuildFrame(3, Bytes{0x00}, kTypeCrcXor), status = BuildFrame(7, Bytes{0x05}, kTypeCrcCrc16),
              shortOne = BuildFrame(7, Bytes{0x00, 0x12}, kTypeCrcCrc16);
  Bytes spoiled = answer;
  spoiled.back() ^= 0x01;
  struct Piece {
    size_t at, size;
    bool awaited, fits;
  };
  struct Case {
    const char* what;
    Bytes heard;
    std::vector<Piece> pieces;
    size_t rest;
  } cases[] = {
      {"the answer", answer, {{0, 6, true, true}}, 6},
      {"noise before the answer", Join({Bytes{0x00, 0xFF, 0x07}, answer}), {{3, 6, true, true}}, 9},
      {"another meter's frame of the other kind, then the answer", Join({other, answer}), {{0, 3, false, false}, {3, 6, true, true}}, 9},
      {"a status, then a frame of the meter", Join({status, answer}), {{0, 4, true, true}, {4, 6, true, true}}, 10},
      {"a frame whose head is a frame too", headed, {{0, 6, true, true}}, 6},
      {"the answer and the head of another", Join({answer, Bytes{0x03, 0x00}}), {{0, 6, true, true}}, 6},
      {"a length the request cannot have, ending the read", shortOne, {{0, 5, true, false}}, 5},
      {"a checksum that does not hold", spoiled, {}, 0},
      {"a lone address byte", Bytes{0x07}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameCutter cut(c.heard, AwaitedFrames{7, 1u << kTypeCrcCrc16, three});
    std::vector<Piece> got;
    for (FramePiece p; cut.Next(p);) got.push_back({p.at, p.size, p.awaited, p.fits});
    ASSERT_EQ(got.size(), c.pieces.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].at, c.pieces[i].at);
      EXPECT_EQ(got[i].size, c.pieces[i].size);
      EXPECT_EQ(got[i].awaited, c.pieces[i].awaited);
      EXPECT_EQ(got[i].fits, c.pieces[i].fits);
    }
    EXPECT_EQ(cut.Rest(), c.rest);
  }
}

// A read may end once what was heard ends in a whole frame, whatever came before it.
TEST(Frames, WholeWhenTheReadEndsInAFrame) {
  const Bytes crc = BuildFrame(1, Bytes{0x00, 0x12, 0x34}, kTypeCrcCrc16), xr = BuildFrame(3, Bytes{0x00}, kTypeCrcXor);
  struct Case {
    const char* what;
    Bytes heard;
    bool whole;
  } cases[] = {
      {"one frame", crc, true},
      {"two frames of both kinds", Join({crc, xr}), true},
      {"noise, then a frame", Join({Bytes{0x00, 0xFF}, crc}), true},
      {"a frame and the start of the next", Join({xr, Bytes{0x01, 0x00, 0x12}}), false},
      {"the first part of a frame", Bytes(crc.begin(), crc.begin() + 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(WholeFrames(c.heard, kTypeCrcCrc16), c.whole) << c.what;
}

// A read of junk costs work linear in its length: each place is looked at a bounded number of
// times, however the junk is made (random, or the awaited meter's address again and again).
TEST(Frames, CuttingJunkIsLinear) {
  std::vector<Bytes> junks;
  Bytes random(65536);
  uint32_t x = 12345;
  for (uint8_t& b : random) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  junks.push_back(random);
  junks.push_back(Bytes(65536, 0x07));
  junks.push_back(Bytes(65536, 0x03));
  for (const Bytes& junk : junks) {
    FrameCutter cut(junk, AwaitedFrames{7, (1u << kTypeCrcXor) | (1u << kTypeCrcCrc16), AnswerShape::Exactly(3)});
    for (FramePiece p; cut.Next(p);) {
    }
    EXPECT_LE(cut.Steps(), junk.size() * (6 + kMaxOtherFrameBytes) + kMaxFrameBytes * kMaxFrameBytes);
  }
}

TEST(Frames, ToBcd) {
  const std::pair<int, uint8_t> cases[] = {{0, 0x00}, {7, 0x07}, {23, 0x23}, {59, 0x59}, {99, 0x99}, {100, 0}, {-1, 0}};
  for (auto [v, bcd] : cases) EXPECT_EQ(ToBcd(v), bcd) << v;
}

TEST(Frames, RequestFrames) {
  auto withCrc = [](Bytes b) {
    auto c = Crc16Modbus(b);
    b.push_back(c[0]);
    b.push_back(c[1]);
    return b;
  };
  EXPECT_EQ(BroadcastLatchFrame(2), withCrc({0xFE, 0x03, 0x08, 0x55, 0xAA, 0x33, 0xCC}));
  EXPECT_EQ(BroadcastLatchFrame(1), (Bytes{0xFE, 0x03, 0x08, 0x55, 0xAA, 0x33, 0xCC, XorChecksum(Bytes{0xFE, 0x03, 0x08, 0x55, 0xAA, 0x33, 0xCC})}));
  EXPECT_EQ(LineTestFrame(1, 0), (Bytes{0x01, 0x00}));  // kind 0: no checksum at all
  EXPECT_EQ(LineTestFrame(1, 1), (Bytes{0x01, 0x00, 0xFE}));
  EXPECT_EQ(LineTestFrame(1, 2), (Bytes{0x01, 0x00, 0x00, 0x20}));
  EXPECT_EQ(SetTimeFrame(5, 7, 23, 59, 0), (Bytes{0x05, 0x03, 0x0D, 0x07, 0x23, 0x59}));
  EXPECT_EQ(OpenChannelFrame(5, "123456", 0), (Bytes{0x05, 0x01, '1', '2', '3', '4', '5', '6'}));
  EXPECT_THROW(OpenChannelFrame(5, "12345", 0), std::invalid_argument);
  EXPECT_EQ(VariantFrame(5, 0), (Bytes{0x05, 0x08, 0x12}));
  EXPECT_EQ(ParamFrame(5, 0x08, 0x14, std::string("\x11\x00", 2), 0), (Bytes{0x05, 0x08, 0x14, 0x11, 0x00}));
  EXPECT_EQ(ProfilePointerFrame(5, 1, 0), (Bytes{0x05, 0x08, 0x04}));
  EXPECT_EQ(ProfilePointerFrame(5, 2, 0), (Bytes{0x05, 0x08, 0x04, 0x01}));
  EXPECT_EQ(MemoryReadFrame(5, 0x03, 0x1230, 0x10, 0), (Bytes{0x05, 0x06, 0x03, 0x12, 0x30, 0x10}));
}

// A meter compares the windows-1251 bytes of its password, as the meter list file holds them:
// six letters are six bytes whatever their UTF-8 length inside the program.
TEST(Frames, ChannelPasswordIsItsWindows1251Bytes) {
  struct Case {
    std::string password;  // UTF-8, as the program keeps it
    std::optional<std::string> bytes;
    std::string problem;
  } cases[] = {
      {"123456", "123456", ""},
      {"пароль", "\xEF\xE0\xF0\xEE\xEB\xFC", ""},          // 12 bytes of UTF-8
      {"Ёж€ №1", "\xA8\xE6\x88\x20\xB9\x31", ""},          // letters beyond the alphabet, a blank
      {"", std::nullopt, "пароль не задан"},
      {"пар", std::nullopt, "в пароле 3 знака, а пароль счетчика — ровно 6 знаков"},
      {"12345", std::nullopt, "в пароле 5 знаков, а пароль счетчика — ровно 6 знаков"},
      {"парол", std::nullopt, "в пароле 5 знаков, а пароль счетчика — ровно 6 знаков"},  // 10 bytes of UTF-8
      {"1", std::nullopt, "в пароле 1 знак, а пароль счетчика — ровно 6 знаков"},
      {"пароль1", std::nullopt, "в пароле 7 знаков, а пароль счетчика — ровно 6 знаков"},
      {"密码密码密码", std::nullopt, "в пароле есть знак, которого нет в кодировке windows-1251"},
      {"abcde\xFF", std::nullopt, "в пароле есть знак, которого нет в кодировке windows-1251"},  // no UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(ChannelPasswordBytes(c.password), c.bytes);
    EXPECT_EQ(ChannelPasswordProblem(c.password), c.problem);
  }
  EXPECT_EQ(OpenChannelFrame(5, *ChannelPasswordBytes("пароль"), 0),
            (Bytes{0x05, 0x01, 0xEF, 0xE0, 0xF0, 0xEE, 0xEB, 0xFC}));
}

TEST(Frames, HexDumps) {
  EXPECT_EQ(HexDump(Bytes{0x01, 0x00, 0xFE}), "01 00 FE ");
  EXPECT_EQ(HexDump(Bytes{}), "");
  struct Case {
    Bytes bytes;
    size_t offset;
    std::string dump;
  } cases[] = {
      {OpenChannelFrame(0x2A, "secret", 1), 0, "2A 01 ** ** ** ** ** ** " + HexDump(Bytes{XorChecksum(OpenChannelFrame(0x2A, "secret", 0))})},
      {OpenChannelFrame(0x2A, "000000", 2), 0, "2A 01 ** ** ** ** ** ** " + HexDump(ByteView(OpenChannelFrame(0x2A, "000000", 2)).last(2))},
      {Bytes{0x2A, 0x01, 0x31, 0x32}, 0, "2A 01 ** ** "},           // a cut-off request still hides what it has
      {Bytes{0x2A, 0x08, 0x31, 0x32}, 0, "2A 08 31 32 "},           // other requests dump as they are
      {Bytes{0xAA, 0xBB, 0x2A, 0x01, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x77}, 2, "AA BB 2A 01 ** ** ** ** ** ** 77 "},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDumpMasked(c.bytes, c.offset), c.dump);
}

}  // namespace
}  // namespace orv
