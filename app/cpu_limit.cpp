/*
 * Narrows the affinity mask in two steps: LimitCpus reads the current mask, and KeepCpus picks the
 * lowest-numbered CPUs from it.
 */
#include "cpu_limit.h"

namespace tidemark::app {

cpu_set_t KeepCpus(const cpu_set_t& current, int64_t maxCpus) {
  const int available = CPU_COUNT(&current);
  if (maxCpus <= 0 || maxCpus >= available) return current;
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int64_t kept = 0;
  // With CPUs 2, 5 and 7 allowed and maxCpus 2, this keeps 2 and 5.
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < maxCpus; ++cpu) {
    if (CPU_ISSET(cpu, &current)) {
      CPU_SET(cpu, &limited);
      ++kept;
    }
  }
  return limited;
}

int LimitCpus(int64_t maxCpus) {
  cpu_set_t current;
  CPU_ZERO(&current);
  if (sched_getaffinity(0, sizeof(current), &current) != 0) return 0;
  const cpu_set_t limited = KeepCpus(current, maxCpus);
  if (CPU_EQUAL(&limited, &current)) return CPU_COUNT(&current);
  if (sched_setaffinity(0, sizeof(limited), &limited) != 0) return 0;
  return CPU_COUNT(&limited);
}

}  // namespace tidemark::app
