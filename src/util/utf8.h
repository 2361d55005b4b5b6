#pragma once
// UTF-8 decoding and encoding with Go's rules: invalid input decodes to U+FFFD one byte at a
// time, and values that are no code point encode as U+FFFD.
// Thread safety: pure functions.
#include <string>
#include <string_view>

namespace tidemark::util {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence at s[0..]; returns U+FFFD with width 1 for invalid or empty input.
char32_t DecodeRune(std::string_view s, int& width);
// Encodes a code point as UTF-8 (surrogates and values past U+10FFFF as U+FFFD).
std::string EncodeRune(char32_t r);

// True when every byte of `s` belongs to a valid UTF-8 sequence.
bool ValidUtf8(std::string_view s);
// At most `maxBytes` bytes of `s`, cut back to the start of a sequence so no character is split.
std::string_view CutUtf8(std::string_view s, size_t maxBytes);
// Control characters (C0 but the tab, and DEL) written as \n, \r or \xHH, so a text can never
// start a line of its own in a line-oriented file; other bytes (the tab too) stay as they are.
std::string EscapeControl(std::string_view s);

}  // namespace tidemark::util
