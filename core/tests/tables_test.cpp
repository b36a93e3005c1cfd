#include "core/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

using namespace orv;

TEST(Tables, ItemNumbersNeverCollide) {
  for (int32_t meters : {0, 1, 7}) {
    for (int32_t groups : {0, 3}) {
      std::set<int32_t> seen;
      auto add = [&](int32_t item) { EXPECT_TRUE(seen.insert(item).second) << "item " << item << " twice"; };
      for (int32_t i = 1; i <= 4; ++i) add(i);
      for (int32_t k = 1; k <= 3; ++k) add(ItemNumbers::Modem(k));
      for (int32_t m = 1; m <= meters; ++m)
        for (int32_t p = 0; p < kParamsPerMeter; ++p) add(ItemNumbers::Meter(m, p));
      for (int32_t g = 1; g <= groups; ++g) add(ItemNumbers::Group(meters, g));
      for (int32_t k = 1; k <= 2; ++k) add(ItemNumbers::PhoneGroup(meters, groups, k));
      EXPECT_LT(*seen.rbegin(), ItemNumbers::StoreSizeForPolling(meters, groups));
    }
  }
  EXPECT_EQ(ItemNumbers::Meter(1, 1399) + 2, ItemNumbers::Group(1, 1));
  EXPECT_EQ(ItemNumbers::PhoneGroup(1, 0, 1), 2 * 1400 + 1);
  EXPECT_EQ(ItemNumbers::Modem(340), 344);
  EXPECT_LT(ItemNumbers::Modem(340), ItemNumbers::Meter(1, 0));
}

TEST(Tables, SizesThroughTheLifecycle) {
  Tables t;
  EXPECT_EQ(t.SET4TM_Array.size(), 3u);
  EXPECT_EQ(t.store.Size(), 4200);
  t.SizeMeterTables(4);
  EXPECT_EQ(t.SET4TM_Array.size(), 6u);
  EXPECT_EQ(t.Telephones.size(), 6u);
  t.Group_Array.resize(3);  // two groups
  t.SizeStoreForPolling();
  EXPECT_EQ(t.store.Size(), 9 * 1400 + 2);
  // With no meters the store still holds items 1..4 and the modem items.
  Tables empty;
  empty.SizeMeterTables(0);
  empty.SizeStoreForPolling();
  EXPECT_GT(empty.store.Size(), ItemNumbers::Modem(kMaxModems));
}

TEST(Tables, MeterHasParam) {
  Tables t;
  t.SizeMeterTables(2);
  TSET4TM& m = t.SET4TM_Array[1];
  EXPECT_TRUE(t.MeterHasParam(1, 0));  // empty poll list: only the alarm
  EXPECT_FALSE(t.MeterHasParam(1, 13));
  m.Kol_Params = 2;
  m.Numbers_Of_Params_Which_IN_Opros[1] = 13;
  m.Numbers_Of_Params_Which_IN_Opros[2] = 20;
  m.Numbers_Of_Params_Which_IN_Opros[3] = 32;  // beyond Kol_Params
  EXPECT_TRUE(t.MeterHasParam(1, 13));
  EXPECT_TRUE(t.MeterHasParam(1, 20));
  EXPECT_FALSE(t.MeterHasParam(1, 32));
  EXPECT_TRUE(t.MeterHasParam(2, 0));
}

TEST(Tables, DescriptorsOfAMeter) {
  Tables t;
  t.SizeMeterTables(1);
  TSET4TM& m = t.SET4TM_Array[1];
  m.Name = "Ввод 1";
  m.Kol_Params = 1;
  m.Numbers_Of_Params_Which_IN_Opros[1] = 13;
  t.SizeStoreForPolling();
  t.DescribeMeterItems(1);
  auto cat = t.catalogue.Get();
  ValueStore::Reader r(t.store);
  EXPECT_EQ(r.Indent(1400).vtDataType, kVtBool);
  EXPECT_EQ(r.Indent(1400 + 13).vtDataType, kVtDouble);
  EXPECT_EQ(r.Indent(1400 + 13).NamePC, "Ввод 1");
  EXPECT_TRUE(r.Indent(1400 + 13).in_work);
  EXPECT_FALSE(r.Indent(1400 + 14).in_work);
  EXPECT_EQ(r.Indent(1400 + cat->Opros_DEV).Name, "Opros_DEV");
  EXPECT_EQ(r.Indent(1400 + cat->Date_Last_opros).vtDataType, kVtDate);
}

// Values are written while readers scan the store; run under ThreadSanitizer this proves the rule.
TEST(Tables, ConcurrentWritersAndReaders) {
  Tables t;
  t.SizeMeterTables(1);
  // The meter polls entries 1..99, so items 1401..1499 have slots.
  t.SET4TM_Array[1].Kol_Params = 99;
  for (int32_t j = 1; j <= 99; ++j) t.SET4TM_Array[1].Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)] = j;
  t.SizeStoreForPolling();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      ValueStore::Reader r(t.store);
      double sum = 0;
      for (int32_t i = 1400; i < 1500; ++i) sum += r.Value(i) + r.Indent(i).Quality;
      (void)sum;
    }
  });
  for (int k = 0; k < 2000; ++k) {
    ValueStore::Writer w(t.store);
    w.SetValue(1400 + k % 100, k);
    w.SetQuality(1400 + k % 100, k % 2);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(ValueStore::Reader(t.store).Value(1400 + 1999 % 100), 1999.0);
}

// The store keeps a slot only for the items that exist: the program-wide items, each meter's
// alarm, Opros_DEV, Date_Last_opros and polled entries, and the group items. The others read as
// never polled and take no writes; every item keeps its number.
TEST(Tables, StoreHoldsOnlyConfiguredItems) {
  Tables t;
  t.SizeMeterTables(3);
  t.Group_Array.resize(3);  // two groups
  const std::vector<std::vector<int32_t>> lists = {{}, {13, 20, 1400}, {}, {13, 13, 0, 2000, 700}};
  for (int32_t m = 1; m <= 3; ++m) {
    const auto& l = lists[static_cast<size_t>(m)];
    t.SET4TM_Array[static_cast<size_t>(m)].Kol_Params = static_cast<int32_t>(l.size());
    for (size_t j = 0; j < l.size(); ++j) t.SET4TM_Array[static_cast<size_t>(m)].Numbers_Of_Params_Which_IN_Opros[j + 1] = l[j];
  }
  t.SizeStoreForPolling();
  auto cat = t.catalogue.Get();
  EXPECT_EQ(t.store.Size(), 8 * 1400 + 2);
  // Block 0 whole; item 0 of blocks 1..7 and item 8 * 1400 (inside the range: two groups);
  // per meter Opros_DEV and Date_Last_opros; meter 1: 13, 20 (1400 is item 0 of meter 2);
  // meter 3: 13 and 700 (0 and 2000 are no entries); group and telephone items 5601..5605.
  EXPECT_EQ(t.store.SlotCount(), 1400 + 8 + 3 * 2 + 2 + 2 + 5);
  const std::vector<std::pair<int32_t, bool>> cases = {
      {ItemNumbers::kTimeFixPar, true},         {ItemNumbers::Modem(kMaxModems), true},
      {ItemNumbers::Meter(1, 0), true},          {ItemNumbers::Meter(1, 13), true},
      {ItemNumbers::Meter(1, 14), false},        {ItemNumbers::Meter(2, 13), false},
      {ItemNumbers::Meter(2, cat->Opros_DEV), true}, {ItemNumbers::Meter(3, cat->Date_Last_opros), true},
      {ItemNumbers::Meter(3, 700), true},        {ItemNumbers::Meter(3, 701), false},
      {ItemNumbers::Group(3, 1), true},          {ItemNumbers::PhoneGroup(3, 2, 3), true},
      {ItemNumbers::PhoneGroup(3, 2, 4), false}, {6 * 1400 + 7, false},
      {-1, false},                               {t.store.Size(), false}};
  for (auto [item, has] : cases) {
    SCOPED_TRACE(item);
    ValueStore::Writer w(t.store);
    EXPECT_EQ(w.Has(item), has);
    w.SetValue(item, 42.5);
    w.SetQuality(item, kQualityGood);
    w.SetStamp(item, 1.5);
    EXPECT_EQ(w.Value(item), has ? 42.5 : 0.0);
    EXPECT_EQ(w.Quality(item), has ? kQualityGood : kQualityNoValueYet);
    EXPECT_EQ(w.Indent(item).Stamp_DateTime.load(), has ? 1.5 : 0.0);
    if (!has) {
      EXPECT_TRUE(w.Indent(item).Name.empty());
      EXPECT_FALSE(w.Indent(item).in_work);
      EXPECT_EQ(w.Indent(item).OPC_UA_nomer_tag, 0);
    }
  }
  // Walking the store visits exactly the slots, in item order.
  std::vector<int32_t> seen;
  ValueStore::Reader(t.store).ForEachItem([&](int32_t item) { seen.push_back(item); });
  EXPECT_EQ(static_cast<int32_t>(seen.size()), t.store.SlotCount());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// The slot count follows the meters' poll lists, not the meter count times 1400; sizing again
// keeps the values of the items that stay, and a grown poll list gets its slots.
TEST(Tables, StoreSizeFollowsThePollLists) {
  auto sized = [](int32_t meters, int32_t params) {
    Tables t;
    t.SizeMeterTables(meters);
    for (int32_t m = 1; m <= meters; ++m) {
      TSET4TM& meter = t.SET4TM_Array[static_cast<size_t>(m)];
      meter.Kol_Params = params;
      for (int32_t j = 1; j <= params; ++j) meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)] = 10 + j;
    }
    t.SizeStoreForPolling();
    return t.store.SlotCount();
  };
  // Block 0, item 0 of blocks 1..meters+4, Opros_DEV and Date_Last_opros and the parameters per
  // meter, one telephone-group item per meter.
  for (auto [meters, params] : {std::pair{1, 0}, std::pair{10, 20}, std::pair{1000, 100}})
    EXPECT_EQ(sized(meters, params), 1400 + (meters + 4) + meters * (2 + params) + meters) << meters << " x " << params;

  Tables t;
  t.SizeMeterTables(1);
  t.SET4TM_Array[1].Kol_Params = 1;
  t.SET4TM_Array[1].Numbers_Of_Params_Which_IN_Opros[1] = 13;
  t.SizeStoreForPolling();
  ValueStore::Writer(t.store).SetValue(1400 + 13, 7.0);
  t.SET4TM_Array[1].Kol_Params = 2;
  t.SET4TM_Array[1].Numbers_Of_Params_Which_IN_Opros[2] = 14;
  t.SizeStoreForPolling();
  ValueStore::Reader r(t.store);
  EXPECT_EQ(r.Value(1400 + 13), 7.0);
  EXPECT_TRUE(r.Has(1400 + 14));
}
