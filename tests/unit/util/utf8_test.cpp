/*
 * Table tests for UTF-8 handling: decoding and encoding one character, validating a text, cutting
 * it to a byte limit, and escaping control characters. Malformed input is part of each decoding
 * and cutting table, since these functions must give a defined answer for it.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

namespace tidemark::util {
namespace {

// Malformed and empty input both give kRuneError with width 1. A real U+FFFD decodes to the same
// value, so only its width of 3 tells it from an error.
TEST(Utf8Test, DecodeTable) {
  struct Case {
    std::string in;
    char32_t rune;
    int width;
  };
  // A worked case: E4 B8 96 carries the bits 4, 0x38 and 0x16, and (4 << 12) | (0x38 << 6) | 0x16
  // is 0x4E16.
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
    EXPECT_EQ(DecodeRune(c.in, width), c.rune) << ::testing::PrintToString(c.in);
    EXPECT_EQ(width, c.width) << ::testing::PrintToString(c.in);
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
    // Surrogates and values past U+10FFFF have no encoding of their own. They are written as the
    // three bytes of U+FFFD, so decoding gives kRuneError, not the value put in.
    const bool codePoint = rune <= 0x10FFFF && (rune < 0xD800 || rune > 0xDFFF);
    EXPECT_EQ(back, codePoint ? rune : kRuneError);
  }
}

// The cut keeps at most max bytes and steps back to the start of a character it would split: two
// euro signs take 6 bytes, and a limit of 5 leaves 3. Invalid text is cut too, at the limit itself
// when there is no sequence start to return to. The literal "\xff\xfe" "ab" is in two pieces
// because a hex escape would otherwise swallow the letters.
TEST(Utf8Test, ValidAndCutTable) {
  struct Case {
    std::string in;
    bool valid;
    size_t max;
    std::string cut;
  } cases[] = {
      {"", true, 0, ""},
      {"abc", true, 2, "ab"},
      {"abc", true, 5, "abc"},
      {"a\xc3\xa9", true, 2, "a"},            // never half of é
      {"a\xc3\xa9", true, 3, "a\xc3\xa9"},
      {"\xe2\x82\xac\xe2\x82\xac", true, 5, "\xe2\x82\xac"},  // €€
      {"\xf0\x9f\x98\x80z", true, 3, ""},     // a 4-byte character does not fit in 3
      {"\xef\xbf\xbd", true, 3, "\xef\xbf\xbd"},  // U+FFFD itself is valid
      {"\xff\xfe" "ab", false, 3, "\xff\xfe" "a"},
      {"\x80\x80\x80\x80\x80", false, 2, "\x80\x80"},  // no sequence start to go back to
      {"\xc3", false, 1, "\xc3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(ValidUtf8(c.in), c.valid);
    EXPECT_EQ(std::string(CutUtf8(c.in, c.max)), c.cut);
  }
}

// Newline and carriage return get their short escapes, the other control bytes here become \x and
// two hex digits, and tab stays. A backslash is not doubled, so the escaped text cannot be turned
// back with certainty.
TEST(Utf8Test, EscapeControlTable) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text, % and \\ kept", "plain text, % and \\ kept"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\tstays", "tab\tstays"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      {"\xc3\xa9\xe2\x80\xa8", "\xc3\xa9\xe2\x80\xa8"},  // UTF-8 stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.want) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace tidemark::util
