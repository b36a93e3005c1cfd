/*
 * Checks that polled values and daily register captures come back from disk into a fresh set of
 * tables. A round trip fills the fixture's tables, saves them, and loads the file into a second
 * Tables that starts from the same three meters, as after a program start. Other cases write the
 * file text by hand to show where loading stops and what is kept. Records are placed by their
 * order alone, so the tests also watch whether one bad record spoils its neighbours.
 */
#include "core/polling/value_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/polling/tests/test_support.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/tests/temp_dir.h"

using namespace orv;
using namespace orv::test;
namespace fs = std::filesystem;

namespace {

class ValueFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = orv::testing::UniqueTestDir("orv_valfiles_");
    Fill(a);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Meter 1 polled on request (Ua, Ub), meter 2 automatically, meter 3 on request (Ua).
  static void Fill(Tables& t) {
    t.SizeMeterTables(3);
    SetMeter(t, 1, "Ввод 1", {13, 14});
    SetMeter(t, 2, "Ввод 2", {13});
    SetMeter(t, 3, "Ввод 3", {13});
    // The flag decides the record's layout in SET4TM.val: meters 1 and 3 get their polled
    // parameters written, meter 2 just its last-poll time.
    t.SET4TM_Array[1].Zapret_Avto_Opros = true;
    t.SET4TM_Array[3].Zapret_Avto_Opros = true;
  }
  static int32_t LastPoll(const Tables& t, int32_t m) {
    return ItemNumbers::Meter(m, t.catalogue.Get()->Date_Last_opros);
  }
  static void Put(Tables& t, int32_t item, double v, int32_t q) {
    ValueStore::Writer w(t.store);
    w.SetValue(item, v);
    w.SetQuality(item, q);
  }

  fs::path dir;
  Tables a;
};

// The text has a sign column (a space when not negative), 14 decimals and an exponent padded to
// four digits, so 1e-300 ends in E-0300.
TEST_F(ValueFiles, RealNumberNotation) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{231, " 2.31000000000000E+0002"}, {-0.5, "-5.00000000000000E-0001"}, {0, " 0.00000000000000E+0000"},
               {46000.25, " 4.60002500000000E+0004"}, {1e-300, " 1.00000000000000E-0300"}};
  for (const Case& c : cases) EXPECT_EQ(FormatValueFileReal(c.v), c.text);
}

TEST_F(ValueFiles, ValuesSurviveARestart) {
  a.SizeStoreForPolling();
  Put(a, ItemNumbers::Meter(1, 13), 230.5, kQualityGood);
  Put(a, ItemNumbers::Meter(1, 14), 231, kQualityNoAnswer);
  Put(a, ItemNumbers::Meter(2, 13), 99, kQualityGood);  // polled automatically: not kept
  Put(a, LastPoll(a, 1), 46000.5, kQualityGood);
  // Zero lies below the never-polled limit, so this good quality is not what comes back: the load
  // turns it into no answer.
  Put(a, LastPoll(a, 2), 0, kQualityGood);
  Put(a, LastPoll(a, 3), 46001.25, kQualityGood);
  ASSERT_TRUE(SaveValuesFile(dir / "SET4TM.val", a));

  auto text = platform::ReadWholeFile(dir / "SET4TM.val");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 3), "1\r\n");
  // The match runs from meter 2's flag 0 through its last-poll line to meter 3's flag 1, which
  // leaves no room for parameter lines of meter 2.
  EXPECT_NE(text->find("\r\n0\r\n 0.00000000000000E+0000\r\n1\r\n"), std::string::npos)
      << "an automatically polled meter gives two lines";

  Tables b;  // a restarted program: the store has its start-up size
  Fill(b);
  ASSERT_TRUE(LoadValuesFile(dir / "SET4TM.val", b));
  ValueStore::Reader r(b.store);
  EXPECT_EQ(r.Value(ItemNumbers::Meter(1, 13)), 230.5);
  EXPECT_EQ(r.Indent(ItemNumbers::Meter(1, 14)).Quality.load(), kQualityNoAnswer);
  EXPECT_EQ(r.Value(ItemNumbers::Meter(2, 13)), 0);
  EXPECT_EQ(r.Value(LastPoll(b, 1)), 46000.5);
  EXPECT_EQ(r.Indent(LastPoll(b, 1)).Quality.load(), kQualityGood);
  EXPECT_EQ(r.Indent(LastPoll(b, 2)).Quality.load(), kQualityNoAnswer) << "never polled";
  EXPECT_EQ(r.Value(LastPoll(b, 3)), 46001.25) << "beyond the start-up size of the store";
}

TEST_F(ValueFiles, AFileOfAnotherMeterListLoadsNothingItCannotPlace) {
  a.SizeStoreForPolling();
  for (int32_t m = 1; m <= 3; ++m) Put(a, ItemNumbers::Meter(m, 13), 100 + m, kQualityGood);
  Put(a, LastPoll(a, 1), 46000, kQualityGood);
  ASSERT_TRUE(SaveValuesFile(dir / "SET4TM.val", a));

  Tables b;
  Fill(b);
  // Place 1 still agrees (13), but place 2 holds 14 in the file and 15 here. The load then stops
  // before storing anything of meter 1, and meter 3 is lost with it.
  SetMeter(b, 1, "Ввод 1", {13, 15});  // meter 1 polls something else now
  ASSERT_TRUE(LoadValuesFile(dir / "SET4TM.val", b));
  ValueStore::Reader r(b.store);
  for (int32_t m = 1; m <= 3; ++m) EXPECT_EQ(r.Value(ItemNumbers::Meter(m, 13)), 0) << "meter " << m;
  EXPECT_EQ(b.SET4TM_Array[1].Numbers_Of_Params_Which_IN_Opros[2], 15) << "the poll list is never overwritten";
}

// A meter's values are stored once its last-poll line has been read, so the first text yields 7
// although meter 2's record is cut, and the second yields 0 although its lines for 13 are whole.
TEST_F(ValueFiles, DamagedFilesLoadWhatIsWhole) {
  struct Case {
    const char* what;
    std::string text;
    double meter1Ua;
  } cases[] = {
      {"cut after meter 1", "1\r\n13\r\n7\r\n0\r\n14\r\n8\r\n0\r\n46000\r\n0\r\n", 7},
      {"cut inside meter 1", "1\r\n13\r\n7\r\n0\r\n14\r\n", 0},
      {"index far out of range", "1\r\n99999999\r\n7\r\n0\r\n14\r\n8\r\n0\r\n46000\r\n", 0},
      {"not a number", "1\r\n13\r\nabc\r\n0\r\n14\r\n8\r\n0\r\n46000\r\n", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A true result from the write means an error, hence the negated assertion.
    ASSERT_FALSE(platform::WriteFileAtomically(dir / "SET4TM.val", c.text));
    Tables b;
    Fill(b);
    EXPECT_TRUE(LoadValuesFile(dir / "SET4TM.val", b));
    EXPECT_EQ(ValueStore::Reader(b.store).Value(ItemNumbers::Meter(1, 13)), c.meter1Ua);
  }
  Tables b;
  EXPECT_TRUE(LoadValuesFile(dir / "missing.val", b));
}

TEST_F(ValueFiles, DailyCapturesLoadByName) {
  for (int32_t m = 1; m <= 3; ++m) {
    a.SET4TM_Array[static_cast<size_t>(m)].Eday_before[215] = {46000.5, 0, 1000.0 * m, 0};
  }
  ASSERT_TRUE(SaveDailyEnergyFile(dir / "E.val", a));
  auto text = platform::ReadWholeFile(dir / "E.val");
  ASSERT_TRUE(text);
  // Six characters take six bytes in CP1251, and with the line end that makes 8.
  EXPECT_EQ(text->substr(0, 8), Utf8ToCp1251("Ввод 1") + "\r\n");
  // Registers 205 to 240 are 36 captures of four lines, plus the name line: 36 * 4 + 1 = 145 per
  // meter.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 3 * 145);

  Tables b;
  Fill(b);
  // The renamed meter's lines are still read to the end, which keeps the reader at the start of
  // meter 3's record.
  b.SET4TM_Array[2].Name = "Другой";
  b.SET4TM_Array[2].Eday_before[215].Value = 7;
  ASSERT_TRUE(LoadDailyEnergyFile(dir / "E.val", b));
  EXPECT_EQ(b.SET4TM_Array[1].Eday_before[215].Value, 1000);
  EXPECT_EQ(b.SET4TM_Array[1].Eday_before[215].CaptureTime, 46000.5);
  EXPECT_EQ(b.SET4TM_Array[2].Eday_before[215].Value, 7) << "another meter's record is dropped";
  EXPECT_EQ(b.SET4TM_Array[3].Eday_before[215].Value, 3000) << "the next record still loads";
}

// A time out of the range of dates (a damaged or foreign file) is read as missing: no such number
// reaches a date item or a capture, and the rest of the file still loads.
TEST_F(ValueFiles, TimesThatNameNoMomentAreReadAsMissing) {
  // 1E300 is a finite number and parses, so the date range check has to turn it down; the values 7
  // and 8 before it do not depend on that check.
  const std::string val = "1\r\n13\r\n7\r\n0\r\n14\r\n8\r\n0\r\n1E300\r\n"  // meter 1
                          "0\r\n-1.0E+0300\r\n"                           // meter 2
                          "1\r\n13\r\n9\r\n0\r\n 4.60000000000000E+0004\r\n";  // meter 3
  ASSERT_FALSE(platform::WriteFileAtomically(dir / "SET4TM.val", val));
  Tables b;
  Fill(b);
  ASSERT_TRUE(LoadValuesFile(dir / "SET4TM.val", b));
  {
    ValueStore::Reader r(b.store);
    EXPECT_EQ(r.Value(ItemNumbers::Meter(1, 13)), 7);
    EXPECT_EQ(r.Value(ItemNumbers::Meter(1, 14)), 8);
    for (int32_t m : {1, 2}) EXPECT_EQ(r.Value(LastPoll(b, m)), 0.0) << m;
    EXPECT_EQ(r.Value(ItemNumbers::Meter(3, 13)), 9);
    EXPECT_EQ(r.Value(LastPoll(b, 3)), 46000);
    EXPECT_EQ(r.Indent(LastPoll(b, 3)).Quality.load(), kQualityGood);
  }

  // E.val: the capture with such a time keeps what it had, the others of the record load.
  a.SET4TM_Array[1].Eday_before[215] = {46000.5, 0, 1000.0, 0};
  a.SET4TM_Array[1].Eday_before[216] = {1e300, 0, 1.0, 0};
  a.SET4TM_Array[1].Eday_before[217] = {-1e300, 0, 2.0, 0};
  a.SET4TM_Array[1].Eday_before[218] = {2958466.0, 0, 3.0, 0};  // the first moment after 9999
  ASSERT_TRUE(SaveDailyEnergyFile(dir / "E.val", a));
  Tables c;
  Fill(c);
  // The 5 plays an earlier capture, which a rejected time must leave as it was.
  for (int r = 216; r <= 218; ++r) c.SET4TM_Array[1].Eday_before[static_cast<size_t>(r)].Value = 5;
  ASSERT_TRUE(LoadDailyEnergyFile(dir / "E.val", c));
  EXPECT_EQ(c.SET4TM_Array[1].Eday_before[215].CaptureTime, 46000.5);
  EXPECT_EQ(c.SET4TM_Array[1].Eday_before[215].Value, 1000);
  for (int r = 216; r <= 218; ++r) {
    EXPECT_EQ(c.SET4TM_Array[1].Eday_before[static_cast<size_t>(r)].Value, 5) << r;
    EXPECT_TRUE(IsDateTimeInRange(c.SET4TM_Array[1].Eday_before[static_cast<size_t>(r)].CaptureTime)) << r;
  }
}

}  // namespace
