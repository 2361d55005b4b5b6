/*
 * Converts configuration values to bytes, checking the limits by division so that the
 * multiplication cannot overflow.
 */
#include "util/units.h"

#include <limits>

namespace tidemark::util {

int64_t MulClamped(int64_t v, int64_t factor) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v > kMax / factor) return kMax;
  if (v < kMin / factor) return kMin;
  return v * factor;
}

int64_t MbpsToBytesPerSecond(int64_t mbps) { return MulClamped(mbps, 131072); }

// 8589934592 GiB would be 2^63, so it gives the maximum.
int64_t GiBToBytes(int64_t gib) { return MulClamped(gib, int64_t{1} << 30); }

}  // namespace tidemark::util
