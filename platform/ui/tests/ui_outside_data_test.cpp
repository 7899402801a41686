// Link and uri-list data of other programs' drags, decoded without a display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/outside_data.h"

namespace {

// Writes each unit low byte first whatever the machine's own byte order: U+8BFE becomes FE 8B. No
// byte order mark or terminator is added; the cases that need one append it.
std::string Le(const std::u16string& s) {
  std::string b;
  for (char16_t c : s) {
    b.push_back(static_cast<char>(c & 0xFF));
    b.push_back(static_cast<char>(c >> 8));
  }
  return b;
}

// Passes the length explicitly, so NUL bytes inside the data reach the decoder.
std::u16string Decode(const std::string& b) {
  return SOUI::DecodeMozUrl(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

TEST(OutsideData, MozUrlEncodings) {
  // Built by count, because a plain "\0" literal would give an empty string.
  const std::string bom("\xFF\xFE", 2), nul(1, '\0');
  // Literals with a NUL inside carry an explicit length, or the string would stop at the NUL.
  // Malformed input is expected to yield U+FFFD in place of the bad part, not an empty result.
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string link;
  } cases[] = {
      {"UTF-16LE with title", Le(u"https://a.example/\n\u8BFE title"), u"https://a.example/\n\u8BFE title"},
      {"UTF-16LE address only", Le(u"https://a.example/x"), u"https://a.example/x"},
      {"UTF-16LE terminated", Le(u"https://a.example/") + std::string(2, '\0'), u"https://a.example/"},
      {"UTF-16LE with BOM and title", bom + Le(u"https://a.example/\nT"), u"https://a.example/\nT"},
      {"UTF-16LE with BOM, address only", bom + Le(u"\u8BFE.example"), u"\u8BFE.example"},
      {"UTF-16LE one non-ASCII unit", Le(u"\u00E9"), u"\u00E9"},
      {"UTF-16BE with BOM", std::string("\xFE\xFF\0h\0:", 6), u"h:"},
      {"UTF-8 even length", "https://a.example/ab", u"https://a.example/ab"},
      {"UTF-8 odd length", "https://a.example/a", u"https://a.example/a"},
      // An even-length link with its terminator was once read as UTF-16.
      {"UTF-8 terminated, even length", "https://a.example/x" + nul, u"https://a.example/x"},
      {"UTF-8 terminated, odd length", "https://a.example/" + nul, u"https://a.example/"},
      {"UTF-8 with title", "https://a.example/\n\xE8\xAF\xBE", u"https://a.example/\n\u8BFE"},
      {"UTF-8 with BOM", "\xEF\xBB\xBFhttp://x/", u"http://x/"},
      {"empty", "", u""},
      {"only NULs", std::string(4, '\0'), u""},
      {"odd-length garbage", std::string("\xFF\0\xFE", 3), u"\uFFFD"},
      {"broken UTF-8", "http://x/\xC3", u"http://x/\uFFFD"},
      {"lone surrogate in UTF-16LE", Le(u"a") + std::string("\x00\xD8", 2), u"a\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.bytes), c.link) << c.name;
}

TEST(OutsideData, UriListKeepsLocalFilesOnly) {
  // The list ends with a null pointer. %20 becomes a space, and %E8%AF%BE is the UTF-8 form of
  // U+8BFE. The web link and the malformed entry are dropped without an error.
  const char* uris[] = {"file:///tmp/lesson%20notes/%E8%AF%BE.pdf", "https://a.example/x.pdf", "not a uri", nullptr};
  EXPECT_EQ(SOUI::FilesFromUris(uris), std::vector<std::u16string>{u"/tmp/lesson notes/\u8BFE.pdf"});
  EXPECT_TRUE(SOUI::FilesFromUris(nullptr).empty());
}

}  // namespace
