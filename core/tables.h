#pragma once
// The program-wide tables of one host, owned by one object: meters, catalogue, value store and
// descriptors, poll groups, telephones and transparent channels, with the item numbering.
//
// Threads (see README, "Concurrency"):
//  - Values, qualities and time stamps of the store are relaxed atomics: the value-store update
//    writes them while the web server, OPC UA and OPC DA read them without the update's lock.
//  - The store's shape (its size and the descriptors' names, types and tag numbers) changes only
//    under the store's exclusive lock, which Resize and Describe take. Every access by item
//    number holds the shared lock; bulk readers take a ValueStore::Reader for their whole pass.
//  - The catalogue is swapped whole (CatalogueHolder).
//  - The meter table is written while polling is stopped; polling threads work on copies, and
//    the request flags in the records are atomic (Shared<>). The web server serves on while
//    polling is stopped: the meter list changes under EditList(), and the pages read it under
//    ReadList().
#include <cstdint>
#include <memory>
#include <ostream>
#include <string_view>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/gsm_modems.h"
#include "core/meter.h"
#include "core/settings.h"

namespace orv {

// Item-number arithmetic, in one place.
struct ItemNumbers {
  static constexpr int32_t kTimeFixPar = 1;
  static constexpr int32_t kZapretFixPar = 2;
  static constexpr int32_t kCommand_To_FixPar = 3;
  static constexpr int32_t kLifebit = 4;
  static constexpr int32_t kFirstModemItem = 5;

  // Status item of GSM modem i (1-based).
  static constexpr int32_t Modem(int32_t i) { return kFirstModemItem + i - 1; }
  // Parameter p of meter m; p = 0 is the meter's link alarm.
  static constexpr int32_t Meter(int32_t m, int32_t p) { return m * kParamsPerMeter + p; }
  // Branch identifier of meter m.
  static constexpr int32_t MeterBranch(int32_t m) { return m * kParamsPerMeter; }
  // Item of poll group g (1-based).
  static constexpr int32_t Group(int32_t meterCount, int32_t g) { return (meterCount + 1) * kParamsPerMeter + g; }
  // Alarm item of telephone group k (1-based).
  static constexpr int32_t PhoneGroup(int32_t meterCount, int32_t pollGroupCount, int32_t k) {
    return (meterCount + 1) * kParamsPerMeter + pollGroupCount + k;
  }
  // Store size once polling starts: room for every meter, the groups, modems and phone groups.
  static constexpr int32_t StoreSizeForPolling(int32_t meterCount, int32_t pollGroupCount) {
    return (meterCount + 5) * kParamsPerMeter + pollGroupCount;
  }
  static constexpr int32_t kInitialStoreSize = 4200;
  static constexpr int32_t kInitialMeterTableSize = 3;
};

enum : uint16_t { kVtDouble = 5, kVtDate = 7, kVtString = 8, kVtBool = 11 };

enum : int32_t { kQualityGood = 0, kQualityNoAnswer = 1, kQualityNoValueYet = 5 };

// A name kept once for the whole run. Descriptors hold millions of copies of a few thousand
// names (catalogue entries and meters), so each holds a pointer into one pool instead of a string.
class InternedName {
 public:
  InternedName() : s_(&Empty()) {}
  InternedName(std::string_view s);  // NOLINT: assigned from strings like a string
  InternedName(const std::string& s) : InternedName(std::string_view(s)) {}  // NOLINT
  InternedName(const char* s) : InternedName(std::string_view(s)) {}         // NOLINT
  const std::string& str() const { return *s_; }
  operator const std::string&() const { return *s_; }  // NOLINT
  const char* c_str() const { return s_->c_str(); }
  bool empty() const { return s_->empty(); }
  size_t size() const { return s_->size(); }
  friend bool operator==(const InternedName& a, const InternedName& b) { return a.s_ == b.s_ || *a.s_ == *b.s_; }
  friend bool operator==(const InternedName& a, std::string_view b) { return *a.s_ == b; }
  friend bool operator==(const InternedName& a, const char* b) { return *a.s_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const InternedName& n) { return os << *n.s_; }

 private:
  static const std::string& Empty();
  const std::string* s_;
};

// One item's descriptor (TIndent). Quality and Stamp_DateTime change while others read them.
struct TIndent {
  InternedName Name;
  InternedName NamePC;
  Shared<int32_t> Quality{0};
  int32_t NomerPC = 0;
  int32_t NomerPC_in_thread = 0;
  int32_t Nomer_Th = 0;
  uint16_t Maska = 0;
  uint16_t vtDataType = 0;
  uint16_t vtDataType_OPC_UA = 0;
  bool in_work = false;
  Shared<double> Stamp_DateTime{0.0};
  int32_t Nomer_Tag = 0;
  int32_t OPC_UA_nomer_tag = 0;
};

// Value_Array and Indent_Array under one lock for their shape.
//
// Items keep their numbers (meter x 1400 + catalogue index, and the program-wide items), but only
// the items that exist have a slot: the store is cut into blocks of 1400 numbers, each holding the
// slots of its items in item order. An item without a slot reads as one that never had a value
// (value 0, quality "no value yet", empty descriptor) and writes to it are dropped. `Size()` is the
// range of item numbers; `Has` says whether an item has a slot; `SlotCount` how many exist.
class ValueStore {
  struct Slot {
    Shared<double> value{0.0};
    TIndent indent;
  };
  struct Block {
    std::vector<uint16_t> offsets;  // item - block start, ascending, parallel to slots
    std::vector<Slot> slots;
  };

 public:
  // Shared access for a whole pass over the store; the shape cannot change while it lives.
  class Reader {
   public:
    explicit Reader(const ValueStore& s) : s_(s), lock_(s.shape_) {}
    int32_t Size() const { return s_.size_; }
    bool Contains(int32_t item) const { return item >= 0 && item < Size(); }
    bool Has(int32_t item) const { return s_.Find(item) != nullptr; }
    double Value(int32_t item) const { return s_.Get(item).value.load(); }
    const TIndent& Indent(int32_t item) const { return s_.Get(item).indent; }
    // Calls f(item) for every item with a slot, in ascending order.
    template <typename F>
    void ForEachItem(F&& f) const { s_.ForEachItem(f); }

   private:
    const ValueStore& s_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  // Writer of values and qualities: many may work at once, the shape stays fixed meanwhile.
  class Writer {
   public:
    explicit Writer(ValueStore& s) : s_(s), lock_(s.shape_) {}
    int32_t Size() const { return s_.size_; }
    bool Contains(int32_t item) const { return item >= 0 && item < Size(); }
    bool Has(int32_t item) const { return s_.Find(item) != nullptr; }
    double Value(int32_t item) const { return s_.Get(item).value.load(); }
    void SetValue(int32_t item, double v) {
      if (Slot* x = s_.Find(item)) x->value.store(v);
    }
    const TIndent& Indent(int32_t item) const { return s_.Get(item).indent; }
    int32_t Quality(int32_t item) const { return s_.Get(item).indent.Quality.load(); }
    void SetQuality(int32_t item, int32_t q) {
      if (Slot* x = s_.Find(item)) x->indent.Quality.store(q);
    }
    void SetStamp(int32_t item, double t) {
      if (Slot* x = s_.Find(item)) x->indent.Stamp_DateTime.store(t);
    }
    template <typename F>
    void ForEachItem(F&& f) const { s_.ForEachItem(f); }

   private:
    ValueStore& s_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  // Exclusive access that may change the shape (size, slots, descriptor texts and types).
  class ShapeEditor {
   public:
    explicit ShapeEditor(ValueStore& s) : s_(s), lock_(s.shape_) {}
    int32_t Size() const { return s_.size_; }
    bool Has(int32_t item) const { return s_.Find(item) != nullptr; }
    // Every item below `items` gets a slot; new slots are zero-filled, existing ones keep their
    // contents, items at or above `items` are dropped.
    void Resize(int32_t items) { s_.Resize(items); }
    // The range becomes `items` numbers and exactly the listed items (those in range) have slots;
    // the ones that had a slot keep its contents.
    void Reshape(int32_t items, const std::vector<int32_t>& existing) { s_.Reshape(items, existing); }
    // The slot of an item in range, made (zero-filled) when it has none.
    Shared<double>& Value(int32_t item) { return s_.Make(item).value; }
    TIndent& Indent(int32_t item) { return s_.Make(item).indent; }
    template <typename F>
    void ForEachItem(F&& f) const { s_.ForEachItem(f); }

   private:
    ValueStore& s_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  explicit ValueStore(int32_t initialSize = ItemNumbers::kInitialStoreSize) { ShapeEditor(*this).Resize(initialSize); }
  int32_t Size() const { return Reader(*this).Size(); }
  int32_t SlotCount() const {
    Reader r(*this);
    return slotCount_;
  }

 private:
  const Slot* Find(int32_t item) const;
  Slot* Find(int32_t item) { return const_cast<Slot*>(static_cast<const ValueStore*>(this)->Find(item)); }
  const Slot& Get(int32_t item) const;
  Slot& Make(int32_t item);
  void Resize(int32_t items);
  void Reshape(int32_t items, const std::vector<int32_t>& existing);
  template <typename F>
  void ForEachItem(F& f) const {
    for (size_t b = 0; b < blocks_.size(); ++b)
      for (uint16_t off : blocks_[b].offsets) f(static_cast<int32_t>(b) * kParamsPerMeter + off);
  }

  mutable std::shared_mutex shape_;
  int32_t size_ = 0;
  int32_t slotCount_ = 0;
  std::vector<Block> blocks_;  // item / 1400
};

// All program-wide tables of one host.
class Tables {
 public:
  Tables();

  Settings settings;                          // cnf.ini
  CatalogueHolder catalogue;                  // Params_Array, Opros_DEV, Date_Last_opros
  int32_t MeterCount = 0;
  std::vector<TSET4TM> SET4TM_Array;          // meters at 1..MeterCount; index 0 and spares hold none
  std::vector<TNomerTelefona> Telephones;     // parallel to SET4TM_Array
  std::vector<TList_Of_Sootv> TransparentChannels;  // entries 0..count-1
  std::vector<TGroup_oprosa> Group_Array;     // groups at 1..PollGroupCount; index 0 holds none
  GsmModemTable GsmModems;                    // SET4TM.gsm: modems at 1..Count()
  std::vector<TGroupTelefons> PhoneGroups;    // meters grouped by telephone number, from index 1
  int32_t PhoneGroupCount = 0;
  OpcUaSettings opcUa;
  ValueStore store;                           // Value_Array and Indent_Array

  int32_t ModemCount() const { return GsmModems.Count(); }
  // GroupMetersByPhone over the telephone table: PhoneGroups and PhoneGroupCount.
  void GroupPhones();
  int32_t PollGroupCount() const { return Group_Array.empty() ? 0 : static_cast<int32_t>(Group_Array.size()) - 1; }

  // True when catalogue index `p` is 0 or among the first Kol_Params entries of meter m's poll list.
  bool MeterHasParam(int32_t m, int32_t p) const;

  // Sizes the meter table and the telephone table to MeterCount + 2 entries, keeping contents.
  void SizeMeterTables(int32_t meterCount);
  // Sizes the value store and descriptors for polling: item numbers up to
  // (MeterCount + 5) * 1400 + PollGroupCount, slots for the items that exist (StoreItemsForPolling).
  void SizeStoreForPolling();
  // The items that have a slot once polling starts: items 0..1399 (program-wide items and modems),
  // every block's item 0, each meter's Opros_DEV, Date_Last_opros and polled entries, and the
  // poll-group and telephone-group items.
  std::vector<int32_t> StoreItemsForPolling() const;
  // Fills the descriptors of meter m's items from the catalogue (name, meter name, type, in_work).
  void DescribeMeterItems(int32_t m);

  // The meter list: MeterCount, SET4TM_Array, Telephones and TransparentChannels. Whoever changes
  // it (the main thread) holds EditList() meanwhile; a reader on another thread holds ReadList()
  // for each pass. The writer's own thread reads without a lock.
  std::unique_lock<std::shared_mutex> EditList() { return std::unique_lock<std::shared_mutex>(listMu_); }
  std::shared_lock<std::shared_mutex> ReadList() const { return std::shared_lock<std::shared_mutex>(listMu_); }

 private:
  mutable std::shared_mutex listMu_;
};

bool MeterHasParam(const TSET4TM& meter, int32_t p);

}  // namespace orv
