#pragma once
// Random (version 4) UUIDs from the cryptographic random generator.
// Thread safety: pure functions; safe from any thread.
#include <array>
#include <cstdint>
#include <string>

#include "util/result.h"

namespace tidemark::util {

// Sets the version and variant bits of 16 random bytes and renders them as the
// 36-character lower-case text form (8-4-4-4-12).
std::string FormatUUIDv4(std::array<uint8_t, 16> bytes);

// A new random UUID in text form, or the error of the random source.
Result<std::string> NewRandomUUID();
inline constexpr size_t kUUIDTextSize = 36;
// Writes a new random UUID in text form to `out[0..35]` (nothing on error).
Status WriteRandomUUID(char* out);

}  // namespace tidemark::util
