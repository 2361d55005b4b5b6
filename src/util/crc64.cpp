#include "util/crc64.h"

#include <isa-l/crc64.h>

#include <array>
#include <charconv>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The register as it runs, without the inversions on the way in and out.
uint64_t RawSliced(const SliceTables& tb, uint64_t crc, const unsigned char* p, size_t n) {
  const auto& t = tb.t;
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
  return crc;
}

#if defined(__x86_64__)
// x^n modulo the reflected polynomial (bit 63 holds x^0).
uint64_t XPowN(unsigned n, uint64_t poly) {
  uint64_t r = 1ULL << 63;
  while (n--) r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
  return r;
}

// Folding with carry-less multiplication, the way ISA-L does it for its own polynomials. A
// 16-byte register holds 128 message bits, the first one at bit 0 as the power x^127. Moving it
// D bits further down the message multiplies its first half by x^(D+64) and its second half by
// x^D; a reflected carry-less product carries one extra factor x, so the constants are
// x^(D+63) and x^(D-1) modulo the polynomial. Four registers run 512 bits apart, then fold into
// one; the last 16 bytes of register go through the tables, which reduce them modulo the
// polynomial (a table pass from a zero register gives R(x)·x^64 mod P, the CRC register).
struct FoldConstants {
  uint64_t by128[2];   // x^191, x^127
  uint64_t by512[2];   // x^575, x^511
  uint64_t by2048[2];  // x^2111, x^2047
};

const FoldConstants& NvmeFoldConstants() {
  static const FoldConstants c{{XPowN(191, kNvmePolyRefl), XPowN(127, kNvmePolyRefl)},
                               {XPowN(575, kNvmePolyRefl), XPowN(511, kNvmePolyRefl)},
                               {XPowN(2111, kNvmePolyRefl), XPowN(2047, kNvmePolyRefl)}};
  return c;
}

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

__attribute__((target("pclmul,sse2"))) inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The tail after the main loop: four registers 16 bytes apart fold into one, the whole 16-byte
// blocks left fold in, and the tables take the rest.
__attribute__((target("pclmul,sse2"))) uint64_t FoldTail(const SliceTables& tb, const FoldConstants& c, __m128i x0,
                                                         __m128i x1, __m128i x2, __m128i x3, const unsigned char* p,
                                                         size_t n) {
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(c.by128[1]), static_cast<long long>(c.by128[0]));
  x1 = Fold(x0, k128, x1);
  x2 = Fold(x1, k128, x2);
  x3 = Fold(x2, k128, x3);
  while (n >= 16) {
    x3 = Fold(x3, k128, Load(p));
    p += 16;
    n -= 16;
  }
  alignas(16) unsigned char last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), x3);
  return RawSliced(tb, RawSliced(tb, 0, last, 16), p, n);
}

// At least 64 bytes.
__attribute__((target("pclmul,sse2"))) uint64_t RawFolded(const SliceTables& tb, uint64_t crc, const unsigned char* p,
                                                          size_t n) {
  const FoldConstants& c = NvmeFoldConstants();
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(c.by512[1]), static_cast<long long>(c.by512[0]));
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi64_si128(static_cast<long long>(crc)));
  __m128i x1 = Load(p + 16), x2 = Load(p + 32), x3 = Load(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    x0 = Fold(x0, k512, Load(p));
    x1 = Fold(x1, k512, Load(p + 16));
    x2 = Fold(x2, k512, Load(p + 32));
    x3 = Fold(x3, k512, Load(p + 48));
    p += 64;
    n -= 64;
  }
  return FoldTail(tb, c, x0, x1, x2, x3, p, n);
}

// The same four times as wide (VPCLMULQDQ): four 64-byte registers, each four 16-byte lanes,
// run 2048 bits apart; they fold into one 64-byte register, whose four lanes are then the four
// registers of the tail above. At least 256 bytes.
#define TIDEMARK_CRC_WIDE __attribute__((target("avx512f,vpclmulqdq,pclmul,sse2")))
TIDEMARK_CRC_WIDE inline __m512i FoldWide(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), next,
                                   0x96);
}

TIDEMARK_CRC_WIDE uint64_t RawFoldedWide(const SliceTables& tb, uint64_t crc, const unsigned char* p, size_t n) {
  const FoldConstants& c = NvmeFoldConstants();
  const __m512i k2048 = _mm512_maskz_broadcast_i32x4(
      0xffff, _mm_set_epi64x(static_cast<long long>(c.by2048[1]), static_cast<long long>(c.by2048[0])));
  const __m512i k512 = _mm512_maskz_broadcast_i32x4(
      0xffff, _mm_set_epi64x(static_cast<long long>(c.by512[1]), static_cast<long long>(c.by512[0])));
  __m512i z0 = _mm512_xor_si512(_mm512_loadu_si512(p), _mm512_maskz_set1_epi64(0x01, static_cast<long long>(crc)));
  __m512i z1 = _mm512_loadu_si512(p + 64), z2 = _mm512_loadu_si512(p + 128), z3 = _mm512_loadu_si512(p + 192);
  p += 256;
  n -= 256;
  while (n >= 256) {
    z0 = FoldWide(z0, k2048, _mm512_loadu_si512(p));
    z1 = FoldWide(z1, k2048, _mm512_loadu_si512(p + 64));
    z2 = FoldWide(z2, k2048, _mm512_loadu_si512(p + 128));
    z3 = FoldWide(z3, k2048, _mm512_loadu_si512(p + 192));
    p += 256;
    n -= 256;
  }
  z1 = FoldWide(z0, k512, z1);
  z2 = FoldWide(z1, k512, z2);
  z3 = FoldWide(z2, k512, z3);
  // The zero-masked form: the plain one starts from an undefined register, which GCC 12 reports.
  return FoldTail(tb, c, _mm512_maskz_extracti32x4_epi32(0xf, z3, 0), _mm512_maskz_extracti32x4_epi32(0xf, z3, 1),
                  _mm512_maskz_extracti32x4_epi32(0xf, z3, 2), _mm512_maskz_extracti32x4_epi32(0xf, z3, 3), p, n);
}
#undef TIDEMARK_CRC_WIDE

bool HasWideClmul() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  return has;
}

bool HasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return has;
}
#endif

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
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (n >= 512 && HasWideClmul()) return ~RawFoldedWide(NvmeTables(), ~crc, p, n);
  if (n >= 128 && HasClmul()) return ~RawFolded(NvmeTables(), ~crc, p, n);
#endif
  return ~RawSliced(NvmeTables(), ~crc, p, n);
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
