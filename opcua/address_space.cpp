#include "opcua/address_space.h"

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
  Node& n = nodes_.emplace_back();
  n.id = std::move(nid);
  n.cls = cls;
  n.browseName = QualifiedName{n.id.ns, name};
  n.typeDefinition = typeDefinition;
  index_[n.id] = &n;
  if (typeDefinition && storeTypeReference) n.refs.push_back({id::HasTypeDefinition, true, Find(NodeId::Num(0, typeDefinition))});
  return n;
}

void AddressSpace::Link(Node& from, uint32_t type, Node& to) {
  from.refs.push_back({type, true, &to});
  to.refs.push_back({type, false, &from});
}

std::vector<Reference> AddressSpace::References(const Node& n) const {
  if (n.tag > 0 && n.folder) return {{id::HasTypeDefinition, true, variableType_}, {id::Organizes, false, n.folder}};
  return n.refs;
}

Node* AddressSpace::Find(const NodeId& nid) const {
  if (nid.ns == kNs && nid.kind == NodeId::Numeric) return FindTag(static_cast<int32_t>(nid.num));
  auto it = index_.find(nid);
  return it == index_.end() ? nullptr : it->second;
}

void AddressSpace::Reserve(int32_t tags, int32_t groups) {
  if (tags > 0 && static_cast<size_t>(tags) > byTag_.size()) {
    byTag_.resize(static_cast<size_t>(tags));
    // Blocks are made when their first variable is added.
    slotBlocks_.resize((static_cast<size_t>(tags) + kSlotsPerBlock - 1) / kSlotsPerBlock);
  }
  if (groups > 0) index_.reserve(index_.size() + static_cast<size_t>(groups));
}

bool AddressSpace::AddGroup(int32_t groupId, const std::string& name) {
  NodeId nid = NodeId::Str(kNs, std::to_string(groupId));
  if (name.empty() || index_.count(nid)) return false;
  Node& folder = Add(std::move(nid), NodeClass::Object, name, id::FolderType);
  Link(*Find(NodeId::Num(0, id::ObjectsFolder)), id::Organizes, folder);
  return true;
}

bool AddressSpace::AddVariable(int32_t tag, int32_t typeCode, int32_t groupId, bool writable, const std::string& name) {
  constexpr int32_t kMaxTag = 1 << 24;  // far above any meter list; bounds the tables
  uint32_t dataType = DataTypeOfCode(typeCode);
  Node* folder = Find(NodeId::Str(kNs, std::to_string(groupId)));
  if (tag <= 0 || tag > kMaxTag || !dataType || !folder || name.empty() || FindTag(tag)) return false;
  Reserve(tag + 1, 0);
  if (!variableType_) variableType_ = Find(NodeId::Num(0, id::BaseDataVariableType));
  Node& v = Add(NodeId::Num(kNs, static_cast<uint32_t>(tag)), NodeClass::Variable, name, id::BaseDataVariableType,
                false);
  index_.erase(v.id);  // tags are found through byTag_
  v.dataType = dataType;
  v.tag = tag;
  v.folder = folder;  // the folder lists the variable; the variable's own references are implied
  folder->refs.push_back({id::Organizes, true, &v});
  auto& block = slotBlocks_[static_cast<size_t>(tag) / kSlotsPerBlock];
  if (!block) block = std::make_unique<VarSlot[]>(kSlotsPerBlock);
  VarSlot& slot = SlotAt(tag);
  slot.code = typeCode;
  slot.writable = writable;
  byTag_[static_cast<size_t>(tag)] = &v;
  return true;
}

bool AddressSpace::SetValue(int32_t tag, int32_t intValue, double doubleValue, uint32_t quality, DateTime source,
                            DateTime server) {
  VarSlot* slot = Slot(tag);
  if (!slot) return false;
  slot->Store(false, intValue, doubleValue, quality, source, server);
  return true;
}

bool AddressSpace::SetQuality(int32_t tag, uint32_t quality, DateTime source, DateTime server) {
  VarSlot* slot = Slot(tag);
  if (!slot) return false;
  slot->Store(true, 0, 0, quality, source, server);
  return true;
}

}  // namespace ua
