#pragma once
// The server's nodes: the standard nodes clients expect (Root, Objects, Server with its
// namespace array and status), one folder per group and one variable per tag. Variables keep
// their value in a slot that pushes from any thread update under a tiny lock of its own; the
// node structure is built before the server runs and is read-only while it serves.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "opcua/ua_codec.h"
#include "opcua/ua_ids.h"

namespace ua {

enum class NodeClass : uint32_t { Object = 1, Variable = 2, ObjectType = 8, VariableType = 16, ReferenceType = 32, DataType = 64 };

// Type codes of the outside interface.
enum TypeCode : int32_t { kCodeBoolean = 0, kCodeInt32 = 5, kCodeDouble = 10, kCodeDateTime = 12 };
constexpr uint32_t kQualityBad = 0x80000000u;

struct Node;

struct Reference {
  uint32_t type;   // a reference type of namespace 0
  bool forward;
  Node* target;
};

// The current value of one tag. Written by pushes from any thread, read by the server thread.
struct alignas(64) VarSlot {
  struct Sample {
    int32_t code = kCodeDouble;
    int32_t i = 0;
    double d = 0;
    uint32_t status = status::BadWaitingForInitialData;
    DateTime source = 0, server = 0;
    uint64_t version = 0;  // counts pushes, so samplers see a change without comparing values
  };
  mutable std::atomic_flag busy = ATOMIC_FLAG_INIT;
  Sample s;
  bool writable = false;
  // The last value a client wrote, in the three forms the write callback reads.
  int32_t writtenInt = 0;
  double writtenDouble = 0;
  bool writtenBool = false;

  Sample Load() const {
    Lock();
    Sample copy = s;
    Unlock();
    return copy;
  }
  void Lock() const {
    while (busy.test_and_set(std::memory_order_acquire)) {
      while (busy.test(std::memory_order_relaxed)) {
      }
    }
  }
  void Unlock() const { busy.clear(std::memory_order_release); }
};

// The variant that a sample of a variable of the given type shows to clients.
Variant SampleVariant(const VarSlot::Sample& s);

struct Node {
  NodeId id;
  NodeClass cls = NodeClass::Object;
  QualifiedName browseName;
  std::string displayName;
  uint32_t typeDefinition = 0;  // namespace 0 type of objects and variables
  std::vector<Reference> refs;
  // Variables.
  uint32_t dataType = 0;
  int32_t valueRank = -1;
  int32_t tag = 0;                        // > 0: the value lives in the tag's slot
  std::function<Variant()> value;         // otherwise computed on read (standard nodes)
  bool isAbstract = false;
  bool symmetric = false;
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
  Node* FindTag(int32_t tag) const { return tag > 0 && static_cast<size_t>(tag) < byTag_.size() ? byTag_[tag] : nullptr; }
  VarSlot* Slot(int32_t tag) { return tag > 0 && static_cast<size_t>(tag) < slots_.size() ? slots_[tag].get() : nullptr; }
  const VarSlot* Slot(int32_t tag) const { return tag > 0 && static_cast<size_t>(tag) < slots_.size() ? slots_[tag].get() : nullptr; }

  // A push: sets value, quality and time stamps of a tag. False for an unknown tag.
  bool SetValue(int32_t tag, int32_t intValue, double doubleValue, uint32_t quality, DateTime source, DateTime server);
  bool SetQuality(int32_t tag, uint32_t quality, DateTime source, DateTime server);

  // True when `type` is `base` or (with subtypes) one of its subtypes.
  static bool IsReferenceOf(uint32_t type, uint32_t base, bool includeSubtypes);
  DateTime StartTime() const { return startTime_; }

 private:
  Node& Add(NodeId id, NodeClass cls, const std::string& name, uint32_t typeDefinition);
  static void Link(Node& from, uint32_t type, Node& to);
  Node& AddStandardVariable(Node& parent, uint32_t refType, uint32_t num, const std::string& name, uint32_t dataType,
                            std::function<Variant()> value, int32_t valueRank = -1);
  void BuildStandardNodes();
  template <typename F>
  bool Update(int32_t tag, uint32_t quality, DateTime source, DateTime server, F&& setValue) {
    VarSlot* slot = Slot(tag);
    if (!slot) return false;
    slot->Lock();
    setValue(slot->s);
    slot->s.status = quality;
    slot->s.source = source;
    slot->s.server = server;
    ++slot->s.version;
    slot->Unlock();
    return true;
  }

  std::deque<Node> nodes_;
  std::unordered_map<NodeId, Node*, NodeIdHash> index_;
  std::vector<Node*> byTag_;
  std::vector<std::unique_ptr<VarSlot>> slots_;
  DateTime startTime_;
};

}  // namespace ua
