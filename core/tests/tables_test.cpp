#include "core/tables.h"

#include <gtest/gtest.h>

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
