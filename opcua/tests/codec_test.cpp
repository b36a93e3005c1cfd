#include <gtest/gtest.h>

#include "opcua/ua_codec.h"

namespace ua {
namespace {

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(UaCodec, NodeIdsUseTheSmallestEncodingAndReadBack) {
  struct Case {
    NodeId id;
    const char* hex;
  } cases[] = {
      {NodeId::Num(0, 85), "0055"},
      {NodeId::Num(1, 0x1234), "01013412"},
      {NodeId::Num(0, 0x12345), "020000452301" "00"},
      {NodeId::Num(300, 5), "022c0105000000"},
      {NodeId::Str(1, "ab"), "0301000200000061" "62"},
  };
  for (const auto& c : cases) {
    Encoder e;
    e.Node(c.id);
    EXPECT_EQ(Hex(e.Buffer()), c.hex) << c.id.ToString();
    Decoder d(e.Buffer());
    EXPECT_EQ(d.Node(), c.id);
    EXPECT_EQ(d.Left(), 0u);
  }
}

TEST(UaCodec, DataValueCarriesOnlyWhatItsMaskSays) {
  DataValue v;
  v.mask = DataValue::kHasValue | DataValue::kHasStatus | DataValue::kHasSourceTime;
  v.value = Variant::Double(1.5);
  v.status = 0x80000000u;
  v.sourceTime = 133485408002500000LL;
  Encoder e;
  e.Value(v);
  EXPECT_EQ(Hex(e.Buffer()), "070b000000000000f83f00000080a0e5af76453cda01");
  Decoder d(e.Buffer());
  DataValue back = d.Value();
  EXPECT_EQ(back.mask, v.mask);
  EXPECT_EQ(back.value.type, kDouble);
  EXPECT_EQ(back.value.d, 1.5);
  EXPECT_EQ(back.status, v.status);
  EXPECT_EQ(back.sourceTime, v.sourceTime);
}

TEST(UaCodec, VariantsOfEveryBuiltInTypeAreSkippedInStep) {
  // A write request may carry any type: the decoder must land on the byte after it.
  Encoder e;
  e.U8(kGuid); e.Buffer().append(16, 'g');
  e.U8(kQualifiedName); e.QName({2, "q"});
  e.U8(kLocalizedText); e.Text(LocalizedText{"en", "t"});
  e.U8(kExtensionObject); e.Ext({NodeId::Num(0, 1), 1, "xyz"});
  e.U8(kExpandedNodeId | 0); e.U8(0x80); e.U8(7); e.Str("urn:x");  // expanded id with a namespace URI
  e.U8(kInt32 | 0x80 | 0x40); e.I32(2); e.I32(1); e.I32(2); e.I32(1); e.I32(2);  // array with dimensions
  e.U8(kDataValue); e.U8(1); e.U8(kBoolean); e.U8(1);
  e.U8(kDiagnosticInfo); e.U8(0x40 | 0x10); e.Str("info"); e.U8(0x01); e.I32(3);
  e.U8(0xEE);
  Decoder d(e.Buffer());
  for (uint8_t expected : {kGuid, kQualifiedName, kLocalizedText, kExtensionObject, kExpandedNodeId, kInt32, kDataValue,
                           kDiagnosticInfo}) {
    EXPECT_EQ(d.Var().type, expected);
  }
  EXPECT_EQ(d.U8(), 0xEE);
}

TEST(UaCodec, MalformedInputIsAnErrorNotACrash) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"string longer than message", std::string("\x10\x00\x00\x00" "ab", 6)},
      {"array count beyond message", std::string("\x86\xff\xff\xff\x7f", 5)},
      {"unknown node id encoding", std::string("\x11\x09", 2)},
      {"unknown variant type", std::string("\x3f", 1)},
      {"truncated double", std::string("\x0b\x00\x00", 3)},
      {"variants nested forever", std::string(200, '\x18')},
  };
  for (const auto& c : cases) {
    Decoder d(c.bytes);
    EXPECT_THROW(d.Var(), DecodeError) << c.name;
  }
}

}  // namespace
}  // namespace ua
