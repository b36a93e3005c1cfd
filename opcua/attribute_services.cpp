// Attribute service set: Read and Write.
#include "opcua/server_internal.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "opcua/index_range.h"

namespace ua {

namespace {
// A value's time stamps as the client asked for them.
void KeepTimestamps(DataValue& dv, uint32_t ts) {
  // Only the presence bits go: the times stay in dv, and kBoth clears neither of them.
  if (ts == kServer || ts == kNeither) dv.mask &= ~DataValue::kHasSourceTime;
  if (ts == kSource || ts == kNeither) dv.mask &= ~DataValue::kHasServerTime;
}
}  // namespace

// The return value tells whether the node has the attribute; the quality of a Value travels apart,
// in out.status. The mask claims a value from the start, even when the return is bad, so callers
// must test the return before using out.
uint32_t ServerCore::SampleAttribute(NodeRef ref, uint32_t attribute, DataValue& out, DateTime now) const {
  out = DataValue{};
  out.mask = DataValue::kHasValue;
  Variant& v = out.value;
  const Node* n = ref.node;  // null for a tag variable
  NodeClass cls = space_.ClassOf(ref);
  bool isVariable = cls == NodeClass::Variable;
  bool hasDataType = isVariable || cls == NodeClass::VariableType;
  switch (attribute) {
    case kAttrValue:
      if (!isVariable) return status::BadAttributeIdInvalid;
      if (!n) {
        // A single Load supplies the value, the status and both times, so the four belong to the
        // same sample.
        VarSlot::Sample s = space_.Slot(ref.tag)->Load();
        v = SampleVariant(s);
        out.status = s.status;
        out.sourceTime = s.source;
        out.serverTime = s.server;
        out.mask |= DataValue::kHasStatus | DataValue::kHasSourceTime | DataValue::kHasServerTime;
      } else {
        // The first test is for the pointer, the second for a callable behind it. A node without
        // either reads as an empty Variant with status Good. The value is computed by this call,
        // which is why both times are now.
        v = n->value && *n->value ? (*n->value)() : Variant{};
        out.sourceTime = out.serverTime = now;
        out.mask |= DataValue::kHasSourceTime | DataValue::kHasServerTime;
      }
      if (out.status) out.mask |= DataValue::kHasStatus;
      return status::Good;
    case kAttrNodeClass: v = Variant::Int32(static_cast<int32_t>(cls)); return status::Good;
    case kAttrDisplayName: v = Variant::Text(std::string(space_.DisplayNameOf(ref))); return status::Good;
    case kAttrDescription: v = Variant::Text(""); return status::Good;
    case kAttrWriteMask: case kAttrUserWriteMask: v = Variant::UInt32(0); return status::Good;
    case kAttrEventNotifier:
      if (cls != NodeClass::Object) return status::BadAttributeIdInvalid;
      v = Variant::Byte(0);
      return status::Good;
    case kAttrIsAbstract:
      // A tag variable has no Node to take the flag from, so the null test must come before
      // n->isAbstract.
      if (!n || cls == NodeClass::Object || cls == NodeClass::Variable || cls == NodeClass::Method)
        return status::BadAttributeIdInvalid;
      v = Variant::Bool(n->isAbstract);
      return status::Good;
    case kAttrSymmetric:
      if (!n || cls != NodeClass::ReferenceType) return status::BadAttributeIdInvalid;
      v = Variant::Bool(n->symmetric);
      return status::Good;
    case kAttrInverseName:
      // A symmetric reference reads the same in both directions and so has no inverse name.
      if (!n || cls != NodeClass::ReferenceType || n->symmetric) return status::BadAttributeIdInvalid;
      v = Variant::Text(n->inverseName);
      return status::Good;
    case kAttrValueRank:
      if (!hasDataType) return status::BadAttributeIdInvalid;
      v = Variant::Int32(space_.ValueRankOf(ref));
      return status::Good;
    case kAttrAccessLevel: case kAttrUserAccessLevel: case kAttrAccessLevelEx: {
      if (!isVariable) return status::BadAttributeIdInvalid;
      const VarSlot* slot = n ? nullptr : space_.Slot(ref.tag);
      // Bit 0 is read and bit 1 is write, so a writable tag gives 3. Variables backed by a Node
      // have no slot and stay at 1, in line with Write, which refuses them.
      uint32_t level = slot && slot->writable ? 3 : 1;  // current read, and write where allowed
      v = attribute == kAttrAccessLevelEx ? Variant::UInt32(level) : Variant::Byte(static_cast<uint8_t>(level));
      return status::Good;
    }
    case kAttrMinimumSamplingInterval:
      // Nothing is sampled faster than the server's minimum sampling rate.
      if (!isVariable) return status::BadAttributeIdInvalid;
      v = Variant::Double(config_.limits.minSamplingIntervalMs);
      return status::Good;
    case kAttrHistorizing:
      if (!isVariable) return status::BadAttributeIdInvalid;
      v = Variant::Bool(false);
      return status::Good;
    case kAttrExecutable: case kAttrUserExecutable:
      if (cls != NodeClass::Method) return status::BadAttributeIdInvalid;
      v = Variant::Bool(true);
      return status::Good;
    // Good comes back here for every node class and with v still empty. EncodeAttribute handles
    // these four before it calls this method, and Write checks the class for the last two itself.
    case kAttrNodeId: case kAttrBrowseName: case kAttrDataType: case kAttrArrayDimensions:
      return status::Good;  // written by EncodeAttribute, which knows these structured types
    default:
      return status::BadAttributeIdInvalid;
  }
}

namespace {

// memcpy because w can stand at any address, aligned or not. The bytes go out in the host's order,
// which has to be little-endian to match the OPC UA binary encoding.
template <typename T>
char* Put(char* w, T v) {
  std::memcpy(w, &v, sizeof v);
  return w + sizeof v;
}

}  // namespace

// A tag's value as a data value, written in place; returns the end. At most kMaxTagValueBytes.
char* EncodeTagValue(char* w, const VarSlot::Sample& s, uint32_t ts) {
  // A status of 0 is left out, since a data value without one counts as Good. A good double with
  // both times takes 1 mask byte, 1 type byte and 3 times 8 bytes, 26 in all; a status other than
  // 0 adds 4.
  uint8_t mask = DataValue::kHasValue | (s.status ? DataValue::kHasStatus : 0) |
                 (ts == kSource || ts == kBoth ? DataValue::kHasSourceTime : 0) |
                 (ts == kServer || ts == kBoth ? DataValue::kHasServerTime : 0);
  *w++ = static_cast<char>(mask);
  // Each case writes the Variant's type byte and then its payload. Any code other than the first
  // three goes out as a double.
  switch (s.code) {
    case kCodeBoolean: *w++ = kBoolean; *w++ = s.i != 0 ? 1 : 0; break;
    case kCodeInt32: *w++ = kInt32; w = Put(w, s.i); break;
    case kCodeDateTime: *w++ = kDateTime; w = Put(w, SampleTicks(s)); break;
    default: *w++ = kDouble; w = Put(w, s.d); break;
  }
  // The encoding fixes this order: status, source time, server time. The decoder finds the fields
  // by the mask alone, so each test here must match the bit set above.
  if (mask & DataValue::kHasStatus) w = Put(w, s.status);
  if (mask & DataValue::kHasSourceTime) w = Put(w, s.source);
  if (mask & DataValue::kHasServerTime) w = Put(w, s.server);
  return w;
}

// Every path writes exactly one data value, errors included. Read has already sent the element
// count, so a path that wrote none or two would shift all the results after it.
void ServerCore::EncodeAttribute(Encoder& e, NodeRef n, uint32_t attribute, uint32_t ts, DateTime now) const {
  if (!n) {
    e.U8(DataValue::kHasStatus);
    e.U32(status::BadNodeIdUnknown);
    return;
  }
  // The values of the tags, the bulk of all reads, go straight from the slot to the wire.
  if (attribute == kAttrValue && !n.node) {
    // Claims room for the largest tag value, then commits up to the end really reached. A wider
    // type in EncodeTagValue needs a larger kMaxTagValueBytes.
    char* w = e.Claim(kMaxTagValueBytes);
    e.Commit(EncodeTagValue(w, space_.Slot(n.tag)->Load(), ts));
    return;
  }
  // The structured attributes are written straight from the node.
  NodeClass cls = space_.ClassOf(n);
  bool hasDataType = cls == NodeClass::Variable || cls == NodeClass::VariableType;
  switch (attribute) {
    case kAttrNodeId:
      e.U8(DataValue::kHasValue);
      e.U8(kNodeId);
      e.Node(space_.IdOf(n));
      return;
    case kAttrBrowseName: {
      e.U8(DataValue::kHasValue);
      e.U8(kQualifiedName);
      BrowseNameView name = space_.BrowseNameOf(n);
      e.QName(name.ns, name.name);
      return;
    }
    case kAttrDataType:
      // Leaving the switch leads to the BadAttributeIdInvalid at the end of the method.
      if (!hasDataType) break;
      e.U8(DataValue::kHasValue);
      e.U8(kNodeId);
      e.Node(NodeId::Num(0, space_.DataTypeOf(n)));
      return;
    case kAttrArrayDimensions:
      if (!hasDataType) break;
      e.U8(DataValue::kHasValue);
      // 0x80 is the array flag of a Variant's type byte; an Int32 element count follows it.
      e.U8(kUInt32 | 0x80);
      if (space_.ValueRankOf(n) == 1) {
        // One dimension of length 0, which means that the length is not fixed. Any other rank gets
        // the null array, count -1.
        e.I32(1);
        e.U32(0);
      } else {
        e.I32(-1);
      }
      return;
    // Value arrives here only for variables backed by a Node, as tags have returned above.
    default: {
      DataValue dv;
      uint32_t result = SampleAttribute(n, attribute, dv, now);
      if (result != status::Good) {
        e.U8(DataValue::kHasStatus);
        e.U32(result);
        return;
      }
      if (attribute == kAttrValue) KeepTimestamps(dv, ts);
      e.Value(dv);
      return;
    }
  }
  e.U8(DataValue::kHasStatus);
  e.U32(status::BadAttributeIdInvalid);
}

// When the next ReadValueId is the Value of a numeric node of the tags' namespace with neither
// index range nor data encoding, skips it and returns the tag; otherwise reads nothing, returns 0.
int32_t PeekTagValueRead(Decoder& d) {
  // Looks at the raw bytes without moving the decoder. Skip comes after the last check, so a
  // return of 0 leaves the whole entry for the ordinary decoding in Read.
  const char* p = d.Pos();
  size_t left = d.Left();
  uint32_t ns, num;
  size_t idBytes;
  // Encoding 1 has a one-byte namespace and a two-byte number: tag 5 in namespace 1 is 01 01 05
  // 00. Encoding 2 has two and four bytes. Other forms take the ordinary path.
  if (left >= 4 && p[0] == 1) {
    ns = static_cast<uint8_t>(p[1]);
    uint16_t v;
    std::memcpy(&v, p + 2, 2);
    num = v;
    idBytes = 4;
  } else if (left >= 7 && p[0] == 2) {
    uint16_t n16;
    std::memcpy(&n16, p + 1, 2);
    ns = n16;
    std::memcpy(&num, p + 3, 4);
    idBytes = 7;
  } else {
    return 0;
  }
  constexpr size_t kTail = 4 + 4 + 2 + 4;  // attribute, index range, encoding name's namespace and length
  // Number 0 cannot be a tag here because 0 is the answer for no match, and a number above
  // INT32_MAX would not fit the signed tag.
  if (ns != AddressSpace::kNs || num == 0 || num > INT32_MAX || left < idBytes + kTail) return 0;
  uint32_t attribute;
  int32_t rangeLength, nameLength;
  std::memcpy(&attribute, p + idBytes, 4);
  std::memcpy(&rangeLength, p + idBytes + 4, 4);
  std::memcpy(&nameLength, p + idBytes + 10, 4);
  // A length of -1 is a null string and 0 an empty one. Neither has bytes after it, which is what
  // makes the tail a fixed 14 bytes.
  if (attribute != kAttrValue || rangeLength > 0 || nameLength > 0) return 0;
  d.Skip(idBytes + kTail);
  return static_cast<int32_t>(num);
}

void ServerCore::Read(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session*, DateTime now) {
  double maxAge = d.F64();
  uint32_t ts = d.U32();
  size_t n = d.ArrayLength(8);
  // The first failing test decides the fault for the whole request. Past this point ts is at most
  // kNeither, which the time stamp tests in EncodeTagValue and KeepTimestamps rely on.
  uint32_t result = maxAge < 0 ? status::BadMaxAgeInvalid
                    : ts > kNeither ? status::BadTimestampsToReturnInvalid
                    : n == 0 ? status::BadNothingToDo
                    : n > config_.limits.maxNodesPerRequest ? status::BadTooManyOperations
                    : status::Good;
  if (result != status::Good) {
    Fault(ch, rid, h.handle, result, now);
    return;
  }
  Respond(ch, rid, h.handle, id::ReadResponse, now, [&](Encoder& e) {
    e.I32(static_cast<int32_t>(n));
    for (size_t k = 0; k < n; ++k) {
      // The common case, the value of a tag without index range or encoding, is read in place:
      // nothing is decoded into strings and the slot's value goes straight to the wire.
      if (int32_t tag = PeekTagValueRead(d)) {
        // The peek has already consumed the entry, so an unknown tag must be answered here; it
        // can't fall through to the decoding below.
        if (const VarSlot* slot = space_.Slot(tag)) {
          char* w = e.Claim(kMaxTagValueBytes);
          e.Commit(EncodeTagValue(w, slot->Load(), ts));
        } else {
          e.U8(DataValue::kHasStatus);
          e.U32(status::BadNodeIdUnknown);
        }
        continue;
      }
      NodeId nid = d.Node();
      uint32_t attribute = d.U32();
      std::string range = d.Str();
      QualifiedName encoding = d.QName();
      NodeRef node = space_.Find(nid);
      // An unknown node skips both this branch and the next and gets BadNodeIdUnknown from
      // EncodeAttribute, whatever its range or encoding.
      if (node && !range.empty()) {
        // Part of an array or a string: the other attributes are scalars, as is every tag.
        IndexRange parsed;
        DataValue dv;
        // The syntax of the range is judged first: a malformed range is BadIndexRangeInvalid on
        // any attribute, a well-formed one on DisplayName is BadIndexRangeNoData.
        uint32_t result = !ParseIndexRange(range, parsed) ? status::BadIndexRangeInvalid
                          : attribute != kAttrValue        ? status::BadIndexRangeNoData
                                                           : SampleAttribute(node, attribute, dv, now);
        if (result == status::Good) result = ApplyIndexRange(parsed, dv.value);
        if (result != status::Good) {
          e.U8(DataValue::kHasStatus);
          e.U32(result);
        } else {
          KeepTimestamps(dv, ts);
          e.Value(dv);
        }
      } else if (node && !encoding.name.empty()) {
        e.U8(DataValue::kHasStatus);
        e.U32(status::BadDataEncodingInvalid);
      } else {
        EncodeAttribute(e, node, attribute, ts, now);
      }
    }
    // The diagnostics array that closes the response, left empty.
    e.EmptyArray();
  });
}

void ServerCore::Write(ChannelLink& ch, uint32_t rid, const RequestHeader& h, Decoder& d, Session*, DateTime now) {
  size_t n = d.ArrayLength(8);
  if (!CheckOperationCount(ch, rid, h.handle, n, now)) return;
  // Results match the requests by position, so each pass of the loop pushes exactly one before it
  // continues.
  std::vector<uint32_t> results;
  results.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    // All four fields are decoded before anything is checked, so that a refused entry still leaves
    // the decoder at the start of the next one.
    NodeId nid = d.Node();
    uint32_t attribute = d.U32();
    std::string range = d.Str();
    DataValue dv = d.Value();
    NodeRef node = space_.Find(nid);
    if (!node) {
      results.push_back(status::BadNodeIdUnknown);
      continue;
    }
    NodeClass cls = space_.ClassOf(node);
    if (attribute != kAttrValue || cls != NodeClass::Variable) {
      DataValue probe;
      // Tells an attribute the node has but nobody may write from one it lacks. DataType gives
      // BadNotWritable on a variable and BadAttributeIdInvalid on an object. The structured
      // attributes are listed by hand because SampleAttribute returns Good for them on any class.
      bool exists = attribute == kAttrNodeId || attribute == kAttrBrowseName ||
                    ((attribute == kAttrDataType || attribute == kAttrArrayDimensions) &&
                     (cls == NodeClass::Variable || cls == NodeClass::VariableType)) ||
                    SampleAttribute(node, attribute, probe, now) == status::Good;
      results.push_back(exists ? status::BadNotWritable : status::BadAttributeIdInvalid);
      continue;
    }
    VarSlot* slot = node.node ? nullptr : space_.Slot(node.tag);
    if (!slot || !slot->writable) {
      results.push_back(status::BadNotWritable);
      continue;
    }
    if (!range.empty()) {
      // Every writable variable holds a scalar: no range selects any part of it.
      IndexRange parsed;
      results.push_back(ParseIndexRange(range, parsed) ? status::BadIndexRangeNoData : status::BadIndexRangeInvalid);
      continue;
    }
    // Status and time stamps are the server's own: a quality or time a client gives would be
    // dropped. A status of Good written out in full loses nothing.
    if ((dv.mask & (DataValue::kHasSourceTime | DataValue::kHasServerTime | DataValue::kHasSourcePico |
                    DataValue::kHasServerPico)) ||
        ((dv.mask & DataValue::kHasStatus) && dv.status != status::Good)) {
      results.push_back(status::BadWriteNotSupported);
      continue;
    }
    const Variant& v = dv.value;
    int32_t code = slot->code;
    // The type must match the tag's exactly, with no conversion: an Int32 sent to a double tag is
    // a mismatch, as is an entry without a value.
    bool typeOk = (dv.mask & DataValue::kHasValue) && v.IsScalar() &&
                  ((code == kCodeBoolean && v.type == kBoolean) || (code == kCodeInt32 && v.type == kInt32) ||
                   (code == kCodeDouble && v.type == kDouble) || (code == kCodeDateTime && v.type == kDateTime));
    if (!typeOk) {
      results.push_back(status::BadTypeMismatch);
      continue;
    }
    // SetValue takes an integer and a double whatever the tag's type, so each case fills both.
    int32_t asInt = 0;
    double asDouble = 0;
    switch (code) {
      case kCodeBoolean: asInt = v.b ? 1 : 0; asDouble = asInt; break;
      case kCodeInt32: asInt = static_cast<int32_t>(v.i); asDouble = asInt; break;
      case kCodeDouble:
        asDouble = v.d;
        // Casting a double outside the int32 range is undefined, hence the clamp: 3e9 becomes
        // 2147483647. NaN would pass through the clamp, so it and the infinities become 0.
        asInt = std::isfinite(v.d) ? static_cast<int32_t>(std::clamp(v.d, -2147483648.0, 2147483647.0)) : 0;
        break;
      default:  // date-time: days since 1899-12-30, as pushes carry it
        // The value counts 100 ns ticks since 1601-01-01; 864000000000 of them make a day, and
        // 109205 days lie between that date and 1899-12-30. Noon on 1900-01-01 is day 109207.5,
        // which gives 2.5 and an integer of 2.
        asDouble = static_cast<double>(v.i) / 864000000000.0 - 109205.0;
        asInt = static_cast<int32_t>(asDouble);
        break;
    }
    // These are filled before onWrite, which receives only the tag, so the new value is already in
    // the slot when the callback runs. SetValue comes after the callback.
    slot->writtenInt = asInt;
    slot->writtenDouble = asDouble;
    slot->writtenBool = asInt != 0;
    if (config_.onWrite) config_.onWrite(node.tag);
    // The write counts as a good sample taken now, so a later entry for the same tag in this
    // request replaces it.
    space_.SetValue(node.tag, asInt, asDouble, status::Good, now, now);
    results.push_back(status::Good);
  }
  RespondResults(ch, rid, h.handle, id::WriteResponse, now, results);
}

}  // namespace ua
