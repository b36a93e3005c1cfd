#include "core/meter_files.h"

#include <gtest/gtest.h>

using namespace orv;

namespace {

std::vector<TSET4TM> Meters(const std::vector<std::string>& names) {
  std::vector<TSET4TM> meters(names.size() + 1);
  for (size_t i = 0; i < names.size(); ++i) meters[i + 1].Name = names[i];
  return meters;
}

}  // namespace

TEST(MeterFiles, NamesThatWouldShareFilesAreKeptApartOthersStayAsTheyWere) {
  struct Case {
    std::vector<std::string> names, stems;
  } cases[] = {
      // Distinct in the file system: exactly the names the files always had.
      {{"M1", "ТП-5/1", "Ввод 1:2", ""}, {"M1", "ТП-5_1", "Ввод 1_2", ""}},
      // The first in table order keeps the stem, each later one gets its number.
      {{"Подстанция 1/2", "Подстанция 1_2", "Подстанция 1:2"}, {"Подстанция 1_2", "Подстанция 1_2_2", "Подстанция 1_2_3"}},
      // A suffix never takes the stem of another meter, listed earlier or later.
      {{"A_2_2", "A/2", "A:2", "A_2"}, {"A_2_2", "A_2", "A_2_3", "A_2_4"}},
      {{"A", "A", "A_2"}, {"A", "A_2_2", "A_2"}},
      {{"", ""}, {"", "_2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    const MeterFileStems got = DecideMeterFileStems(Meters(c.names), static_cast<int32_t>(c.names.size()));
    EXPECT_EQ(std::vector<std::string>(got.stems.begin() + 1, got.stems.end()), c.stems);
  }

  // Each meter that got a suffix is logged once, naming the meter that keeps the stem.
  auto meters = Meters({"Подстанция 1/2", "Подстанция 1_2", "Подстанция 1:2", "M4"});
  const auto lines = AssignMeterFileStems(meters, 4);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Счётчик № 2 «Подстанция 1_2»: его файлы названы «Подстанция 1_2_2», так как файлы счётчика № 1 "
                      "«Подстанция 1/2» названы «Подстанция 1_2»");
  EXPECT_NE(lines[1].find("№ 3 «Подстанция 1:2»: его файлы названы «Подстанция 1_2_3»"), std::string::npos);
  EXPECT_EQ(MeterFileStem(meters[3]), "Подстанция 1_2_3");
  EXPECT_EQ(MeterFileStem(meters[4]), "M4");
  // A meter that never went through the decision: its name as it stands in file names.
  TSET4TM loose;
  loose.Name = "ТП-5/1";
  EXPECT_EQ(MeterFileStem(loose), "ТП-5_1");
  // Where file names ignore case, names that differ only in the case of their letters clash too;
  // elsewhere they keep files of their own.
  const auto cased = Meters({"Ввод M1", "ввод m1", "ВВОД М1", "Ёлка", "ёлка", "Ввод N1"});
  EXPECT_EQ(DecideMeterFileStems(cased, 6, true).stems,
            (std::vector<std::string>{"", "Ввод M1", "ввод m1_2", "ВВОД М1", "Ёлка", "ёлка_5", "Ввод N1"}));
  EXPECT_EQ(DecideMeterFileStems(cased, 6, false).stems,
            (std::vector<std::string>{"", "Ввод M1", "ввод m1", "ВВОД М1", "Ёлка", "ёлка", "Ввод N1"}));
  // Beyond the table's size nothing is read.
  EXPECT_EQ(DecideMeterFileStems(Meters({"X"}), 5).stems.size(), 2u);
}
