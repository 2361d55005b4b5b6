// The allocator tuning the process entry applies: which thresholds it sets, and that freed buffers
// are then reused without new page faults.
#include "util/allocator_tuning.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace tidemark::util {
namespace {

TEST(AllocatorTuning, LeavesWhatTheOperatorSetInGlibcTunables) {
  struct Case {
    std::string tunables;
    bool setMmap, setTrim, setTopPad;
  };
  const Case cases[] = {
      {"", true, true, true},
      {"glibc.malloc.mmap_threshold=1048576", false, true, true},
      {"glibc.malloc.trim_threshold=0", true, false, true},
      {"glibc.malloc.top_pad=0", true, true, false},
      {"glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=0:glibc.malloc.mmap_threshold=65536", false, false, true},
      {"glibc.malloc.arena_max=2", true, true, true},
      // Only a whole key counts, not a longer one or a value that mentions it.
      {"glibc.malloc.mmap_threshold_x=1:glibc.other=glibc.malloc.trim_threshold", true, true, true},
      {"glibc.malloc.mmap_threshold", true, true, true},
  };
  for (const Case& c : cases) {
    const AllocatorTuning plan = PlanAllocatorTuning(c.tunables);
    EXPECT_EQ(plan.setMmapThreshold, c.setMmap) << c.tunables;
    EXPECT_EQ(plan.setTrimThreshold, c.setTrim) << c.tunables;
    EXPECT_EQ(plan.setTopPad, c.setTopPad) << c.tunables;
    EXPECT_EQ(plan.mmapThreshold, int64_t{32} << 20);
    EXPECT_EQ(plan.trimThreshold, int64_t{256} << 20);
    EXPECT_EQ(plan.topPad, int64_t{16} << 20);
  }
}

// Whether transparent huge pages back every anonymous mapping here.
bool HugePagesAlways() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("[always]") != std::string::npos;
}

long MinorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// In a child process (the thresholds are process-wide): fills and frees eight 2 MiB buffers five
// times, as a worker does with object bodies; answers the page faults of the last four rounds.
long FaultsOfRepeatedBuffers(bool tuned) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    bool ok = !tuned || ApplyAllocatorTuning(PlanAllocatorTuning(""));
    long later = 0;
    for (int round = 0; round < 5 && ok; ++round) {
      const long before = MinorFaults();
      void* blocks[8];
      for (void*& b : blocks) {
        b = std::malloc(2 << 20);
        if (b) std::memset(b, 1, 2 << 20);
        ok = ok && b != nullptr;
      }
      for (void* b : blocks) std::free(b);
      if (round > 0) later += MinorFaults() - before;
    }
    if (!ok) later = -1;
    const bool written = write(fds[1], &later, sizeof(later)) == static_cast<ssize_t>(sizeof(later));
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  long got = -1;
  if (pid < 0 || read(fds[0], &got, sizeof(got)) != static_cast<ssize_t>(sizeof(got))) got = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return got;
}

TEST(AllocatorTuning, FreedBuffersAreReusedWithoutNewPageFaults) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces glibc's";
#endif
  // 16 MiB per round is 4096 pages: untuned, glibc hands the freed top of the heap back and
  // every round faults all of it in again (on a machine that backs the heap with 2 MiB pages,
  // far fewer faults each: there the untuned count shows nothing and is not checked).
  const long untuned = FaultsOfRepeatedBuffers(false);
  const long tuned = FaultsOfRepeatedBuffers(true);
  ASSERT_GE(untuned, 0);
  ASSERT_GE(tuned, 0);
  EXPECT_LT(tuned, 256) << "tuned rounds reuse the freed buffers (untuned: " << untuned << " faults)";
  if (!HugePagesAlways()) {
    EXPECT_GT(untuned, 4 * 2048) << "the untuned rounds should fault their buffers in again";
  }
}

}  // namespace
}  // namespace tidemark::util
