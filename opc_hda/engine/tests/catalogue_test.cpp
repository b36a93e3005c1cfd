/*
 * Pins down the catalogue of attributes and aggregates and the building of browse filters from
 * client requests. The first two tests check list sizes, ids and lookups, including what unknown
 * names and ids give. The last one sends a table of good and bad requests through in a single call
 * and compares the results by position.
 */
#include "opc_hda/engine/catalogue.h"

#include <gtest/gtest.h>

namespace orv::hda {
namespace {

TEST(HdaCatalogue, ListsAttributesAndAggregates) {
  auto attrs = OpcHdaListAttributes();
  ASSERT_EQ(attrs.size(), 20u);
  EXPECT_EQ(attrs.back().id, 0x80000001u);
  EXPECT_EQ(attrs.back().name, "Uncertain Values");
  EXPECT_EQ(attrs.back().type, vt::kBool);
  auto aggs = OpcHdaListAggregates();
  ASSERT_EQ(aggs.size(), 24u);
  // Aggregate ids run from 1 without gaps, so the entry at index 22 has id 23.
  for (size_t i = 0; i < aggs.size(); ++i) EXPECT_EQ(aggs[i].id, i + 1);
  EXPECT_EQ(aggs[22].name, "Worst Quality");
}

TEST(HdaCatalogue, FindsAttributesByExactName) {
  EXPECT_EQ(OpcHdaFindAttributeID("Eng Units"), 3);
  // Names are case-sensitive, and a miss gives -1.
  EXPECT_EQ(OpcHdaFindAttributeID("eng units"), -1);
  EXPECT_EQ(OpcHdaLookupAttribute(14).type, vt::kCy);
  // An unknown id gives an entry with an empty name.
  EXPECT_TRUE(OpcHdaLookupAttribute(99).name.empty());
}

TEST(HdaCatalogue, BuildsBrowseFiltersWithOneErrorEach) {
  // The op field is the operator expected in the result; rejected requests come back with kEqual,
  // whatever they asked for.
  struct Case {
    BrowseFilterRequest request;
    int32_t error;
    uint32_t op;
  };
  const Case cases[] = {
      {{attr::kStepped, op::kGreater, Variant(true)}, result::kInvalidArg, op::kEqual},
      {{attr::kStepped, op::kNotEqual, Variant(true)}, result::kOk, op::kNotEqual},
      {{attr::kNormalMaximum, op::kGreater, Variant(std::string("abc"))}, result::kInvalidDataType, op::kEqual},
      {{attr::kNormalMaximum, op::kGreater, Variant(std::string("12.5"))}, result::kOk, op::kGreater},
      {{99, op::kEqual, Variant(1.0)}, result::kUnknownAttrId, op::kEqual},
      {{attr::kExceptionDevType, op::kLess, Variant(int32_t{1})}, result::kInvalidArg, op::kEqual},
      // A negative number never becomes an unsigned value, nor overflows a 16-bit one silently.
      {{attr::kDataType, op::kEqual, Variant(int32_t{70000})}, result::kInvalidDataType, op::kEqual},
  };
  std::vector<BrowseFilterRequest> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  auto filters = OpcHdaBuildBrowseFilters(requests);
  // A rejected request still yields a filter, which keeps positions aligned with the table.
  ASSERT_EQ(filters.size(), std::size(cases));
  for (size_t i = 0; i < filters.size(); ++i) {
    EXPECT_EQ(filters[i].error, cases[i].error) << i;
    EXPECT_EQ(filters[i].op, cases[i].op) << i;
  }
  // The text "12.5" has become a double, the type of the attribute.
  EXPECT_EQ(std::get<double>(filters[3].value), 12.5);
}

}  // namespace
}  // namespace orv::hda
