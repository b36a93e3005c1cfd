#include "core/tables.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace orv {

const std::string& InternedName::Empty() {
  static const std::string empty;
  return empty;
}

InternedName::InternedName(std::string_view s) : s_(&Empty()) {
  if (s.empty()) return;
  // Names are added while the store's shape changes and never removed; the pool stays small.
  static std::mutex mu;
  static std::unordered_set<std::string> pool;
  std::lock_guard lock(mu);
  s_ = &*pool.emplace(s).first;
}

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

void Tables::SizeStoreForPolling() {
  ValueStore::ShapeEditor(store).Resize(ItemNumbers::StoreSizeForPolling(MeterCount, PollGroupCount()));
}

void Tables::DescribeMeterItems(int32_t m) {
  auto cat = catalogue.Get();
  const TSET4TM& meter = SET4TM_Array.at(static_cast<size_t>(m));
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
  describe(cat->Opros_DEV, "Opros_DEV", kVtBool);
  describe(cat->Date_Last_opros, "Date_Last_opros", kVtDate);
}

}  // namespace orv
