// UTF-8 to COM strings and back, and the copies handed to clients.
#include <gtest/gtest.h>

#include "platform/com/strings.h"

namespace {

using namespace orv::com;

TEST(ComStrings, RoundTripsUtf8) {
  for (const char* text : {"", "OPC", "Счётчик №1", "Zählerstand €", "\xF0\x9F\x98\x80 emoji"}) {
    const ComString s = FromUtf8(text);
    EXPECT_EQ(ToUtf8(s), text);
  }
  // A character outside the basic plane takes a surrogate pair.
  EXPECT_EQ(FromUtf8("\xF0\x9F\x98\x80"), (ComString{static_cast<OLECHAR>(0xD83D), static_cast<OLECHAR>(0xDE00)}));
  EXPECT_EQ(FromUtf8("Я"), (ComString{static_cast<OLECHAR>(0x042F)}));
}

TEST(ComStrings, ReplacesWhatIsNotText) {
  const OLECHAR replacement = static_cast<OLECHAR>(0xFFFD);
  struct Case {
    const char* utf8;
    ComString expected;
  };
  const Case cases[] = {
      {"a\xFF" "b", {u'a', replacement, u'b'}},           // a byte that starts nothing
      {"\xC3", {replacement}},                            // cut short at the end
      {"\xC0\xAF", {replacement, replacement}},           // overlong slash
      {"\xED\xA0\x80", {replacement, replacement, replacement}},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(FromUtf8(c.utf8), c.expected) << c.utf8;
  const OLECHAR lone[] = {u'x', static_cast<OLECHAR>(0xD800), u'y', 0};
  EXPECT_EQ(ToUtf8(lone), "x\xEF\xBF\xBDy");
  EXPECT_EQ(ToUtf8(static_cast<const OLECHAR*>(nullptr)), "");
}

TEST(ComStrings, ClientCopiesComeFromTheirAllocators) {
  const long tasks = LiveTaskMemBlocks(), bstrs = LiveBstrs();
  LPWSTR t = TaskMemStringUtf8("Группа 1");
  BSTR b = AllocBstrUtf8("Группа 1");
  ASSERT_TRUE(t && b);
  EXPECT_EQ(ToUtf8(t), "Группа 1");
  EXPECT_EQ(SysStringLen(b), 8u);
  EXPECT_EQ(ToUtf8(ComStringView(b, SysStringLen(b))), "Группа 1");
  CoTaskMemFree(t);
  SysFreeString(b);
  EXPECT_EQ(LiveTaskMemBlocks(), tasks);
  EXPECT_EQ(LiveBstrs(), bstrs);
}

}  // namespace
