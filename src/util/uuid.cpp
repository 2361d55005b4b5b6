#include "util/uuid.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "util/crypto.h"

namespace tidemark::util {
namespace {

// Random bytes are drawn a page at a time per thread: the generator's per-call cost (a fork
// check with a system call, parameter look-ups) would otherwise dominate when the agent names
// a transfer task per list line. A fork bumps the generation, so a child never reuses bytes
// its parent may also use.
std::atomic<uint64_t> g_forkGeneration{0};

void RegisterForkHandler() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1); }); });
}

struct RandomPool {
  uint8_t bytes[4096];
  size_t used = sizeof(bytes);
  uint64_t generation = 0;
};

Status PooledRandomBytes(uint8_t* out, size_t n) {
  thread_local RandomPool pool;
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

// Writes the 36 characters of the text form of `b` (version and variant bits set) to `out`.
void WriteUUIDv4(std::array<uint8_t, 16> b, char* out) {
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

Status AppendRandomUUID(std::string& out) {
  std::array<uint8_t, 16> b{};
  if (auto st = PooledRandomBytes(b.data(), b.size()); !st) return st;
  char text[36];
  WriteUUIDv4(b, text);
  out.append(text, sizeof(text));
  return Ok();
}

}  // namespace tidemark::util
