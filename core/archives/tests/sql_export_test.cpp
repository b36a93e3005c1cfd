/*
 * Checks the two text outputs meant for SQL: records that accumulate in TI.TI$ until they are
 * handed over as TI.TI2, and .kwt files holding one UPDATE statement each. The meter record tests
 * go through a fixture that sizes the tables for one meter, registers polled items and stores
 * their values and qualities; the export functions read those tables and write below a fresh
 * folder. Expected texts are compared byte for byte in cp1251, so line ends and field order are
 * part of what is checked.
 */
#include "core/archives/sql_export.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/archives/tests/temp_dir.h"
#include "core/tables.h"
#include "core/text.h"

using namespace orv;
using orv::testing::ReadFile;

namespace {

struct SqlFixture : ::testing::Test {
  orv::testing::TempDir dir;
  ArchivePlaces places;
  Tables tables;
  SqlFixture() {
    places.programDir = dir.path();
    tables.SizeMeterTables(1);
    tables.SizeStoreForPolling();
  }
  std::filesystem::path Sql(const char* name) const { return SqlFolder(places) / name; }
  // Registers the items as polled by meter m and stores a value and a quality for each; an item is
  // {entry, {value, quality}}, and quality 0 counts as good in the tests below. Calling it twice
  // for one meter adds to the list instead of replacing it.
  void Poll(int32_t m, std::initializer_list<std::pair<int32_t, std::pair<double, int32_t>>> items) {
    auto& meter = tables.SET4TM_Array[static_cast<size_t>(m)];
    // The count is raised before it is used as the index, so the first item lands in slot 1 and
    // slot 0 is not filled.
    for (const auto& [p, vq] : items) meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(++meter.Kol_Params)] = p;
    tables.SizeStoreForPolling();  // the polled entries get their slots, as when polling starts
    ValueStore::Writer w(tables.store);
    for (const auto& [p, vq] : items) {
      w.SetValue(ItemNumbers::Meter(m, p), vq.first);
      w.SetQuality(ItemNumbers::Meter(m, p), vq.second);
    }
  }
};

}  // namespace

TEST(SqlValue, CleaningAndConversion) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"231.5", "231.50"}, {"-0,25", "-0.25"}, {"???", "NULL"},         {"", "NULL"},
      {"12345678", "NULL"}, {"1 234.5", "1234.50"}, {"12345678.5", "12345678.50"},
  };
  for (const auto& c : cases) EXPECT_EQ(SqlValueText(c.in), c.out) << c.in;
  // Values the general form would write with an exponent keep their size.
  struct Plain {
    double v;
    std::string text, sql;
  } plain[] = {
      {1.5e-6, "0.0000015", "0.00"},
      {1e20, "100000000000000000000", "100000000000000000000.00"},
      {-2.5e17, "-250000000000000000", "-250000000000000000.00"},
      {230, "230", "230.00"},
  };
  for (const auto& p : plain) {
    EXPECT_EQ(PlainDecimal15(p.v), p.text);
    EXPECT_EQ(SqlValueText(PlainDecimal15(p.v)), p.sql);
  }
}

TEST_F(SqlFixture, MeterRecordsAndTheirErrorFlag) {
  tables.SET4TM_Array[1].Name = "Ввод 1";
  Poll(1, {{1, {231.5, 0}}, {2, {0, 1}}});
  const TDateTime now = EncodeDateTime({2024, 6, 5, 13, 30, 7, 0});
  AppendMeterTIRecord(places, tables, 1, now);
  const auto c = *tables.catalogue.Get();
  // Item names are expected with "_" for each space, while the meter name in the first line keeps
  // its own: "TI1min_Ввод 1".
  auto under = [](std::string s) {
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
  };
  // The count of 3 is the two items plus the closing "error" entry. Item 2 has quality 1, so its
  // stored 0 is written as NULL and the error entry carries 1.
  const std::string first = Utf8ToCp1251("TI1min_Ввод 1\r\n3\r\n05.06.2024 13:30:07\r\n" + under(c[1].Name) +
                                         "\r\n231.50\r\n0\r\n" + under(c[2].Name) + "\r\nNULL\r\n0\r\nerror\r\n1\r\n0\r\n");
  EXPECT_EQ(ReadFile(Sql("TI.TI$")), first);

  // All good: error 0; records accumulate in TI.TI$ while the loader still holds TI.TI2.
  ASSERT_TRUE(HandOverTIFile(places));
  EXPECT_EQ(ReadFile(Sql("TI.TI2")), first);
  {
    // With the quality of item 2 back to 0, the same stored 0 is written as 0.00 and the error
    // entry drops to 0.
    ValueStore::Writer w(tables.store);
    w.SetQuality(ItemNumbers::Meter(1, 2), 0);
  }
  AppendMeterTIRecord(places, tables, 1, now);
  EXPECT_FALSE(HandOverTIFile(places));
  AppendMeterTIRecord(places, tables, 1, now);
  // TI.TI$ now holds the two records appended after the hand-over. Both come from the same data
  // and time, so the two halves of the text must be equal; a refused hand-over that lost or cut
  // the first one would break this.
  const std::string record = ReadFile(Sql("TI.TI$"));
  EXPECT_EQ(record.size() % 2, 0u);
  EXPECT_EQ(record.substr(0, record.size() / 2), record.substr(record.size() / 2));
  EXPECT_NE(record.find("\r\n0.00\r\n0\r\nerror\r\n0\r\n0\r\n"), std::string::npos);
  EXPECT_EQ(ReadFile(Sql("TI.TI2")), first);

  // A meter without a name adds nothing.
  tables.SET4TM_Array[1].Name.clear();
  AppendMeterTIRecord(places, tables, 1, now);
  EXPECT_EQ(ReadFile(Sql("TI.TI$")), record);
}

// Three ways to be bad: quality 1, quality 5, and the value 12345678 despite quality 0. The record
// is still written in full, with 4 entries: three NULLs and the error flag.
TEST_F(SqlFixture, AMeterWhoseItemsAreAllBadWritesNulls) {
  tables.SET4TM_Array[1].Name = "M1";
  Poll(1, {{1, {5, 1}}, {2, {6, 5}}, {3, {12345678, 0}}});
  AppendMeterTIRecord(places, tables, 1, EncodeDate(2024, 1, 2));
  const std::string text = ReadFile(Sql("TI.TI$"));
  // 33 characters are the name line (9 + 2), the count line (1 + 2) and the 19 characters of the
  // time.
  EXPECT_EQ(text.substr(0, 33), "TI1min_M1\r\n4\r\n02.01.2024 00:00:00");
  size_t nulls = 0;
  for (size_t at = 0; (at = text.find("\r\nNULL\r\n0\r\n", at)) != std::string::npos; ++at) ++nulls;
  EXPECT_EQ(nulls, 3u);
  EXPECT_TRUE(text.ends_with("\r\nerror\r\n1\r\n0\r\n"));
}

// The record stamps the reading at second 01 and formats the value with two decimals; the update
// file asks for second 00 and keeps the value as given. Both expand the two-digit year, and the
// update also puts it in the table name: M1_2024.
TEST_F(SqlFixture, ProfileReadingGivesARecordAndAnUpdateFile) {
  AppendTIRecord(places, "M1", "05.06.24 13:30", "05.06.24 13:30", "12500", "P_avg_plus");
  EXPECT_EQ(ReadFile(Sql("TI.TI$")), "TI1min_M1\r\n1\r\n05.06.2024 13:30:01\r\nP_avg_plus\r\n12500.00\r\n0\r\n");
  ASSERT_EQ(WriteProfileUpdateFile(places, "M1", "M1", "05.06.24 13:30", "05.06.24 13:30", "12.5", "P_avg_plus"), "");
  // The second, identical call must produce a file of its own and not overwrite the first, hence
  // two files below. An empty return text means the file was written.
  ASSERT_EQ(WriteProfileUpdateFile(places, "M1", "M1", "05.06.24 13:30", "05.06.24 13:30", "12.5", "P_avg_plus"), "");
  std::vector<std::filesystem::path> kwt;
  for (const auto& e : std::filesystem::directory_iterator(SqlFolder(places)))
    if (e.path().extension() == ".kwt") kwt.push_back(e.path());
  ASSERT_EQ(kwt.size(), 2u);
  for (const auto& k : kwt) {
    EXPECT_TRUE(k.filename().string().starts_with("pq_profilM1"));
    EXPECT_EQ(ReadFile(k), "UPDATE M1_2024\r\nSET P_avg_plus=12.5\r\nWHERE (Time_begin='05.06.2024 13:30:00');\r\n");
  }
}

TEST_F(SqlFixture, UpdateFilesTakeEveryNameThatCannotChangeTheStatement) {
  // Names as engineers give them: written as they are; in the file name a character no file name
  // may hold becomes "_".
  for (const std::string name : {"ТП-5", "Feeder 1", "Счётчик (ТП-5)", "Ввод-1 / фидер", "Ввод 1:2"}) {
    // Builds the expected file name part independently of FileNamePart: "Ввод-1 / фидер" gives
    // "Ввод-1 _ фидер". The statement itself must still hold the name unchanged.
    std::string inFileName = name;
    std::replace(inFileName.begin(), inFileName.end(), '/', '_');
    std::replace(inFileName.begin(), inFileName.end(), ':', '_');
    const std::string why = WriteProfileUpdateFile(places, name, FileNamePart(name), "05.06.24 13:30", "05.06.24 13:30", "7", name);
    ASSERT_EQ(why, "") << name;
    int found = 0;
    for (const auto& e : std::filesystem::directory_iterator(SqlFolder(places))) {
      // The file is recognised by its statement and not by its name, so a wrong file name fails
      // the check below instead of being skipped.
      if (!Cp1251ToUtf8(ReadFile(e.path())).starts_with("UPDATE " + name + "_2024\r\n")) continue;
      ++found;
      EXPECT_EQ(ReadFile(e.path()), Utf8ToCp1251("UPDATE " + name + "_2024\r\nSET " + name +
                                                 "=7\r\nWHERE (Time_begin='05.06.2024 13:30:00');\r\n"));
      EXPECT_EQ(e.path().parent_path(), SqlFolder(places));
      EXPECT_TRUE(e.path().filename().u8string().starts_with(u8"pq_profil" + std::u8string(inFileName.begin(), inFileName.end())));
      // Leaves the folder empty for the next name and for the final count of leftover files.
      std::filesystem::remove(e.path());
    }
    EXPECT_EQ(found, 1) << name;
  }

  // Whatever could end the statement, quote out of it or comment the rest away is refused, and
  // the reason says what was found.
  struct Case {
    std::string meter, param, value, reason;
  } refused[] = {
      {"M1'", "P", "1", "имя счётчика содержит кавычку"},
      {"M1", "P\"x", "1", "имя параметра содержит кавычку"},
      {"M`1", "P", "1", "имя счётчика содержит кавычку"},
      {"M1; DROP TABLE x", "P", "1", "имя счётчика содержит \";\""},
      {"M1", "P\\", "1", "имя параметра содержит обратную косую черту"},
      {"M1 -- x", "P", "1", "имя счётчика содержит знак комментария \"--\""},
      {"M1", "P/*", "1", "имя параметра содержит знак комментария \"/*\""},
      {"M1\r\nDELETE", "P", "1", "имя счётчика содержит перевод строки"},
      {"M1", "P\n", "1", "имя параметра содержит перевод строки"},
      {std::string("M\x01", 2), "P", "1", "имя счётчика содержит управляющий символ 01h"},
      {"M1", "P\t", "1", "имя параметра содержит управляющий символ 09h"},
      {"M1", "P", "1' OR '1", "значение не число"},
      {"", "P", "1", "пустое имя счётчика или параметра"},
  };
  // Each case spoils one argument and leaves the others valid, so the reason must name the right
  // one: meter name, parameter name or value.
  for (const auto& c : refused)
    EXPECT_EQ(WriteProfileUpdateFile(places, c.meter, FileNamePart(c.meter), "05.06.24 13:30", "05.06.24 13:30", c.value, c.param), c.reason)
        << c.meter << " " << c.param;
  // A single "-" or "/" is no comment marker.
  EXPECT_EQ(StatementHazard("a-b/c*d"), "");
  // A refusal must leave no file behind, not even a partial one. The folder exists because the
  // accepted names above were written to it.
  size_t left = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(SqlFolder(places))) ++left;
  EXPECT_EQ(left, 0u);
}
