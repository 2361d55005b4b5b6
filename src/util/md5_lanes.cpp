#include "util/md5_lanes.h"

// The chaining words are handed in and out of OpenSSL's single-stream MD5 through its public
// MD5_CTX, whose block function has no other entry point.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tidemark::util {

namespace md5_lanes {

#if defined(__x86_64__)
constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
// The four round functions of (b, c, d) as three-input truth tables (vpternlogd):
// F = b ? c : d, G = d ? b : c, H = b ^ c ^ d, I = c ^ (b | ~d).
constexpr int kFunction[4] = {0xca, 0xe4, 0x96, 0x39};

constexpr int MessageWord(int i) {
  switch (i / 16) {
    case 0: return i;
    case 1: return (5 * i + 1) % 16;
    case 2: return (3 * i + 5) % 16;
    default: return (7 * i) % 16;
  }
}

// AVX2: eight lanes, the round functions and rotations spelled out in two or three operations
// each; a pass costs about 2.7 single-stream blocks, so three streams are the fewest worth it.
namespace avx2 {
#define TIDEMARK_MD5_TARGET "avx2"
#define TIDEMARK_MD5_LANES_OP __attribute__((target(TIDEMARK_MD5_TARGET), always_inline)) static inline
struct Ymm {
  using V = __m256i;
  static constexpr size_t kWidth = 8;
  TIDEMARK_MD5_LANES_OP V Load(const void* p) { return _mm256_loadu_si256(static_cast<const V*>(p)); }
  TIDEMARK_MD5_LANES_OP void Store(void* p, V v) { _mm256_storeu_si256(static_cast<V*>(p), v); }
  TIDEMARK_MD5_LANES_OP V Add(V a, V b) { return _mm256_add_epi32(a, b); }
  TIDEMARK_MD5_LANES_OP V Set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  // The truth tables of kFunction, as AND, OR and XOR.
  template <int kImm>
  TIDEMARK_MD5_LANES_OP V Ternary(V b, V c, V d) {
    if constexpr (kImm == 0xca) {  // b ? c : d
      return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
    } else if constexpr (kImm == 0xe4) {  // d ? b : c
      return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
    } else if constexpr (kImm == 0x96) {  // b ^ c ^ d
      return _mm256_xor_si256(_mm256_xor_si256(b, c), d);
    } else {  // c ^ (b | ~d)
      static_assert(kImm == 0x39);
      return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
    }
  }
  template <int kShift>
  TIDEMARK_MD5_LANES_OP V Rotate(V a) {
    return _mm256_or_si256(_mm256_slli_epi32(a, kShift), _mm256_srli_epi32(a, 32 - kShift));
  }
  // 16 bytes at `off` of lanes l and l + 4, one in each half.
  TIDEMARK_MD5_LANES_OP V Row(const unsigned char* const* p, size_t l, size_t off) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[l] + off))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[l + 4] + off)), 1);
  }
  TIDEMARK_MD5_LANES_OP V Lo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  TIDEMARK_MD5_LANES_OP V Hi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  TIDEMARK_MD5_LANES_OP V Lo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  TIDEMARK_MD5_LANES_OP V Hi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
};
#undef TIDEMARK_MD5_LANES_OP
#include "util/md5_lanes_kernel.inc"
#undef TIDEMARK_MD5_TARGET
}  // namespace avx2

// AVX-512: the vector operations the steps need at three widths, four, eight and sixteen lanes.
// A pass costs about two single-stream blocks at any of them (the steps' latency sets its pace),
// so the narrowest vector that holds the streams is used.
namespace avx512 {
#define TIDEMARK_MD5_TARGET "avx512f,avx512vl"
#define TIDEMARK_MD5_LANES_OP __attribute__((target(TIDEMARK_MD5_TARGET), always_inline)) static inline
struct Xmm {
  using V = __m128i;
  static constexpr size_t kWidth = 4;
  TIDEMARK_MD5_LANES_OP V Load(const void* p) { return _mm_loadu_si128(static_cast<const V*>(p)); }
  TIDEMARK_MD5_LANES_OP void Store(void* p, V v) { _mm_storeu_si128(static_cast<V*>(p), v); }
  TIDEMARK_MD5_LANES_OP V Add(V a, V b) { return _mm_add_epi32(a, b); }
  TIDEMARK_MD5_LANES_OP V Set1(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  template <int kImm>
  TIDEMARK_MD5_LANES_OP V Ternary(V a, V b, V c) { return _mm_ternarylogic_epi32(a, b, c, kImm); }
  template <int kShift>
  TIDEMARK_MD5_LANES_OP V Rotate(V a) { return _mm_maskz_rol_epi32(0xf, a, kShift); }
  // 16 bytes at `off` of lane l.
  TIDEMARK_MD5_LANES_OP V Row(const unsigned char* const* p, size_t l, size_t off) {
    return _mm_loadu_si128(reinterpret_cast<const V*>(p[l] + off));
  }
  TIDEMARK_MD5_LANES_OP V Lo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
  TIDEMARK_MD5_LANES_OP V Hi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
  TIDEMARK_MD5_LANES_OP V Lo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  TIDEMARK_MD5_LANES_OP V Hi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
};
// The 256-bit operations of the AVX2 kernel, with the three-input logic and rotation of AVX-512.
struct Ymm : avx2::Ymm {
  template <int kImm>
  TIDEMARK_MD5_LANES_OP V Ternary(V a, V b, V c) { return _mm256_ternarylogic_epi32(a, b, c, kImm); }
  template <int kShift>
  TIDEMARK_MD5_LANES_OP V Rotate(V a) { return _mm256_maskz_rol_epi32(0xff, a, kShift); }
};
struct Zmm {
  using V = __m512i;
  static constexpr size_t kWidth = 16;
  TIDEMARK_MD5_LANES_OP V Load(const void* p) { return _mm512_loadu_si512(p); }
  TIDEMARK_MD5_LANES_OP void Store(void* p, V v) { _mm512_storeu_si512(p, v); }
  TIDEMARK_MD5_LANES_OP V Add(V a, V b) { return _mm512_add_epi32(a, b); }
  TIDEMARK_MD5_LANES_OP V Set1(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  template <int kImm>
  TIDEMARK_MD5_LANES_OP V Ternary(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, kImm); }
  template <int kShift>
  TIDEMARK_MD5_LANES_OP V Rotate(V a) { return _mm512_maskz_rol_epi32(0xffff, a, kShift); }
  // 16 bytes at `off` of lanes l, l + 4, l + 8 and l + 12, one in each quarter.
  TIDEMARK_MD5_LANES_OP V Row(const unsigned char* const* p, size_t l, size_t off) {
    const auto q = [&](size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[l + k] + off)); };
    V v = _mm512_maskz_broadcast_i32x4(0xffff, q(0));
    v = _mm512_inserti32x4(v, q(4), 1);
    v = _mm512_inserti32x4(v, q(8), 2);
    return _mm512_inserti32x4(v, q(12), 3);
  }
  // The zero-masked forms: the plain ones start from an undefined register, which GCC 12
  // reports as used uninitialized.
  TIDEMARK_MD5_LANES_OP V Lo32(V a, V b) { return _mm512_maskz_unpacklo_epi32(0xffff, a, b); }
  TIDEMARK_MD5_LANES_OP V Hi32(V a, V b) { return _mm512_maskz_unpackhi_epi32(0xffff, a, b); }
  TIDEMARK_MD5_LANES_OP V Lo64(V a, V b) { return _mm512_maskz_unpacklo_epi64(0xff, a, b); }
  TIDEMARK_MD5_LANES_OP V Hi64(V a, V b) { return _mm512_maskz_unpackhi_epi64(0xff, a, b); }
};
#undef TIDEMARK_MD5_LANES_OP
#include "util/md5_lanes_kernel.inc"
#undef TIDEMARK_MD5_TARGET
}  // namespace avx512

#endif

thread_local Md5LaneGroup* tCurrent = nullptr;

}  // namespace md5_lanes

Md5Kernel Md5BestKernel() {
#if defined(__x86_64__)
  static const Md5Kernel best = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")
                                    ? Md5Kernel::kAvx512
                                : __builtin_cpu_supports("avx2") ? Md5Kernel::kAvx2
                                                                 : Md5Kernel::kSingle;
  return best;
#else
  return Md5Kernel::kSingle;
#endif
}

size_t Md5KernelLanes(Md5Kernel kernel) {
  switch (kernel) {
    case Md5Kernel::kAvx512: return kMd5Lanes;
    case Md5Kernel::kAvx2: return 8;
    default: return 1;
  }
}

size_t Md5KernelMinLanes(Md5Kernel kernel) {
  switch (kernel) {
    case Md5Kernel::kAvx512: return 2;
    case Md5Kernel::kAvx2: return 3;
    default: return 2;  // never: one lane
  }
}

void Md5HashLanes(Md5Kernel kernel, uint32_t chains[4][kMd5Lanes], const unsigned char* const data[kMd5Lanes],
                  size_t lanes, size_t blocks) {
  lanes = std::clamp<size_t>(lanes, 1, Md5KernelLanes(kernel));
  // Lanes past `lanes` read lane 0's bytes; their results are not used.
  const unsigned char* p[kMd5Lanes];
  for (size_t i = 0; i < kMd5Lanes; ++i) p[i] = data[i < lanes ? i : 0];
#if defined(__x86_64__)
  if (kernel == Md5Kernel::kAvx512) {
    if (lanes <= md5_lanes::avx512::Xmm::kWidth) {
      md5_lanes::avx512::HashWidth<md5_lanes::avx512::Xmm>(chains, p, blocks);
    } else if (lanes <= md5_lanes::avx512::Ymm::kWidth) {
      md5_lanes::avx512::HashWidth<md5_lanes::avx512::Ymm>(chains, p, blocks);
    } else {
      md5_lanes::avx512::HashWidth<md5_lanes::avx512::Zmm>(chains, p, blocks);
    }
    return;
  }
  if (kernel == Md5Kernel::kAvx2) {
    md5_lanes::avx2::HashWidth<md5_lanes::avx2::Ymm>(chains, p, blocks);
    return;
  }
#endif
  for (size_t l = 0; l < lanes; ++l) {
    Md5Chain chain = {chains[0][l], chains[1][l], chains[2][l], chains[3][l]};
    Md5HashBlocks(chain, p[l], blocks);
    for (int w = 0; w < 4; ++w) chains[w][l] = chain[w];
  }
}

void Md5HashBlocks(Md5Chain chain, const unsigned char* data, size_t blocks) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  ctx.A = chain[0];
  ctx.B = chain[1];
  ctx.C = chain[2];
  ctx.D = chain[3];
  // With no bytes pending, whole blocks go straight through the block function.
  MD5_Update(&ctx, data, blocks * kMd5BlockSize);
  chain[0] = ctx.A;
  chain[1] = ctx.B;
  chain[2] = ctx.C;
  chain[3] = ctx.D;
}

Md5LaneGroup::Md5LaneGroup(Md5Kernel kernel)
    : kernel_(kernel), maxLanes_(Md5KernelLanes(kernel)), minLanes_(Md5KernelMinLanes(kernel)) {}

void Md5LaneGroup::hashBatch(Job* const* batch, size_t n) const noexcept {
  struct Lane {
    Job* job;
    const unsigned char* data;
    size_t left;
  };
  Lane lanes[kMd5Lanes];
  size_t used = 0;
  for (size_t i = 0; i < n; ++i) lanes[used++] = {batch[i], batch[i]->data, batch[i]->blocks};
  for (;;) {
    used = static_cast<size_t>(std::remove_if(lanes, lanes + used, [](const Lane& l) { return l.left == 0; }) - lanes);
    if (used == 0) return;
    if (used < minLanes_) {  // fewer than a pass is worth: one by one
      for (size_t i = 0; i < used; ++i) Md5HashBlocks(lanes[i].job->chain, lanes[i].data, lanes[i].left);
      return;
    }
    // The blocks every lane still has go together; the longer streams' rest in the next round.
    size_t common = lanes[0].left;
    for (size_t i = 1; i < used; ++i) common = std::min(common, lanes[i].left);
    alignas(64) uint32_t chains[4][kMd5Lanes] = {};
    const unsigned char* data[kMd5Lanes] = {};
    for (size_t i = 0; i < used; ++i) {
      for (int w = 0; w < 4; ++w) chains[w][i] = lanes[i].job->chain[w];
      data[i] = lanes[i].data;
    }
    Md5HashLanes(kernel_, chains, data, used, common);
    for (size_t i = 0; i < used; ++i) {
      for (int w = 0; w < 4; ++w) lanes[i].job->chain[w] = chains[w][i];
      lanes[i].data += common * kMd5BlockSize;
      lanes[i].left -= common;
    }
  }
}

void Md5LaneGroup::HashBlocks(Md5Chain chain, const unsigned char* data, size_t blocks) {
  if (blocks == 0) return;
  std::unique_lock lk(mu_);
  if (maxLanes_ < 2 || readers_ < minLanes_) {
    // Nothing to share, or too little to be worth a processor: at once, as without the group.
    ++counts_.alone;
    lk.unlock();
    Md5HashBlocks(chain, data, blocks);
    return;
  }
  Job job{chain, data, blocks};
  // Nothing below may throw while the job is listed: it lives on this stack.
  if (waiting_.capacity() == waiting_.size()) waiting_.reserve(std::max<size_t>(2 * waiting_.size(), kMd5Lanes));
  waiting_.push_back(&job);
  if (waiting_.size() > 1) handedOver_.notify_all();  // those gathering may now be complete
  const auto deadline = std::chrono::steady_clock::now() + kGatherWait;
  while (!job.done) {
    if (job.taken || hashing_) {
      handedOver_.wait(lk);
      continue;
    }
    // The group's other readers are likely a read away from their next piece: wait a little
    // for them rather than hash alone.
    if (waiting_.size() < std::min<size_t>(readers_, maxLanes_) && std::chrono::steady_clock::now() < deadline) {
      handedOver_.wait_until(lk, deadline);
      continue;
    }
    // What is waiting goes together, this thread's piece first.
    Job* batch[kMd5Lanes] = {&job};
    size_t n = 1;
    for (Job* j : waiting_) {
      if (j != &job && n < maxLanes_) batch[n++] = j;
    }
    (n > 1 ? counts_.shared : counts_.alone) += n;
    for (size_t i = 0; i < n; ++i) batch[i]->taken = true;
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [](const Job* j) { return j->taken; }),
                   waiting_.end());
    hashing_ = true;
    lk.unlock();
    hashBatch(batch, n);
    lk.lock();
    hashing_ = false;
    for (size_t i = 0; i < n; ++i) batch[i]->done = true;
    // Every thread of the batch returns; one that still waits starts the next batch.
    handedOver_.notify_all();
  }
}

Md5LaneGroup::Counts Md5LaneGroup::counts() const {
  std::lock_guard lk(mu_);
  return counts_;
}

Md5LaneGroup* Md5LaneGroup::Current() { return md5_lanes::tCurrent; }

Md5LaneGroup::Scope::Scope(Md5LaneGroup* group) : group_(group), previous_(md5_lanes::tCurrent) {
  md5_lanes::tCurrent = group;
  if (group_) {
    std::lock_guard lk(group_->mu_);
    ++group_->readers_;
  }
}

Md5LaneGroup::Scope::~Scope() {
  md5_lanes::tCurrent = previous_;
  if (group_) {
    std::lock_guard lk(group_->mu_);
    --group_->readers_;
    group_->handedOver_.notify_all();  // one fewer to gather
  }
}

}  // namespace tidemark::util
