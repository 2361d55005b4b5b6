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

}  // namespace tidemark::util
