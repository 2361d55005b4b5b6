/*
 * Writes and reads the primitive fields of a frame body. Varints are the base: signed integers,
 * lengths and counts all pass through Uint. A failed read empties the input and keeps the first
 * error, so later reads return zero or empty values until the caller checks ok() or Finish.
 */
#include "rpc/codec.h"

#include <limits>

#include "util/format.h"

namespace tidemark::rpc {

// Emits seven bits per byte, lowest first, with the high bit meaning more follow: 300 becomes AC
// 02.
void Writer::Uint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

// Zig-zag keeps small negatives short: 0, -1, 1, -2 map to 0, 1, 2, 3.
void Writer::Int(int64_t v) { Uint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }

uint64_t Reader::Uint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in_.empty()) {
      Fail("truncated varint");
      return 0;
    }
    uint8_t b = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    // Nine bytes supply 63 bits, so the tenth may add just one.
    if (shift == 63 && b > 1) {
      Fail("varint overflows 64 bits");
      return 0;
    }
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  Fail("varint too long");
  return 0;
}

int64_t Reader::Int() {
  uint64_t u = Uint();
  // The second operand is all ones for odd u and zero for even: 3 gives 1 ^ ~0 = -2.
  return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

int32_t Reader::Int32() {
  int64_t v = Int();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    Fail("integer out of 32-bit range");
    return 0;
  }
  return static_cast<int32_t>(v);
}

bool Reader::Bool() {
  if (in_.empty()) {
    Fail("truncated boolean");
    return false;
  }
  uint8_t b = static_cast<uint8_t>(in_[0]);
  in_.remove_prefix(1);
  if (b > 1) {
    Fail("invalid boolean");
    return false;
  }
  return b == 1;
}

std::string Reader::Bytes() { return std::string(BytesView()); }

std::string_view Reader::BytesView() {
  uint64_t n = Uint();
  if (!ok()) return {};
  // Checked before substr, which would silently shorten the string.
  if (n > in_.size()) {
    Fail("string longer than the body");
    return {};
  }
  std::string_view s = in_.substr(0, n);
  in_.remove_prefix(n);
  return s;
}

uint64_t Reader::Count() {
  uint64_t n = Uint();
  if (!ok()) return 0;
  if (n > in_.size()) {
    Fail("list longer than the body");
    return 0;
  }
  return n;
}

Status Reader::Finish(std::string_view what) const {
  if (!err_.empty()) return util::Errorf("decode %s: %s", what, err_);
  if (!in_.empty()) return util::Errorf("decode %s: %d trailing bytes", what, in_.size());
  return Ok();
}

}  // namespace tidemark::rpc
