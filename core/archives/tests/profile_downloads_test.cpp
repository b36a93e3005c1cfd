#include <gtest/gtest.h>

#include <fstream>

#include "core/archives/hda_config_xml.h"
#include "core/archives/sql_export.h"
#include "core/archives/tests/archive_fixture.h"
#include "core/text.h"

using namespace orv;
using orv::testing::ArchiveFixture;
using orv::testing::ReadFile;
using orv::testing::Rows;

namespace {

// With A = 1000 and a 30-minute interval a count v is a power of v / 1000.
struct ProfileFixture : ArchiveFixture {
  ProfileFixture() {
    meter.A_PostSchetch = 1000;
    std::filesystem::create_directories(places.hdaDir);
  }
  void Write(uint16_t address, const sim::ProfileBytes& record) {
    sim.WithMeter(1, [&](sim::SimMeter& s) { s.WriteMemory(sim::ProfileMemory(1), address, record); });
  }
  void Pointer(uint16_t address, bool wrapped) {
    sim.WithMeter(1, [&](sim::SimMeter& s) { sim::ArchiveModel::SetProfilePointer(s, 1, address, wrapped); });
  }
  // The page addresses of the page requests among the received frames.
  std::vector<int> PagesRead() {
    std::vector<int> pages;
    for (const Bytes& r : Requests())
      if (r[0] == 0x06) pages.push_back(r[2] * 256 + r[3]);
    return pages;
  }
  static std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int a = from; a <= to; a += 16) v.push_back(a);
    return v;
  }
};

}  // namespace

TEST_F(ProfileFixture, IncrementalDownloadWritesRowsPerRecordAndKind) {
  Write(0x00, sim::ProfileHeaderRecord({2024, 3, 14, 13}, 30));
  Write(0x08, sim::ProfileDataRecord({12500, 0, 3250, 1}));
  Write(0x10, sim::ProfileDataRecord({0, 0, 0, 0}, true));  // empty: bad rows, the minute still moves
  Write(0x18, sim::ProfileDataRecord({7, 7, 7, 7}));       // a third record of a 30-minute hour: skipped
  Pointer(0x0100, false);
  std::ofstream(places.hdaDir / "M1_N_1_P_plus.csv", std::ios::binary) << "from an earlier run\r\n";
  meter.Profil1_HDA_from_user_name_file = (dir.path() / "mine").string();
  meter.ProfilCountPeriod1[1] = 20;

  // First call: 15 pages, 0000h..00E0h, within the portion of 20.
  archives.DownloadProfile(meter, 1);
  EXPECT_EQ(PagesRead(), Range(0x0000, 0x00E0));
  EXPECT_EQ(ReadFile(places.hdaDir / "M1_N_1_P_plus.csv"),
            Rows({"VAL, 2024-03-14T13:00:00Z,12.500000,0x000400C0", "VAL, 2024-03-14T13:30:00Z,0.000000,0x00040000"}));
  EXPECT_EQ(ReadFile(places.hdaDir / "M1_N_1_Q_plus.csv"),
            Rows({"VAL, 2024-03-14T13:00:00Z,3.250000,0x000400C0", "VAL, 2024-03-14T13:30:00Z,0.000000,0x00040000"}));
  EXPECT_EQ(ReadFile(dir.path() / "mine.txt"),
            Rows({"14.03.24 13:00;12.5000;0.0000;3.2500;0.0010;", "14.03.24 13:30;0.0000;0.0000;0.0000;0.0000;"}));

  // Second call: nothing new below the pointer; the sweep is now measured against it.
  sim.WithMeter(1, [&](sim::SimMeter& s) {
    sim::ArchiveModel::AppendProfileHour(s, 1, {2024, 3, 14, 14}, 30, {{2000, 0, 0, 0}, {4000, 0, 0, 0}});
  });
  archives.DownloadProfile(meter, 1);
  EXPECT_TRUE(PagesRead().empty());
  EXPECT_EQ(meter.Adr_Tek_Sreza[1], 0x0118);
  // Third call: on from page 15 (00F0h) up to the last whole page below the new pointer; the
  // record at 0110h waits for the page to fill.
  archives.DownloadProfile(meter, 1);
  EXPECT_EQ(PagesRead(), Range(0x00F0, 0x0100));
  EXPECT_TRUE(ReadFile(places.hdaDir / "M1_N_1_P_plus.csv").ends_with("30:00Z,0.000000,0x00040000\r\nVAL, 2024-03-14T14:00:00Z,2.000000,0x000400C0\r\n"));
}

TEST_F(ProfileFixture, AnHourWhoseHeaderNamesNoExistingTimeGivesNoRowsOrLines) {
  // 31 February and hour 24 pass the header test but name no time; the hours after them are fine.
  Write(0x00, sim::ProfileHeaderRecord({2024, 2, 31, 10}, 30));
  Write(0x08, sim::ProfileDataRecord({1000, 0, 0, 0}));
  Write(0x10, sim::ProfileHeaderRecord({2024, 3, 1, 24}, 30));
  Write(0x18, sim::ProfileDataRecord({1500, 0, 0, 0}));
  Write(0x20, sim::ProfileHeaderRecord({2024, 3, 2, 0}, 30));
  Write(0x28, sim::ProfileDataRecord({2000, 0, 0, 0}));
  Write(0x30, sim::ProfileDataRecord({4000, 0, 0, 0}));
  Pointer(0x0048, false);
  meter.ProfilCountPeriod1[1] = 20;
  archives.DownloadProfile(meter, 1);
  EXPECT_EQ(ReadFile(places.hdaDir / "M1_N_1_P_plus.csv"),
            Rows({"VAL, 2024-03-02T00:00:00Z,2.000000,0x000400C0", "VAL, 2024-03-02T00:30:00Z,4.000000,0x000400C0"}));

  meter.MustGetProfil1 = true;
  archives.ReadProfiles(meter);
  const std::string caption = orv::Utf8ToCp1251("Дата;Время;\"P+\";\"P-\";\"Q+\";\"Q-\";\r\n");
  EXPECT_EQ(ReadFile(dir.path() / "M1prN_1.txt"), caption + "02.03.24 00:00;2;0;0;0;\r\n02.03.24 00:30;4;0;0;0;\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "profils" / "2024" / "02"));
  int corrupt = 0;
  for (const auto& l : link.log) corrupt += l.starts_with(" Неверная дата в заголовке профиля ");
  EXPECT_EQ(corrupt, 4);  // two headers, met by both downloads
}

TEST_F(ProfileFixture, IncrementalDownloadReadsTheOlderPartOfAWrappedRingFirst) {
  Pointer(0x1230, true);
  meter.ProfilCountPeriod1[1] = 20;
  archives.DownloadProfile(meter, 1);
  EXPECT_EQ(PagesRead(), Range(0x1240, 0x1240 + 19 * 16));
  int calls = 1;
  while (!meter.End_Of_perepoln_massiv[1] && calls < 400) {
    PagesRead();
    archives.DownloadProfile(meter, 1);
    ++calls;
  }
  EXPECT_EQ(calls, 191);  // 3804 pages, 20 a call
  // The call that reaches FFF0h goes on with the newer part from 0000h, 20 pages.
  std::vector<int> last = Range(0x1240 + 190 * 20 * 16, 0xFFF0);
  const auto newer = Range(0x0000, 19 * 16);
  last.insert(last.end(), newer.begin(), newer.end());
  EXPECT_EQ(PagesRead(), last);
}

TEST_F(ProfileFixture, WholeRingPagesFollowThePointer) {
  struct Case {
    uint16_t addr;
    bool wrapped;
    std::vector<int> pages;
  } cases[] = {
      {0x0100, false, Range(0x0000, 0x0100)},  // round(15.5) = 16: 17 pages
      {0x0110, false, Range(0x0000, 0x0100)},  // round(16.5) = 16, halves go to the even side
      {0x0004, false, {0x0000}},
      {0x0100, true, {}},
  };
  cases[3].pages = Range(0x0110, 0xFFF0);  // the 4080th page would start at 10000h: never asked
  const auto newer = Range(0x0000, 0x0100);
  cases[3].pages.insert(cases[3].pages.end(), newer.begin(), newer.end());
  for (const auto& c : cases) {
    Pointer(c.addr, c.wrapped);
    meter.MustGetProfil1 = true;
    archives.ReadProfiles(meter);
    EXPECT_EQ(PagesRead(), c.pages) << c.addr << " " << c.wrapped;
    EXPECT_FALSE(meter.MustGetProfil1);
  }
}

TEST_F(ProfileFixture, WholeRingStoresRecordsUpToThePointerOnly) {
  // A 15-minute hour: the header at 00E8h, data records in slots 30 and 31 below 0100h and in
  // slots 32 and 33 above it.
  Write(0xE8, sim::ProfileHeaderRecord({2024, 3, 14, 13}, 15));
  for (int k = 0; k < 4; ++k) Write(static_cast<uint16_t>(0xF0 + 8 * k), sim::ProfileDataRecord({500 * (k + 1), 0, 0, 0}));
  for (auto [addr, lines] : std::vector<std::pair<uint16_t, std::string>>{
           {0x0100, "14.03.24 13:00;1;0;0;0;\r\n14.03.24 13:15;2;0;0;0;\r\n"},
           {0x0110, "14.03.24 13:00;1;0;0;0;\r\n14.03.24 13:15;2;0;0;0;\r\n14.03.24 13:30;3;0;0;0;\r\n"
                    "14.03.24 13:45;4;0;0;0;\r\n"}}) {
    Pointer(addr, false);
    meter.MustGetProfil1 = true;
    archives.ReadProfiles(meter);
    EXPECT_EQ(ReadFile(dir.path() / "M1prN_1.txt"), orv::Utf8ToCp1251("Дата;Время;\"P+\";\"P-\";\"Q+\";\"Q-\";\r\n") + lines)
        << addr;
  }
}

TEST_F(ProfileFixture, MonthlyFilesGainOnlyDatesTheyDoNotHold) {
  settings.Arch_To_bd_SQL = true;
  Poll({682, 5});
  const std::string caption = orv::Utf8ToCp1251("Дата;Время;\"P+\";\"P-\";\"Q+\";\"Q-\";\r\n");
  sim.WithMeter(1, [&](sim::SimMeter& s) {
    sim::ArchiveModel::AppendProfileHour(s, 1, {2024, 3, 13, 23}, 30, {{1000, 0, 0, 0}, {1500, 0, 0, 0}});
    // The same hour recorded again: the later reading wins.
    sim::ArchiveModel::AppendProfileHour(s, 1, {2024, 3, 13, 23}, 30, {{3000, 0, 0, 0}});
    sim::ArchiveModel::AppendProfileHour(s, 1, {2024, 2, 29, 10}, 60, {{2000, 0, 0, 0}});
  });
  meter.MustGetProfil1 = true;
  archives.ReadProfiles(meter);
  const auto march = dir.path() / "profils" / "2024" / "03" / "M1_pr1.txt";
  EXPECT_EQ(ReadFile(march), caption + "13.03.24 23:30;1.5;0;0;0;\r\n13.03.24 23:00;3;0;0;0;\r\n");
  EXPECT_EQ(ReadFile(dir.path() / "profils" / "2024" / "02" / "M1_pr1.txt"), caption + "29.02.24 10:00;1;0;0;0;\r\n");

  // A later download holding 13.03 and 14.03: only the lines of 14.03 are added.
  sim.WithMeter(1, [&](sim::SimMeter& s) {
    sim::ArchiveModel::AppendProfileHour(s, 1, {2024, 3, 14, 0}, 30, {{12500, 0, 3250, 0}, {2000, 0, 0, 0}});
  });
  meter.MustGetProfil1 = true;
  archives.ReadProfiles(meter);
  EXPECT_EQ(ReadFile(march), caption + "13.03.24 23:30;1.5;0;0;0;\r\n13.03.24 23:00;3;0;0;0;\r\n"
                                       "14.03.24 00:00;12.5;0;3.25;0;\r\n14.03.24 00:30;2;0;0;0;\r\n");

  // Every reading went to the loader, before duplicates were removed, in watts.
  const std::string ti = ReadFile(SqlFolder(places) / "TI.TI$");
  EXPECT_NE(ti.find("TI1min_M1\r\n1\r\n14.03.2024 00:00:01\r\nP_avg_plus\r\n12500.00\r\n0\r\n"), std::string::npos);
  EXPECT_NE(ti.find("TI1min_M1\r\n1\r\n13.03.2024 23:00:01\r\nP_avg_plus\r\n1000.00\r\n0\r\n"), std::string::npos);
  int kwt = 0;
  for (const auto& e : std::filesystem::directory_iterator(SqlFolder(places))) kwt += e.path().extension() == ".kwt";
  EXPECT_EQ(kwt, 4 + 6);
}

TEST_F(ProfileFixture, ProfileReadingsReachTheLoaderUnderEveryUsableName) {
  settings.Arch_To_bd_SQL = true;
  Poll({682});
  sim.WithMeter(1, [&](sim::SimMeter& s) {
    sim::ArchiveModel::AppendProfileHour(s, 1, {2024, 3, 13, 23}, 30, {{1000, 0, 0, 0}});
  });
  auto kwtFiles = [&] {
    std::vector<std::string> texts;
    for (const auto& e : std::filesystem::directory_iterator(SqlFolder(places)))
      if (e.path().extension() == ".kwt") texts.push_back(orv::Cp1251ToUtf8(ReadFile(e.path())));
    return texts;
  };
  meter.Name = "Счётчик (ТП-5)";
  meter.MustGetProfil1 = true;
  archives.ReadProfiles(meter);
  EXPECT_EQ(kwtFiles(), std::vector<std::string>{"UPDATE Счётчик (ТП-5)_2024\r\nSET P_avg_plus=1000\r\n"
                                                 "WHERE (Time_begin='13.03.2024 23:00:00');\r\n"});
  EXPECT_TRUE(link.faults.empty());

  // A name that could change the statement: the record file still gets the reading, the update
  // file is refused and the refusal is logged whatever the logging setting.
  std::filesystem::remove_all(SqlFolder(places));
  meter.Name = "M1;x";
  meter.NomerPC = 3;
  meter.MustGetProfil1 = true;
  archives.ReadProfiles(meter);
  EXPECT_TRUE(kwtFiles().empty());
  EXPECT_NE(ReadFile(SqlFolder(places) / "TI.TI$").find("TI1min_M1;x\r\n1\r\n13.03.2024 23:00:01\r\n"), std::string::npos);
  ASSERT_EQ(link.faults.size(), 1u);
  EXPECT_EQ(link.faults[0], " Файл .kwt счётчика № 3 не записан (13.03.24 23:00 P_avg_plus): имя счётчика содержит \";\"");
}

TEST_F(ProfileFixture, WholeRingRequestOutcomes) {
  Pointer(0x0100, false);
  Write(0x00, sim::ProfileHeaderRecord({2024, 3, 14, 13}, 30));
  Write(0x08, sim::ProfileDataRecord({1000, 0, 0, 0}));
  // A line that cannot be opened keeps the request for the next round.
  link.open = false;
  meter.MustGetProfil1 = true;
  archives.ReadProfiles(meter);
  EXPECT_TRUE(meter.MustGetProfil1);
  EXPECT_TRUE(Requests().empty());
  link.open = true;
  // An interrupted pointer reply, or polling stopped during the read: the request is served,
  // nothing is written.
  sim.InjectFault({sim::FaultKind::Pieces, 0, 2});
  archives.ReadProfiles(meter);
  EXPECT_FALSE(meter.MustGetProfil1);
  link.polling = false;
  meter.MustGetProfil1 = true;
  archives.ReadProfiles(meter);
  EXPECT_FALSE(meter.MustGetProfil1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "M1prN_1.txt"));
  // Profile 2 only for meters that keep one; the request waits otherwise.
  link.polling = true;
  meter.MustGetProfil2 = true;
  archives.ReadProfiles(meter);
  EXPECT_TRUE(meter.MustGetProfil2);
  meter.download_Profil_N_2 = true;
  archives.ReadProfiles(meter);
  EXPECT_FALSE(meter.MustGetProfil2);
}

// A meter name is the operator's text: "/", ":" and the other characters no file name may hold
// on one of the hosts are replaced in the file names only. Every file is written, its rows and
// statements keep the name, nothing lands outside its folder, and the history server's
// configuration names exactly the files that were written. A meter named apart from an earlier
// one whose name gives the same file names has its stem in every file name instead.
TEST_F(ProfileFixture, NamesThatCannotBeFileNamesLoseNoRowsAndNoFiles) {
  settings.Arch_To_bd_SQL = true;
  settings.Save_Obmen_v_File = true;
  Poll({682, 1301});
  meter.ReadProfil1_HDA = true;
  sim.WithMeter(1, [&](sim::SimMeter& s) {
    sim::ArchiveModel::AppendProfileHour(s, 1, {2024, 3, 13, 23}, 30, {{1000, 0, 0, 0}, {1500, 0, 0, 0}});
  });
  const struct {
    const char* name;
    const char* inFileNames;
    const char* earlierMeter = nullptr;  // listed before it, with a name that once gave the same file names
  } cases[] = {
      {"ТП-5/1", "ТП-5%2F1"},
      {"Ввод 1:2", "Ввод 1%3A2"},
      {"Ф*?<>|", "Ф%2A%3F%3C%3E%7C"},
      {"../../up", "..%2F..%2Fup"},
      {"Ввод 1:2", "Ввод 1%3A2", "Ввод 1/2"},  // its own name alone decides
  };
  const std::string lines =
      orv::Utf8ToCp1251("Дата;Время;\"P+\";\"P-\";\"Q+\";\"Q-\";\r\n") + "13.03.24 23:00;1;0;0;0;\r\n13.03.24 23:30;1.5;0;0;0;\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(SqlFolder(places));
    const std::string part = c.inFileNames;
    auto file = [&](const std::filesystem::path& folder, const std::string& name) { return folder / PathFromUtf8(name); };
    meter.Name = c.name;
    // As polling start decides it for the meter list.
    std::vector<TSET4TM> meters(2);
    if (c.earlierMeter) meters.emplace(meters.begin() + 1)->Name = c.earlierMeter;
    meters.back() = meter;
    const int32_t count = static_cast<int32_t>(meters.size()) - 1;
    AssignMeterFileStems(meters, count);
    meter.FileStem = meters.back().FileStem;
    MeterArchives::ResetMeter(meter);

    // The whole-ring download: all-records file, monthly file, exchange list, SQL hand-over.
    meter.MustGetProfil1 = true;
    archives.ReadProfiles(meter);
    EXPECT_EQ(ReadFile(file(dir.path(), part + "prN_1.txt")), lines);
    EXPECT_EQ(ReadFile(file(dir.path() / "profils" / "2024" / "03", part + "_pr1.txt")), lines);
    EXPECT_TRUE(std::filesystem::exists(file(dir.path(), "profil_1_" + part + ".txt")));
    EXPECT_NE(ReadFile(SqlFolder(places) / "TI.TI$").find(orv::Utf8ToCp1251(std::string("TI1min_") + c.name + "\r\n1\r\n")),
              std::string::npos);
    int kwt = 0;
    for (const auto& e : std::filesystem::directory_iterator(SqlFolder(places))) {
      if (e.path().extension() != ".kwt") continue;
      ++kwt;
      EXPECT_TRUE(e.path().filename().u8string().starts_with(u8"pq_profil" + std::u8string(part.begin(), part.end())));
      EXPECT_TRUE(orv::Cp1251ToUtf8(ReadFile(e.path())).starts_with(std::string("UPDATE ") + c.name + "_2024\r\n"));
    }
    EXPECT_EQ(kwt, 2);
    EXPECT_TRUE(link.faults.empty());

    // The incremental download for the history server: its four files, as the configuration names them.
    meter.ProfilCountPeriod1[1] = 20;
    archives.DownloadProfile(meter, 1);
    // (The record of the pointer's own page waits for the page to fill.)
    EXPECT_EQ(ReadFile(file(places.hdaDir, part + "_N_1_P_plus.csv")), Rows({"VAL, 2024-03-13T23:00:00Z,1.000000,0x000400C0"}));
    const std::string xml = BuildHdaConfigXml(meters, count, *catalogue);
    const std::string mark = "<Attribute Name=\"Source Name\" xsi:type=\"xsd:string\">";
    int sources = 0;
    for (size_t at = xml.find(mark); at != std::string::npos; at = xml.find(mark, at + 1)) {
      const size_t from = at + mark.size();
      const std::string source = xml.substr(from, xml.find('<', from) - from);
      if (c.earlierMeter && !source.starts_with(part + "_")) continue;  // the earlier meter's items
      EXPECT_TRUE(source.starts_with(part + "_")) << source;
      if (source.find("_N_1_") != std::string::npos) {
        EXPECT_TRUE(std::filesystem::exists(file(places.hdaDir, source))) << source;
      }
      ++sources;
    }
    EXPECT_EQ(sources, 5);  // four profile kinds and entry 1301
  }
  // Nothing was written above the test's folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "up_pr1.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path().parent_path() / "upprN_1.txt"));
}
