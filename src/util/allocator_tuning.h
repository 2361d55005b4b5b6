#pragma once
// How the process's allocator keeps freed memory. By default glibc hands freed memory at the
// top of a heap back to the kernel soon, and serves blocks above a threshold (128 KiB at first)
// with mmap of their own, so a worker that reads objects of a few MiB into fresh buffers pays a
// first-touch page fault on every page of every buffer. On virtual machines a fault costs
// several microseconds (10.6 on the machine measured, against well under one on bare metal): a
// 2 MiB body cost more in faults than in hashing. Kept, freed memory is reused at once; the
// worker's memory watchdog still hands it back (malloc_trim) when the system runs low.
// Thread safety: PlanAllocatorTuning is pure; ApplyAllocatorTuning and TuneAllocator are for the
// entry thread, before other threads exist.
#include <cstdint>
#include <string_view>

namespace tidemark::util {

struct AllocatorTuning {
  // Blocks at or above this size get their own mapping (glibc accepts at most 32 MiB here).
  int64_t mmapThreshold = 0;
  // Free memory at the top of a heap beyond this goes back to the kernel.
  int64_t trimThreshold = 0;
  // A heap grows by at least this much at a time: address space only (pages are faulted in when
  // first written), but each growth is a system call that changes page tables.
  int64_t topPad = 0;
  bool setMmapThreshold = false;
  bool setTrimThreshold = false;
  bool setTopPad = false;
};

// The tuning to apply given the value of GLIBC_TUNABLES (empty or absent: none): an operator's
// own setting of any of the three there is left as it is.
AllocatorTuning PlanAllocatorTuning(std::string_view glibcTunables);

// Applies `plan` with mallopt; false when the allocator refused a value.
bool ApplyAllocatorTuning(const AllocatorTuning& plan);

// Plans from this process's GLIBC_TUNABLES and applies: what a process entry calls.
bool TuneAllocator();

}  // namespace tidemark::util
