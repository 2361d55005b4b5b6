/*
 * Decodes, encodes, validates, shortens and escapes UTF-8 text held as bytes. Validation walks the
 * text through the decoder and relies on its width to tell a bad byte from a genuine U+FFFD.
 * Shortening and escaping look at single bytes instead, so they also accept text that is not valid
 * UTF-8.
 */
#include "util/utf8.h"

namespace tidemark::util {

// The width is raised above 1 only once a whole sequence has been checked, so a caller that
// advances by it resumes at the very next byte after an error. E2 82 AC gives 0x2000 | 0x80 | 0x2C
// = U+20AC with width 3.
char32_t DecodeRune(std::string_view s, int& width) {
  width = 1;
  if (s.empty()) return kRuneError;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return kRuneError;
    width = 2;
    return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (s.size() < 2) return kRuneError;
    const auto b1 = static_cast<unsigned char>(s[1]);
    // Overlong forms and surrogates are invalid.
    if (b0 == 0xE0 && b1 < 0xA0) return kRuneError;
    if (b0 == 0xED && b1 > 0x9F) return kRuneError;
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return kRuneError;
    width = 3;
    return static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (s.size() < 2) return kRuneError;
    const auto b1 = static_cast<unsigned char>(s[1]);
    // F0 followed by 80..8F would be an overlong form of a value below U+10000.
    if (b0 == 0xF0 && b1 < 0x90) return kRuneError;
    // F4 followed by 90 or more would lie past U+10FFFF.
    if (b0 == 0xF4 && b1 > 0x8F) return kRuneError;
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return kRuneError;
    width = 4;
    return static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
  }
  return kRuneError;
}

std::string EncodeRune(char32_t r) {
  std::string out;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    int width = 1;
    if (DecodeRune(s, width) == kRuneError && width == 1) {
      // U+FFFD itself is three bytes wide; width 1 means the byte was not valid.
      return false;
    }
    // The width is at least 1, so the loop always moves forward.
    s.remove_prefix(static_cast<size_t>(width));
  }
  return true;
}

// For the bytes 61 E2 82 AC and a limit of 3, the cut moves from index 3 back to 1 and leaves "a".
// Reading s[end] is in bounds because the text is longer than the limit here.
std::string_view CutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = maxBytes;
  // Step back over continuation bytes to the first byte of the sequence that would be split.
  size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = maxBytes;  // not UTF-8 at all: cut bytes
  return s.substr(0, end);
}

std::string EscapeControl(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped as
    // controls; unsigned, they pass through.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 0x20 && b != 0x7f) || c == '\t') {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

}  // namespace tidemark::util
