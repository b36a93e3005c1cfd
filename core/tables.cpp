/*
 * Keeps a sparse table of values and descriptors cut into fixed-size blocks, and works out which
 * item numbers need a slot before polling starts. Lookups divide an item number into a block and
 * an offset, then search that block's sorted offsets. The store's private functions take no lock
 * themselves: they rely on the Reader, Writer or ShapeEditor that calls them. For polling, the
 * meter tables, their contents and the poll groups must be in place first, because the list of
 * items is derived from them. Describing a meter's items comes after the store is sized, since
 * numbers beyond its range are skipped.
 */
#include "core/tables.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace orv {

const std::string& InternedName::Empty() {
  static const std::string empty;
  return empty;
}

// An empty name keeps the shared empty string and so touches neither the mutex nor the pool.
InternedName::InternedName(std::string_view s) : s_(&Empty()) {
  if (s.empty()) return;
  // Names are added while the store's shape changes and never removed; the pool stays small.
  static std::mutex mu;
  static std::unordered_set<std::string> pool;
  std::lock_guard lock(mu);
  // The set keeps its elements in place when it rehashes, so this pointer stays valid as the pool
  // grows. A name already present yields the address of the existing copy.
  s_ = &*pool.emplace(s).first;
}

const ValueStore::Slot& ValueStore::Get(int32_t item) const {
  if (const Slot* x = Find(item)) return *x;
  // What an item that was never polled reads as.
  static const Slot absent = [] {
    Slot x;
    x.indent.Quality.store(kQualityNoValueYet);
    return x;
  }();
  return absent;
}

// With 1400 numbers to a block, item 2805 is offset 5 of block 2. Null means either out of range
// or in range without a slot.
const ValueStore::Slot* ValueStore::Find(int32_t item) const {
  if (item < 0 || item >= size_) return nullptr;
  const Block& b = blocks_[static_cast<size_t>(item / kParamsPerMeter)];
  const auto off = static_cast<uint16_t>(item % kParamsPerMeter);
  // Offsets are unique and ascending, so a block holding all of them has offset n at position n
  // and needs no search.
  if (b.offsets.size() == static_cast<size_t>(kParamsPerMeter)) return &b.slots[off];  // a full block
  auto it = std::lower_bound(b.offsets.begin(), b.offsets.end(), off);
  if (it == b.offsets.end() || *it != off) return nullptr;
  return &b.slots[static_cast<size_t>(it - b.offsets.begin())];
}

// The returned reference lasts only until another slot is made in the same block, because the
// insertion may move the slots.
ValueStore::Slot& ValueStore::Make(int32_t item) {
  if (item < 0 || item >= size_) throw std::out_of_range("item " + std::to_string(item) + " outside the store");
  Block& b = blocks_[static_cast<size_t>(item / kParamsPerMeter)];
  const auto off = static_cast<uint16_t>(item % kParamsPerMeter);
  auto it = std::lower_bound(b.offsets.begin(), b.offsets.end(), off);
  // The position is taken as an index before the insertion invalidates the iterator; the same
  // index then keeps offsets and slots parallel.
  const auto at = it - b.offsets.begin();
  if (it != b.offsets.end() && *it == off) return b.slots[static_cast<size_t>(at)];
  b.offsets.insert(it, off);
  ++slotCount_;
  return *b.slots.emplace(b.slots.begin() + at);
}

void ValueStore::Resize(int32_t items) {
  std::vector<int32_t> all;
  all.reserve(static_cast<size_t>(std::max(items, 0)));
  for (int32_t i = 0; i < items; ++i) all.push_back(i);
  Reshape(items, all);
}

// Builds the new blocks beside the old ones and swaps them in at the end. The given list may be
// unsorted, repeat items or name some out of range.
void ValueStore::Reshape(int32_t items, const std::vector<int32_t>& existing) {
  items = std::max(items, 0);
  std::vector<int32_t> sorted;
  sorted.reserve(existing.size());
  for (int32_t i : existing)
    if (i >= 0 && i < items) sorted.push_back(i);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  // Rounds up, so 1401 items take two blocks.
  std::vector<Block> blocks(static_cast<size_t>((items + kParamsPerMeter - 1) / kParamsPerMeter));
  size_t k = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    const auto start = static_cast<int32_t>(b) * kParamsPerMeter;
    size_t end = k;
    while (end < sorted.size() && sorted[end] < start + kParamsPerMeter) ++end;
    Block& nb = blocks[b];
    nb.offsets.reserve(end - k);
    nb.slots.reserve(end - k);
    for (; k < end; ++k) {
      nb.offsets.push_back(static_cast<uint16_t>(sorted[k] - start));
      // Find still works on the old blocks and the old size here, which is why both are replaced
      // only after the loop.
      const Slot* old = Find(sorted[k]);
      nb.slots.push_back(old ? *old : Slot{});
    }
  }
  blocks_ = std::move(blocks);
  size_ = items;
  slotCount_ = static_cast<int32_t>(sorted.size());
}

// The poll list is counted from 1, and the clamp keeps a bad count from reading past it. Index 0,
// the link alarm, belongs to every meter.
bool MeterHasParam(const TSET4TM& meter, int32_t p) {
  if (p == 0) return true;
  const int32_t n = std::clamp(meter.Kol_Params, 0, kMaxPollList);
  for (int32_t j = 1; j <= n; ++j)
    if (meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)] == p) return true;
  return false;
}

Tables::Tables() {
  SET4TM_Array.resize(ItemNumbers::kInitialMeterTableSize);
  Telephones.resize(ItemNumbers::kInitialMeterTableSize);
}

bool Tables::MeterHasParam(int32_t m, int32_t p) const {
  if (p == 0) return true;
  if (m < 1 || m >= static_cast<int32_t>(SET4TM_Array.size())) return false;
  return orv::MeterHasParam(SET4TM_Array[static_cast<size_t>(m)], p);
}

void Tables::SizeMeterTables(int32_t meterCount) {
  MeterCount = meterCount;
  SET4TM_Array.resize(static_cast<size_t>(meterCount) + 2);
  Telephones.resize(static_cast<size_t>(meterCount) + 2);
}

void Tables::GroupPhones() {
  PhoneGroups = GroupMetersByPhone(Telephones, MeterCount);
  PhoneGroupCount = static_cast<int32_t>(PhoneGroups.size()) - 1;
}

// Repeats are harmless, for Reshape removes them: a block's item 0 or a polled entry may be listed
// twice.
std::vector<int32_t> Tables::StoreItemsForPolling() const {
  const int32_t size = ItemNumbers::StoreSizeForPolling(MeterCount, PollGroupCount());
  auto cat = catalogue.Get();
  std::vector<int32_t> items;
  for (int32_t i = 0; i < kParamsPerMeter; ++i) items.push_back(i);
  for (int32_t b = 1; b * kParamsPerMeter < size; ++b) items.push_back(b * kParamsPerMeter);
  for (int32_t m = 1; m <= MeterCount && m < static_cast<int32_t>(SET4TM_Array.size()); ++m) {
    const TSET4TM& meter = SET4TM_Array[static_cast<size_t>(m)];
    items.push_back(ItemNumbers::Meter(m, cat->Opros_DEV));
    items.push_back(ItemNumbers::Meter(m, cat->Date_Last_opros));
    for (int32_t j = 1; j <= std::clamp(meter.Kol_Params, 0, kMaxPollList); ++j) {
      const int32_t p = meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)];
      if (p > 0 && p < kCatalogueSlots) items.push_back(ItemNumbers::Meter(m, p));
    }
  }
  // Poll groups, then telephone groups (at most one per meter).
  for (int32_t k = 1; k <= PollGroupCount() + MeterCount; ++k) items.push_back(ItemNumbers::Group(MeterCount, k));
  return items;
}

void Tables::SizeStoreForPolling() {
  ValueStore::ShapeEditor(store).Reshape(ItemNumbers::StoreSizeForPolling(MeterCount, PollGroupCount()),
                                         StoreItemsForPolling());
}

void Tables::DescribeMeterItems(int32_t m) {
  auto cat = catalogue.Get();
  const TSET4TM& meter = SET4TM_Array.at(static_cast<size_t>(m));
  // The exclusive lock is held to the end of the function, so the size must come from the editor;
  // store.Size() would lock the same mutex again.
  ValueStore::ShapeEditor ed(store);
  auto describe = [&](int32_t p, const std::string& name, uint16_t vt) {
    int32_t item = ItemNumbers::Meter(m, p);
    if (item >= ed.Size()) return;
    TIndent& d = ed.Indent(item);
    d.Name = name;
    d.NamePC = meter.Name;
    d.vtDataType = vt;
    d.NomerPC = m;
    d.in_work = true;
  };
  describe(0, (*cat)[0].Name, kVtBool);
  for (int32_t j = 1; j <= std::clamp(meter.Kol_Params, 0, kMaxPollList); ++j) {
    int32_t p = meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)];
    if (p <= 0 || p >= kCatalogueSlots) continue;
    describe(p, (*cat)[p].Name, p == cat->Opros_DEV ? kVtBool : p == cat->Date_Last_opros ? kVtDate : kVtDouble);
  }
  // These two come last so that their fixed names replace whatever the loop wrote when the poll
  // list also contains them.
  describe(cat->Opros_DEV, "Opros_DEV", kVtBool);
  describe(cat->Date_Last_opros, "Date_Last_opros", kVtDate);
}

}  // namespace orv
