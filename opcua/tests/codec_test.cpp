/*
 * Tests the binary codec and index ranges on in-memory values, with no server or channel. The
 * codec tests either encode a value, compare its exact bytes and read it back, or feed the decoder
 * hand-built bytes, sound or malformed. The index range test parses a text range, applies it to a
 * variant in place and checks both the status and what remains.
 */
#include <gtest/gtest.h>

#include "opcua/index_range.h"
#include "opcua/ua_codec.h"
#include "opcua/ua_ids.h"

namespace ua {
namespace {

// Two lower-case digits per byte, high half first. The loop variable must be unsigned: with a
// signed char, a byte such as 0x80 would shift to a negative index into the digit table.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The form grows only when a part does not fit: 85 in namespace 0 takes two bytes, 0x1234 in
// namespace 1 takes four. Either an id above 16 bits (0x12345) or a namespace above 8 bits (300,
// written 2c01) forces the seven-byte form. Numbers are little-endian, so 0x1234 appears as 3412.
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
    // Nothing may be left over, or the next field of a real message would be read from the wrong
    // place.
    EXPECT_EQ(d.Left(), 0u);
  }
}

TEST(UaCodec, DataValueCarriesOnlyWhatItsMaskSays) {
  DataValue v;
  // The three flags make up the leading 07 of the expected bytes. After it come the variant (0b
  // and eight bytes for 1.5), the status 00000080 and the source time, with no filler for absent
  // fields.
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
  // A Guid is 16 raw bytes with no length in front.
  e.U8(kGuid); e.Buffer().append(16, 'g');
  e.U8(kQualifiedName); e.QName({2, "q"});
  e.U8(kLocalizedText); e.Text(LocalizedText{"en", "t"});
  e.U8(kExtensionObject); e.Ext({NodeId::Num(0, 1), 1, "xyz"});
  e.U8(kExpandedNodeId | 0); e.U8(0x80); e.U8(7); e.Str("urn:x");  // expanded id with a namespace URI
  // The type byte also flags an array and its dimensions: two elements, 1 and 2, then one
  // dimension of 2.
  e.U8(kInt32 | 0x80 | 0x40); e.I32(2); e.I32(1); e.I32(2); e.I32(1); e.I32(2);  // array with dimensions
  e.U8(kDataValue); e.U8(1); e.U8(kBoolean); e.U8(1);
  // The mask announces a string and a nested diagnostic, which has its own mask and one integer.
  e.U8(kDiagnosticInfo); e.U8(0x40 | 0x10); e.Str("info"); e.U8(0x01); e.I32(3);
  // A marker after the last variant, to show that this one too was consumed exactly.
  e.U8(0xEE);
  Decoder d(e.Buffer());
  // One byte too many or too few in any variant shifts the type bytes of those after it.
  for (uint8_t expected : {kGuid, kQualifiedName, kLocalizedText, kExtensionObject, kExpandedNodeId, kInt32, kDataValue,
                           kDiagnosticInfo}) {
    EXPECT_EQ(d.Var().type, expected);
  }
  EXPECT_EQ(d.U8(), 0xEE);
}

TEST(UaCodec, MalformedInputIsAnErrorNotACrash) {
  struct Case {
    const char* name;
    // Built with explicit lengths, since a plain literal would end at its first zero byte.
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
    // The huge array count, 0x7fffffff, must be refused by this exception as well, not by a failed
    // allocation.
    EXPECT_THROW(d.Var(), DecodeError) << c.name;
  }
}

// Index ranges as text and what they select: elements of arrays, bytes of strings and byte
// strings (of each string in a string array, with a second dimension); bounds past the end are
// cut, a first index past the end or a range on a scalar selects nothing.
TEST(IndexRanges, ParseAndSelectPartsOfArraysAndStrings) {
  // Bounds must rise strictly, so "1:1" is refused although "1" is a valid range.
  for (const char* bad : {"", ",", "1,", ",1", "a", "-1", "+1", " 1", "1 ", "1:1", "2:1", "1:", ":2", "1:2:3", "0x1", "1.5"}) {
    IndexRange r;
    EXPECT_FALSE(ParseIndexRange(bad, r)) << '"' << bad << '"';
  }
  const Variant names = Variant::StrArray({"alpha", "beta", "gamma"});
  Variant bytes = Variant::Str("abcdef");
  // Only the type tag changes; the bytes stay in the same string member, which the check below
  // reads for both types.
  bytes.type = kByteString;
  struct Case {
    const char* range;
    Variant value;
    uint32_t status;
    std::vector<std::string> strings;  // what is left of a string array, or
    std::string text;                  // of a string
  } cases[] = {
      {"0", names, status::Good, {"alpha"}, ""},
      {"1:2", names, status::Good, {"beta", "gamma"}, ""},
      {"2:99", names, status::Good, {"gamma"}, ""},
      {"3", names, status::BadIndexRangeNoData, {}, ""},
      {"0:1,1:2", names, status::Good, {"lp", "et"}, ""},
      {"0:2,4:9", names, status::BadIndexRangeNoData, {}, ""},  // "beta" has no byte 4
      {"0,0,0", names, status::BadIndexRangeNoData, {}, ""},
      {"1:3", Variant::Str("orvanta"), status::Good, {}, "rva"},
      {"6:10", Variant::Str("orvanta"), status::Good, {}, "a"},
      {"7", Variant::Str("orvanta"), status::BadIndexRangeNoData, {}, ""},
      {"2", bytes, status::Good, {}, "c"},
      {"0,0", Variant::Str("orvanta"), status::BadIndexRangeNoData, {}, ""},
      {"0", Variant::Double(1.5), status::BadIndexRangeNoData, {}, ""},
      {"0", Variant::Str(""), status::BadIndexRangeNoData, {}, ""},
      {"4294967296", names, status::BadIndexRangeNoData, {}, ""},
  };
  // Not const, because applying a range cuts the case's own value down. Bounds are inclusive and
  // count from 0: "0:1,1:2" keeps "alpha" and "beta", then bytes 1 and 2 of each, "lp" and "et".
  for (Case& c : cases) {
    SCOPED_TRACE(c.range);
    IndexRange r;
    // Even 4294967296 must parse. Cut to 32 bits it would become 0 and wrongly select "alpha"
    // instead of no data.
    ASSERT_TRUE(ParseIndexRange(c.range, r));
    ASSERT_EQ(ApplyIndexRange(r, c.value), c.status);
    if (c.status != status::Good) continue;
    if (c.value.IsScalar()) {
      EXPECT_EQ(c.value.s, c.text);
    } else {
      EXPECT_EQ(c.value.strings, c.strings);
      // The length is held apart from the elements, so it has to shrink with them.
      EXPECT_EQ(c.value.arrayLength, static_cast<int32_t>(c.strings.size()));
    }
  }
  Variant numbers = Variant::U32Array({10, 20, 30});
  IndexRange r;
  // The upper bound 5 is cut to the last index, 2, which leaves 20 and 30.
  ASSERT_TRUE(ParseIndexRange("1:5", r));
  ASSERT_EQ(ApplyIndexRange(r, numbers), status::Good);
  EXPECT_EQ(numbers.u32s, (std::vector<uint32_t>{20, 30}));
  EXPECT_EQ(numbers.arrayLength, 2);
}

}  // namespace
}  // namespace ua
