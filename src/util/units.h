#pragma once
// Unit conversions of configuration values. Start-up, reload and the worker all convert through
// these, so one file value always gives the same quota.
// Thread safety: pure functions.
#include <cstdint>

namespace tidemark::util {

// Megabits per second to bytes per second: x × 1048576 ÷ 8 (exactly x × 131072), clamped to
// the 64-bit range instead of wrapping.
int64_t MbpsToBytesPerSecond(int64_t mbps);

// GiB to bytes, clamped the same way.
int64_t GiBToBytes(int64_t gib);

// v × factor (factor > 0), clamped to the 64-bit range.
int64_t MulClamped(int64_t v, int64_t factor);

}  // namespace tidemark::util
