/*
 * Runs the memory watchdog through injected hooks, first one step at a time and then as a loop. A
 * step reads the available memory, publishes it in a shared atomic, reclaims when it is at or
 * below the threshold and returns how long to sleep.
 */
#include "worker/mem_watchdog.h"

#include <gtest/gtest.h>

#include <vector>

namespace tidemark::worker {
namespace {

TEST(MemWatchdog, StepsByAvailableMemory) {
  struct Case {
    const char* name;
    bool readFails;
    int64_t available;
    int64_t threshold;
    int reclaims;
    int sleepSeconds;
  } cases[] = {
      {"plenty of memory polls every 5 s", false, 10'000, 100, 0, 5},
      {"equal to the threshold reclaims and polls every second", false, 100, 100, 1, 1},
      {"below the threshold reclaims", false, 50, 100, 1, 1},
      {"failed reading waits 5 s without reclaiming", true, 0, 100, 0, 5},
  };
  for (const auto& c : cases) {
    int reclaims = 0;
    MemWatchdogHooks h;
    h.readAvailable = [&]() -> Result<int64_t> {
      if (c.readFails) return Error("no meminfo");
      return c.available;
    };
    h.reclaim = [&] { ++reclaims; };
    // A value that no row reads, so an untouched atomic can be told from an updated one after a
    // failed reading.
    TotalAvaliebleMem().store(-7);
    auto d = memWatchdogStep(c.threshold, h);
    EXPECT_EQ(d.count(), c.sleepSeconds) << c.name;
    EXPECT_EQ(reclaims, c.reclaims) << c.name;
    if (!c.readFails) {
      EXPECT_EQ(TotalAvaliebleMem().load(), c.available) << c.name;
    } else {
      EXPECT_EQ(TotalAvaliebleMem().load(), -7) << c.name;
    }
  }
}

TEST(MemWatchdog, LoopSleepsWhatEachStepSays) {
  std::vector<int64_t> readings = {500, 50, 50, 500};
  size_t i = 0;
  std::vector<int> sleeps;
  MemWatchdogHooks h;
  h.readAvailable = [&]() -> Result<int64_t> { return readings[i++]; };
  h.reclaim = [] {};
  h.sleep = [&](std::chrono::seconds d) { sleeps.push_back(static_cast<int>(d.count())); };
  // Ends the loop once the four readings are used up. Against a threshold of 100 they give sleeps
  // of 5, 1, 1 and 5 seconds.
  h.keepGoing = [&] { return i < readings.size(); };
  AutoGcWhenMemFull(100, h);
  EXPECT_EQ(sleeps, (std::vector<int>{5, 1, 1, 5}));
}

}  // namespace
}  // namespace tidemark::worker
