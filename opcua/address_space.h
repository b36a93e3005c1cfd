#pragma once
// The server's nodes: the standard nodes clients expect (Root, Objects, Server with its
// namespace array and status), one folder per group and one variable per tag. Variables keep
// their value in a slot that pushes from any thread update and the server reads without a lock; the
// node structure is built before the server runs and is read-only while it serves.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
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

struct Reference {
  uint32_t type;   // a reference type of namespace 0
  bool forward;
  Node* target;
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
};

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
  std::vector<Reference> refs;  // none for tag variables: see AddressSpace::References
  Node* folder = nullptr;       // tag variables: the folder that organizes them
  // Variables.
  uint32_t dataType = 0;
  int32_t valueRank = -1;
  int32_t tag = 0;                        // > 0: the value lives in the tag's slot
  std::unique_ptr<std::function<Variant()>> value;  // otherwise computed on read (standard nodes)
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

  Node* Find(const NodeId& id) const;
  // The references of a node. A tag variable stores none: it has its type definition and the
  // folder that organizes it, in that order, as a stored node would list them.
  std::vector<Reference> References(const Node& n) const;
  Node* FindTag(int32_t tag) const { return tag > 0 && static_cast<size_t>(tag) < byTag_.size() ? byTag_[tag] : nullptr; }
  VarSlot* Slot(int32_t tag) { return FindTag(tag) ? &SlotAt(tag) : nullptr; }
  const VarSlot* Slot(int32_t tag) const { return FindTag(tag) ? &const_cast<AddressSpace*>(this)->SlotAt(tag) : nullptr; }
  // Blocks of slots made so far (kSlotsPerBlock slots each).
  size_t HeldSlotBlocks() const {
    size_t n = 0;
    for (const auto& b : slotBlocks_) n += b != nullptr;
    return n;
  }
  static constexpr size_t kSlotsPerBlock = 1024;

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
  std::deque<Node> nodes_;
  std::unordered_map<NodeId, Node*, NodeIdHash> index_;
  std::vector<Node*> byTag_;
  Node* variableType_ = nullptr;  // BaseDataVariableType, the type definition of every tag variable
  VarSlot& SlotAt(int32_t tag) {
    return slotBlocks_[static_cast<size_t>(tag) / kSlotsPerBlock][static_cast<size_t>(tag) % kSlotsPerBlock];
  }
  std::vector<std::unique_ptr<VarSlot[]>> slotBlocks_;  // slot of tag t: block t / 1024, place t % 1024
  DateTime startTime_;
};

}  // namespace ua
