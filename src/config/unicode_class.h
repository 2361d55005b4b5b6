#pragma once
// Character classes of Unicode code points, as the configuration scanner needs them.
// Thread safety: pure functions.
namespace tidemark::config {

bool IsLetterRune(char32_t r);
bool IsUpperRune(char32_t r);
bool IsLowerRune(char32_t r);
bool IsDigitRune(char32_t r);
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r);
// Simple (one-to-one) lower-case mapping.
char32_t ToLowerRune(char32_t r);

}  // namespace tidemark::config
