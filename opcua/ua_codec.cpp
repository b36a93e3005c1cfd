// Both targets are little-endian, as the wire is, so scalars are copied as they are.
#include "opcua/ua_codec.h"

#include <chrono>

namespace ua {

namespace {
// Shared limit for variants, data values and diagnostics, which can contain one another or
// themselves; it bounds recursion, and so stack use, whatever the message holds. The checks use >,
// so depths 0 to 16 pass and 17 throws.
constexpr int kMaxNesting = 16;
}

DateTime NowTicks() {
  using namespace std::chrono;
  // Dividing nanoseconds by 100 gives 100-ns ticks since 1970; the constant then moves the origin
  // to 1601. One second after the Unix epoch gives 10,000,000 + kUnixEpochTicks.
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + kUnixEpochTicks;
}

std::string NodeId::ToString() const {
  // Namespace 0 is left out, so the text is "i=85" there and "ns=2;i=85" in namespace 2. GUID and
  // opaque ids print a fixed placeholder, so different ids can share one text and it can't serve
  // as a key.
  std::string out = ns ? "ns=" + std::to_string(ns) + ";" : "";
  switch (kind) {
    case Numeric: return out + "i=" + std::to_string(num);
    case String: return out + "s=" + str;
    case Guid: return out + "g=<guid>";
    case Opaque: return out + "b=<bytes>";
  }
  return out;
}

size_t NodeIdHash::operator()(const NodeId& n) const noexcept {
  size_t h = std::hash<std::string_view>()(n.str);
  // Mixes the same four fields that the defaulted == compares, so equal ids hash alike. The shift
  // puts the namespace in the top 16 bits of a 64-bit size_t.
  return h ^ (static_cast<size_t>(n.num) * 0x9E3779B97F4A7C15ULL) ^ (static_cast<size_t>(n.ns) << 48) ^ n.kind;
}

// ---- Encoder ----

void Encoder::Str(std::string_view s) {
  // Decoder::Str turns both -1 and 0 into an empty string, so null and empty can't be told apart
  // after a round trip.
  if (s.empty()) {
    I32(-1);
    return;
  }
  I32(static_cast<int32_t>(s.size()));
  buf_.append(s);
}

void Encoder::Node(const NodeId& n) {
  switch (n.kind) {
    case NodeId::Numeric:
      // Picks the shortest form that holds both numbers. ns 0, num 85 takes two bytes (00 55); ns
      // 2, num 1000 takes four (01 02 E8 03); ns 300 or num 70000 needs the seven-byte form.
      if (n.ns == 0 && n.num <= 0xFF) {
        U8(0);
        U8(static_cast<uint8_t>(n.num));
      } else if (n.ns <= 0xFF && n.num <= 0xFFFF) {
        U8(1);
        U8(static_cast<uint8_t>(n.ns));
        U16(static_cast<uint16_t>(n.num));
      } else {
        U8(2);
        U16(n.ns);
        U32(n.num);
      }
      return;
    case NodeId::String:
      U8(3);
      U16(n.ns);
      // The length is written here and not through Str, so an empty identifier goes out with
      // length 0 and not as null.
      I32(static_cast<int32_t>(n.str.size()));
      buf_.append(n.str);
      return;
    case NodeId::Guid:
      U8(4);
      U16(n.ns);
      // A GUID has no length prefix, so str must hold its 16 raw bytes, as NodeBody stores them.
      buf_.append(n.str.data(), 16);
      return;
    case NodeId::Opaque:
      U8(5);
      U16(n.ns);
      Bytes(n.str);
      return;
  }
}

void Encoder::Expanded(const ExpandedNodeId& n) {
  // Remembers the encoding byte by index, since appending may reallocate the buffer. Node writes 0
  // to 5 there, which leaves the two high bits free for the flags set below. The URI must precede
  // the server index, as Decoder::Expanded reads them in that order.
  size_t at = buf_.size();
  Node(n.id);
  if (!n.namespaceUri.empty()) {
    buf_[at] = static_cast<char>(buf_[at] | 0x80);
    Str(n.namespaceUri);
  }
  if (n.serverIndex) {
    buf_[at] = static_cast<char>(buf_[at] | 0x40);
    U32(n.serverIndex);
  }
}

void Encoder::QName(uint16_t ns, std::string_view name) {
  U16(ns);
  Str(name);
}

void Encoder::Text(const LocalizedText& t) {
  // Bit 1 announces a locale and bit 2 a text; an empty part is left out altogether, so an empty
  // LocalizedText is the single byte 0.
  uint8_t mask = (t.locale.empty() ? 0 : 1) | (t.text.empty() ? 0 : 2);
  U8(mask);
  if (mask & 1) Str(t.locale);
  if (mask & 2) Str(t.text);
}

void Encoder::Text(std::string_view text) {
  if (text.empty()) {
    U8(0);
    return;
  }
  U8(2);
  Str(text);
}

void Encoder::Ext(const ExtensionObject& e) {
  Node(e.typeId);
  U8(e.encoding);
  if (e.encoding) {
    I32(static_cast<int32_t>(e.body.size()));
    buf_.append(e.body);
  }
}

void Encoder::StrArray(const std::vector<std::string>& a) {
  I32(static_cast<int32_t>(a.size()));
  for (const auto& s : a) Str(s);
}

void Encoder::U32Array(const std::vector<uint32_t>& a) {
  I32(static_cast<int32_t>(a.size()));
  for (uint32_t v : a) U32(v);
}

void Encoder::Var(const Variant& v) {
  if (v.type == kNull) {
    U8(0);
    return;
  }
  if (!v.IsScalar()) {
    // The arrays the server writes: strings, unsigned integers and extension objects.
    U8(static_cast<uint8_t>(v.type | 0x80));
    // The count written comes from the vector that matches the type; arrayLength only decides that
    // this is an array.
    switch (v.type) {
      case kString: StrArray(v.strings); break;
      case kUInt32: U32Array(v.u32s); break;
      case kExtensionObject:
        I32(static_cast<int32_t>(v.exts.size()));
        for (const auto& x : v.exts) Ext(x);
        break;
      default: throw std::logic_error("array type not written by this server");
    }
    return;
  }
  U8(v.type);
  switch (v.type) {
    case kBoolean: Bool(v.b); break;
    // Narrowing keeps the low bits, so an SByte of -1 goes out as FF, and Decoder::Scalar
    // sign-extends it back to -1.
    case kSByte: case kByte: U8(static_cast<uint8_t>(v.i)); break;
    case kInt16: case kUInt16: U16(static_cast<uint16_t>(v.i)); break;
    case kInt32: case kUInt32: case kStatusCode: U32(static_cast<uint32_t>(v.i)); break;
    case kInt64: case kUInt64: case kDateTime: I64(v.i); break;
    case kFloat: {
      float f = static_cast<float>(v.d);
      Raw(&f, 4);
      break;
    }
    case kDouble: F64(v.d); break;
    case kString: case kByteString: case kXmlElement: Str(v.s); break;
    case kLocalizedText: Text(v.text); break;
    case kExtensionObject: Ext(v.ext); break;
    default: throw std::logic_error("variant type not written by this server");
  }
}

void Encoder::Value(const DataValue& v) {
  // Drops the picosecond flags, since DataValue has no fields for them and a reader would expect
  // two more bytes for each. A mask of 0x15 goes out as 0x05: value and source time.
  U8(v.mask & 0x0F);
  if (v.mask & DataValue::kHasValue) Var(v.value);
  if (v.mask & DataValue::kHasStatus) U32(v.status);
  if (v.mask & DataValue::kHasSourceTime) I64(v.sourceTime);
  if (v.mask & DataValue::kHasServerTime) I64(v.serverTime);
}

// ---- Decoder ----

size_t Decoder::ArrayLength(size_t minElementSize) {
  int32_t n = I32();
  if (n < 0) return 0;
  // Dividing the bytes left avoids the overflow that multiplying the count could cause. With 100
  // bytes left and a minimum of 4, a count of 25 passes and 26 throws. A minimum of 0 counts as 1.
  if (static_cast<size_t>(n) > Left() / (minElementSize ? minElementSize : 1)) throw DecodeError("array longer than the message");
  return static_cast<size_t>(n);
}

std::string Decoder::Str() {
  int32_t n = I32();
  if (n <= 0) return {};
  Need(static_cast<size_t>(n));
  std::string s(p_, static_cast<size_t>(n));
  p_ += n;
  return s;
}

NodeId Decoder::Node() {
  uint8_t enc = U8();
  // The flags of an expanded node id belong only where an expanded node id is expected.
  if (enc & 0xC0) throw DecodeError("expanded node id where a node id belongs");
  return NodeBody(enc);
}

// Takes the encoding byte already read, so that Node can reject the expanded flags and Expanded
// can strip them first.
NodeId Decoder::NodeBody(uint8_t enc) {
  NodeId n;
  switch (enc) {
    case 0: n.num = U8(); break;
    case 1: n.ns = U8(); n.num = U16(); break;
    case 2: n.ns = U16(); n.num = U32(); break;
    case 3: n.ns = U16(); n.kind = NodeId::String; n.str = Str(); break;
    case 4:
      n.ns = U16();
      n.kind = NodeId::Guid;
      // The bytes are taken straight from p_ and not through Raw, so the bounds check has to be
      // made here.
      Need(16);
      n.str.assign(p_, 16);
      p_ += 16;
      break;
    case 5: n.ns = U16(); n.kind = NodeId::Opaque; n.str = Str(); break;
    default: throw DecodeError("unknown node id encoding");
  }
  return n;
}

ExpandedNodeId Decoder::Expanded() {
  uint8_t enc = U8();
  ExpandedNodeId e;
  e.id = NodeBody(enc & 0x3F);
  if (enc & 0x80) e.namespaceUri = Str();
  if (enc & 0x40) e.serverIndex = U32();
  return e;
}

QualifiedName Decoder::QName() {
  QualifiedName q;
  q.ns = U16();
  q.name = Str();
  return q;
}

LocalizedText Decoder::Text() {
  LocalizedText t;
  uint8_t mask = U8();
  if (mask & 1) t.locale = Str();
  if (mask & 2) t.text = Str();
  return t;
}

ExtensionObject Decoder::Ext() {
  ExtensionObject e;
  e.typeId = Node();
  e.encoding = U8();
  if (e.encoding > 2) throw DecodeError("unknown extension object encoding");
  // With encoding 0 not even a length follows, so reading one would consume the next field.
  if (e.encoding) e.body = Str();
  return e;
}

void Decoder::SkipDiagnostic(int depth) {
  if (depth > kMaxNesting) throw DecodeError("diagnostics nested too deep");
  uint8_t mask = U8();
  // Each of these four bits announces one 32-bit integer. The values are dropped, but must be read
  // to reach the field that follows.
  for (uint8_t bit : {1, 2, 4, 8}) if (mask & bit) I32();
  if (mask & 0x10) Str();
  if (mask & 0x20) U32();
  if (mask & 0x40) SkipDiagnostic(depth + 1);
}

// Fills only the field of v that belongs to the type; the caller sets v.type. GUIDs, node ids,
// qualified names, data values, nested variants and diagnostics are read and dropped, purely to
// move past them.
void Decoder::Scalar(Variant& v, uint8_t type, int depth) {
  switch (type) {
    case kBoolean: v.b = Bool(); break;
    case kSByte: v.i = static_cast<int8_t>(U8()); break;
    case kByte: v.i = U8(); break;
    case kInt16: v.i = static_cast<int16_t>(U16()); break;
    case kUInt16: v.i = U16(); break;
    case kInt32: v.i = I32(); break;
    case kUInt32: case kStatusCode: v.i = U32(); break;
    // A UInt64 above the signed maximum shows as a negative i, but its bits are intact and
    // Encoder::Var writes them back unchanged.
    case kInt64: case kUInt64: case kDateTime: v.i = I64(); break;
    case kFloat: {
      float f;
      Raw(&f, 4);
      v.d = f;
      break;
    }
    case kDouble: v.d = F64(); break;
    case kString: case kByteString: case kXmlElement: v.s = Str(); break;
    case kGuid: Skip(16); break;
    case kNodeId: Node(); break;
    case kExpandedNodeId: Expanded(); break;
    case kQualifiedName: QName(); break;
    case kLocalizedText: v.text = Text(); break;
    case kExtensionObject: v.ext = Ext(); break;
    case kDataValue: Value(depth + 1); break;
    case kVariant: Var(depth + 1); break;
    case kDiagnosticInfo: SkipDiagnostic(depth + 1); break;
    default: throw DecodeError("unknown variant type");
  }
}

Variant Decoder::Var(int depth) {
  if (depth > kMaxNesting) throw DecodeError("variants nested too deep");
  Variant v;
  uint8_t enc = U8();
  v.type = enc & 0x3F;
  // Checked before the array branch, because an array of length 0 never reaches the check in
  // Scalar.
  if (v.type > kDiagnosticInfo) throw DecodeError("unknown variant type");
  if (v.type == kNull) {
    if (enc & 0x80) ArrayLength();  // a null array carries only its length
    return v;
  }
  if (enc & 0x80) {
    size_t n = ArrayLength();
    // A null array is stored with length 0, not -1, so IsScalar stays false for it.
    v.arrayLength = static_cast<int32_t>(n);
    // One element is reused for the whole array; only strings are copied out, and other types
    // leave just the type and count in v.
    Variant element;
    for (size_t k = 0; k < n; ++k) {
      Scalar(element, v.type, depth);
      if (v.type == kString) v.strings.push_back(element.s);
    }
    if (enc & 0x40) {
      // Dimensions follow the elements as 32-bit integers; they are read and dropped, so a matrix
      // is kept as a flat array.
      size_t dims = ArrayLength(4);
      for (size_t k = 0; k < dims; ++k) I32();
    }
    return v;
  }
  Scalar(v, v.type, depth);
  return v;
}

DataValue Decoder::Value(int depth) {
  if (depth > kMaxNesting) throw DecodeError("data values nested too deep");
  DataValue v;
  v.mask = U8();
  if (v.mask & DataValue::kHasValue) v.value = Var(depth + 1);
  if (v.mask & DataValue::kHasStatus) v.status = U32();
  if (v.mask & DataValue::kHasSourceTime) v.sourceTime = I64();
  // Picoseconds sit directly after their own timestamp, so the order of these reads matters, not
  // the order of the mask bits. The values are dropped though their bits stay in v.mask.
  if (v.mask & DataValue::kHasSourcePico) U16();
  if (v.mask & DataValue::kHasServerTime) v.serverTime = I64();
  if (v.mask & DataValue::kHasServerPico) U16();
  return v;
}

std::vector<std::string> Decoder::StrArray() {
  // Even a null string takes a 4-byte length, so the count, and with it the reserve below, is at
  // most a quarter of the bytes left.
  size_t n = ArrayLength(4);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.push_back(Str());
  return out;
}

std::vector<uint32_t> Decoder::U32Array() {
  size_t n = ArrayLength(4);
  std::vector<uint32_t> out(n);
  for (auto& v : out) v = U32();
  return out;
}

}  // namespace ua
