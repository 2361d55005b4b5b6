/*
 * Drives two separate budgets, bandwidth and memory, and the readers that look up available
 * memory. Check takes a ration of bandwidth and CheckMem a ration of memory; Reset gets the same
 * size again and gives the ration back, its flag deciding whether memory goes back too. Where a
 * caller has to wait, it runs on a second thread with a recording sleeper, and the test returns
 * the ration once a sleep has been seen. The memory readers are tried on small text files as well
 * as on the system's own figures.
 */
#include "worker/flow_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "config/configure.h"

namespace tidemark::worker {
namespace {

constexpr int64_t MB = 1024 * 1024;

// A sleeper that records every wait and lets the test see that a caller is waiting.
struct WaitProbe {
  // Guards waits, which the sleeping thread appends to while the test thread counts its entries.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::milliseconds> waits;
  // The callable keeps a pointer to this probe, so the probe has to outlive the FlowControl that
  // holds it. It yields instead of sleeping, so a recorded duration is what was asked for, not
  // time spent.
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) {
      {
        std::lock_guard<std::mutex> lock(mu);
        waits.push_back(d);
      }
      cv.notify_all();
      std::this_thread::yield();
    };
  }
  // The predicate looks at the count, so sleeps recorded before this call are not missed.
  void awaitWaits(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return waits.size() >= n; });
  }
};

TEST(FlowControlTest, RationIsCappedBySizeMultiSizeAndTotal) {
  struct Case {
    // wantTaken is min(total, maxMulti, size), or 0 when the size is not positive. The third row
    // gives min(50, 80, 70) = 50.
    int64_t total, maxMulti, size, wantTaken;
  };
  const Case cases[] = {
      {100 * MB, 80 * MB, 60 * MB, 60 * MB},
      {100 * MB, 80 * MB, 10240 * MB, 80 * MB},  // 10 GB object takes maxMultiSize
      {50 * MB, 80 * MB, 70 * MB, 50 * MB},      // larger than the budget takes the whole budget
      {100 * MB, 80 * MB, 0, 0},
      {100 * MB, 80 * MB, -1, 0},                // no size: nothing taken
  };
  for (const auto& c : cases) {
    // The budget is untouched when the caller arrives, so being asked to sleep at all is a
    // failure.
    FlowControl fc(c.total, c.maxMulti, c.total, [](std::chrono::milliseconds) { FAIL() << "must not wait"; });
    fc.Check(c.size);
    fc.CheckMem(c.size, 7);
    EXPECT_EQ(fc.availableBandWidth(), c.total - c.wantTaken) << c.size;
    EXPECT_EQ(fc.availableMemUsed(), c.total - c.wantTaken) << c.size;
    fc.Reset(c.size, true);
    EXPECT_EQ(fc.availableBandWidth(), c.total);
    EXPECT_EQ(fc.availableMemUsed(), c.total);
  }
}

TEST(FlowControlTest, SecondTaskWaitsUntilFirstGivesBack) {
  WaitProbe probe;
  FlowControl fc(100 * MB, 80 * MB, 100 * MB, probe.sleeper());
  fc.Check(60 * MB);
  std::atomic<bool> admitted{false};
  std::thread second([&] {
    fc.Check(50 * MB);
    admitted = true;
  });
  // Of 100 MB, 60 are taken and 40 remain, too few for 50. A second recorded sleep shows that the
  // caller came back from the first one and was still refused, so the check below does not merely
  // win a race.
  probe.awaitWaits(2);
  EXPECT_FALSE(admitted.load());
  fc.Reset(60 * MB, false);
  second.join();
  // waits is read without its mutex here because the thread that appended to it has been joined.
  EXPECT_EQ(probe.waits.front(), std::chrono::milliseconds(200));
  EXPECT_TRUE(admitted.load());
  // 40 left + 60 returned - 50 taken by the second caller = 50.
  EXPECT_EQ(fc.availableBandWidth(), 50 * MB);
  EXPECT_EQ(fc.availableMemUsed(), 100 * MB);  // nobody took memory
}

TEST(FlowControlTest, MemoryRationWaitsInTwoSecondSteps) {
  WaitProbe probe;
  FlowControl fc(100 * MB, 80 * MB, 100 * MB, probe.sleeper());
  fc.CheckMem(80 * MB, 1);
  // 80 of 100 MB are taken, so 30 does not fit into the remaining 20. After the give-back, 100 -
  // 30 leaves the 70 expected below.
  std::thread second([&] { fc.CheckMem(30 * MB, 2); });
  probe.awaitWaits(1);
  fc.Reset(80 * MB, true);
  second.join();
  EXPECT_EQ(probe.waits.front(), std::chrono::milliseconds(2000));
  EXPECT_EQ(fc.availableMemUsed(), 70 * MB);
}

TEST(FlowControlTest, LoweredTotalMakesAvailableNegativeUntilEnoughReturns) {
  WaitProbe probe;
  FlowControl fc(100 * MB, 80 * MB, 100 * MB, probe.sleeper());
  fc.Check(80 * MB);
  ASSERT_TRUE(fc.setTotalQuota(50 * MB).ok());
  EXPECT_EQ(fc.totalBandWidth(), 50 * MB);
  // A new total moves the available amount by the same difference: 100 - 80 = 20, and lowering the
  // total by 50 makes it -30. The ration already handed out is not called back.
  EXPECT_EQ(fc.availableBandWidth(), -30 * MB);
  std::atomic<bool> admitted{false};
  std::thread next([&] {
    fc.Check(10 * MB);
    admitted = true;
  });
  probe.awaitWaits(1);
  EXPECT_FALSE(admitted.load());
  // The give-back is computed from the current total: min(50, 80, 80) = 50.
  fc.Reset(80 * MB, false);
  next.join();
  EXPECT_EQ(fc.availableBandWidth(), 10 * MB);
  // Unchanged value: nothing moves.
  ASSERT_TRUE(fc.setTotalQuota(50 * MB).ok());
  EXPECT_EQ(fc.availableBandWidth(), 10 * MB);
  // No memory is taken at this point, so total and available both drop from 100 to 40 MB.
  ASSERT_TRUE(fc.setMaxMemUsed(40 * MB).ok());
  EXPECT_EQ(fc.totalMemUsed(), 40 * MB);
  EXPECT_EQ(fc.availableMemUsed(), 40 * MB);
}

TEST(FlowControlTest, ManyThreadsNeverExceedTheBudget) {
  // With rations of at most 40 from a budget of 100, two of the largest fit together and a third
  // has to wait, so eight threads do contend.
  FlowControl fc(100, 40, 100, [](std::chrono::milliseconds) { std::this_thread::yield(); });
  std::atomic<int64_t> inUse{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int64_t size = 10 + (t * 7 + i) % 50;  // 10..59, ration min(size, 40)
        fc.Check(size);
        const int64_t ration = std::min<int64_t>(size, 40);
        // The compound assignment returns the sum including this thread's own ration in one atomic
        // step, so no other thread's addition is mixed in afterwards.
        int64_t now = inUse += ration;
        int64_t p = peak.load();
        // A failed exchange reloads p, so the loop ends once this value is stored or another
        // thread has recorded one at least as high.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        // This must come before Reset. Once the ration is back, another thread may be admitted and
        // add its own, and inUse could pass 100 although the budget was kept.
        inUse -= ration;
        fc.Reset(size, false);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(peak.load(), 100);
  EXPECT_GT(peak.load(), 0);
  EXPECT_EQ(fc.availableBandWidth(), 100);
}

TEST(FlowControlTest, CheckMemUsedWaitsForFreeMemory) {
  std::vector<Result<int64_t>> answers = {Error("boom"), int64_t{10}, int64_t{50}, int64_t{51}};
  size_t next = 0;
  std::vector<std::chrono::milliseconds> waits;
  // The answers are consumed in order, and at() throws if a fifth look is made. The fourth, 51, is
  // the first above 50 and ends the loop without another sleep.
  checkMemUsed(50, 3, [&]() -> Result<int64_t> { return answers.at(next++); },
               [&](std::chrono::milliseconds d) { waits.push_back(d); });
  EXPECT_EQ(next, 4u);
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[0], std::chrono::milliseconds(3000));  // failed look
  EXPECT_EQ(waits[1], std::chrono::milliseconds(2000));  // 10 <= 50
  EXPECT_EQ(waits[2], std::chrono::milliseconds(2000));  // 50 is not above 50
}

TEST(FlowControlTest, AvailableMemoryFromMeminfo) {
  auto real = AvailableMemoryBytes();
  ASSERT_TRUE(real.ok()) << real.error().text;
  EXPECT_GT(*real, 0);
  const std::string path = ::testing::TempDir() + "/meminfo-test";
  // The temporary stream is closed at the end of the statement, so the text is on disk before it
  // is read. MemFree is there to show that the reader picks MemAvailable.
  std::ofstream(path) << "MemTotal:       16000 kB\nMemFree:  100 kB\nMemAvailable:    2048 kB\n";
  auto fake = AvailableMemoryBytes(path);
  ASSERT_TRUE(fake.ok());
  EXPECT_EQ(*fake, 2048 * 1024);
  std::ofstream(path, std::ios::trunc) << "MemTotal: 1 kB\n";
  EXPECT_FALSE(AvailableMemoryBytes(path).ok());
  std::remove(path.c_str());
  EXPECT_FALSE(AvailableMemoryBytes("/nonexistent/meminfo").ok());
}

TEST(FlowControlTest, MemAvailableReaderKeepsAFreshReadingAndReadsAgainWhenItAges) {
  const std::string path = ::testing::TempDir() + "/meminfo-reader-test";
  // Truncates and rewrites the same file instead of replacing it, so a reader that holds it open
  // sees the new text.
  auto write = [&](const char* text) { std::ofstream(path, std::ios::trunc) << text; };
  write("MemTotal:       16000 kB\nMemAvailable:    2048 kB\n");
  {
    MemAvailableReader cached(path, std::chrono::hours(1));
    auto first = cached.Read();
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ(*first, 2048 * 1024);
    write("MemTotal:       16000 kB\nMemAvailable:    4096 kB\n");
    auto second = cached.Read();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, 2048 * 1024) << "a reading younger than its age limit is handed out again";
  }
  // With an age limit of zero a reading is not reused, so the rewrites below show up at once.
  MemAvailableReader fresh(path, std::chrono::milliseconds(0));
  auto a = fresh.Read();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 4096 * 1024);
  // The file stays open and is read again from its start, as /proc/meminfo is rendered anew.
  write("MemAvailable:      1 kB\n");
  auto b = fresh.Read();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, 1024);
  write("MemTotal: 1 kB\n");
  // Once the MemAvailable line is gone the reader has to fail, not repeat the 1024 it returned
  // before.
  EXPECT_FALSE(fresh.Read().ok());
  std::remove(path.c_str());

  MemAvailableReader missing("/nonexistent/meminfo");
  EXPECT_FALSE(missing.Read().ok());
  MemAvailableReader real;
  auto r = real.Read();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_GT(*r, 0);
}

TEST(FlowControlTest, MemoryRationCoversPartsGrownPastTheBlockSize) {
  // BlockSize 8 MiB, 4 parts in flight. Up to 10000 parts the part size is the block size;
  // a 5 TiB object needs parts of 525 MiB (5 TiB / 10000, rounded up to whole MiB).
  constexpr int64_t GiB = 1024 * MB;
  // wantMem is the object size when it is below one block, otherwise 4 parts of the grown part
  // size. One byte past 10000 blocks raises the part from 8 to 9 MiB, so 36 MiB are taken.
  struct Case {
    const char* name;
    int64_t size;
    int64_t wantMem;
  } cases[] = {
      {"below one block", 5 * MB, 5 * MB},
      {"10000 parts exactly", 10000 * 8 * MB, 4 * 8 * MB},
      {"one byte past 10000 parts", 10000 * 8 * MB + 1, 4 * 9 * MB},
      {"5 TiB", 5 * 1024 * GiB, 4 * 525 * MB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowControl fc(100 * GiB, PartShape{8 * MB, 4}, 100 * GiB, [](std::chrono::milliseconds) { FAIL() << "must not wait"; });
    fc.CheckMem(c.size, 1);
    EXPECT_EQ(fc.availableMemUsed(), 100 * GiB - c.wantMem);
    fc.Check(c.size);  // the bandwidth ration stays within BlockSize x MultiMaxConcurrency
    EXPECT_EQ(fc.availableBandWidth(), 100 * GiB - std::min(c.size, 32 * MB));
    // Reset has to derive both rations from the size again: for 5 TiB that is 2100 MiB of memory
    // but 32 MiB of bandwidth.
    fc.Reset(c.size, true);
    EXPECT_EQ(fc.availableMemUsed(), 100 * GiB);
    EXPECT_EQ(fc.availableBandWidth(), 100 * GiB);
  }
}

TEST(FlowControlTest, ReloadAppliesPositiveTotalsOnly) {
  struct Case {
    int64_t mbps, gib, wantBw, wantMem;
  };
  // One unit of mbps becomes 131072 bytes and one of gib 1073741824. Zero or negative values leave
  // the 1000 and 2000 given to the constructor, each setting judged by itself.
  const Case cases[] = {
      {8, 2, 8 * 131072, 2 * 1073741824LL},
      {0, 0, 1000, 2000},
      {-5, 3, 1000, 3 * 1073741824LL},
  };
  for (const auto& c : cases) {
    FlowControl fc(1000, 500, 2000);
    config::Configure cur, fresh;
    fresh.Worker.MaxBandWidth = c.mbps;
    fresh.Worker.MaxMemUsed = c.gib;
    EXPECT_TRUE(loadClientFlowControl(cur, fresh, fc));
    EXPECT_EQ(fc.totalBandWidth(), c.wantBw);
    EXPECT_EQ(fc.totalMemUsed(), c.wantMem);
  }
}

}  // namespace
}  // namespace tidemark::worker
