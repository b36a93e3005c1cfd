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
  MeterGridFeed feed;
  GridRow row{"U", "", 7, 1};
  const int32_t item = ItemNumbers::Meter(1, 7);
  {
    ValueStore::Writer w(t.store);
    w.SetQuality(item, kQualityNoValueYet);
  }
  {
    ValueStore::Reader r(t.store);
    EXPECT_EQ(GridCell(r, feed, 1, row, 3), "");
    EXPECT_EQ(GridCell(r, feed, 1, row, 4), "");
  }
  {
    ValueStore::Writer w(t.store);
    w.SetValue(item, 230.456);
    w.SetQuality(item, kQualityGood);
  }
  {
    ValueStore::Reader r(t.store);
    EXPECT_EQ(GridCell(r, feed, 1, row, 3), "230.46");
    EXPECT_EQ(GridCell(r, feed, 1, row, 4), "Good");
    EXPECT_EQ(GridCell(r, feed, 1, row, 1), "U");
  }
  ValueStore::Writer(t.store).SetQuality(item, kQualityNoAnswer);
  ValueStore::Reader r(t.store);
  EXPECT_EQ(GridCell(r, feed, 1, row, 4), "Bad");
}

// A value spread from a group answer shows 4 decimals, a value of its own answer 2: before any
// answer the poll list tells which, afterwards the answer the value came from.
TEST(MeterGridTest, ValuesSpreadFromAGroupAnswerShowFourDecimals) {
  constexpr int32_t kUa = 13, kEsbr1 = 62, kEsbrAminus = 71;  // a single value; a group answer and one of its links
  Tables t;
  test::MakeMeters(t, 1);
  TSET4TM& m = t.SET4TM_Array[1];
  m.Kol_Params = 3;
  m.Numbers_Of_Params_Which_IN_Opros[1] = kUa;
  m.Numbers_Of_Params_Which_IN_Opros[2] = kEsbr1;
  m.Numbers_Of_Params_Which_IN_Opros[3] = kEsbrAminus;
  t.SizeStoreForPolling();
  {
    ValueStore::Writer w(t.store);
    for (int32_t c : {kUa, kEsbr1, kEsbrAminus}) {
      w.SetValue(ItemNumbers::Meter(1, c), 1234.56789);
      w.SetQuality(ItemNumbers::Meter(1, c), kQualityGood);
    }
  }
  const auto rows = MeterGridRows(t, 1);
  ASSERT_EQ(rows.size(), 4u);
  MeterGridFeed feed;
  feed.Show(1);
  ValueStore::Reader r(t.store);
  EXPECT_EQ(GridCell(r, feed, 1, rows[1], 3), "1234.57");
  EXPECT_EQ(GridCell(r, feed, 1, rows[2], 3), "1234.5679") << "the group entry spreads onto itself";
  EXPECT_EQ(GridCell(r, feed, 1, rows[3], 3), "1234.5679");
  // The answers as the value-store update notes them.
  feed.Note(1, 1, 0, "single");
  feed.Note(1, 3, 0, "group", true);
  EXPECT_EQ(GridCell(r, feed, 1, rows[1], 3), "1234.57");
  EXPECT_EQ(GridCell(r, feed, 1, rows[3], 3), "1234.5679");
  feed.Note(1, 3, 0, "its own answer");
  EXPECT_EQ(GridCell(r, feed, 1, rows[3], 3), "1234.57");
}

TEST(MeterGridTest, AnswerColumnsShowTheShownMetersLastAnswerPerRow) {
  Tables t;
  test::MakeMeters(t, 2);
  t.SizeStoreForPolling();
  ValueStore::Reader r(t.store);
  const GridRow alarm{"Alarm", "", 0, 0}, u{"U", "", 13, 1}, i{"I", "", 16, 2};
  MeterGridFeed feed;
  feed.Show(1);
  EXPECT_EQ(GridCell(r, feed, 1, u, 6), "") << "no answer yet";
  EXPECT_EQ(GridCell(r, feed, 1, u, 7), "");
  EXPECT_EQ(GridCell(r, feed, 1, u, 5), "");
  feed.Note(1, 1, 0x05, std::string("\x01\x05\x41\xA3", 4));
  feed.Mark(1, 1);
  feed.Note(1, 2, 0x00, std::string("\x01\x00\x59\xD8\x0A\xFF", 6));
  EXPECT_EQ(GridCell(r, feed, 1, u, 6), "05");
  EXPECT_EQ(GridCell(r, feed, 1, u, 7), "01 05 41 A3 ");
  EXPECT_EQ(GridCell(r, feed, 1, u, 5), "*");
  EXPECT_EQ(GridCell(r, feed, 1, i, 6), "00");
  EXPECT_EQ(GridCell(r, feed, 1, i, 7), "01 00 59 D8 0A FF ");
  EXPECT_EQ(GridCell(r, feed, 1, i, 5), "");
  // The marker walks on: one row holds it at a time.
  feed.Mark(1, 0);
  EXPECT_EQ(GridCell(r, feed, 1, u, 5), "");
  EXPECT_EQ(GridCell(r, feed, 1, alarm, 5), "*");
  EXPECT_EQ(GridCell(r, feed, 1, alarm, 7), "");
  // Another meter shown: its rows show nothing of meter 1's answers.
  EXPECT_EQ(GridCell(r, feed, 2, u, 6), "");
  EXPECT_EQ(GridCell(r, feed, 2, alarm, 5), "");
  EXPECT_STREQ(GridHeader(6), "Флаг");
  EXPECT_STREQ(GridHeader(5), "");
}

// The columns fill the view with nothing empty to the right of the last; the description gets
// the room its text needs while the answer column keeps room for a short answer.
TEST(MainWindowTest, GridColumnsFillTheView) {
  struct Case {
    int view, description, descriptionShown, answerShown;
  } cases[] = {
      {1100, 150, 280, 433},  // a short text: the usual width, the answer column takes the rest
      {1100, 400, 400, 313},  // a longer one is shown whole
      {1100, 900, 553, 160},  // as much as the answer column's least leaves
      {1600, 900, 900, 313},  // a wide screen shows it whole
      {700, 400, 280, 160},   // a narrow view: the usual widths, scrolled sideways
  };
  for (const Case& c : cases) {
    const auto w = GridColumnWidths(c.view, c.description);
    EXPECT_EQ(w[1], c.descriptionShown) << c.view << " " << c.description;
    EXPECT_EQ(w[6], c.answerShown) << c.view << " " << c.description;
    for (size_t k : {0u, 2u, 3u, 4u, 5u}) EXPECT_EQ(w[k], kGridBaseWidths[k]);
    int sum = 0;
    for (int x : w) sum += x;
    if (c.view >= 827) EXPECT_EQ(sum, c.view) << c.view << " " << c.description;
  }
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
