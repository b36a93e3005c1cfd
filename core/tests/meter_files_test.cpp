#include "core/meter_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

using namespace orv;

namespace {

std::vector<TSET4TM> Meters(const std::vector<std::string>& names) {
  std::vector<TSET4TM> meters(names.size() + 1);
  for (size_t i = 0; i < names.size(); ++i) meters[i + 1].Name = names[i];
  return meters;
}

}  // namespace

TEST(MeterFiles, EachNameGivesItsOwnStemOthersStayAsTheyWere) {
  struct Case {
    std::vector<std::string> names, stems;
  } cases[] = {
      // Names a file can hold: exactly the names the files always had.
      {{"M1", "ТП-5 ввод_1", "Ввод (2) №3 ;,'&", ""}, {"M1", "ТП-5 ввод_1", "Ввод (2) №3 ;,'&", ""}},
      // Each character a file name cannot hold, and "%", written by its code, whatever the order.
      {{"1/2", "1_2", "1:2", "50%"}, {"1%2F2", "1_2", "1%3A2", "50%25"}},
      {{"1:2", "50%25", "1/2"}, {"1%3A2", "50%2525", "1%2F2"}},
      {{"C:\\x*?\"<>|\x01"}, {"C%3A%5Cx%2A%3F%22%3C%3E%7C%01"}},
      // Names that differ only in case: a mark of their capitals, so file systems that ignore
      // case keep them apart; the mark never looks like a code of a character.
      {{"Ввод M1", "ввод m1", "Ёлка", "ёлка", "Ввод N1"}, {"Ввод M1%u88", "ввод m1%u00", "Ёлка%u8", "ёлка%u0", "Ввод N1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    const MeterFileStems got = DecideMeterFileStems(Meters(c.names), static_cast<int32_t>(c.names.size()));
    EXPECT_EQ(std::vector<std::string>(got.stems.begin() + 1, got.stems.end()), c.stems);
  }
  // Where case counts, names that differ in case are apart already.
  EXPECT_EQ(DecideMeterFileStems(Meters({"Ab", "aB"}), 2, false).stems, (std::vector<std::string>{"", "Ab", "aB"}));
  // A name listed twice: each meter's own line and address tell its files apart.
  auto doubled = Meters({"A", "A", "B"});
  doubled[2].Adress = 2;
  const auto twice = DecideMeterFileStems(doubled, 3).stems;
  EXPECT_EQ(twice[1].rfind("A%u8%m", 0), 0u);
  EXPECT_EQ(twice[2].rfind("A%u8%m", 0), 0u);
  EXPECT_NE(twice[1], twice[2]);
  EXPECT_EQ(twice[3], "B");

  // Each meter with a mark is logged once, naming the other meter.
  auto meters = Meters({"Ab", "M2", "aB"});
  const auto lines = AssignMeterFileStems(meters, 3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Счётчик № 1 «Ab»: его файлы названы «Ab%u8», так как имя счётчика № 3 «aB» отличается лишь регистром букв");
  EXPECT_EQ(MeterFileStem(meters[2]), "M2");
  EXPECT_EQ(MeterFileStem(meters[3]), "aB%u4");
  // A meter that never went through the decision: its name as a stem.
  TSET4TM loose;
  loose.Name = "ТП-5/1";
  EXPECT_EQ(MeterFileStem(loose), "ТП-5%2F1");
  // Beyond the table's size nothing is read.
  EXPECT_EQ(DecideMeterFileStems(Meters({"X"}), 5).stems.size(), 2u);
}

// No two names of a list share a stem, even where file names ignore case, however the list is
// ordered: the stem of a name never depends on its place.
TEST(MeterFiles, NoTwoNamesShareAStemInAnyOrder) {
  std::vector<std::string> names = {"1/2", "1_2", "1:2", "1%2F2", "1%2f2", "A", "a", "1*2", "1?2", "Ж", "ж", "1%3A2"};
  std::map<std::string, std::string> first;
  for (int round = 0; round < 24; ++round) {
    std::rotate(names.begin(), names.begin() + 1, names.end());
    if (round % 5 == 0) std::reverse(names.begin(), names.end());
    const auto stems = DecideMeterFileStems(Meters(names), static_cast<int32_t>(names.size())).stems;
    std::set<std::string> folded;
    for (size_t i = 0; i < names.size(); ++i) {
      std::string f = stems[i + 1];  // ASCII folded; "Ж" and "ж" differ in their marks alone
      for (char& ch : f) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(folded.insert(f).second) << names[i] << " -> " << stems[i + 1];
      auto [it, fresh] = first.emplace(names[i], stems[i + 1]);
      EXPECT_EQ(it->second, stems[i + 1]) << names[i];
    }
  }
}

// The last run's configuration of the history server tells which files a meter had: a meter
// whose stem changed, or that was renamed, is named with its old and new files.
TEST(MeterFiles, AChangedStemIsToldWithTheOldAndNewFiles) {
  auto meters = Meters({"1/2", "Ввод 2", "M3", "M4"});
  AssignMeterFileStems(meters, 4);
  const std::vector<FormerMeterFiles> former = {
      {"1/2", "1_2", true}, {"Ввод 1", "Ввод 1", true}, {"M3", "M3", true}, {"M4", "", false}};
  const auto lines = DescribeStemChanges(meters, 4, former);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Счётчик № 1 «1/2»: его файлы теперь «HDA/1%2F2_*.csv», «profil_*_1%2F2.txt», прежние «HDA/1_2_*.csv», "
                      "«profil_*_1_2.txt» больше не пишутся");
  EXPECT_EQ(lines[1], "Счётчик № 2 «Ввод 2» (прежде «Ввод 1»): его файлы теперь «HDA/Ввод 2_*.csv», «profil_*_Ввод 2.txt», "
                      "прежние «HDA/Ввод 1_*.csv», «profil_*_Ввод 1.txt» больше не пишутся");
  // Reordered or with a meter deleted, no meter's stem changes and nothing is said.
  auto reordered = Meters({"M4", "M3", "1/2"});
  AssignMeterFileStems(reordered, 3);
  EXPECT_TRUE(DescribeStemChanges(reordered, 3, {{"1/2", "1%2F2", true}, {"M3", "M3", true}, {"M4", "M4", true}}).empty());
}
