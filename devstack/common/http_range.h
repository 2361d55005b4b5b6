#pragma once
// The single byte range of a "Range" request header, as an object store answers it:
// a satisfiable range gives 206, an unsatisfiable one 416, and anything else (absent,
// malformed, several ranges, another unit) is ignored so the whole body goes out with 200.
// Thread safety: pure function.
#include <cstdint>
#include <string_view>

namespace tidemark::devstack {

enum class RangeKind { kNone, kSatisfiable, kUnsatisfiable };

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  uint64_t Length() const { return last - first + 1; }
};

RangeKind ParseSingleRange(std::string_view header, uint64_t size, ByteRange* out);

}  // namespace tidemark::devstack
