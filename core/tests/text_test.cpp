/*
 * Pins down the text helpers with literal inputs and exact outputs: conversion between
 * windows-1251 and UTF-8, number formatting and parsing, and the preparation of configuration
 * bytes. Most cases sit at a boundary where a small change in the code would alter the result.
 */
#include "core/text.h"

#include <gtest/gtest.h>

using namespace orv;

TEST(Text, Cp1251RoundTripsEveryByte) {
  std::string all;
  // Byte 0x98 takes part too: the table maps it to U+0098, so it survives the round trip.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(all)), all);
  EXPECT_EQ(Cp1251ToUtf8("\xD1\xF7\xB8\xF2\xF7\xE8\xEA"), "Счётчик");
  EXPECT_EQ(Utf8ToCp1251("№ €"), "\xB9 \x88");
}

TEST(Text, UnrepresentableAndMalformedUtf8BecomeQuestionMarks) {
  // The literal is split because a "b" directly after \xAD would be read as another hexadecimal
  // digit.
  EXPECT_EQ(Utf8ToCp1251("a\xE4\xB8\xAD" "b"), "a?b");   // a CJK character
  EXPECT_EQ(Utf8ToCp1251("a\xC3"), "a?");                 // cut sequence
}

TEST(Text, GeneralFormatWith15Digits) {
  // The switch to scientific form lies between 123456789012345, with 15 integer digits, and 1e15,
  // with 16. For small numbers it lies between 0.0001 and 0.00001.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {3661.0 / 86400.0, "0.0423726851851852"},
      {230.0, "230"},
      {-5.0, "-5"},
      {12.5, "12.5"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {1.0 / 3.0, "0.333333333333333"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {1e16, "1E16"},
      {1.5e20, "1.5E20"},
      {0.0, "0"},
      {23000.0, "23000"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGeneral15(c.v), c.text) << c.v;
}

TEST(Text, IntegersDecimalOrHexOnly) {
  EXPECT_EQ(ParseInt32(" 42 "), 42);
  EXPECT_EQ(ParseInt32("-7"), -7);
  EXPECT_EQ(ParseInt32("0x1F"), 31);
  EXPECT_EQ(ParseInt32("$ff"), 255);
  EXPECT_EQ(ParseInt32("0xFFFFFFFF"), -1);
  // "0x" has no digits after its prefix, and the last text is a valid number that does not fit 32
  // bits.
  for (const char* bad : {"", "abc", "12abc", "1.5", "0x", "99999999999"}) EXPECT_FALSE(ParseInt32(bad)) << bad;
}

TEST(Text, ConfigTextSkipsUtf8MarkAndRefusesWhatIsNoText) {
  struct Case {
    std::string in;
    std::string bytes;
    TextFault fault;
    int line;
  } cases[] = {
      {"a\r\nb", "a\r\nb", TextFault::None, 0},
      {"\xEF\xBB\xBF" "a\r\n\xD0\x92", "a\r\n\xC2", TextFault::None, 0},  // UTF-8 "В" becomes windows-1251
      {"\xEF\xBB\xBF" "a\r\n\xC2", "a\r\n\xC2", TextFault::None, 0},      // not UTF-8 behind the mark: as it is
      {"\xEF\xBB\xBF", "", TextFault::None, 0},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" "[s]\n\xFF", "[s]\n\xFF", TextFault::None, 0},  // marks twice: both go
      {std::string("\xFF\xFE" "a\0", 4), "", TextFault::Utf16, 0},
      {std::string("\xFE\xFF" "\0a", 4), "", TextFault::Utf16, 0},
      {"\xFE\xFF" "=1\r\n", "\xFE\xFF" "=1\r\n", TextFault::None, 0},  // windows-1251 "юя=1"
      {"\xEF\xBB\xBF" "\xFE\xFF" "=1", "\xFE\xFF" "=1", TextFault::None, 0},
      {std::string("a\nb\r\n\0c", 7), "", TextFault::NulByte, 3},
      {std::string("\0", 1), "", TextFault::NulByte, 1},
      {"\xEF\xBB\xBF" "a\n\xEF\xBF\xBD", "a\n?", TextFault::None, 0},  // U+FFFD itself has no windows-1251 byte
  };
  for (const Case& c : cases) {
    const ConfigText t = PrepareConfigText(c.in);
    EXPECT_EQ(t.bytes, c.bytes) << c.in;
    EXPECT_EQ(t.problem.fault, c.fault) << c.in;
    EXPECT_EQ(t.problem.line, c.line) << c.in;
  }
}
