#pragma once
// Limits how many threads execute at once by narrowing the process's CPU affinity mask;
// threads created afterwards inherit it. Thread safety: call on the entry thread before
// other threads exist.
#include <sched.h>

#include <cstdint>

namespace tidemark::app {

// The first `maxCpus` CPUs of `current` (all of them when maxCpus is 0 or less, or not below
// their number).
cpu_set_t KeepCpus(const cpu_set_t& current, int64_t maxCpus);

// Keeps at most `maxCpus` of the CPUs the process may run on (never more than it has).
// Returns the number of CPUs now allowed, or 0 when the mask could not be read or set.
int LimitCpus(int64_t maxCpus);

}  // namespace tidemark::app
