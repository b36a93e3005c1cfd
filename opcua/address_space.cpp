/*
 * Holds the nodes a server shows and the live values of its tags. Standard nodes and group folders
 * are stored nodes joined by pointers, while a tag variable is only a record and a slot in a block
 * of 1024, from which its references, name and type are worked out on request. Groups must be
 * added before their variables, and both before serving, since the tables are not locked. From
 * then on SetValue and SetQuality fill a slot and flag the tag, and TakeChangedTags collects the
 * flagged tags.
 */
#include "opcua/address_space.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace ua {

namespace {

uint32_t DataTypeOfCode(int32_t code) {
  switch (code) {
    case kCodeBoolean: return id::Boolean;
    case kCodeInt32: return id::Int32;
    case kCodeDouble: return id::Double;
    case kCodeDateTime: return id::DateTime;
    default: return 0;
  }
}

// Days from 1601-01-01 to 1899-12-30, the origin of day-based date-times.
constexpr double kDaysTo1899 = 109205.0;
constexpr double kTicksPerDay = 864000000000.0;

// Parent of each reference type in the hierarchy this server knows.
uint32_t ParentReference(uint32_t type) {
  switch (type) {
    case id::NonHierarchicalReferences: case id::HierarchicalReferences: return id::References;
    case id::HasChild: case id::Organizes: case id::HasEventSource: return id::HierarchicalReferences;
    case id::Aggregates: case id::HasSubtype: return id::HasChild;
    case id::HasComponent: case id::HasProperty: return id::Aggregates;
    case id::HasOrderedComponent: return id::HasComponent;
    case id::HasNotifier: return id::HasEventSource;
    case id::HasModellingRule: case id::HasEncoding: case id::HasDescription: case id::HasTypeDefinition:
    case id::GeneratesEvent: return id::NonHierarchicalReferences;
    default: return 0;
  }
}

}  // namespace

DateTime SampleTicks(const VarSlot::Sample& s) {
  // Day-based date-times (UTC) become ticks; a value before 1601 shows as 1601.
  double ticks = (s.d + kDaysTo1899) * kTicksPerDay;
  // A sample of 0 gives 109205 * 864000000000 = 94353120000000000 ticks, which is 1899-12-30. The
  // upper bound keeps the cast within 64 bits; beyond it, and for NaN, the result is 0 too.
  return ticks > 0 && ticks < 9.2e18 ? static_cast<DateTime>(ticks + 0.5) : 0;
}

Variant SampleVariant(const VarSlot::Sample& s) {
  switch (s.code) {
    case kCodeBoolean: return Variant::Bool(s.i != 0);
    case kCodeInt32: return Variant::Int32(s.i);
    case kCodeDateTime: return Variant::Time(SampleTicks(s));
    default: return Variant::Double(s.d);
  }
}

// Climbs from the type to the root, as in HasProperty, Aggregates, HasChild,
// HierarchicalReferences, References. A type that ParentReference does not list has parent 0, so
// it matches only itself.
bool AddressSpace::IsReferenceOf(uint32_t type, uint32_t base, bool includeSubtypes) {
  if (type == base) return true;
  if (!includeSubtypes) return false;
  for (uint32_t t = ParentReference(type); t; t = ParentReference(t))
    if (t == base) return true;
  return false;
}

AddressSpace::AddressSpace() : startTime_(NowTicks()) { BuildStandardNodes(); }

Node& AddressSpace::Add(NodeId nid, NodeClass cls, const std::string& name, uint32_t typeDefinition,
                        bool storeTypeReference) {
  // A deque keeps its elements in place when it grows at the end, so the node pointers held by
  // index_, folders_ and the references stay valid.
  Node& n = nodes_.emplace_back();
  n.id = std::move(nid);
  n.cls = cls;
  n.browseName = QualifiedName{n.id.ns, name};
  n.typeDefinition = typeDefinition;
  index_[n.id] = &n;
  if (typeDefinition && storeTypeReference) n.refs.push_back({id::HasTypeDefinition, true, Stored(NodeId::Num(0, typeDefinition))});
  return n;
}

void AddressSpace::Link(Node& from, uint32_t type, Node& to) {
  from.refs.push_back({type, true, &to});
  to.refs.push_back({type, false, &from});
}

std::vector<Reference> AddressSpace::References(NodeRef n) const {
  if (!n.node) {
    const TagVar* v = Record(n.tag);
    if (!v) return {};
    // Both pointers are set here: a record exists only once AddVariable has looked up
    // variableType_ and stored a folder place, which counts from 1.
    return {{id::HasTypeDefinition, true, variableType_}, {id::Organizes, false, folders_[v->folder - 1]}};
  }
  std::vector<Reference> refs;
  refs.reserve(n.node->refs.size() + n.node->tags.size());
  refs = n.node->refs;
  for (int32_t tag : n.node->tags) refs.push_back({id::Organizes, true, NodeRef::Tag(tag)});
  return refs;
}

BrowseNameView AddressSpace::BrowseNameOf(NodeRef n) const {
  if (n.node) return {n.node->browseName.ns, n.node->browseName.name};
  const TagVar* v = Record(n.tag);
  if (!v) return {};
  // The returned view points into names_, so adding a variable may invalidate it.
  const auto* p = reinterpret_cast<const unsigned char*>(names_.data()) + v->name;
  size_t length = *p++;
  if (length == 255) {
    uint32_t wide;
    std::memcpy(&wide, p, 4);
    length = wide;
    p += 4;
  }
  return {kNs, std::string_view(reinterpret_cast<const char*>(p), length)};
}

uint32_t AddressSpace::DataTypeOf(NodeRef n) const {
  if (n.node) return n.node->dataType;
  const VarSlot* slot = Slot(n.tag);
  return slot ? DataTypeOfCode(slot->code) : 0;
}

// Returns the offset of the name's entry: a 6-byte name takes 7 bytes, a 300-byte name 1 + 4 + 300
// = 305. Offset 0 is a valid entry, so an unused record is told by its folder, not by its name.
uint32_t AddressSpace::PoolName(std::string_view name) {
  constexpr size_t kMaxRemembered = 4096;  // enough for every parameter's name; others are kept as they come
  if (auto it = namesSeen_.find(std::string(name)); it != namesSeen_.end()) return it->second;
  auto offset = static_cast<uint32_t>(names_.size());
  if (name.size() < 255) {
    names_.push_back(static_cast<char>(name.size()));
  } else {
    auto wide = static_cast<uint32_t>(name.size());
    names_.push_back(static_cast<char>(255));
    names_.append(reinterpret_cast<const char*>(&wide), 4);
  }
  names_.append(name);
  if (namesSeen_.size() < kMaxRemembered) namesSeen_.emplace(std::string(name), offset);
  return offset;
}

size_t AddressSpace::TagRecordBytes() const {
  size_t bytes = tagBlocks_.capacity() * sizeof(tagBlocks_[0]) + names_.capacity();
  for (const auto& b : tagBlocks_)
    if (b) bytes += sizeof b->vars;
  for (const Node* f : folders_) bytes += f->tags.capacity() * sizeof(int32_t);
  for (const auto& [name, offset] : namesSeen_) bytes += sizeof(name) + sizeof(offset) + name.capacity();
  return bytes;
}

size_t AddressSpace::VariableCount() const {
  size_t n = tagCount_;
  for (const Node& node : nodes_) n += node.cls == NodeClass::Variable;
  return n;
}

Node* AddressSpace::Stored(const NodeId& nid) const {
  auto it = index_.find(nid);
  return it == index_.end() ? nullptr : it->second;
}

NodeRef AddressSpace::Find(const NodeId& nid) const {
  // Numeric ids in this namespace are tags while groups have string ids, so tag 5 and group 5 can
  // coexist. The range check comes before the cast, which could otherwise yield a negative tag.
  if (nid.ns == kNs && nid.kind == NodeId::Numeric) return nid.num <= INT32_MAX ? FindTag(static_cast<int32_t>(nid.num)) : NodeRef();
  return Stored(nid);
}

void AddressSpace::Reserve(int32_t tags, int32_t groups) {
  // Blocks are made when their first variable is added.
  if (tags > 0) {
    size_t blocks = (static_cast<size_t>(tags) + kSlotsPerBlock - 1) / kSlotsPerBlock;
    if (blocks > tagBlocks_.size()) tagBlocks_.resize(blocks);
  }
  if (groups > 0) {
    index_.reserve(index_.size() + static_cast<size_t>(groups));
    folders_.reserve(static_cast<size_t>(groups));
  }
}

bool AddressSpace::AddGroup(int32_t groupId, const std::string& name) {
  NodeId nid = NodeId::Str(kNs, std::to_string(groupId));
  if (name.empty() || index_.count(nid)) return false;
  Node& folder = Add(std::move(nid), NodeClass::Object, name, id::FolderType);
  Link(*Stored(NodeId::Num(0, id::ObjectsFolder)), id::Organizes, folder);
  folders_.push_back(&folder);
  // Taken after the push, so the first folder gets 1 and 0 stays free for nodes that are not group
  // folders.
  folder.folderPlace = static_cast<uint32_t>(folders_.size());
  return true;
}

bool AddressSpace::AddVariable(int32_t tag, int32_t typeCode, int32_t groupId, bool writable, const std::string& name) {
  constexpr int32_t kMaxTag = 1 << 24;  // far above any meter list; bounds the tables
  uint32_t dataType = DataTypeOfCode(typeCode);
  Node* folder = Stored(NodeId::Str(kNs, std::to_string(groupId)));
  // The checks come before the first change, so a refused variable leaves the tables untouched.
  if (tag <= 0 || tag > kMaxTag || !dataType || !folder || name.empty() || Record(tag)) return false;
  if (!folder->folderPlace) return false;  // a standard node, not a group's folder
  // The 5 is the largest length prefix: the marker byte and four length bytes.
  if (names_.size() + name.size() + 5 > UINT32_MAX) return false;  // the pool's offsets are 32-bit
  // Tags index the table directly, so tag 1024 needs 1025 places: (1025 + 1023) / 1024 = 2 blocks.
  Reserve(tag + 1, 0);
  if (!variableType_) variableType_ = Stored(NodeId::Num(0, id::BaseDataVariableType));
  auto& block = tagBlocks_[static_cast<size_t>(tag) / kSlotsPerBlock];
  if (!block) block = std::make_unique<TagBlock>();
  TagVar& v = block->vars[Place(tag)];
  v.name = PoolName(name);
  // A nonzero folder is what makes Record and Slot find the tag.
  v.folder = folder->folderPlace;
  folder->tags.push_back(tag);  // the folder lists the variable; the variable's own references are implied
  VarSlot& slot = block->slots[Place(tag)];
  slot.code = typeCode;
  slot.writable = writable;
  ++tagCount_;
  return true;
}

bool AddressSpace::SetValue(int32_t tag, int32_t intValue, double doubleValue, uint32_t quality, DateTime source,
                            DateTime server) {
  VarSlot* slot = Slot(tag);
  if (!slot) return false;
  // Both numbers are stored; the slot's type code picks the one shown on reading. The flag is set
  // after the store, so a taker that sees it also finds the value.
  slot->Store(false, intValue, doubleValue, quality, source, server);
  MarkChanged(tag);
  return true;
}

bool AddressSpace::SetQuality(int32_t tag, uint32_t quality, DateTime source, DateTime server) {
  VarSlot* slot = Slot(tag);
  if (!slot) return false;
  // With keepValue true the two zeros are ignored and the last value stays.
  slot->Store(true, 0, 0, quality, source, server);
  MarkChanged(tag);
  return true;
}

// A push only stores flags, with no read-modify-write and no fence: pushes from several threads
// never wait for each other, and a taker that clears a flag the push set sees the value stored
// before it; one that clears it before the push finds it set again next time.
void AddressSpace::MarkChanged(int32_t tag) {
  const size_t block = static_cast<size_t>(tag) / kSlotsPerBlock;
  Block(tag)->slots[Place(tag)].changed.store(1, std::memory_order_release);
  // Tag 4194304 falls in block 4096, the first without a flag of its own, so its push is reported
  // through the overflow flag.
  if (block < kChangedBlocks) blockChanged_[block].store(1, std::memory_order_release);
  else changesOverflow_.store(true, std::memory_order_release);
}

bool AddressSpace::TakeChangedTags(std::vector<int32_t>& out) {
  // Cleared before the scan, so an overflow push that arrives during it is reported by the next
  // call.
  const bool told = !changesOverflow_.exchange(false, std::memory_order_acq_rel);
  const size_t blocks = std::min(tagBlocks_.size(), kChangedBlocks);
  for (size_t block = 0; block < blocks; ++block) {
    // The plain load spares unflagged blocks a write to their cache line. The exchange clears the
    // block's flag before its tags are looked at, so a push arriving later sets it again for the
    // next call.
    if (!blockChanged_[block].load(std::memory_order_relaxed) || !blockChanged_[block].exchange(0, std::memory_order_acq_rel))
      continue;
    TagBlock* b = tagBlocks_[block].get();
    if (!b) continue;
    // Place 5 of block 2 is tag 2 * 1024 + 5 = 2053; going by block and then place gives the
    // ascending order.
    for (size_t k = 0; k < kSlotsPerBlock; ++k)
      if (b->slots[k].changed.load(std::memory_order_relaxed) && b->slots[k].changed.exchange(0, std::memory_order_acq_rel))
        out.push_back(static_cast<int32_t>(block * kSlotsPerBlock + k));
  }
  return told;
}

}  // namespace ua
