/*
 * Checks the text that goes into the history files and the names of those files. A row joins a
 * time stamp, a value already formatted by one of two number formats, and a quality code; the file
 * names come from the meter name and the entry or profile kind. The tests only compare strings and
 * paths and touch no folder.
 */
#include "core/archives/hda_csv.h"

#include <gtest/gtest.h>


using namespace orv;

TEST(HdaCsv, RowsCarryLocalTimeWithZValueAndQuality) {
  EXPECT_EQ(HdaRow({2024, 3, 14, 0, 0, 0, 0}, FormatHdaGeneral(0), true), "VAL, 2024-03-14T00:00:00Z,0,0x000400C0");
  // The last argument selects the quality code: true gives 0x000400C0, false 0x00040000.
  EXPECT_EQ(HdaRow({2024, 3, 14, 13, 30, 0, 0}, FormatFixedPrecision(12.5, 6), false),
            "VAL, 2024-03-14T13:30:00Z,12.500000,0x00040000");
  EXPECT_EQ(HdaRow({2024, 3, 14, 0, 0, 0, 0}, FormatHdaGeneral(1234.5678), true), "VAL, 2024-03-14T00:00:00Z,1234.5678,0x000400C0");
}

TEST(HdaCsv, ValueForms) {
  struct Case {
    double v;
    int decimals;
    const char* text;
  } cases[] = {
      {12.5, 6, "12.500000"},
      {0, 6, "0.000000"},
      {-3.25, 6, "-3.250000"},
      {12345.6789012345, 6, "12345.678900"},   // ten significant digits, the rest zeros
      {99999.9999999, 6, "100000.000000"},     // rounding carries into the integer part
      {0.0000004, 6, "0.000000"},
      {1234567890.4, 6, "1234567890.000000"},
      {12345678901.0, 6, "1.23456789E10"},     // more integer digits than the precision
      {1.23456, 4, "1.2346"},
  };
  // Ten significant digits are kept before padding: 12345.6789012345 has five digits before the
  // point, which leaves five after it, 12345.67890, and a zero fills the sixth place.
  for (const auto& c : cases) EXPECT_EQ(FormatFixedPrecision(c.v, c.decimals), c.text) << c.v;
  EXPECT_EQ(FormatHdaGeneral(1.5e-6), "1.5E-6");
  EXPECT_EQ(FormatHdaGeneral(230), "230");
}

TEST(HdaCsv, FileNames) {
  ArchivePlaces places;
  places.hdaDir = "HDA";
  std::vector<std::string> names;
  for (auto kind : kProfileKinds) names.push_back(HdaProfileFile(places, "M1", 1, kind).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"M1_N_1_P_plus.csv", "M1_N_1_P_minus.csv", "M1_N_1_Q_plus.csv",
                                             "M1_N_1_Q_minus.csv"}));
  EXPECT_EQ(HdaArchiveFile(places, "M1", "Pmax_evening_Q-"), std::filesystem::path("HDA") / "M1_Pmax_evening_Q-.csv");
  // The same file names on both hosts, whatever a name holds; the rest of the name stays.
  EXPECT_EQ(HdaArchiveFile(places, "ТП-5/1", "Pmax_evening_Q-"), std::filesystem::path("HDA") / PathFromUtf8("ТП-5_1_Pmax_evening_Q-.csv"));
  EXPECT_EQ(HdaProfileFile(places, "Ввод 1:2", 2, "Q_minus"), std::filesystem::path("HDA") / PathFromUtf8("Ввод 1_2_N_2_Q_minus.csv"));
  // Each forbidden or control character becomes one underscore, so the eight after "y" give eight,
  // while trailing dots stay.
  EXPECT_EQ(FileNamePart("C:\\x/y*?\"<>|\x01\x1f.."), "C__x_y________..");
  EXPECT_EQ(FileNamePart("Счётчик (ТП-5) №3 ;,'&"), "Счётчик (ТП-5) №3 ;,'&");
}
