#include "cpu_limit.h"

#include <sched.h>

namespace tidemark::app {

int LimitCpus(int64_t maxCpus) {
  cpu_set_t current;
  CPU_ZERO(&current);
  if (sched_getaffinity(0, sizeof(current), &current) != 0) return 0;
  const int available = CPU_COUNT(&current);
  if (maxCpus <= 0 || maxCpus >= available) return available;
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < maxCpus; ++cpu) {
    if (CPU_ISSET(cpu, &current)) {
      CPU_SET(cpu, &limited);
      ++kept;
    }
  }
  if (sched_setaffinity(0, sizeof(limited), &limited) != 0) return 0;
  return kept;
}

}  // namespace tidemark::app
