#include "util/utf8.h"

#include <gtest/gtest.h>

namespace tidemark::util {
namespace {

TEST(Utf8Test, DecodeTable) {
  struct Case {
    std::string in;
    char32_t rune;
    int width;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE4\xB8\x96", 0x4E16, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},         // a real replacement character is three bytes wide
      {"", kRuneError, 1},
      {"\x80", kRuneError, 1},              // stray continuation byte
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong three-byte form
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xE4\xB8", kRuneError, 1},          // cut short
      {"\xF8\x88\x80\x80\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    int width = 0;
    EXPECT_EQ(DecodeRune(c.in, width), c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(width, c.width) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, EncodeTable) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'A', "A"},
      {0xE9, "\xC3\xA9"},
      {0x4E16, "\xE4\xB8\x96"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& [rune, bytes] : cases) {
    EXPECT_EQ(EncodeRune(rune), bytes) << static_cast<unsigned>(rune);
    int width = 0;
    const char32_t back = DecodeRune(bytes, width);
    EXPECT_EQ(width, static_cast<int>(bytes.size()));
    const bool codePoint = rune <= 0x10FFFF && (rune < 0xD800 || rune > 0xDFFF);
    EXPECT_EQ(back, codePoint ? rune : kRuneError);
  }
}

}  // namespace
}  // namespace tidemark::util
