/*
 * Runs the historian directly, without COM objects around it, on the generated folder. The tests
 * follow its life cycle: Start reads the configuration into an item tree, lookups, reads and
 * browsing work on that tree, and Stop empties it again. They also fix what happens to faulty
 * configuration: single bad elements are dropped, while a missing or malformed file makes Start
 * fail.
 */
#include "opc_hda/server/historian.h"

#include "opc_hda/server/tests/fixture.h"

namespace orv::hda::test {
namespace {

TEST(Historian, LoadsTheSystemsConfigurationAndServesItsItems) {
  HistoryFolder f;
  COpcHdaHistorian h(f.Options());
  EXPECT_EQ(h.GetStatus().state, state::kDown);
  ASSERT_TRUE(h.Start());
  EXPECT_FALSE(h.Start());  // started already
  const HistorianStatus s = h.GetStatus();
  EXPECT_EQ(s.state, state::kUp);
  EXPECT_EQ(s.startTime, At(12, 0));
  ASSERT_EQ(h.ItemIds().size(), 4u);
  const std::string ids[] = {kDayItem, "m1/_N_1_P_plus", kFewItem};
  auto items = h.LookupItems(ids);
  ASSERT_NE(items[0], nullptr);
  EXPECT_EQ(items[1], nullptr);  // IDs are case-sensitive
  ItemValues v;
  // The end is the following midnight, as the term times 0 adds nothing. With both times given, a
  // value count of 0 sets no limit, so all 1440 minutes come back.
  EXPECT_EQ(h.ReadRaw(At(0, 0), At(24, 0) + kTicksPerDay * 0, 0, false, 0, items[0], v), result::kOk);
  EXPECT_EQ(v.size(), 1440u);
  // An ID that was not found gives a null item, and reading through it yields an error code
  // instead of a crash.
  EXPECT_EQ(h.ReadRaw(At(0, 0), At(1, 0), 0, false, 0, nullptr, v), result::kInvalidHandle);
  h.Stop();
  EXPECT_EQ(h.GetStatus().state, state::kDown);
  EXPECT_EQ(h.GetStatus().startTime, 0);
}

TEST(Historian, ConfigurationEdgeCases) {
  HistoryFolder f;
  // Duplicate sibling names, an item that cannot be read (its children go too), a nameless
  // element and a SelfRegInfo that is not first.
  f.folder.Write("Histavon.config.xml", R"(<?xml version="1.0" encoding="utf-8"?>
<Server xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <BrowseElement ElementName="A"><Item><Attribute Name="Source Name" xsi:type="xsd:string">a.csv</Attribute></Item></BrowseElement>
  <BrowseElement ElementName="A"><Item><Attribute Name="Source Name" xsi:type="xsd:string">b.csv</Attribute></Item>
    <Children><BrowseElement ElementName="lost"><Item><Attribute Name="Description" xsi:type="xsd:string">x</Attribute></Item></BrowseElement></Children></BrowseElement>
  <BrowseElement ElementName="B"><Item><Attribute Name="No Such Attribute" xsi:type="xsd:string">x</Attribute></Item>
    <Children><BrowseElement ElementName="C"><Item><Attribute Name="Description" xsi:type="xsd:string">x</Attribute></Item></BrowseElement></Children></BrowseElement>
  <BrowseElement><Item><Attribute Name="Description" xsi:type="xsd:string">x</Attribute></Item></BrowseElement>
  <SelfRegInfo><VendorName>x</VendorName></SelfRegInfo>
</Server>)");
  COpcHdaHistorian h(f.Options());
  // Bad elements do not make Start fail; they are only left out.
  ASSERT_TRUE(h.Start());
  // The first A wins over the second, which disappears together with its child. B goes because of
  // its unknown attribute and takes C along, although C alone would be valid.
  EXPECT_EQ(h.ItemIds(), std::vector<std::string>{"A"});
}

TEST(Historian, AMissingOrBrokenConfigurationRefusesToStart) {
  HistoryFolder f;
  std::filesystem::remove(f.folder.Path() / "Histavon.config.xml");
  COpcHdaHistorian missing(f.Options());
  EXPECT_FALSE(missing.Start());
  EXPECT_EQ(missing.GetStatus().state, state::kDown);
  // The closing tag does not match the open element, so the text is not well-formed XML.
  f.folder.Write("Histavon.config.xml", "<Server><unclosed></Server>");
  COpcHdaHistorian broken(f.Options());
  EXPECT_FALSE(broken.Start());
}

TEST(Historian, VersionFromTheFileVersion) {
  struct Case {
    uint16_t parts[4];
    uint16_t build;
  };
  // A fourth part of 7 is joined to the third as 5 * 100 + 7 = 507. With 0 or 100 there, the third
  // part stands alone and the build is 5.
  const Case cases[] = {{{1, 0, 5, 7}, 507}, {{1, 0, 5, 0}, 5}, {{1, 0, 5, 100}, 5}};
  for (const Case& c : cases) EXPECT_EQ(VersionFromFileVersion(c.parts, "x").build, c.build);
}

TEST(Historian, BrowseTree) {
  HistoryFolder f;
  COpcHdaHistorian h(f.Options());
  ASSERT_TRUE(h.Start());
  std::vector<std::string> names;
  ASSERT_TRUE(h.Browse("", browse::kBranch, {}, names));
  EXPECT_EQ(names, std::vector<std::string>{"M1"});
  ASSERT_TRUE(h.Browse("", browse::kFlat, {}, names));
  // The flat list gives full item IDs in configuration order, including the two items without a
  // history file.
  EXPECT_EQ(names, (std::vector<std::string>{kDayItem, "M1/_N_1_P_minus", kFewItem, "M1/_N_1_Q_minus"}));
  ASSERT_TRUE(h.Browse("/M1", browse::kLeaf, {}, names));
  EXPECT_EQ(names.size(), 4u);
  BrowseFilter f1;
  f1.attributeId = attr::kItemId;
  // The pattern is lower case but finds the upper-case Q names: filters ignore case, while item ID
  // lookup does not.
  f1.value = std::string("*q_*");
  ASSERT_TRUE(h.Browse("/M1", browse::kItems, {&f1, 1}, names));
  // Below a position the names are relative, without the "M1/" prefix of the item IDs.
  EXPECT_EQ(names, (std::vector<std::string>{"_N_1_Q_plus", "_N_1_Q_minus"}));
  EXPECT_FALSE(h.Browse("/M2", browse::kLeaf, {}, names));
  std::string path;
  EXPECT_TRUE(h.GetChildPath("", "M1", path));
  // Positions start with a slash and the root is the empty string; item IDs have no leading slash,
  // as the checks below show.
  EXPECT_EQ(path, "/M1");
  EXPECT_FALSE(h.GetChildPath("/M1", "_N_1_P_plus", path));  // a leaf is no position
  EXPECT_TRUE(h.GetItemIDAt("/M1", "_N_1_P_plus", path));
  EXPECT_EQ(path, kDayItem);
  EXPECT_TRUE(h.GetParentPath("/M1", path));
  EXPECT_EQ(path, "");
  h.Stop();
  EXPECT_FALSE(h.Browse("/M1", browse::kLeaf, {}, names));  // stopped: the tree is empty
}

}  // namespace
}  // namespace orv::hda::test
