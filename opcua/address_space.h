#pragma once
// The server's nodes: the standard nodes clients expect (Root, Objects, Server with its
// namespace array and status), one folder per group and one variable per tag. Variables keep
// their value in a slot that pushes from any thread update and the server reads without a lock; the
// node structure is built before the server runs and is read-only while it serves.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "opcua/limits.h"
#include "opcua/ua_codec.h"
#include "opcua/ua_ids.h"

namespace ua {

enum class NodeClass : uint32_t { Object = 1, Variable = 2, Method = 4, ObjectType = 8, VariableType = 16, ReferenceType = 32, DataType = 64 };

// Type codes of the outside interface.
enum TypeCode : int32_t { kCodeBoolean = 0, kCodeInt32 = 5, kCodeDouble = 10, kCodeDateTime = 12 };
constexpr uint32_t kQualityBad = 0x80000000u;

struct Node;

// A node as the services see it: a stored node (the standard nodes and the group folders) or a
// tag variable, which has no node of its own and is known by its tag.
struct NodeRef {
  const Node* node = nullptr;
  int32_t tag = 0;  // > 0 for a tag variable

  NodeRef() = default;
  NodeRef(const Node* n) : node(n) {}  // NOLINT: a stored node is a node reference
  static NodeRef Tag(int32_t t) {
    NodeRef r;
    r.tag = t;
    return r;
  }
  explicit operator bool() const { return node != nullptr || tag > 0; }
  bool operator==(const NodeRef&) const = default;
};

struct NodeRefHash {
  size_t operator()(const NodeRef& r) const noexcept {
    return r.node ? std::hash<const Node*>()(r.node) : std::hash<int32_t>()(r.tag);
  }
};

struct Reference {
  uint32_t type;   // a reference type of namespace 0
  bool forward;
  NodeRef target;
};

// A browse name without a string of its own.
struct BrowseNameView {
  uint16_t ns = 0;
  std::string_view name;
  bool operator==(const QualifiedName& q) const { return ns == q.ns && name == q.name; }
};

// The current value of one tag. Pushes from any thread store it; the server thread reads it
// without a lock: a sequence counter, odd while a push is inside, tells the reader to read again
// when a push overlapped its copy. Pushes exclude each other with a flag of their own. Slots lie
// side by side in blocks (a tag costs its 64 bytes, no allocation of its own); pushes come from
// the service's one update at a time, so neighbours rarely contend for a cache line.
class VarSlot {
 public:
  struct Sample {
    int32_t code = kCodeDouble;
    int32_t i = 0;
    double d = 0;
    uint32_t status = status::BadWaitingForInitialData;
    DateTime source = 0, server = 0;
    uint64_t version = 0;  // counts pushes, so samplers see a change without comparing values
  };

  VarSlot() = default;
  explicit VarSlot(int32_t typeCode, bool canWrite) : code(typeCode), writable(canWrite) {}

  Sample Load() const {
    Sample out;
    out.code = code;
    for (;;) {
      uint64_t before = seq_.load(std::memory_order_acquire);
      if (before & 1) continue;
      out.i = i_.load(std::memory_order_relaxed);
      out.d = d_.load(std::memory_order_relaxed);
      out.status = status_.load(std::memory_order_relaxed);
      out.source = source_.load(std::memory_order_relaxed);
      out.server = server_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == before) {
        out.version = before >> 1;
        return out;
      }
    }
  }
  uint64_t Version() const { return seq_.load(std::memory_order_acquire) >> 1; }

  // keepValue: only quality and time stamps change.
  void Store(bool keepValue, int32_t i, double d, uint32_t status, DateTime source, DateTime server) {
    while (writer_.exchange(true, std::memory_order_acquire)) {
      while (writer_.load(std::memory_order_relaxed)) {
      }
    }
    uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    if (!keepValue) {
      i_.store(i, std::memory_order_relaxed);
      d_.store(d, std::memory_order_relaxed);
    }
    status_.store(status, std::memory_order_relaxed);
    source_.store(source, std::memory_order_relaxed);
    server_.store(server, std::memory_order_relaxed);
    seq_.store(s + 2, std::memory_order_release);
    writer_.store(false, std::memory_order_release);
  }

 private:
  std::atomic<uint64_t> seq_{0};
  std::atomic<double> d_{0};
  std::atomic<int64_t> source_{0}, server_{0};

 public:
  // The last value a client wrote, for the write callback.
  std::atomic<double> writtenDouble{0};
  std::atomic<int32_t> writtenInt{0};
  // Set when the variable is added, before the server serves it.
  int32_t code = kCodeDouble;

 private:
  std::atomic<int32_t> i_{0};
  std::atomic<uint32_t> status_{status::BadWaitingForInitialData};
  std::atomic<bool> writer_{false};

 public:
  bool writable = false;
  std::atomic<bool> writtenBool{false};
  // Set by a push, cleared by the server when it takes the pushed tags; in the slot's own cache
  // line, so pushes to neighbouring tags from other threads do not contend for it.
  std::atomic<uint8_t> changed{0};
};
static_assert(sizeof(VarSlot) <= 64, "a tag costs its 64 bytes");

// The variant that a sample of a variable of the given type shows to clients.
Variant SampleVariant(const VarSlot::Sample& s);
// A date-time sample's value as ticks.
DateTime SampleTicks(const VarSlot::Sample& s);

struct Node {
  NodeId id;
  NodeClass cls = NodeClass::Object;
  QualifiedName browseName;
  const std::string& DisplayName() const { return browseName.name; }  // every node shows its name
  uint32_t typeDefinition = 0;  // namespace 0 type of objects and variables
  std::vector<Reference> refs;
  std::vector<int32_t> tags;  // group folders: the tag variables they organize, in the order added
  uint32_t folderPlace = 0;   // group folders: 1 + their place among the group folders
  // Variables.
  uint32_t dataType = 0;
  int32_t valueRank = -1;
  std::unique_ptr<std::function<Variant()>> value;  // computed on read
  bool isAbstract = false;
  bool symmetric = false;
  std::string inverseName;  // reference types that are not symmetric
};

class AddressSpace {
 public:
  static constexpr uint16_t kNs = 1;
  static constexpr const char* kNamespaceUri = "urn:orvanta:opcua3";

  AddressSpace();

  // Sizes the tag and group tables; later tags and groups above the sizes still fit.
  void Reserve(int32_t tags, int32_t groups);
  // False when the id is taken or the name is empty.
  bool AddGroup(int32_t groupId, const std::string& name);
  // False when the tag is taken or out of range, the type unknown or the group missing.
  bool AddVariable(int32_t tag, int32_t typeCode, int32_t groupId, bool writable, const std::string& name);

  NodeRef Find(const NodeId& id) const;
  // The references of a node. A tag variable stores none: it has its type definition and the
  // folder that organizes it, in that order, as a stored node would list them. A group folder
  // lists its stored references, then the tag variables it organizes.
  std::vector<Reference> References(NodeRef n) const;
  NodeRef FindTag(int32_t tag) const { return Record(tag) ? NodeRef::Tag(tag) : NodeRef(); }
  VarSlot* Slot(int32_t tag) {
    TagBlock* b = Block(tag);
    return b && b->vars[Place(tag)].folder ? &b->slots[Place(tag)] : nullptr;
  }
  const VarSlot* Slot(int32_t tag) const { return const_cast<AddressSpace*>(this)->Slot(tag); }

  // What a node shows. A tag variable is a variable of BaseDataVariableType, its scalar data type
  // that of its type code, its id its tag in our namespace and its browse and display name its name.
  NodeClass ClassOf(NodeRef n) const { return n.node ? n.node->cls : NodeClass::Variable; }
  NodeId IdOf(NodeRef n) const { return n.node ? n.node->id : NodeId::Num(kNs, static_cast<uint32_t>(n.tag)); }
  BrowseNameView BrowseNameOf(NodeRef n) const;
  std::string_view DisplayNameOf(NodeRef n) const { return BrowseNameOf(n).name; }
  uint32_t TypeDefinitionOf(NodeRef n) const { return n.node ? n.node->typeDefinition : id::BaseDataVariableType; }
  uint32_t DataTypeOf(NodeRef n) const;
  int32_t ValueRankOf(NodeRef n) const { return n.node ? n.node->valueRank : -1; }

  // Variables a client can monitor: the tags and the standard variables.
  size_t VariableCount() const;

  // Blocks of tags made so far (kSlotsPerBlock slots and records each).
  size_t HeldSlotBlocks() const {
    size_t n = 0;
    for (const auto& b : tagBlocks_) n += b != nullptr;
    return n;
  }
  static constexpr size_t kSlotsPerBlock = 1024;
  // Bytes the tag variables hold beside their slots: their records, their folders' lists and
  // the names' pool.
  size_t TagRecordBytes() const;

  // The tags pushed since the server last looked, so that sampling costs what changed rather
  // than what is monitored. One server at a time takes them: the first to claim them.
  bool ClaimChanges() { return !changesClaimed_.exchange(true, std::memory_order_acq_rel); }
  void ReleaseChanges() { changesClaimed_.store(false, std::memory_order_release); }
  // Appends the tags pushed since the last call, in ascending order. False when some pushes
  // could not be told apart: every tag may then have changed.
  bool TakeChangedTags(std::vector<int32_t>& out);

  // A push: sets value, quality and time stamps of a tag. False for an unknown tag.
  bool SetValue(int32_t tag, int32_t intValue, double doubleValue, uint32_t quality, DateTime source, DateTime server);
  bool SetQuality(int32_t tag, uint32_t quality, DateTime source, DateTime server);

  // True when `type` is `base` or (with subtypes) one of its subtypes.
  static bool IsReferenceOf(uint32_t type, uint32_t base, bool includeSubtypes);
  DateTime StartTime() const { return startTime_; }

  // What the Server object shows of the server that serves this address space: its limits
  // and counts, set by the server on its own thread.
  struct Diagnostics {
    uint32_t currentSessions = 0, cumulatedSessions = 0, rejectedSessions = 0, sessionTimeouts = 0,
             currentSubscriptions = 0, cumulatedSubscriptions = 0, rejectedRequests = 0;
  };
  ServerLimits announcedLimits;
  Diagnostics diagnostics;

 private:
  Node& Add(NodeId id, NodeClass cls, const std::string& name, uint32_t typeDefinition, bool storeTypeReference = true);
  static void Link(Node& from, uint32_t type, Node& to);
  Node& AddStandardVariable(Node& parent, uint32_t refType, uint32_t num, const std::string& name, uint32_t dataType,
                            std::function<Variant()> value, int32_t valueRank = -1);
  Node& AddStandardObject(Node& parent, uint32_t refType, uint32_t num, const std::string& name, uint32_t type);
  // A type under its supertype (0: a root of its hierarchy).
  Node& AddType(NodeClass cls, uint32_t num, const std::string& name, uint32_t supertype, bool isAbstract = false);
  void BuildStandardNodes();
  void BuildTypes();
  void BuildServerObject(Node& objects);
  // A stored node by id (building only).
  Node* Stored(const NodeId& id) const;

  // A tag variable: its name in the pool and its folder; everything else is implied.
  struct TagVar {
    uint32_t name = 0;    // offset of the name's entry in names_
    uint32_t folder = 0;  // 1 + the folder's place in folders_; 0: no such tag
  };
  struct TagBlock {
    VarSlot slots[kSlotsPerBlock];
    TagVar vars[kSlotsPerBlock];
  };
  static size_t Place(int32_t tag) { return static_cast<size_t>(tag) % kSlotsPerBlock; }
  TagBlock* Block(int32_t tag) const {
    size_t b = static_cast<size_t>(tag) / kSlotsPerBlock;
    return tag > 0 && b < tagBlocks_.size() ? tagBlocks_[b].get() : nullptr;
  }
  const TagVar* Record(int32_t tag) const {
    const TagBlock* b = Block(tag);
    return b && b->vars[Place(tag)].folder ? &b->vars[Place(tag)] : nullptr;
  }
  uint32_t PoolName(std::string_view name);
  // After a push: the tag's flag, then its block's flag, so that whoever takes the block's flag
  // finds the tag's flag and the value stored before it.
  void MarkChanged(int32_t tag);
  static constexpr size_t kChangedBlocks = 4096;  // blocks told apart: tags below 4 194 304
  std::atomic<uint8_t> blockChanged_[kChangedBlocks] = {};
  std::atomic<bool> changesOverflow_{false};  // a push beyond the blocks told apart
  std::atomic<bool> changesClaimed_{false};

  std::deque<Node> nodes_;
  std::unordered_map<NodeId, Node*, NodeIdHash> index_;
  std::vector<Node*> folders_;  // the group folders, in the order added
  size_t tagCount_ = 0;
  Node* variableType_ = nullptr;  // BaseDataVariableType, the type definition of every tag variable
  std::vector<std::unique_ptr<TagBlock>> tagBlocks_;  // tag t: block t / 1024, place t % 1024
  // Names of the tag variables, each a length (one byte below 255, else 255 and four bytes) and
  // its bytes. Tags of one parameter share a name in every meter, so names seen are kept once.
  std::string names_;
  std::unordered_map<std::string, uint32_t> namesSeen_;
  DateTime startTime_;
};

}  // namespace ua
