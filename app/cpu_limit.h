#pragma once
// Limits how many threads execute at once by narrowing the process's CPU affinity mask;
// threads created afterwards inherit it. Thread safety: call on the entry thread before
// other threads exist.
#include <cstdint>

namespace tidemark::app {

// Keeps at most `maxCpus` of the CPUs the process may run on (never more than it has).
// Returns the number of CPUs now allowed, or 0 when the mask could not be read or set.
int LimitCpus(int64_t maxCpus);

}  // namespace tidemark::app
