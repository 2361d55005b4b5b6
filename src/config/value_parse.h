#pragma once
// Conversion of configuration value texts to typed values, with the error texts users see.
// Thread safety: pure functions.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tidemark::config {

// The bases an integer field accepts; combine with |.
enum IntMode : unsigned { kIntDec = 1, kIntHex = 2, kIntOct = 4 };

// Reads `val` (surrounding white space trimmed) as an integer of `bits` width by `mode`.
// The whole value must be consumed.
Result<int64_t> ParseSignedValue(std::string_view val, unsigned mode, int bits, std::string_view typeName);
Result<uint64_t> ParseUnsignedValue(std::string_view val, unsigned mode, int bits, std::string_view typeName);

// true/yes/on/1 and false/no/off/0 in any letter case.
Result<bool> ParseBoolValue(std::string_view val);

// Unicode white space as Go's unicode.IsSpace defines it.
bool IsUnicodeSpace(char32_t r);
// Lower-cases every rune (simple mapping).
std::string LowerText(std::string_view s);

}  // namespace tidemark::config
