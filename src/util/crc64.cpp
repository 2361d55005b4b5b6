#include "util/crc64.h"

#include <isa-l/crc64.h>

#include <array>
#include <charconv>
#include <cstring>

namespace tidemark::util {

namespace {

constexpr uint64_t kNvmePolyRefl = 0x9A6C9329AC4BC9B5ULL;  // 0xAD93D23594C93659 bit-reversed
constexpr uint64_t kEcmaPolyRefl = 0xC96C5795D7870F42ULL;  // 0x42F0E1EBA9EA3693 bit-reversed

// Slicing-by-8 tables of a reflected CRC. ISA-L ships no NVMe-polynomial routine in the
// packaged version, so this one is ours.
struct SliceTables {
  std::array<std::array<uint64_t, 256>, 8> t{};
  explicit SliceTables(uint64_t poly) {
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
      t[0][i] = c;
    }
    for (size_t i = 0; i < 256; ++i) {
      for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
};

const SliceTables& NvmeTables() {
  static const SliceTables tables(kNvmePolyRefl);
  return tables;
}

uint64_t ReflectedSliced(const SliceTables& tb, uint64_t crc, const unsigned char* p, size_t n) {
  const auto& t = tb.t;
  crc = ~crc;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian hosts only (x86-64, aarch64)
    w ^= crc;
    crc = t[7][w & 0xff] ^ t[6][(w >> 8) & 0xff] ^ t[5][(w >> 16) & 0xff] ^ t[4][(w >> 24) & 0xff] ^
          t[3][(w >> 32) & 0xff] ^ t[2][(w >> 40) & 0xff] ^ t[1][(w >> 48) & 0xff] ^ t[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return ~crc;
}

// GF(2) polynomial products modulo a reflected polynomial (bit 63 holds x^0), as zlib's
// crc32_combine does it for 32 bits.
uint64_t MulModP(uint64_t a, uint64_t b, uint64_t poly) {
  uint64_t m = 1ULL << 63;
  uint64_t p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ poly : b >> 1;
  }
  return p;
}

// x^(8 * len) modulo the polynomial, by squaring.
uint64_t XPow8N(uint64_t len, uint64_t poly) {
  uint64_t result = 1ULL << 63;  // x^0
  uint64_t sq = 1ULL << 62;      // x^1
  // x^(8*len) = product of x^(2^k) over the set bits of 8*len; walk the bits of len from x^8.
  for (int k = 0; k < 3; ++k) sq = MulModP(sq, sq, poly);  // x^8
  while (len) {
    if (len & 1) result = MulModP(result, sq, poly);
    len >>= 1;
    if (len) sq = MulModP(sq, sq, poly);
  }
  return result;
}

}  // namespace

uint64_t Crc64Nvme(uint64_t crc, const void* data, size_t n) {
  return ReflectedSliced(NvmeTables(), crc, static_cast<const unsigned char*>(data), n);
}

uint64_t Crc64Xz(uint64_t crc, const void* data, size_t n) {
  return crc64_ecma_refl(crc, static_cast<const unsigned char*>(data), n);
}

uint64_t Crc64Ecma182(uint64_t crc, const void* data, size_t n) {
  // ISA-L's normal-order routine inverts on the way in and out; the catalogued ECMA-182 does not.
  return ~crc64_ecma_norm(~crc, static_cast<const unsigned char*>(data), n);
}

uint64_t Crc64Combine(Crc64Kind kind, uint64_t crcA, uint64_t crcB, uint64_t lenB) {
  const uint64_t poly = kind == Crc64Kind::kNvme ? kNvmePolyRefl : kEcmaPolyRefl;
  return MulModP(XPow8N(lenB, poly), crcA, poly) ^ crcB;
}

std::string Crc64Text(uint64_t crc) { return std::to_string(crc); }

bool ParseCrc64Text(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  *out = v;
  return true;
}

}  // namespace tidemark::util
