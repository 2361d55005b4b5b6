/*
 * A polling loop reads the available memory, publishes it in one process-wide atomic and gives
 * freed heap back when the reading is low. Each step chooses the pause that follows it, and
 * keepGoing is asked before every step. Empty hooks are filled in once, before the loop starts.
 */
#include "worker/mem_watchdog.h"

#include <malloc.h>

#include <thread>

#include "config/worker_config.h"
#include "log/log.h"
#include "worker/flow_control.h"

namespace tidemark::worker {

std::atomic<int64_t>& TotalAvaliebleMem() {
  static std::atomic<int64_t> v{0};
  return v;
}

namespace {
MemWatchdogHooks WithDefaults(MemWatchdogHooks h) {
  if (!h.readAvailable) h.readAvailable = [] { return AvailableMemoryBytes(); };
  if (!h.reclaim) h.reclaim = [] { ::malloc_trim(0); };
  if (!h.sleep) h.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  if (!h.keepGoing) h.keepGoing = [] { return true; };
  return h;
}
}  // namespace

// Needs readAvailable and reclaim to be set, since calling an empty std::function throws. A failed
// reading leaves the last published value standing.
std::chrono::seconds memWatchdogStep(int64_t threshold, const MemWatchdogHooks& hooks) {
  auto& log = log::WorkerLogger();
  auto avail = hooks.readAvailable();
  if (!avail.ok()) {
    log.Info("gain mem usage fail");
    return std::chrono::seconds(5);
  }
  TotalAvaliebleMem().store(*avail);
  log.Trace("obtain ststem mem info, current free mem: %d", *avail);
  // Equality counts as low: at threshold 100, a reading of 100 reclaims.
  if (threshold >= *avail) {
    log.Trace("start gc when mem full");
    hooks.reclaim();
    return std::chrono::seconds(1);
  }
  return std::chrono::seconds(5);
}

void AutoGcWhenMemFull(int64_t threshold, MemWatchdogHooks hooks) {
  hooks = WithDefaults(std::move(hooks));
  while (hooks.keepGoing()) hooks.sleep(memWatchdogStep(threshold, hooks));
}

void AutoGcWhenMemFull() {
  int64_t threshold = config::Cfg().Worker.MemUsedThreshHold;
  if (threshold == 0) threshold = config::kDefaultMemUsedThreshHold;
  AutoGcWhenMemFull(threshold, {});
}

}  // namespace tidemark::worker
