#include "util/uuid.h"

#include <openssl/crypto.h>
#include <pthread.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "util/crypto.h"

namespace tidemark::util {
namespace {

// Random bytes are drawn 16 KiB at a time per thread: the generator's per-call cost (a fork
// check with a system call, parameter look-ups) would otherwise dominate when the agent names
// a transfer task per list line. A fork bumps the generation, so a child never reuses bytes
// its parent may also use.
std::atomic<uint64_t> g_forkGeneration{0};

void RegisterForkHandler() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1); }); });
}

// 16 KiB per draw because OpenSSL's generator costs about 2 us per call whatever the size up to
// a few KiB (4 KiB draws run at 1.6 GB/s, 16 KiB at 3.6 here). On the heap, and only for threads
// that draw: a thread-local array this size would be zeroed for every thread the process starts.
struct RandomPool {
  uint8_t bytes[16384];
  size_t used = sizeof(bytes);
  uint64_t generation = 0;
  // Bytes never handed out do not linger in freed memory either.
  ~RandomPool() { OPENSSL_cleanse(bytes + used, sizeof(bytes) - used); }
};

Status PooledRandomBytes(uint8_t* out, size_t n) {
  thread_local std::unique_ptr<RandomPool> mine;
  if (!mine) mine = std::make_unique<RandomPool>();
  RandomPool& pool = *mine;
  const uint64_t gen = g_forkGeneration.load(std::memory_order_relaxed);
  if (pool.generation != gen) {
    pool.used = sizeof(pool.bytes);
    pool.generation = gen;
  }
  if (n > sizeof(pool.bytes)) {
    RegisterForkHandler();
    return RandomBytes(out, n);
  }
  if (sizeof(pool.bytes) - pool.used < n) {
    // Registered before the first bytes of any pool are drawn, so no fork can go unseen.
    RegisterForkHandler();
    if (Status st = RandomBytes(pool.bytes, sizeof(pool.bytes)); !st.ok()) return st;
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes + pool.used, n);
  // Bytes handed out are wiped from the pool.
  std::memset(pool.bytes + pool.used, 0, n);
  pool.used += n;
  return Ok();
}

}  // namespace

namespace {

#if !defined(__SSE2__)
// The two hex digits of every byte value: one load per byte (a name per list line is made).
struct HexPairs {
  char text[256][2];
  constexpr HexPairs() : text() {
    constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
      text[i][0] = kHex[i >> 4];
      text[i][1] = kHex[i & 0x0f];
    }
  }
};
constexpr HexPairs kHexPairs;
#endif

// Writes the 36 characters of the text form of `b` (version and variant bits set) to `out`.
void WriteUUIDv4(std::array<uint8_t, 16> b, char* out) {
#if defined(__SSE2__)
  // All 32 digits at once (the agent names a transfer task per list line): each nibble n
  // becomes '0' + n, plus 39 more when it is above 9. The version and variant bits are set in
  // the register.
  const __m128i keep = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 0x0f, -1, 0x3f, -1, -1, -1, -1, -1, -1, -1);
  const __m128i set = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0x40, 0, static_cast<char>(0x80), 0, 0, 0, 0, 0, 0, 0);
  // Built from its two halves, which arrive in registers: a 16-byte load of the array would
  // wait for the two 8-byte stores that spill it.
  uint64_t first, second;
  std::memcpy(&first, b.data(), 8);
  std::memcpy(&second, b.data() + 8, 8);
  const __m128i bytes = _mm_or_si128(
      _mm_and_si128(_mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<int64_t>(first)),
                                       _mm_cvtsi64_si128(static_cast<int64_t>(second))), keep), set);
  const __m128i low4 = _mm_set1_epi8(0x0f);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), low4);
  const __m128i lo = _mm_and_si128(bytes, low4);
  auto digits = [](__m128i n) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letters);
  };
  char hex[32];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hex), digits(_mm_unpacklo_epi8(hi, lo)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hex + 16), digits(_mm_unpackhi_epi8(hi, lo)));
  std::memcpy(out, hex, 8);
  out[8] = '-';
  std::memcpy(out + 9, hex + 8, 4);
  out[13] = '-';
  std::memcpy(out + 14, hex + 12, 4);
  out[18] = '-';
  std::memcpy(out + 19, hex + 16, 4);
  out[23] = '-';
  std::memcpy(out + 24, hex + 20, 12);
#else
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  size_t i = 0;
  for (size_t group : {4, 2, 2, 2, 6}) {
    if (i > 0) *out++ = '-';
    for (size_t end = i + group; i < end; ++i) {
      std::memcpy(out, kHexPairs.text[b[i]], 2);
      out += 2;
    }
  }
#endif
}

}  // namespace

std::string FormatUUIDv4(std::array<uint8_t, 16> b) {
  std::string s(36, '\0');
  WriteUUIDv4(b, s.data());
  return s;
}

Result<std::string> NewRandomUUID() {
  std::array<uint8_t, 16> b{};
  if (auto st = PooledRandomBytes(b.data(), b.size()); !st) return st.error();
  return FormatUUIDv4(b);
}

Status WriteRandomUUID(char* out) {
  std::array<uint8_t, 16> b{};
  if (auto st = PooledRandomBytes(b.data(), b.size()); !st) return st;
  WriteUUIDv4(b, out);
  return Ok();
}


}  // namespace tidemark::util
