#pragma once
// The binary encoding of the OPC UA built-in types: little-endian scalars, length-prefixed
// strings and arrays, node identifiers, variants and data values. Decoding checks every length
// against the bytes left, so a hostile message yields DecodeError and never a huge allocation.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ua {

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// 100-ns intervals since 1601-01-01 UTC.
using DateTime = int64_t;
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
DateTime NowTicks();

enum VariantType : uint8_t {
  kNull = 0, kBoolean = 1, kSByte = 2, kByte = 3, kInt16 = 4, kUInt16 = 5, kInt32 = 6, kUInt32 = 7,
  kInt64 = 8, kUInt64 = 9, kFloat = 10, kDouble = 11, kString = 12, kDateTime = 13, kGuid = 14,
  kByteString = 15, kXmlElement = 16, kNodeId = 17, kExpandedNodeId = 18, kStatusCode = 19,
  kQualifiedName = 20, kLocalizedText = 21, kExtensionObject = 22, kDataValue = 23, kVariant = 24,
  kDiagnosticInfo = 25
};

struct NodeId {
  enum Kind : uint8_t { Numeric, String, Guid, Opaque };
  uint16_t ns = 0;
  Kind kind = Numeric;
  uint32_t num = 0;
  std::string str;  // text, 16 GUID bytes or opaque bytes

  static NodeId Num(uint16_t ns, uint32_t n) { return NodeId{ns, Numeric, n, {}}; }
  static NodeId Str(uint16_t ns, std::string s) { return NodeId{ns, String, 0, std::move(s)}; }
  bool IsNull() const { return ns == 0 && kind == Numeric && num == 0; }
  bool operator==(const NodeId&) const = default;
  std::string ToString() const;
};

struct NodeIdHash {
  size_t operator()(const NodeId& n) const noexcept;
};

struct ExpandedNodeId {
  NodeId id;
  std::string namespaceUri;
  uint32_t serverIndex = 0;
};

struct QualifiedName {
  uint16_t ns = 0;
  std::string name;
  bool operator==(const QualifiedName&) const = default;
};

struct LocalizedText {
  std::string locale;
  std::string text;
};

// An extension object kept as its type and encoded body.
struct ExtensionObject {
  NodeId typeId;     // the binary encoding id; null when the object is empty
  uint8_t encoding = 0;  // 0 none, 1 binary body, 2 XML body
  std::string body;
};

// A variant. Scalars of the simple types are held in the fields below; arrays and the
// structured types that the server never interprets are decoded (to stay in step) and kept
// only as their type and array length. The encoder also writes string arrays and extension
// objects, which the server's own nodes need.
struct Variant {
  uint8_t type = kNull;
  int32_t arrayLength = -1;  // -1: a scalar
  bool b = false;
  int64_t i = 0;     // every signed and unsigned integer type, status codes and date-times
  double d = 0;      // Float and Double
  std::string s;     // String, ByteString, XmlElement
  std::vector<std::string> strings;  // a String array (encoder)
  std::vector<uint32_t> u32s;        // a UInt32 array (encoder)
  std::vector<ExtensionObject> exts; // an ExtensionObject array (encoder)
  ExtensionObject ext;               // an ExtensionObject scalar
  LocalizedText text;

  static Variant Bool(bool v) { Variant x; x.type = kBoolean; x.b = v; return x; }
  static Variant Int32(int32_t v) { Variant x; x.type = kInt32; x.i = v; return x; }
  static Variant UInt32(uint32_t v) { Variant x; x.type = kUInt32; x.i = v; return x; }
  static Variant Byte(uint8_t v) { Variant x; x.type = kByte; x.i = v; return x; }
  static Variant Double(double v) { Variant x; x.type = kDouble; x.d = v; return x; }
  static Variant Time(DateTime v) { Variant x; x.type = kDateTime; x.i = v; return x; }
  static Variant Str(std::string v) { Variant x; x.type = kString; x.s = std::move(v); return x; }
  static Variant Text(std::string v) { Variant x; x.type = kLocalizedText; x.text.text = std::move(v); return x; }
  static Variant StrArray(std::vector<std::string> v) {
    Variant x; x.type = kString; x.arrayLength = static_cast<int32_t>(v.size()); x.strings = std::move(v); return x;
  }
  static Variant U32Array(std::vector<uint32_t> v) {
    Variant x; x.type = kUInt32; x.arrayLength = static_cast<int32_t>(v.size()); x.u32s = std::move(v); return x;
  }
  static Variant ExtArray(std::vector<ExtensionObject> v) {
    Variant x; x.type = kExtensionObject; x.arrayLength = static_cast<int32_t>(v.size()); x.exts = std::move(v); return x;
  }
  static Variant Ext(ExtensionObject e) { Variant x; x.type = kExtensionObject; x.ext = std::move(e); return x; }
  bool IsScalar() const { return arrayLength < 0; }
};

struct DataValue {
  enum : uint8_t { kHasValue = 1, kHasStatus = 2, kHasSourceTime = 4, kHasServerTime = 8, kHasSourcePico = 16, kHasServerPico = 32 };
  uint8_t mask = 0;
  Variant value;
  uint32_t status = 0;
  DateTime sourceTime = 0, serverTime = 0;
};

class Encoder {
 public:
  Encoder() = default;
  // Writes into `buffer`, which keeps its capacity.
  explicit Encoder(std::string buffer) : buf_(std::move(buffer)) { buf_.clear(); }
  std::string& Buffer() { return buf_; }
  size_t Size() const { return buf_.size(); }

  void U8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void U16(uint16_t v) { Raw(&v, 2); }
  void U32(uint32_t v) { Raw(&v, 4); }
  void I32(int32_t v) { Raw(&v, 4); }
  void I64(int64_t v) { Raw(&v, 8); }
  void F64(double v) { Raw(&v, 8); }
  // Empty strings are written as null.
  void Str(std::string_view s);
  void Bytes(std::string_view s) { Str(s); }
  void Node(const NodeId& n);
  void Expanded(const NodeId& n) { Node(n); }
  void Expanded(const ExpandedNodeId& n);
  void QName(const QualifiedName& q) { QName(q.ns, q.name); }
  void QName(uint16_t ns, std::string_view name);
  void Text(const LocalizedText& t);
  void Text(std::string_view text);
  void Ext(const ExtensionObject& e);
  void EmptyExt() { U8(0); U8(0); U8(0); }  // null NodeId (two bytes), no body
  void Var(const Variant& v);
  void Value(const DataValue& v);
  void NullDiagnostic() { U8(0); }
  void EmptyArray() { I32(-1); }
  void StrArray(const std::vector<std::string>& a);
  void U32Array(const std::vector<uint32_t>& a);
  // Room for up to `n` bytes written in place; Commit gives back what was not used.
  char* Claim(size_t n) {
    size_t at = buf_.size();
    buf_.resize(at + n);
    return buf_.data() + at;
  }
  void Commit(const char* end) { buf_.resize(static_cast<size_t>(end - buf_.data())); }
  // Writes a u32 placeholder for a length; Patch fills it with the bytes written since.
  size_t Reserve32() { size_t at = buf_.size(); U32(0); return at; }
  void Patch32(size_t at, uint32_t v) { std::memcpy(&buf_[at], &v, 4); }

 private:
  void Raw(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
  std::string buf_;
};

class Decoder {
 public:
  Decoder(const char* p, size_t n) : p_(p), end_(p + n) {}
  explicit Decoder(std::string_view s) : Decoder(s.data(), s.size()) {}

  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  const char* Pos() const { return p_; }
  uint8_t U8() { uint8_t v; Raw(&v, 1); return v; }
  bool Bool() { return U8() != 0; }
  uint16_t U16() { uint16_t v; Raw(&v, 2); return v; }
  uint32_t U32() { uint32_t v; Raw(&v, 4); return v; }
  int32_t I32() { int32_t v; Raw(&v, 4); return v; }
  int64_t I64() { int64_t v; Raw(&v, 8); return v; }
  double F64() { double v; Raw(&v, 8); return v; }
  std::string Str();
  std::string Bytes() { return Str(); }
  NodeId Node();
  ExpandedNodeId Expanded();
  QualifiedName QName();
  LocalizedText Text();
  ExtensionObject Ext();
  Variant Var(int depth = 0);
  DataValue Value(int depth = 0);
  void SkipDiagnostic(int depth = 0);
  // Array length: -1 (null) reads as 0; a count that cannot fit in the bytes left is an error.
  size_t ArrayLength(size_t minElementSize = 1);
  std::vector<std::string> StrArray();
  std::vector<uint32_t> U32Array();
  void Skip(size_t n) { Need(n); p_ += n; }

 private:
  void Need(size_t n) const {
    if (Left() < n) throw DecodeError("message ends early");
  }
  void Raw(void* out, size_t n) { Need(n); std::memcpy(out, p_, n); p_ += n; }
  void Scalar(Variant& v, uint8_t type, int depth);
  NodeId NodeBody(uint8_t encoding);
  const char* p_;
  const char* end_;
};

// Passes over an ApplicationDescription; returns its ApplicationUri, the one part the server keeps.
inline std::string ReadApplicationUri(Decoder& d) {
  std::string uri = d.Str();
  d.Str();
  d.Text();
  d.I32();
  d.Str();
  d.Str();
  d.StrArray();
  return uri;
}

}  // namespace ua
