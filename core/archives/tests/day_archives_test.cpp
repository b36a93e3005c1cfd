#include <gtest/gtest.h>

#include <fstream>

#include "core/archives/tests/archive_fixture.h"

using namespace orv;
using orv::testing::ArchiveFixture;
using orv::testing::ReadFile;
using orv::testing::Rows;

// Counts of 2500 * day give an energy equal to the day (A = 1250); A- stays 0.
TEST_F(ArchiveFixture, ThirtyDayEnergyVisitsTheDaysBeforeToday) {
  struct Case {
    int y, mo, d;
    std::vector<std::pair<int, int>> days;  // (month, day) visited in order
  } cases[] = {{2024, 3, 15, {}}, {2023, 3, 15, {}}, {2024, 1, 10, {}}};
  for (int day = 16; day <= 29; ++day) cases[0].days.push_back({2, day});
  for (int day = 16; day <= 28; ++day) cases[1].days.push_back({2, day});
  for (int day = 1; day <= 14; ++day) cases[0].days.push_back({3, day}), cases[1].days.push_back({3, day});
  for (int day = 11; day <= 31; ++day) cases[2].days.push_back({12, day});
  for (int day = 1; day <= 9; ++day) cases[2].days.push_back({1, day});
  for (int day = 1; day <= 31; ++day) model->dayEnergy[{day, 0}] = {2500u * static_cast<uint32_t>(day), 0, 0, 0};
  Poll({688, 697, 689});
  for (const auto& c : cases) {
    At(c.y, c.mo, c.d, 0, 30);
    meter.First_opros_profil_E_before30[0] = true;  // a first read starts the files anew
    ASSERT_TRUE(archives.ReadEnergy30Days(meter, 0, 0));
    std::vector<std::string> plus, minus;
    std::vector<Bytes> requests;
    for (auto [mo, day] : c.days) {
      const int y = mo > c.mo ? c.y - 1 : c.y;
      char row[64];
      std::snprintf(row, sizeof row, "VAL, %04d-%02d-%02dT00:00:00Z,%d,0x000400C0", y, mo, day, day);
      plus.push_back(row);
      std::snprintf(row, sizeof row, "VAL, %04d-%02d-%02dT00:00:00Z,0,0x000400C0", y, mo, day);
      minus.push_back(row);
      requests.push_back({0x0A, 0x06, static_cast<uint8_t>(day), 0x00, 0x0F, 0x00});
    }
    EXPECT_EQ(Requests(), requests) << c.y << "-" << c.mo;
    EXPECT_EQ(Csv("Eday_tek_before30_A_plus_Tarif_Summ"), Rows(plus)) << c.y << "-" << c.mo;
    EXPECT_EQ(Csv("Eday_tek_before30_A_minus_Tarif_Summ"), Rows(minus)) << c.y << "-" << c.mo;
  }
  EXPECT_FALSE(std::filesystem::exists(places.hdaDir / "M1_Eday_tek_before30_A_plus_Tarif_1.csv"));  // tariff 1 not read
}

TEST_F(ArchiveFixture, DispatcherReadsInFullOnceThenYesterdayOnly) {
  for (int day = 1; day <= 31; ++day) model->dayEnergy[{day, 0}] = {2500u * static_cast<uint32_t>(day), 0, 0, 0};
  model->dayEnergy.erase({3, 0});  // the meter has no archive for the 3rd: a status reply, skipped
  Poll({688});
  At(2024, 3, 5, 10, 0);
  archives.ReadArchives(meter, false);
  std::string full = Csv("Eday_tek_before30_A_plus_Tarif_Summ");
  EXPECT_TRUE(full.starts_with("VAL, 2024-02-06T00:00:00Z,6,0x000400C0\r\n"));
  EXPECT_TRUE(full.ends_with("VAL, 2024-03-02T00:00:00Z,2,0x000400C0\r\nVAL, 2024-03-04T00:00:00Z,4,0x000400C0\r\n"));
  EXPECT_EQ(meter.Last_ReadEday_tek_before30[0], 5);
  // Tariffs the meter does not poll are read too (their rows go nowhere).
  EXPECT_EQ(meter.Last_ReadEday_tek_before30[8], 5);
  Requests();

  // Same day: nothing. Next day before minute 6: nothing; from minute 6 yesterday's row only.
  archives.ReadArchives(meter, false);
  At(2024, 3, 6, 0, 5);
  archives.ReadArchives(meter, false);
  EXPECT_EQ(Csv("Eday_tek_before30_A_plus_Tarif_Summ"), full);
  At(2024, 3, 6, 0, 6);
  archives.ReadArchives(meter, false);
  EXPECT_EQ(Csv("Eday_tek_before30_A_plus_Tarif_Summ"), full + "VAL, 2024-03-05T00:00:00Z,5,0x000400C0\r\n");
  // 1 March of a leap year writes 29 February.
  At(2024, 3, 1, 0, 6);
  full = Csv("Eday_tek_before30_A_plus_Tarif_Summ");
  archives.ReadArchives(meter, false);
  EXPECT_EQ(Csv("Eday_tek_before30_A_plus_Tarif_Summ"), full + "VAL, 2024-02-29T00:00:00Z,29,0x000400C0\r\n");
}

TEST_F(ArchiveFixture, MonthlyMaximaSkipTheCurrentMonthAndInvalidTimes) {
  // Kind 0 (P+): code 13 and April hold maxima; April's evening has hour 24.
  model->maxima[{13, 0}] = {sim::MaximumRecord(2023, 12, 5, 8, 30, 500, 30), sim::MaximumRecord(2023, 12, 5, 18, 0, 250, 0)};
  model->maxima[{4, 0}] = {sim::MaximumRecord(2023, 4, 2, 9, 0, 1250, 60), sim::MaximumRecord(2023, 4, 2, 24, 0, 1, 60)};
  model->maxima[{2, 0}] = {sim::MaximumRecord(2024, 2, 1, 7, 15, 2500, 15), sim::MaximumRecord(2024, 13, 1, 19, 0, 1, 60)};
  // 31 February does not exist: that morning is not written either (it used to become 2 March).
  model->maxima[{1, 0}] = {sim::MaximumRecord(2023, 2, 31, 7, 0, 1, 60), sim::MaximumRecord(2024, 1, 9, 18, 0, 2500, 60)};
  Poll({1301, 1302});
  At(2024, 3, 15, 12, 0);
  std::filesystem::create_directories(places.hdaDir);
  ASSERT_TRUE(archives.ReadMonthMaxima(meter, 0, 0));
  std::vector<int> codes;
  for (const Bytes& r : Requests()) codes.push_back(r[2] - 0x10);
  EXPECT_EQ(codes, (std::vector<int>{13, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1, 2}));
  // power = 60 / interval * v / (2 * 1250); interval 0 counts as 60.
  EXPECT_EQ(Csv("Pmax_morning_P+"), Rows({"VAL, 2023-12-05T08:30:00Z,0.4,0x000400C0", "VAL, 2023-04-02T09:00:00Z,0.5,0x000400C0",
                                         "VAL, 2024-02-01T07:15:00Z,4,0x000400C0"}));
  EXPECT_EQ(Csv("Pmax_evening_P+"), Rows({"VAL, 2023-12-05T18:00:00Z,0.1,0x000400C0", "VAL, 2024-01-09T18:00:00Z,1,0x000400C0"}));
  int invalid = 0, invalidMorning = 0;
  for (const auto& l : link.log) {
    invalid += l.starts_with(" Неверное время веченего максимума ");
    invalidMorning += l.starts_with(" Неверное время утреннего максимума ");
  }
  EXPECT_EQ(invalid, 2);
  EXPECT_EQ(invalidMorning, 1);

  // A later monthly read appends the previous month only.
  ASSERT_TRUE(archives.ReadMonthMaxima(meter, 0, 2));
  EXPECT_TRUE(Csv("Pmax_morning_P+").ends_with("VAL, 2024-02-01T07:15:00Z,4,0x000400C0\r\nVAL, 2024-02-01T07:15:00Z,4,0x000400C0\r\n"));
}

TEST_F(ArchiveFixture, LastSliceIsTheNewestDataRecord) {
  Poll({1312, 1309});
  meter.A_PostSchetch = 1000;
  sim.WithMeter(1, [&](sim::SimMeter& s) {
    sim::ArchiveModel::AppendProfileHour(s, 1, {2024, 3, 14, 12}, 30, {{1000, 0, 0, 10}, {2000, 0, 0, 20}});
    sim::ArchiveModel::AppendProfileHour(s, 1, {2024, 3, 14, 13}, 30, {{3000, 0, 0, 30}});
  });
  // The first read after a start knows no interval yet: the newest data record is passed by,
  // the newest header gives the interval, and the record before it is published.
  archives.ReadLastSlice(meter, 1);
  // value = v / 2000 * (60 / 30)
  EXPECT_EQ(link.handed, (std::vector<std::tuple<int32_t, int32_t, double>>{{1312, 1, 0.02}, {1309, 2, 2.0}}));
  link.handed.clear();
  archives.ReadLastSlice(meter, 1);
  EXPECT_EQ(link.handed, (std::vector<std::tuple<int32_t, int32_t, double>>{{1312, 1, 0.03}, {1309, 2, 3.0}}));
  // A meter that polls no slice entry is not asked.
  Requests();
  Poll({1});
  archives.ReadLastSlice(meter, 1);
  EXPECT_TRUE(Requests().empty());
}

// Replies that stop short, or that carry fewer bytes than the record they stand for, are no
// answers: nothing of them reaches a file or the store.
TEST_F(ArchiveFixture, AnInterruptedOrShortReplyLeavesEveryFileAsItWas) {
  Poll({688, 1301, 1309});
  meter.ReadProfil1_HDA = true;
  for (int day = 1; day <= 31; ++day) model->dayEnergy[{day, 0}] = {2500, 0, 0, 0};
  for (int c = 1; c <= 13; ++c) model->maxima[{c, 0}] = {sim::MaximumRecord(2024, 1, 1, 1, 1, 1, 60), sim::MaximumRecord(2024, 1, 1, 1, 1, 1, 60)};
  sim.WithMeter(1, [&](sim::SimMeter& s) { sim::ArchiveModel::AppendProfileHour(s, 1, {2024, 3, 14, 12}, 30, {{1, 2, 3, 4}}); });
  std::filesystem::create_directories(places.hdaDir);
  const std::vector<std::string> files{"Eday_tek_before30_A_plus_Tarif_Summ", "Pmax_morning_P+", "N_1_P_plus"};
  for (const auto& f : files) std::ofstream(places.hdaDir / ("M1_" + f + ".csv"), std::ios::binary) << "old\r\n";
  At(2024, 3, 15, 12, 0);

  sim.InjectFault({sim::FaultKind::Pieces, 0, 2}, 100000);
  archives.ReadArchives(meter, false);
  archives.ReadLastSlice(meter, 1);
  sim.ClearFaults();
  // The meter answers in full but with fewer data bytes than a record, checksum and all.
  sim.WithMeter(1, [&](sim::SimMeter& s) {
    s.hook = [](sim::SimMeter&, ByteView body) -> std::optional<Bytes> {
      if (body[0] == 0x08 && body[1] == 0x04) return Bytes{0, 0, 0, 0, 0, 0x01};  // pointer without its tail
      return Bytes{1, 2, 3, 4, 5, 6, 7, 8};
    };
  });
  archives.ReadArchives(meter, false);
  archives.ReadLastSlice(meter, 1);
  for (const auto& f : files) EXPECT_EQ(ReadFile(places.hdaDir / ("M1_" + f + ".csv")), "old\r\n") << f;
  EXPECT_TRUE(link.handed.empty());
  EXPECT_EQ(meter.Last_ReadEday_tek_before30[0], 0);  // the energy read stays due
}

// The demo meter of the simulator program (meter SPEC ",archives") answers every archive; the
// first round after an installation (no history folder yet) writes maxima and profile rows too.
TEST_F(ArchiveFixture, SampleArchivesOfADemoMeterReadBack) {
  ASSERT_FALSE(std::filesystem::exists(places.hdaDir));
  At(2024, 3, 15, 12, 40);
  sim.WithMeter(1, [&](sim::SimMeter& s) {
    s.hook = nullptr;
    sim::FillSampleArchives(s, clock.NowLocal());
  });
  Poll({688, 1301, 1309, 1310, 1311, 1312});
  meter.ReadProfil1_HDA = true;
  archives.ReadArchives(meter, false);
  archives.ReadLastSlice(meter, 1);
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  EXPECT_EQ(lines(Csv("Eday_tek_before30_A_plus_Tarif_Summ")), 28);
  EXPECT_EQ(lines(Csv("Pmax_morning_P+")), 12);
  EXPECT_EQ(link.handed.size(), 4u);
  // 20 pages a round: 40 records, two files' worth of rows from 13 March 12:00 on.
  const std::string profile = ReadFile(places.hdaDir / "M1_N_1_P_plus.csv");
  EXPECT_EQ(lines(profile), 26);
  EXPECT_TRUE(profile.starts_with("VAL, 2024-03-13T12:00:00Z,"));
}
