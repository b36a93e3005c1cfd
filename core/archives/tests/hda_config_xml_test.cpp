/*
 * Checks the XML configuration that tells the history server which CSV files belong to which
 * meter. The tests fill a meter table by hand, build the XML from it and a catalogue, and compare
 * either the whole text or the item names and file names found in it. The later tests go through
 * the file on disk: one write leaves the meter names and file stems there, and the next write
 * compares them with the current table to report meters whose files have changed. The order of
 * writes within those tests therefore matters.
 */
#include "core/archives/hda_config_xml.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/archives/tests/temp_dir.h"
#include "core/tables.h"

using namespace orv;

namespace {

// Meters are numbered from 1, so slot 0 stays unused and the vector is larger than the count:
// Meters(1) gives three slots with the meter at index 1.
std::vector<TSET4TM> Meters(int count) { return std::vector<TSET4TM>(static_cast<size_t>(count) + 2); }

// Replaces the polled list by resetting the count and filling from slot 1. Poll(m, {5, 1308})
// leaves Kol_Params at 2, with 5 in slot 1 and 1308 in slot 2; slots above the count keep what
// they held.
void Poll(TSET4TM& m, std::initializer_list<int32_t> entries) {
  m.Kol_Params = 0;
  for (int32_t p : entries) m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(++m.Kol_Params)] = p;
}

// Each name carries its own slot number, so an item in the XML shows at once which catalogue entry
// it came from. Slot 1308 gets a name with a minus sign instead, which the whole-file test
// expects.
Catalogue NamedCatalogue() {
  Catalogue c;
  for (int p = 0; p < kCatalogueSlots; ++p) c.Params_Array[static_cast<size_t>(p)].Name = "E" + std::to_string(p);
  c.Params_Array[1308].Name = "Pmax_evening_Q-";
  return c;
}

// The item blocks' element names at their depth, in file order.
std::vector<std::string> ItemNames(const std::string& xml) {
  std::vector<std::string> names;
  // The three tabs select the items: a meter's own BrowseElement has only one tab and does not
  // match.
  std::regex item("\r\n\t\t\t<BrowseElement ElementName=\"([^\"]*)\">\r\n");
  for (std::sregex_iterator it(xml.begin(), xml.end(), item), end; it != end; ++it) names.push_back((*it)[1]);
  return names;
}

}  // namespace

TEST(HdaConfigXml, WholeFileByteForByte) {
  auto meters = Meters(1);
  meters[1].Name = "A&B <1>";
  // Entry 5 is polled but has no archive item, so only 1308 may appear in the expected text.
  Poll(meters[1], {5, 1308});
  // The meter name appears in two forms. As an element name its special characters become numeric
  // entities; in the file name the angle brackets are first percent-encoded, and only the
  // ampersand is left to become an entity. The comparison is exact, down to the space before the
  // tabs on the Data Type line and the repeated Node Name attribute.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<Server xmlns=\"urn:orvanta:histavon:config\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\r\n"
      "\t<SelfRegInfo xmlns=\"urn:orvanta:histavon:config\"><VendorName>OPCHDA</VendorName>"
      "<ApplicationName>Velmarin</ApplicationName><ApplicationDescription>OPC HDA Histavon</ApplicationDescription>"
      "<AppID>{778F4D15-8401-43D8-A88D-FBFD083538B5}</AppID><ClassName>Histavon</ClassName>"
      "<ClassDescription>OPC HDA Histavon</ClassDescription><ClassVersion>1</ClassVersion>"
      "<CLSID>{6A5EEDEC-1509-4627-997F-993CCB65AB7F}</CLSID></SelfRegInfo>\r\n"
      "\t<BrowseElement ElementName=\"A&#38;B &#60;1&#62;\">\r\n"
      "\t\t<Children>\r\n"
      "\t\t\t<BrowseElement ElementName=\"Pmax_evening_Q-\">\r\n"
      "\t\t\t\t<Item>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Node Name\" xsi:type=\"xsd:string\">Localhost</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Source Name\" xsi:type=\"xsd:string\">A&#38;B %3C1%3E_Pmax_evening_Q-.csv</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Description\" xsi:type=\"xsd:string\">Pmax_evening_Q-</Attribute>\r\n"
      " \t\t\t\t\t<Attribute Name=\"Data Type\" xsi:type=\"xsd:double\">1.00</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Eng Units\" xsi:type=\"xsd:string\">Units</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Stepped\" xsi:type=\"xsd:boolean\">true</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Archiving\" xsi:type=\"xsd:boolean\">false</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Derive Equation\" xsi:type=\"xsd:string\">None</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Node Name\" xsi:type=\"xsd:string\">Localhost</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Process Name\" xsi:type=\"xsd:string\">Internal</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Source Type\" xsi:type=\"xsd:string\">File</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Normal Maximum\" xsi:type=\"xsd:double\">1000</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Normal Minimum\" xsi:type=\"xsd:double\">0</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"ItemID\" xsi:type=\"xsd:string\">Pmax_evening_Q-</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Max Time Interval\" xsi:type=\"xsd:long\">10000000</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Min Time Interval\" xsi:type=\"xsd:long\">10000000</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Exception Deviation\" xsi:type=\"xsd:double\">0</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Exception Dev Type\" xsi:type=\"xsd:short\">0</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"High Entry Limit\" xsi:type=\"xsd:double\">+1.7976931348623158e+308</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Low Entry Limit\" xsi:type=\"xsd:double\">-1.7976931348623158e+308</Attribute>\r\n"
      "\t\t\t\t\t<Attribute Name=\"Uncertain Values\" xsi:type=\"xsd:boolean\">false</Attribute>\r\n"
      "\t\t\t\t</Item>\r\n"
      "\t\t\t</BrowseElement>\r\n"
      "\t\t</Children>\r\n"
      "\t</BrowseElement>\r\n"
      "</Server>\r\n";
  EXPECT_EQ(BuildHdaConfigXml(meters, 1, NamedCatalogue()), expected);
}

// The polled lists sit on both sides of the range limits: 688 and 732 are listed but 687 and 733
// are not, and 1301 and 1308 are listed but 1300 and 1309 are not. Items keep the order of
// polling, and profile items come before them, four for each enabled profile.
TEST(HdaConfigXml, WhichItemsEachMeterLists) {
  struct Case {
    bool profile1, profile2;
    std::initializer_list<int32_t> polled;
    std::vector<std::string> items;
  } cases[] = {
      {false, false, {1, 687, 733, 1300, 1309}, {}},
      {false, false, {732, 688, 1308, 1301}, {"E732", "E688", "Pmax_evening_Q-", "E1301"}},
      {true, true, {700},
       {"_N_1_P_plus", "_N_1_P_minus", "_N_1_Q_plus", "_N_1_Q_minus", "_N_2_P_plus", "_N_2_P_minus", "_N_2_Q_plus",
        "_N_2_Q_minus", "E700"}},
      {false, true, {}, {"_N_2_P_plus", "_N_2_P_minus", "_N_2_Q_plus", "_N_2_Q_minus"}},
  };
  const Catalogue catalogue = NamedCatalogue();
  for (const auto& c : cases) {
    auto meters = Meters(1);
    meters[1].Name = "M1";
    meters[1].ReadProfil1_HDA = c.profile1;
    meters[1].ReadProfil2_HDA = c.profile2;
    Poll(meters[1], c.polled);
    const std::string xml = BuildHdaConfigXml(meters, 1, catalogue);
    EXPECT_EQ(ItemNames(xml), c.items);
    if (c.items.empty()) {
      // A meter without items still gets its Children element, only empty.
      EXPECT_NE(xml.find("\t\t<Children>\r\n\t\t</Children>\r\n"), std::string::npos);
    }
  }
  // Profile items of one quantity share their ItemID but not their file.
  auto meters = Meters(2);
  meters[1].Name = "M1";
  meters[1].ReadProfil1_HDA = meters[1].ReadProfil2_HDA = true;
  meters[2].Name = "M2";
  Poll(meters[2], {700});
  const std::string xml = BuildHdaConfigXml(meters, 2, catalogue);
  EXPECT_NE(xml.find(">M1_N_1_Q_plus.csv<"), std::string::npos);
  EXPECT_NE(xml.find(">M1_N_2_Q_plus.csv<"), std::string::npos);
  EXPECT_NE(xml.find(">M2_E700.csv<"), std::string::npos);
  size_t ids = 0;
  // Moving on by one character keeps find from returning the same match again. Two matches are
  // due, one from each profile's Q_plus item.
  for (size_t at = 0; (at = xml.find("\"xsd:string\">M1_Q_plus<", at)) != std::string::npos; ++at) ++ids;
  EXPECT_EQ(ids, 2u);
}

TEST(HdaConfigXml, WritesTheFolderAndReportsAFolderThatCannotBeMade) {
  orv::testing::TempDir dir;
  Tables tables;
  tables.SizeMeterTables(1);
  tables.SET4TM_Array[1].Name = "M1";
  const auto file = HdaConfigXmlPath(dir.path());
  // The result is true on an error, so EXPECT_FALSE means that the file was written.
  EXPECT_FALSE(WriteHdaConfigXml(tables, file));
  EXPECT_EQ(orv::testing::ReadFile(file),
            BuildHdaConfigXml(tables.SET4TM_Array, 1, *tables.catalogue.Get()));
  // A plain file where the folder should be: an error comes back, nothing is thrown.
  std::ofstream(dir.path() / "blocked") << "x";
  EXPECT_TRUE(WriteHdaConfigXml(tables, dir.path() / "blocked" / "HDA" / "x.xml"));
}

// The file written at the last start tells which files each meter had, so that a meter whose
// files are now named otherwise (renamed, or by the naming of an older version) is told.
TEST(HdaConfigXml, TheLastFileTellsEachMetersFormerFiles) {
  orv::testing::TempDir dir;
  const auto file = HdaConfigXmlPath(dir.path());
  // No file exists yet, as on a first start; that gives an empty list and not a failure.
  EXPECT_TRUE(ReadFormerMeterFiles(file).empty());
  Tables tables;
  tables.MeterCount = 4;
  tables.SizeMeterTables(4);
  // The empty first name lines the array up with meter numbers, which start at 1.
  const char* names[] = {"", "A&B <1>", "Ввод_N_1", "Без архивов", "P"};
  for (int32_t m = 1; m <= 4; ++m) tables.SET4TM_Array[static_cast<size_t>(m)].Name = names[m];
  Poll(tables.SET4TM_Array[1], {1301});
  // This name itself ends like a profile suffix. Its files are called "Ввод_N_1_N_2_...", so
  // cutting at the first "_N_" would give the wrong stem "Ввод".
  tables.SET4TM_Array[2].ReadProfil2_HDA = true;
  tables.SET4TM_Array[4].ReadProfil1_HDA = true;
  Poll(tables.SET4TM_Array[4], {700});
  // The leftover text shows that the call empties the list, even when there is no earlier file to
  // compare with.
  std::vector<std::string> changes = {"stale"};
  ASSERT_FALSE(WriteHdaConfigXml(tables, file, &changes));
  EXPECT_TRUE(changes.empty());
  const auto former = ReadFormerMeterFiles(file);
  ASSERT_EQ(former.size(), 4u);
  EXPECT_EQ(former[0].name, "A&B <1>");
  // Reading back undoes the XML entities but keeps the percent codes, since the stem has to match
  // the name on disk.
  EXPECT_EQ(former[0].stem, "A&B %3C1%3E");
  EXPECT_EQ(former[1].name, "Ввод_N_1");
  EXPECT_EQ(former[1].stem, "Ввод_N_1");
  // Meter 3 lists no items, so the XML holds no file name from which its stem could be taken.
  EXPECT_FALSE(former[2].stemKnown);
  EXPECT_EQ(former[3].stem, "P");
  // Renamed in place: the next start says which files it had and which it has.
  tables.SET4TM_Array[4].Name = "Q";
  // The table now holds only "Q", so the former name can come only from the file, which must be
  // read before it is overwritten.
  ASSERT_FALSE(WriteHdaConfigXml(tables, file, &changes));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_NE(changes[0].find("«Q» (прежде «P»)"), std::string::npos) << changes[0];
}
