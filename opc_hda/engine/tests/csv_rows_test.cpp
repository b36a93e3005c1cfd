/*
 * Feeds single data file rows to the row parsers and compares what comes out, field by field, with
 * expected values and UTC instants. Each test first fixes the process time zone, because a row
 * time closing with "Z" is local time and its instant depends on that zone. Local times are
 * converted both directly and through a RowTimeCache, and the two ways must give the same ticks.
 * The last test covers the rows for modified values, attributes and annotations, whose optional
 * fields have rules of their own.
 */
#include "opc_hda/engine/csv_rows.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "opc_hda/engine/catalogue.h"
#include "opc_hda/engine/tests/test_support.h"

namespace orv::hda {
namespace {
using test::At;
using test::ScopedTz;
using test::Utc;

TEST(HdaCsvRows, ValRowsAsTheServerAcceptsThem) {
  ScopedTz tz("MSK-3");  // UTC+3 without daylight saving
  struct Case {
    const char* row;
    bool ok;
    double value;
    uint32_t quality;
    FileTime time;
  };
  // With "Z" 10:30 is local and becomes 07:30 UTC; without it the time is taken as UTC, and an
  // offset such as +03:00 is accepted but changes nothing. Fractions count down to the
  // millisecond, so .12345 gives 123 ms. A missing value gives 0 with quality 0x00200000, and a
  // value without a quality gets 0x000400C0. A decimal comma splits the field: "12,5,0x000400C0"
  // is value 12 with quality 5, and the rest is ignored.
  const Case cases[] = {
      // The Windows program's row: local time with a closing "Z".
      {"VAL, 2024-05-01T10:30:00Z,12.5,0x000400C0", true, 12.5, 0x000400C0, At(7, 30)},
      {"VAL,2024-05-01T10:30:00", true, 0.0, 0x00200000, At(10, 30)},
      {"VAL,2024-05-01T10:30:00,", true, 0.0, 0x00200000, At(10, 30)},
      {"VAL,2024-05-01T10:30:00,,192", false, 0, 0, 0},
      {"VAL,2024-05-01T10:30:00,7", true, 7.0, 0x000400C0, At(10, 30)},
      {"VAL,2024-05-01T10:30:00+03:00,1", true, 1.0, 0x000400C0, At(10, 30)},
      {"VAL,2024-05-01T10:30:00.5,1", true, 1.0, 0x000400C0, At(10, 30) + 500 * kTicksPerMs},
      {"VAL,2024-05-01T10:30:00.12345,1", true, 1.0, 0x000400C0, At(10, 30) + 123 * kTicksPerMs},
      {"VAL,2024-05-01 10:30:00,1", true, 1.0, 0x000400C0, At(10, 30)},
      {"VAL,,1", true, 1.0, 0x000400C0, 0},
      {"val,2024-05-01T10:30:00,1", false, 0, 0, 0},
      {"VAL ,2024-05-01T10:30:00,1", false, 0, 0, 0},
      {"VAL", false, 0, 0, 0},
      {"VAL,", false, 0, 0, 0},
      {"VAL,2024-02-30T00:00:00,1", false, 0, 0, 0},
      {"VAL,2024-05-01T24:00:00,1", false, 0, 0, 0},
      {"VAL,2024-05-01T10:30:00Zx,1", false, 0, 0, 0},
      {"VAL,2024-05-01T10:30,1", false, 0, 0, 0},
      {"VAL,2024-05-01T10:30:00,192,192", true, 192.0, 192, At(10, 30)},
      {"VAL,2024-05-01T10:30:00,1,0xC0", true, 1.0, 0xC0, At(10, 30)},
      {"VAL,2024-05-01T10:30:00,1,0xZZ", false, 0, 0, 0},
      {"VAL,2024-05-01T10:30:00,1,4294967296", false, 0, 0, 0},
      {"VAL,2024-05-01T10:30:00,-2.5e3 trailing,0xC0 x", true, -2500.0, 0xC0, At(10, 30)},
      {"VAL,2024-05-01T10:30:00,1e,0xC0", false, 0, 0, 0},
      {"VAL,2024-05-01T10:30:00,inf,0xC0", false, 0, 0, 0},
      {"VAL,2024-05-01T10:30:00,0x10,0xC0", false, 0, 0, 0},
      {"VAL,2024-05-01T10:30:00,12,5,0x000400C0", true, 12.0, 5, At(10, 30)},
  };
  for (const auto& c : cases) {
    // A fresh value for each row, so nothing parsed earlier can make a later check pass.
    RawValue r;
    ASSERT_EQ(ParseValRow(c.row, r), c.ok) << c.row;
    if (!c.ok) continue;
    EXPECT_EQ(r.value, c.value) << c.row;
    EXPECT_EQ(r.quality, c.quality) << c.row;
    EXPECT_EQ(r.timestamp, c.time) << c.row;
  }
}

TEST(HdaCsvRows, LocalTimesFollowTheZoneWithAndWithoutTheCache) {
  ScopedTz tz("MSK-3");
  // One cache serves three minutes of the same local hour, so the minute must still come from the
  // row itself: 10:59 gives 07:59.
  RowTimeCache cache;
  for (int minute : {0, 30, 59}) {
    RawValue cached, direct;
    std::string row = "VAL,2024-05-01T10:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00Z,1";
    ASSERT_TRUE(ParseValRow(row, cached, &cache));
    ASSERT_TRUE(ParseValRow(row, direct));
    EXPECT_EQ(cached.timestamp, At(7, minute));
    EXPECT_EQ(direct.timestamp, cached.timestamp);
  }
}

TEST(HdaCsvRows, LocalTimesOfEveryYearConvertWithoutWrappingRound) {
  // Local time is three hours ahead, so 05:00 on 1601-01-01 becomes 02:00 and is kept, while 02:00
  // would be 23:00 on the last day of 1600, before FILETIME tick 0.
  ScopedTz tz("MSK-3");
  // Years the C library's instants cannot hold (they used to come back as 1678 and 1816), the
  // edges of the clock's span and of the rows' years, with and without the cache.
  struct Case {
    const char* row;
    bool ok;
    FileTime time;
  } cases[] = {
      {"VAL,9999-12-31T10:00:00Z,1", true, Utc(9999, 12, 31, 7)},
      {"VAL,2263-01-01T03:00:00Z,1", true, Utc(2263, 1, 1, 0)},
      {"VAL,2262-06-01T12:00:00Z,1", true, Utc(2262, 6, 1, 9)},
      {"VAL,1677-06-01T12:00:00Z,1", true, Utc(1677, 6, 1, 9)},
      {"VAL,1601-01-01T05:00:00Z,1", true, Utc(1601, 1, 1, 2)},
      {"VAL,1601-01-01T02:00:00Z,1", false, 0},  // before 1601 in UTC
      {"VAL,10000-01-01T00:00:00Z,1", false, 0},
  };
  // The cache is carried across distant years and past refused rows, so an entry left by one year
  // must not answer for another.
  RowTimeCache cache;
  for (const auto& c : cases) {
    RawValue cached, direct;
    ASSERT_EQ(ParseValRow(c.row, direct), c.ok) << c.row;
    ASSERT_EQ(ParseValRow(c.row, cached, &cache), c.ok) << c.row;
    if (!c.ok) continue;
    EXPECT_EQ(direct.timestamp, c.time) << c.row;
    EXPECT_EQ(cached.timestamp, c.time) << c.row;
  }
}

TEST(HdaCsvRows, TheZoneCacheAgreesAcrossDaylightSavingChanges) {
  // UTC+1 in winter and UTC+2 in summer, changing on the last Sundays of March and October.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  RowTimeCache cache;
  // The day is the outer loop, so the shared cache has to jump between March and October and back.
  for (int day : {30, 31}) {
    for (int month : {3, 10}) {
      for (int minute = 0; minute < 24 * 60; minute += 10) {
        char row[64];
        // October takes 4 off the day, giving the 26th and 27th; with 30 and 31 March these are
        // the day before each change of 2024 and the day itself.
        std::snprintf(row, sizeof row, "VAL,2024-%02d-%02dT%02d:%02d:00Z,1", month, day - (month == 10 ? 4 : 0), minute / 60, minute % 60);
        RawValue cached, direct;
        ASSERT_TRUE(ParseValRow(row, cached, &cache)) << row;
        ASSERT_TRUE(ParseValRow(row, direct)) << row;
        // Only agreement is asked for, so the hour skipped in March and the one repeated in
        // October need no fixed answer here.
        EXPECT_EQ(cached.timestamp, direct.timestamp) << row;
      }
    }
  }
#ifndef _WIN32
  // Summer time in this zone is UTC+2.
  RawValue summer;
  // The last row the cache saw was late on 27 October, in winter time; its offset must not be used
  // for July.
  ASSERT_TRUE(ParseValRow("VAL,2024-07-01T12:00:00Z,1", summer, &cache));
  EXPECT_EQ(summer.timestamp, Utc(2024, 7, 1, 10));
#endif
}

TEST(HdaCsvRows, ModAttAndAnnRows) {
  ScopedTz tz("UTC0");
  ModifiedValue m;
  // A row that stops after the modification time gets edit type 1 and an empty user.
  ASSERT_TRUE(ParseModRow("MOD,2024-05-01T10:00:00,1,192,2024-05-02T08:00:00", m));
  EXPECT_EQ(m.editType, 1u);
  EXPECT_EQ(m.user, "");
  EXPECT_EQ(m.modificationTime, Utc(2024, 5, 2, 8));
  // An edit type that is present must be a number, and the modification time may not be left out.
  EXPECT_FALSE(ParseModRow("MOD,2024-05-01T10:00:00,1,192,2024-05-02T08:00:00,x", m));
  EXPECT_FALSE(ParseModRow("MOD,2024-05-01T10:00:00,1,192", m));
  ASSERT_TRUE(ParseModRow("MOD,2024-05-01T10:00:00,1,192,2024-05-02T08:00:00,2, \xCE\xEF\xE5\xF0\xE0\xF2\xEE\xF0", m));
  EXPECT_EQ(m.editType, 2u);
  EXPECT_EQ(m.user, " Оператор");  // windows-1251 in the file, UTF-8 in memory, untrimmed

  AttributeValue a;
  // The last field is the attribute id and decides how the text is read: 11 needs a number, 3
  // keeps the text, and an unknown or missing id refuses the row.
  EXPECT_FALSE(ParseAttRow("ATT,2024-05-01T10:00:00,abc,11", a));  // a double attribute
  ASSERT_TRUE(ParseAttRow("ATT,2024-05-01T10:00:00,Units,3", a));
  EXPECT_EQ(std::get<std::string>(a.value), "Units");
  ASSERT_TRUE(ParseAttRow("ATT,2024-05-01T10:00:00, 250.5,11", a));
  EXPECT_EQ(std::get<double>(a.value), 250.5);
  EXPECT_FALSE(ParseAttRow("ATT,2024-05-01T10:00:00,1,99", a));
  EXPECT_FALSE(ParseAttRow("ATT,2024-05-01T10:00:00,1", a));

  Annotation n;
  ASSERT_TRUE(ParseAnnRow("ANN,2024-05-01T10:00:00,valve opened", n));
  EXPECT_EQ(n.annotation, "valve opened");
  EXPECT_EQ(n.user, "");
  EXPECT_EQ(n.annotationTime, 0);
  // User and annotation time go together: a row gives both or neither.
  EXPECT_FALSE(ParseAnnRow("ANN,2024-05-01T10:00:00,valve opened,op", n));
  // An empty text is accepted as long as its field is there, and must not leave the earlier "valve
  // opened" in n.
  ASSERT_TRUE(ParseAnnRow("ANN,2024-05-01T10:00:00,,op,2024-05-01T11:00:00", n));
  EXPECT_EQ(n.annotation, "");
  EXPECT_EQ(n.user, "op");
  EXPECT_EQ(n.annotationTime, At(11, 0));
  EXPECT_FALSE(ParseAnnRow("ANN,2024-05-01T10:00:00", n));
}

}  // namespace
}  // namespace orv::hda
