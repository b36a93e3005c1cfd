/*
 * Checks the link's text and table code without sockets or threads: splitting, a dump line written
 * and parsed back, settings saved and reloaded, and descriptors filled for two meters. Dump lines
 * are compared as exact text, since one program writes them and another parses them. Files and
 * tables are created inside the test that uses them, so no test depends on another.
 */
#include "core/reserve/reserve_lines.h"

#include <gtest/gtest.h>

#include "core/archives/tests/temp_dir.h"

using namespace orv;

TEST(ReserveSplitter, QuoteRules) {
  struct Case {
    const char* line;
    int size;
    std::vector<std::string> fields;
  } cases[] = {
      {"5613,230.5,0,17.12.2026 10:00:00,Ua", 20, {"5613", "230.5", "0", "17.12.2026 10:00:00", "Ua"}},
      {" a , b ", 20, {"a", "b"}},
      {"a,\"b,c\",d", 20, {"a", "\"b,c\"", "d"}},
      {"a,b,", 20, {"a", "b"}},               // no empty last field
      {"a,\"b,c", 20, {"a"}},                 // unclosed quote: no field after it
      {"a,b,c,d", 2, {"a", "b"}},             // at most FSize fields
      {",x", 20, {"", "x"}},
      {"", 20, {}},
  };
  for (const Case& c : cases) {
    TSplitArrayvvv s(c.size, ',');
    s.SplitString(c.line);
    // Has to stop the test on a mismatch, because the loop below indexes the expected fields by
    // the actual count.
    ASSERT_EQ(s.Count(), static_cast<int>(c.fields.size())) << c.line;
    for (int i = 0; i < s.Count(); ++i) EXPECT_EQ(s.GetField(i), c.fields[static_cast<size_t>(i)]) << c.line;
    EXPECT_EQ(s.GetField(s.Count()), "");
  }
  TSplitArrayvvv s(20, ';');
  // "y" stands at 1 and 2; the first match wins.
  s.SplitString("x;y;y");
  EXPECT_EQ(s.FindField("y"), 1);
  EXPECT_EQ(s.FindField("z"), -1);
}

TEST(ReserveLines, ValueLinesBothWays) {
  const TDateTime now = EncodeDateTime({2026, 12, 17, 9, 0, 0});
  const TDateTime stamp = EncodeDateTime({2026, 12, 17, 10, 0, 1});
  const std::string dump = ReserveDumpLine(5613, 230.5, 0, stamp, "Ua");
  EXPECT_EQ(dump, "5613,230.5,0,17.12.2026 10:00:01,Ua\r\n");
  // The CR LF is cut off because Poling also hands the parser lines without it.
  ReserveValueLine v = ParseReserveValueLine(dump.substr(0, dump.size() - 2), now);
  EXPECT_EQ(v.t_id, 5613);
  EXPECT_EQ(v.t_val, 230.5);
  EXPECT_EQ(v.t_Quality, 0);
  EXPECT_EQ(v.t_timestamp, stamp);
  EXPECT_EQ(v.t_name, "Ua");
  EXPECT_TRUE(v.Usable());

  v = ParseReserveValueLine("7000,1E-5,1,17.12.2026 10:00:01.250,Opros_DEV", now);
  EXPECT_EQ(v.t_val, 1e-5);
  // The quarter second is about 2.9e-6 of a day; the tolerance of 1e-9 day is under 0.1 ms, so a
  // lost or misread millisecond part fails.
  EXPECT_NEAR(v.t_timestamp, stamp + 0.25 / 86400, 1e-9);

  v = ParseReserveValueLine("abc", now);  // three letters: good data, nothing stored
  EXPECT_FALSE(v.Usable());
  v = ParseReserveValueLine("12,x,q,yesterday,N", now);
  EXPECT_EQ(v.t_val, 0.0);
  EXPECT_EQ(v.t_Quality, ReserveValueLine::kBadQualityField);
  EXPECT_EQ(v.t_timestamp, now);
  EXPECT_FALSE(v.Usable());
  // Both texts have the right shape, so they get past the length and separator tests: the first
  // fails on the calendar, the second on the hour limit of 23.
  EXPECT_FALSE(ParseDateTimeText("31.02.2026 10:00:00"));
  EXPECT_FALSE(ParseDateTimeText("17.12.2026 24:00:00"));

  // No value that is not a number reaches the store: such texts count as 0.
  for (const char* text : {"nan", "NAN", "-nan", "inf", "INF", "-inf", "infinity", "1e999", "-1E+999"}) {
    v = ParseReserveValueLine(std::string("5613,") + text + ",0,17.12.2026 10:00:01,Ua", now);
    EXPECT_EQ(v.t_val, 0.0) << text;
    // Only the value is bad here; id and quality still parse, so the line is stored with 0.
    EXPECT_TRUE(v.Usable()) << text;
  }
}

TEST(ReserveLines, SettingsFileAndIndentTable) {
  orv::testing::TempDir dir;
  const auto ini = dir.path() / "reserv.ini";
  // The file does not exist yet, so this reads pure defaults.
  ReserveSettings d = LoadReserveSettings(ini);
  EXPECT_FALSE(d.Use_Reserv);
  EXPECT_EQ(d.IP_Port_Osn_komp, 4000);
  EXPECT_EQ(d.Timeout_razriv_svyazi, 30);
  d.Use_Reserv = true;
  d.Role_reserv = 1;
  // Differs from the default 4000, so a reload that fell back to defaults would be noticed.
  d.IP_Port_Osn_komp = 4100;
  ASSERT_TRUE(SaveReserveSettings(ini, d));
  ReserveSettings back = LoadReserveSettings(ini);
  EXPECT_TRUE(back.Use_Reserv);
  EXPECT_TRUE(back.IsReserve());
  EXPECT_EQ(back.IP_Port_Osn_komp, 4100);

  Tables t;
  t.SizeMeterTables(2);
  t.SET4TM_Array[1].Name = "M1";
  t.SET4TM_Array[1].Kol_Params = 1;
  // Meter 1 polls parameter 13 alone: item 1 * 1400 + 13 = 1413 gets described and its neighbour
  // 1414 does not.
  t.SET4TM_Array[1].Numbers_Of_Params_Which_IN_Opros[1] = 13;
  t.SET4TM_Array[2].Name = "M2";
  // The store needs its size before the fill, which stops a meter at the first item number outside
  // it.
  t.SizeStoreForPolling();
  EXPECT_EQ(FillIndentTable(t), 2 * 1400 + 1401);
  auto cat = t.catalogue.Get();
  ValueStore::Reader r(t.store);
  EXPECT_EQ(r.Indent(1413).Name.str(), (*cat)[13].Name);
  EXPECT_EQ(r.Indent(1413).vtDataType, kVtDouble);
  EXPECT_EQ(r.Indent(1413).Nomer_Tag, 1413);
  EXPECT_TRUE(r.Indent(1400).in_work);
  EXPECT_EQ(r.Indent(1400).vtDataType, kVtBool);
  EXPECT_FALSE(r.Indent(1414).in_work) << "not polled";
  EXPECT_EQ(r.Indent(1400 + cat->Opros_DEV).Name, "Opros_DEV");
  // Meter 2 has no parameters set, yet its date slot is described, as the special slots skip that
  // check.
  EXPECT_EQ(r.Indent(2800 + cat->Date_Last_opros).vtDataType, kVtDate);
}
