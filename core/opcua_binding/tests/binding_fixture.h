#pragma once
// A small value store filled by hand: two meters on one polling line, the first polling three
// parameters, the second one and polled on request only; the threads' meter copies are plain
// records here, and every change a client write makes to them is logged.
#include <mutex>
#include <vector>

#include "core/opcua_binding/opcua_binding.h"

namespace orv::test {

struct UaBindingFixture {
  Tables tables;
  std::vector<int32_t> params;       // the catalogue indexes polled by meter 1
  std::vector<TSET4TM> threadCopies; // [place] of polling thread 1
  std::mutex logLock;
  std::vector<std::pair<int32_t, bool>> writeLog;  // (place, Zapret_opros_from_OPC) after each applied write

  UaBindingFixture() {
    auto cat = tables.catalogue.Get();
    for (int32_t k = 1; k < kCatalogueSlots && params.size() < 3; ++k)
      if (!(*cat)[k].Name.empty()) params.push_back(k);
    tables.SizeMeterTables(2);
    TSET4TM& m1 = tables.SET4TM_Array[1];
    m1.Name = "1-й счётчик";
    m1.Kol_Params = 3;
    for (size_t j = 0; j < 3; ++j) m1.Numbers_Of_Params_Which_IN_Opros[j + 1] = params[j];
    TSET4TM& m2 = tables.SET4TM_Array[2];
    m2.Name = "Счётчик (ТП-5)";
    m2.Kol_Params = 1;
    m2.Numbers_Of_Params_Which_IN_Opros[1] = params[0];
    m2.Zapret_Avto_Opros = true;
    tables.SizeStoreForPolling();
    for (int32_t m = 1; m <= 2; ++m) {
      tables.DescribeMeterItems(m);
      ValueStore::ShapeEditor ed(tables.store);
      for (int32_t p = 1; p < kParamsPerMeter; ++p) {
        ed.Indent(ItemNumbers::Meter(m, p)).Nomer_Th = 1;
        ed.Indent(ItemNumbers::Meter(m, p)).NomerPC_in_thread = m;
      }
    }
    threadCopies = {TSET4TM{}, m1, m2};
  }

  OpcUaBinding::ThreadMeterAccess Access() {
    return [this](int32_t thread, int32_t place, const std::function<void(TSET4TM&)>& change) {
      if (thread != 1 || place < 1 || place > 2) return;
      std::lock_guard lock(logLock);
      bool before = threadCopies[static_cast<size_t>(place)].Zapret_opros_from_OPC;
      change(threadCopies[static_cast<size_t>(place)]);
      bool after = threadCopies[static_cast<size_t>(place)].Zapret_opros_from_OPC;
      if (before != after) writeLog.emplace_back(place, after);
    };
  }

  int32_t Item(int32_t m, int32_t p) const { return ItemNumbers::Meter(m, p); }
  const TIndent& Indent(int32_t item) { return ValueStore::Reader(tables.store).Indent(item); }
  int32_t Tag(int32_t m, int32_t p) { return Indent(Item(m, p)).OPC_UA_nomer_tag; }
};

}  // namespace orv::test
