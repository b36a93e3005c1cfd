/*
 * Edits one item through its update, delete and annotation calls and checks what the raw values
 * and the modification history hold afterwards. Each test makes a fresh item from a fixture whose
 * clock can be set, so modification times and reloads are predictable. The last test shows that
 * edits live in memory: a reload brings back the source's values and drops the history.
 */
#include <gtest/gtest.h>

#include "opc_hda/engine/item.h"
#include "opc_hda/engine/tests/test_support.h"

namespace orv::hda {
namespace {
using test::At;
using test::Instant;
using test::ItemFixture;

TEST(HdaUpdates, InsertReplaceAndDeleteLeaveAModificationHistory) {
  ItemFixture f;
  COpcHdaItem item = f.Make("A", test::kThreeValues);
  struct Case {
    const char* what;
    uint32_t edit;
    FileTime time;
    Variant value;
    uint32_t quality;
    int32_t result;
    size_t rawAfter;
    size_t modifiedAfter;
  };
  // The rows run in order on one item, so each pair of counts builds on the rows before it. The
  // item starts with 10, 20 and 30 at 10:00, 10:10 and 10:20. A replace that changes neither value
  // nor quality word succeeds without a history entry; with 0xC0 against the stored 0x000400C0 the
  // word differs, and the history grows from 2 to 3.
  const Case cases[] = {
      {"insert over a value", edit::kInsert, At(10, 0), 11.0, 0xC0, result::kDataExists, 3, 0},
      {"insert", edit::kInsert, At(10, 5), 15.0, 0x004000C0, result::kOk, 4, 1},
      {"insert a text number", edit::kInsert, At(10, 6), std::string("16.5"), 0xC0, result::kOk, 5, 2},
      {"insert no number", edit::kInsert, At(10, 7), std::string("abc"), 0xC0, result::kTypeMismatch, 5, 2},
      {"replace, same value and stored quality", edit::kReplace, At(10, 10), 20.0, 0x000400C0, result::kOk, 5, 2},
      {"replace, same value, other quality word", edit::kReplace, At(10, 10), 20.0, 0xC0, result::kOk, 5, 3},
      {"replace nothing", edit::kReplace, At(10, 11), 1.0, 0xC0, result::kNoDataExists, 5, 3},
      {"insert-replace a value", edit::kInsertReplace, At(10, 20), 31.0, 0xC0, result::kOk, 5, 4},
      {"insert-replace nothing", edit::kInsertReplace, At(10, 30), 40.0, 0xC0, result::kOk, 6, 5},
      {"delete", edit::kDelete, At(10, 0), Variant(), 0, result::kOk, 5, 6},
      {"delete nothing", edit::kDelete, At(10, 0), Variant(), 0, result::kNoDataExists, 5, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(item.UpdateValue(c.edit, c.time, c.value, c.quality), c.result) << c.what;
    EXPECT_EQ(item.RawValues().size(), c.rawAfter) << c.what;
    EXPECT_EQ(item.ModifiedValues().size(), c.modifiedAfter) << c.what;
  }
  // Stored qualities carry the raw flag in place of the client's flags.
  EXPECT_EQ(item.RawValues()[0].timestamp, At(10, 5));
  // Inserted with 0x004000C0: the low word 0xC0 stays and the high word becomes 0x0004.
  EXPECT_EQ(item.RawValues()[0].quality, 0x000400C0u);
  EXPECT_EQ(item.RawValues()[1].value, 16.5);
  // The history, in time order: the insert at 10:05 and 10:06, the old 20 replaced, the old 30
  // replaced, the insert at 10:30, and the deleted 10 at 10:00 first.
  std::vector<std::pair<double, uint32_t>> history;
  for (const auto& m : item.ModifiedValues()) history.push_back({m.value, m.editType});
  // Edit types are 1 insert, 2 replace and 4 delete. Insert-replace is recorded as what it did: a
  // replace holding the old 30 at 10:20, an insert holding the new 40 at 10:30.
  EXPECT_EQ(history, (std::vector<std::pair<double, uint32_t>>{{10, 4}, {15, 1}, {16.5, 1}, {20, 2}, {30, 2}, {40, 1}}));
  EXPECT_EQ(item.ModifiedValues()[0].user, "operator");
  EXPECT_EQ(item.ModifiedValues()[0].modificationTime, At(10, 45));
}

TEST(HdaUpdates, DeleteRawOverAWindow) {
  ItemFixture f;
  COpcHdaItem item = f.Make("A", test::kThreeValues);
  EXPECT_EQ(item.DeleteRaw(At(10, 0), At(10, 20)), result::kOk);  // both ends included
  EXPECT_TRUE(item.RawValues().empty());
  ASSERT_EQ(item.ModifiedValues().size(), 3u);
  for (const auto& m : item.ModifiedValues()) EXPECT_EQ(m.editType, edit::kDelete);
  // The window is already empty, which is reported as no data and not as success.
  EXPECT_EQ(item.DeleteRaw(At(10, 0), At(10, 20)), result::kNoData);
  EXPECT_EQ(item.FirstRawTime(), 0);
}

TEST(HdaUpdates, AnnotationsOfOneInsertShareTheirTime) {
  ItemFixture f;
  COpcHdaItem item = f.Make("A", "ANN,2024-05-01T10:00:00,from the file\n");
  // The times 9:00 and 9:30 given here are overridden by the insert time, 10:00.
  const Annotation set[] = {{At(9, 0), "first", At(10, 44), "op"}, {At(9, 30), "second", At(10, 44), "op"}};
  EXPECT_EQ(item.InsertAnnotation(At(10, 0), set), result::kOk);
  std::vector<Annotation> read;
  // A window whose start equals its end still reads that instant. The annotation from the file
  // comes first, then the inserted ones in their given order.
  ASSERT_EQ(item.ReadAnnotations(At(10, 0), At(10, 0), read), result::kOk);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1].annotation, "first");
  EXPECT_EQ(read[2].annotation, "second");
  EXPECT_EQ(read[2].timestamp, At(10, 0));
}

TEST(HdaUpdates, ChangesLastUntilTheNextReload) {
  ItemFixture f;
  // Set before the item is made, so that a load is timed from 10:05.
  f.clock.Set(Instant(At(10, 5)));
  COpcHdaItem item = f.Make("A", test::kThreeValues);
  ASSERT_EQ(item.UpdateValue(edit::kInsert, At(10, 5), 15.0, 0xC0), result::kOk);
  f.clock.Set(Instant(At(10, 5, 50)));
  ItemValues v;
  item.ReadRaw(At(10, 0), At(10, 30), 0, false, 0, v);
  EXPECT_EQ(v.size(), 4u);
  f.clock.Set(Instant(At(10, 20)));  // no reload yet: not 17 minutes, not minute 2 or 32
  ItemValues later;
  item.ReadRaw(At(10, 0), At(10, 30), 0, false, 0, later);
  EXPECT_EQ(later.size(), 4u);
  f.clock.Set(Instant(At(10, 32)));
  ItemValues reloaded;
  item.ReadRaw(At(10, 0), At(10, 30), 0, false, 0, reloaded);
  EXPECT_EQ(reloaded.size(), 3u);
  std::vector<ModifiedEntry> m;
  // The reload removed the inserted value and its history entry together.
  EXPECT_EQ(item.ReadModified(At(10, 0), At(10, 30), 0, 0, m), result::kNoData);
}

}  // namespace
}  // namespace orv::hda
