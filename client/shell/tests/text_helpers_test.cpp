/*
 * Checks the text conversions and the replacement against tables of literal inputs and results,
 * valid and broken alike.
 */
#include "text_helpers.h"

#include <gtest/gtest.h>

#include <memory>

TEST(TextHelpers, AnsiAndUtf16ConvertBothWays) {
  struct Case {
    const char* name;
    std::string ansi;
    std::u16string wide;
    // True when the bytes are valid UTF-8; only then are the conversions back compared.
    bool clean;
  } cases[] = {
      {"empty", "", u"", true},
      {"ascii path", "/data/courseware/p1.png", u"/data/courseware/p1.png", true},
      {"cjk", "\xE5\xB9\xBB\xE7\x81\xAF\xE7\x89\x87", u"幻灯片", true},
      {"outside the basic plane", "\xF0\x9F\x98\x80", u"\U0001F600", true},
      {"broken sequence", "a\xE5\xB9z", u"a\uFFFDz", false},
      {"stray byte", "\xFF", u"\uFFFD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty so that a conversion which left out alone or appended to it would be
    // caught.
    std::u16string out = u"stale";
    EXPECT_EQ(AnsiToWideStr(c.ansi, out), c.clean);
    EXPECT_EQ(out, c.wide);
    // The buffer comes from new[], so the array form of unique_ptr frees it with delete[].
    std::unique_ptr<char16_t[]> buffer(AnsiToWideAlloc(c.ansi.c_str()));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::u16string(buffer.get()), c.wide);
    if (c.clean) {
      EXPECT_EQ(WideToAnsi(c.wide), c.ansi);
      EXPECT_EQ(AnsiToUtf8(c.ansi.c_str()), c.ansi);
      EXPECT_EQ(Utf8ToAnsi(c.ansi.c_str()), c.ansi);
    }
  }
  // A lone surrogate from the UI becomes U+FFFD rather than invalid UTF-8.
  EXPECT_EQ(WideToAnsi(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(AnsiToUtf8(nullptr), "");
  EXPECT_EQ(AnsiToWideAlloc(nullptr), nullptr);
}

TEST(TextHelpers, ReplaceAllNeverSearchesItsOwnReplacements) {
  struct Case {
    const char* name;
    // With "aaa" and find text "aa", the match at 0 becomes "b" and one "a" is left, too short for
    // another: "ba".
    std::u16string text, find, replacement, want;
  } cases[] = {
      {"every occurrence", u"a\\b\\c", u"\\", u"/", u"a/b/c"},
      {"replacement holds the find text", u"aXa", u"a", u"aa", u"aaXaa"},
      {"overlapping occurrences left to right", u"aaa", u"aa", u"b", u"ba"},
      {"removal", u"x--y--", u"--", u"", u"xy"},
      {"not found", u"abc", u"z", u"y", u"abc"},
      {"empty find text changes nothing", u"abc", u"", u"x", u"abc"},
  };
  for (const Case& c : cases) {
    std::u16string text = c.text;
    // Works in place, hence the copy of the const case's text.
    ReplaceAllW(text, c.find, c.replacement);
    EXPECT_EQ(text, c.want) << c.name;
  }
}
