/*
 * Checks the admission arithmetic of FlowControl on a clock moved by hand. Within a window the
 * allowance is the quota times the elapsed seconds plus one, so a quota of 10 permits 10 tasks at
 * once and 60 after five seconds. Check tests and counts a task against the total first and then
 * against its bucket, both in the same window. Replacing a quota changes the allowance but not
 * what has been counted.
 */
#include "dispatch/flow_control.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tidemark::dispatch {
namespace {

struct FakeClock {
  // Shared with every function returned by fn(), so advance() reaches a FlowControl that already
  // holds its clock.
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1000);
  UnixClock fn() const {
    auto n = now;
    return [n] { return n->load(); };
  }
  void advance(int64_t s) { *now += s; }
};

std::unique_ptr<TransferTask> MakeTask(int64_t size, const std::string& bucket = "b") {
  auto t = std::make_unique<TransferTask>();
  t->ObjectSize = size;
  t->Settings = MakeTransferSettings([&](TransferSettings& s) { s.DstBucketName = bucket; });
  return t;
}
// Dereferences a temporary that is destroyed at the end of the full expression: fine as an
// argument to Check, but a reference bound to it would dangle.
#define Task(...) (*MakeTask(__VA_ARGS__))

TEST(FlowControlTest, QpsWindowAllowsUnusedAllowanceLater) {
  FakeClock clk;
  FlowControl fc({10, 1 << 30, 60}, clk.fn());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(fc.Check(Task(1)).ok()) << i;
  auto r = fc.Check(Task(1));
  EXPECT_EQ(r.code, CODE_TASK_QUOTA_REACHED);
  EXPECT_EQ(r.message, "task qps reach quota");
  clk.advance(5);
  // 10 * (5 + 1) = 60 are allowed by now and 10 are spent, which leaves 50.
  int passed = 0;
  while (fc.Check(Task(1)).ok()) ++passed;
  EXPECT_EQ(passed, 50);  // 60 in total once 5 seconds have elapsed
}

TEST(FlowControlTest, BandwidthChargesLargeObjectAtAllowance) {
  FakeClock clk;
  FlowControl fc({1000000, 1000, 60}, clk.fn());
  // An object larger than the allowance of 1000 would never fit, so it is judged as if it had 1000
  // bytes and passes while the window is unused.
  EXPECT_TRUE(fc.Check(Task(5000)).ok());
  auto r = fc.Check(Task(5000));
  EXPECT_EQ(r.code, CODE_TASK_QUOTA_REACHED);
  EXPECT_EQ(r.message, "task bandwith reach quota");
  EXPECT_EQ(fc.TotalAddUp(0).Bandwidth, 5000);  // counted at full size
  clk.advance(3);
  EXPECT_FALSE(fc.Check(Task(1)).ok());  // 4000 allowed, 5000 counted
  EXPECT_FALSE(fc.Check(Task(0)).ok());  // over the allowance even an empty object waits
  clk.advance(1);
  EXPECT_FALSE(fc.Check(Task(1)).ok());  // exactly 5000 allowed: nothing left
  EXPECT_TRUE(fc.Check(Task(0)).ok());
  // Five seconds in, 6000 are allowed against 5000 counted. The refused checks added nothing.
  clk.advance(1);
  EXPECT_TRUE(fc.Check(Task(1)).ok());
}

// The limit is inclusive: 400 + 600 reaches 1000 exactly and passes, while 1000 + 1 does not.
TEST(FlowControlTest, ObjectEqualToTheRemainingAllowanceIsAdmitted) {
  struct Case {
    const char* name;
    int64_t first, second;
    bool secondOk;
  } cases[] = {
      {"exactly the rest", 400, 600, true},
      {"one byte less", 400, 599, true},
      {"the whole allowance at once", 1000, 0, true},
      {"nothing left", 1000, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clk;
    FlowControl fc({1000000, 1000, 60}, clk.fn());
    ASSERT_TRUE(fc.Check(Task(c.first)).ok());
    EXPECT_EQ(fc.Check(Task(c.second)).ok(), c.secondOk);
    if (c.secondOk) {
      EXPECT_EQ(fc.TotalAddUp(0).Bandwidth, c.first + c.second);
    }
  }
}

// A zero count or bandwidth in the total refuses even an empty object on an unused window, with a
// message of its own.
TEST(FlowControlTest, ZeroTotalQuotaRefusesEverything) {
  struct Case {
    QuotaCfg q;
  };
  for (const auto& c : {Case{{0, 100, 60}}, Case{{100, 0, 60}}, Case{{0, 0, 0}}}) {
    FlowControl fc(c.q);
    auto r = fc.Check(Task(0));
    EXPECT_EQ(r.code, CODE_TASK_QUOTA_REACHED);
    EXPECT_EQ(r.message, "reach quota");
  }
}

TEST(FlowControlTest, ZeroWindowRestartsAtEveryCheck) {
  FakeClock clk;
  // With a window of 0 the counters restart before each check, and 1000 bytes against a bandwidth
  // of 1 pass as an oversized object on an unused window.
  FlowControl fc({1, 1, 0}, clk.fn());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(fc.Check(Task(1000)).ok());
}

TEST(FlowControlTest, BucketQuotaSharesWindowAndLeavesTotalCounted) {
  FakeClock clk;
  FlowControl fc({1000, 1 << 30, 60}, clk.fn());
  // The bucket's own interval of 999 has no effect, since time is measured in the total's window.
  // The last argument is the task type.
  ASSERT_TRUE(fc.setBucketQuota("b1", {1, 1 << 30, 999}, 0).ok());
  EXPECT_TRUE(fc.Check(Task(1, "b1")).ok());
  auto r = fc.Check(Task(1, "b1"));
  EXPECT_EQ(r.code, CODE_TASK_QUOTA_REACHED);
  EXPECT_EQ(r.message, "bucket level task qps reach quota");
  EXPECT_EQ(fc.TotalAddUp(0).QPS, 2);  // refused by the bucket, still counted in total
  EXPECT_TRUE(fc.Check(Task(1, "other")).ok());
  // The bucket now allows 1 * (2 + 1) = 3. One was admitted earlier and the refusal was not
  // counted there, so two more fit.
  clk.advance(2);
  EXPECT_TRUE(fc.Check(Task(1, "b1")).ok());
  EXPECT_TRUE(fc.Check(Task(1, "b1")).ok());
  EXPECT_FALSE(fc.Check(Task(1, "b1")).ok());  // k=2: at most 3

  // A zero bandwidth is milder for a bucket than for the total: empty objects still pass, and only
  // a task with bytes is refused.
  ASSERT_TRUE(fc.setBucketQuota("bw", {1000, 0, 1}, 0).ok());
  EXPECT_TRUE(fc.Check(Task(0, "bw")).ok());
  r = fc.Check(Task(1, "bw"));
  EXPECT_EQ(r.message, "bucket level task bandwith reach quota");

  ASSERT_TRUE(fc.setBucketQuota("q0", {0, 1000, 1}, 0).ok());
  EXPECT_EQ(fc.Check(Task(0, "q0")).message, "bucket level task qps reach quota");

  ASSERT_TRUE(fc.clearBucketQuota(0).ok());
  EXPECT_TRUE(fc.Check(Task(1, "q0")).ok());
  EXPECT_FALSE(fc.BucketQuota("b1").second);
}

TEST(FlowControlTest, SetTotalKeepsWindowAndCounters) {
  FakeClock clk;
  FlowControl fc({2, 1 << 30, 60}, clk.fn());
  EXPECT_TRUE(fc.Check(Task(1)).ok());
  EXPECT_TRUE(fc.Check(Task(1)).ok());
  ASSERT_TRUE(fc.setTotalQuota({3, 1 << 30, 60}, 0).ok());
  EXPECT_EQ(fc.TotalAddUp(0).QPS, 2);
  EXPECT_TRUE(fc.Check(Task(1)).ok());
  EXPECT_FALSE(fc.Check(Task(1)).ok());
  // Setting a quota for an unknown task type is an error, but clearing one succeeds and reading
  // one gives an all-zero quota.
  EXPECT_EQ(fc.setTotalQuota({}, 7).error().text, "no such task type 7");
  EXPECT_EQ(fc.setBucketQuota("x", {}, 7).error().text, "no such task type 7");
  EXPECT_TRUE(fc.clearBucketQuota(7).ok());
  EXPECT_EQ(fc.TotalQuota(7), QuotaCfg{});
}

TEST(FlowControlTest, HugeQuotasDoNotOverflow) {
  FakeClock clk;
  const int64_t big = std::numeric_limits<int64_t>::max();
  // Both the allowance, big * 1001, and the running sum of five times big / 2 exceed int64_t. If
  // either wrapped to a negative number, a check would be refused. The window is longer than the
  // 1000 seconds, so it does not restart and hide this.
  FlowControl fc({big, big, 1 << 20}, clk.fn());
  clk.advance(1000);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(fc.Check(Task(big / 2)).ok());
}

TEST(FlowControlTest, QuotaFormatsLikeRecord) {
  QuotaCfg q{10, 1048576, 1};
  // The reload log lines are built with this format, so a change here alters them too.
  EXPECT_EQ(util::Format("%#v", q), "dispatch.QuotaCfg{QPS:10, Bandwidth:1048576, FlowcontrolInterval:1}");
  EXPECT_EQ(util::Format("%+v", q), "{QPS:10 Bandwidth:1048576 FlowcontrolInterval:1}");
}

// The files of a test target compile together in unity batches.
#undef Task

}  // namespace
}  // namespace tidemark::dispatch
