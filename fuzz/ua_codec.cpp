// The OPC UA binary decoder on any bytes. The first byte picks what is decoded; the value
// decoded must never claim more than the message held, and every value the server can encode
// must decode again to itself.
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "opcua/ua_codec.h"

using namespace ua;

namespace {

// Compares the bytes because == would call a NaN different from itself, and decoded bytes can hold
// a NaN. It also tells 0.0 from -0.0, which == treats as equal.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool Same(const ExtensionObject& a, const ExtensionObject& b) {
  return a.typeId == b.typeId && a.encoding == b.encoding && a.body == b.body;
}

bool Same(const LocalizedText& a, const LocalizedText& b) { return a.locale == b.locale && a.text == b.text; }

// The types a variant scalar keeps whole (the others are only skipped).
bool Kept(uint8_t type) {
  // kNull is not in the list, so a null variant gets no round trip in case 5, while case 6 admits
  // it by name.
  switch (type) {
    case kBoolean: case kSByte: case kByte: case kInt16: case kUInt16: case kInt32: case kUInt32: case kInt64:
    case kUInt64: case kFloat: case kDouble: case kString: case kDateTime: case kByteString: case kXmlElement:
    case kStatusCode: case kLocalizedText: case kExtensionObject:
      return true;
    default:
      return false;
  }
}

// Compares every field whatever the type, so a field the type does not use must also come out
// alike in both values. The double goes through SameBits so that a NaN matches itself.
bool Same(const Variant& a, const Variant& b) {
  return a.type == b.type && a.arrayLength == b.arrayLength && a.b == b.b && a.i == b.i && SameBits(a.d, b.d) &&
         a.s == b.s && Same(a.ext, b.ext) && Same(a.text, b.text);
}

// Encodes a value that was already decoded, decodes those bytes and compares the results. The
// fuzzer's own bytes are not compared with the new encoding, so input that spells a value in
// another way still passes. T must be default-constructible.
template <typename T, typename Decode, typename Encode, typename Equal>
void RoundTrip(const T& value, Decode decode, Encode encode, Equal equal, const char* what) {
  Encoder e;
  encode(e, value);
  Decoder d(e.Buffer());
  T again;
  // Caught here because the caller's handler accepts DecodeError as a normal outcome for arbitrary
  // input and would hide a failure on our own encoding.
  try {
    again = decode(d);
  } catch (const DecodeError&) {
    FUZZ_CHECK(false, what);
  }
  // Bytes left over mean the encoder wrote more than the decoder takes, even if the values match.
  FUZZ_CHECK(d.Left() == 0 && equal(value, again), what);
}

}  // namespace

// A DecodeError from the input is an accepted result and ends in the last check; any other
// exception leaves the function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte must exist before data[0] is read and size - 1 is computed.
  if (size == 0) return 0;
  Decoder d(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t total = d.Left();
  try {
    // The remainder picks the case: a first byte of 27 gives 3, a localized text. Only remainder
    // 11 reaches default.
    switch (data[0] % 12) {
      case 0: {
        NodeId n = d.Node();
        RoundTrip(n, [](Decoder& x) { return x.Node(); }, [](Encoder& e, const NodeId& v) { e.Node(v); },
                  [](const NodeId& a, const NodeId& b) { return a == b; }, "node id does not round-trip");
        (void)n.ToString();
        (void)NodeIdHash{}(n);
        break;
      }
      case 1: {
        ExpandedNodeId n = d.Expanded();
        // The encoder is handed only n.id, so a namespace URI or server index would be lost and
        // the comparison would prove nothing about them.
        if (n.namespaceUri.empty() && n.serverIndex == 0)
          RoundTrip(n.id, [](Decoder& x) { return x.Expanded().id; }, [](Encoder& e, const NodeId& v) { e.Expanded(v); },
                    [](const NodeId& a, const NodeId& b) { return a == b; }, "expanded node id does not round-trip");
        break;
      }
      case 2: {
        QualifiedName q = d.QName();
        RoundTrip(q, [](Decoder& x) { return x.QName(); }, [](Encoder& e, const QualifiedName& v) { e.QName(v); },
                  [](const QualifiedName& a, const QualifiedName& b) { return a == b; }, "qualified name does not round-trip");
        break;
      }
      case 3: {
        LocalizedText t = d.Text();
        RoundTrip(t, [](Decoder& x) { return x.Text(); }, [](Encoder& e, const LocalizedText& v) { e.Text(v); },
                  [](const LocalizedText& a, const LocalizedText& b) { return Same(a, b); }, "localized text does not round-trip");
        break;
      }
      case 4: {
        ExtensionObject x = d.Ext();
        RoundTrip(x, [](Decoder& y) { return y.Ext(); }, [](Encoder& e, const ExtensionObject& v) { e.Ext(v); },
                  [](const ExtensionObject& a, const ExtensionObject& b) { return Same(a, b); },
                  "extension object does not round-trip");
        break;
      }
      case 5: {
        Variant v = d.Var();
        // Arrays and types that are not kept whole still exercise the decoder, but are not
        // compared.
        if (v.IsScalar() && Kept(v.type))
          RoundTrip(v, [](Decoder& x) { return x.Var(); }, [](Encoder& e, const Variant& w) { e.Var(w); },
                    [](const Variant& a, const Variant& b) { return Same(a, b); }, "variant does not round-trip");
        break;
      }
      case 6: {
        DataValue v = d.Value();
        // The comparison below covers no picosecond fields and only the low four mask bits (masks
        // 0x45 and 0x05 count as equal), so values with picoseconds are left out.
        const bool picos = v.mask & (DataValue::kHasSourcePico | DataValue::kHasServerPico);
        // Without a value there is nothing that could be lost; with one, it must be a null or a
        // scalar of a kept type.
        if (!picos && (!(v.mask & DataValue::kHasValue) || (v.value.IsScalar() && (Kept(v.value.type) || v.value.type == kNull))))
          RoundTrip(v, [](Decoder& x) { return x.Value(); }, [](Encoder& e, const DataValue& w) { e.Value(w); },
                    [](const DataValue& a, const DataValue& b) {
                      return (a.mask & 0x0F) == (b.mask & 0x0F) && Same(a.value, b.value) && a.status == b.status &&
                             a.sourceTime == b.sourceTime && a.serverTime == b.serverTime;
                    },
                    "data value does not round-trip");
        break;
      }
      // Nothing is returned to compare; the skip must only finish or throw DecodeError.
      case 7: d.SkipDiagnostic(); break;
      case 8: {
        auto a = d.StrArray();
        RoundTrip(a, [](Decoder& x) { return x.StrArray(); }, [](Encoder& e, const std::vector<std::string>& v) { e.StrArray(v); },
                  [](const auto& x, const auto& y) { return x == y; }, "string array does not round-trip");
        break;
      }
      case 9: {
        auto a = d.U32Array();
        RoundTrip(a, [](Decoder& x) { return x.U32Array(); }, [](Encoder& e, const std::vector<uint32_t>& v) { e.U32Array(v); },
                  [](const auto& x, const auto& y) { return x == y; }, "number array does not round-trip");
        break;
      }
      case 10: {
        // A sequence of variants, as a read of many values carries them.
        const size_t n = d.ArrayLength();
        // The count comes from the message, so it may promise more variants than there are bytes;
        // the loop then ends by DecodeError.
        for (size_t k = 0; k < n; ++k) d.Var();
        break;
      }
      default: {
        const std::string s = d.Str();
        RoundTrip(s, [](Decoder& x) { return x.Str(); }, [](Encoder& e, const std::string& v) { e.Str(v); },
                  [](const auto& x, const auto& y) { return x == y; }, "string does not round-trip");
        break;
      }
    }
  } catch (const DecodeError&) {
  }
  // Reached after a DecodeError too, so a decode that stopped halfway is also checked against the
  // starting length.
  FUZZ_CHECK(d.Left() <= total, "the decoder read past the message");
  return 0;
}
