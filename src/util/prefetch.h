#pragma once
// Fetching a cache line ahead of a write.
#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tidemark::util {

// Whether the processor has `prefetchw`, which asks for a line in the state a write needs. A
// plain prefetch brings a line in shared, and the first write then waits again for the other
// cores to let go of it; data handed between threads (records, queues) pays that wait on every
// line.
inline bool HasPrefetchW() {
#if defined(__x86_64__)
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & (1u << 8)) != 0;  // PRFCHW
  }();
  return has;
#else
  return false;
#endif
}

// Fetches the line at `p` for a write: exclusive when `exclusive` (pass HasPrefetchW(); the
// compiler emits `prefetchw` only when built for such processors, so it is written out here),
// else as a plain prefetch. Never faults.
inline void PrefetchForWrite(const void* p, bool exclusive) {
#if defined(__x86_64__)
  if (exclusive) {
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
    return;
  }
#else
  (void)exclusive;
#endif
  __builtin_prefetch(p, 1, 3);
}

}  // namespace tidemark::util
