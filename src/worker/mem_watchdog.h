#pragma once
// The worker role's memory watchdog: polls the system's available memory and, while it is at or
// below the threshold, hands freed heap pages back to the system once a second.
// Thread safety: AutoGcWhenMemFull runs on a thread of its own; TotalAvaliebleMem is atomic.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "util/result.h"

namespace tidemark::worker {

// Last available-memory reading in bytes, written only by the watchdog.
std::atomic<int64_t>& TotalAvaliebleMem();

// Thread safety: read-only while the watchdog runs.
struct MemWatchdogHooks {
  std::function<Result<int64_t>()> readAvailable;   // default: MemAvailable of /proc/meminfo
  std::function<void()> reclaim;                     // default: malloc_trim(0)
  std::function<void(std::chrono::seconds)> sleep;   // default: real sleep
  std::function<bool()> keepGoing;                   // default: forever
};

// One watchdog step: reads memory, reclaims when low; returns how long to sleep before the next.
std::chrono::seconds memWatchdogStep(int64_t threshold, const MemWatchdogHooks& hooks);

// Runs forever (or while hooks.keepGoing says so), with the threshold of the worker
// configuration (MemUsedThreshHold, bytes).
void AutoGcWhenMemFull();
void AutoGcWhenMemFull(int64_t threshold, MemWatchdogHooks hooks);

}  // namespace tidemark::worker
