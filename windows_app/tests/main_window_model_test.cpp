#include "windows_app/model/main_window_model.h"

#include <gtest/gtest.h>

#include "windows_app/tests/app_fixture.h"

namespace orv::app {
namespace {

TEST(MeterListTest, LinesShowRussianNamesAndModemBlock) {
  Tables t;
  test::MakeMeters(t, 2);
  t.SET4TM_Array[2].Rus_Name = "Ввод 2";
  EXPECT_EQ(MeterListLines(t, {}), (std::vector<std::string>{"M1", "M2 | Ввод 2"}));
  EXPECT_EQ(MeterListLines(t, {" ", "GSM-модемы:", "Modem1"}), (std::vector<std::string>{"M1", "M2 | Ввод 2", " ", "GSM-модемы:", "Modem1"}));
}

TEST(MeterListTest, ClassifiesIndexes) {
  struct Case {
    int index;
    ListEntry::Kind kind;
    int number;
  } cases[] = {{0, ListEntry::Kind::Meter, 1}, {2, ListEntry::Kind::Meter, 3}, {3, ListEntry::Kind::None, 0},
               {4, ListEntry::Kind::None, 0},  // the blank line and the title select nothing
               {5, ListEntry::Kind::Modem, 1}, {6, ListEntry::Kind::Modem, 2}, {7, ListEntry::Kind::None, 0},
               {-1, ListEntry::Kind::None, 0}};
  for (const Case& c : cases) {
    ListEntry e = ClassifyListIndex(c.index, 3, 2);
    EXPECT_EQ(e.kind, c.kind) << c.index;
    EXPECT_EQ(e.number, c.number) << c.index;
  }
}

TEST(MeterGridTest, RowsSkipUnnamedEntriesAndShowPeriods) {
  Tables t;
  test::MakeMeters(t, 1);
  auto cat = t.catalogue.Get();
  TSET4TM& m = t.SET4TM_Array[1];
  m.Kol_Params = 3;
  m.Numbers_Of_Params_Which_IN_Opros[1] = 1;
  m.Takt_Oprosa[1] = 1;
  m.Numbers_Of_Params_Which_IN_Opros[2] = 1399;  // past the built catalogue: no name, no row
  m.Numbers_Of_Params_Which_IN_Opros[3] = 2;
  m.Takt_Oprosa[3] = 5;
  auto rows = MeterGridRows(t, 1);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].catalogueIndex, 0);
  EXPECT_EQ(rows[1].name, (*cat)[1].Name);
  EXPECT_EQ(rows[1].description, (*cat)[1].Comment);
  EXPECT_EQ(rows[2].description, "(Такт 5) " + (*cat)[2].Comment);
  EXPECT_TRUE(MeterGridRows(t, 2).empty());
}

TEST(MeterGridTest, ValueCellsFollowTheStore) {
  Tables t;
  test::MakeMeters(t, 1);
  t.SET4TM_Array[1].Kol_Params = 1;  // the grid shows the polled entries
  t.SET4TM_Array[1].Numbers_Of_Params_Which_IN_Opros[1] = 7;
  t.SizeStoreForPolling();
  GridRow row{"U", "", 7};
  const int32_t item = ItemNumbers::Meter(1, 7);
  {
    ValueStore::Writer w(t.store);
    w.SetQuality(item, kQualityNoValueYet);
  }
  {
    ValueStore::Reader r(t.store);
    EXPECT_EQ(GridCell(r, 1, row, 3), "");
    EXPECT_EQ(GridCell(r, 1, row, 4), "");
  }
  {
    ValueStore::Writer w(t.store);
    w.SetValue(item, 230.456);
    w.SetQuality(item, kQualityGood);
  }
  {
    ValueStore::Reader r(t.store);
    EXPECT_EQ(GridCell(r, 1, row, 3), "230.46");
    EXPECT_EQ(GridCell(r, 1, row, 4), "Good");
    EXPECT_EQ(GridCell(r, 1, row, 1), "U");
  }
  ValueStore::Writer(t.store).SetQuality(item, kQualityNoAnswer);
  ValueStore::Reader r(t.store);
  EXPECT_EQ(GridCell(r, 1, row, 4), "Bad");
}

TEST(MainWindowTest, PollingButtonAndExceptionLine) {
  EXPECT_STREQ(PollingButtonCaption(false), "Начать опрос");
  EXPECT_STREQ(PollingButtonCaption(true), "Остановить опрос");
  EXPECT_FALSE(EditingEnabled(true));
  EXPECT_EQ(ExceptionLogLine(EncodeDateTime({2026, 3, 4, 5, 6, 7}), "boom", "EAccessViolation"),
            "04.03.2026 05:06:07: boom . Class Name = EAccessViolation");
}

}  // namespace
}  // namespace orv::app
