// The quota-use gauges read from the flow control: values equal what the quotas admitted, a
// bucket dropped by a reload disappears, and a window that has run out shows no use.
#include "dispatch/quota_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>

namespace tidemark::dispatch {
namespace quota_metrics_test {

struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(5000);
  UnixClock fn() const {
    auto n = now;
    return [n] { return n->load(); };
  }
  void advance(int64_t s) { *now += s; }
};

std::unique_ptr<TransferTask> MakeTask(int64_t size, const std::string& bucket) {
  auto t = std::make_unique<TransferTask>();
  t->ObjectSize = size;
  t->Settings = MakeTransferSettings([&](TransferSettings& s) { s.DstBucketName = bucket; });
  return t;
}

// The value of `family` with bucket label `bucket` ("" for the agent-wide families), if any.
std::optional<double> Value(const std::vector<metrics::GaugeSample>& samples, const std::string& family,
                            const std::string& bucket = "") {
  std::optional<double> found;
  for (const auto& s : samples) {
    if (s.family != family) continue;
    auto b = s.labels.find("bucket");
    if ((b == s.labels.end() ? std::string() : b->second) != bucket) continue;
    EXPECT_FALSE(found) << "two samples of " << family << " " << bucket;
    found = s.value;
  }
  return found;
}

TEST(QuotaUseMetrics, ValuesFollowWhatTheQuotasAdmitted) {
  FakeClock clk;
  FlowControl fc({1000, 1 << 30, 60}, clk.fn());
  ASSERT_TRUE(fc.setBucketQuota("photos", {3, 1000, 1}, OBJECT_TRANSFER).ok());
  ASSERT_TRUE(fc.setBucketQuota("logs", {100, 1 << 20, 1}, OBJECT_TRANSFER).ok());
  for (int i = 0; i < 4; ++i) (void)fc.Check(*MakeTask(200, "photos"));  // the 4th is refused by the bucket QPS
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fc.Check(*MakeTask(50, "logs")).ok());
  ASSERT_TRUE(fc.Check(*MakeTask(7, "other")).ok());  // no bucket quota: total only
  clk.advance(1);

  const auto s = QuotaUseSamples(fc.Use());
  struct Want {
    const char* family;
    const char* bucket;
    double value;
  };
  // One second elapsed: use per second is the count over two seconds of allowance.
  const Want wants[] = {
      {"tidemark_agent_bucket_quota_window_tasks", "photos", 3},
      {"tidemark_agent_bucket_quota_window_bytes", "photos", 600},
      {"tidemark_agent_bucket_quota_used_tasks_per_second", "photos", 1.5},
      {"tidemark_agent_bucket_quota_used_bytes_per_second", "photos", 300},
      {"tidemark_agent_bucket_quota_limit_tasks_per_second", "photos", 3},
      {"tidemark_agent_bucket_quota_limit_bytes_per_second", "photos", 1000},
      {"tidemark_agent_bucket_quota_window_tasks", "logs", 2},
      {"tidemark_agent_bucket_quota_window_bytes", "logs", 100},
      {"tidemark_agent_bucket_quota_used_bytes_per_second", "logs", 50},
      {"tidemark_agent_bucket_quota_limit_bytes_per_second", "logs", 1 << 20},
      // The refused photo was still counted in the totals (it passed the total quota).
      {"tidemark_agent_quota_window_tasks", "", 7},
      {"tidemark_agent_quota_window_bytes", "", 4 * 200 + 2 * 50 + 7},
      {"tidemark_agent_quota_used_tasks_per_second", "", 3.5},
      {"tidemark_agent_quota_limit_tasks_per_second", "", 1000},
      {"tidemark_agent_quota_limit_bytes_per_second", "", 1 << 30},
      {"tidemark_agent_quota_window_elapsed_seconds", "", 1},
  };
  for (const Want& w : wants) {
    auto v = Value(s, w.family, w.bucket);
    ASSERT_TRUE(v) << w.family << " " << w.bucket;
    EXPECT_DOUBLE_EQ(*v, w.value) << w.family << " " << w.bucket;
  }
  EXPECT_FALSE(Value(s, "tidemark_agent_bucket_quota_window_tasks", "other"));
  // Every sample belongs to a served family.
  std::set<std::string> served;
  for (const auto& f : QuotaUseFamilies()) served.insert(f.family);
  for (const auto& x : s) EXPECT_TRUE(served.count(x.family)) << x.family;
}

TEST(QuotaUseMetrics, ReloadDropsRemovedBucketsAndRestartsCounters) {
  FakeClock clk;
  FlowControl fc({1000, 1 << 30, 60}, clk.fn());
  ASSERT_TRUE(fc.setBucketQuota("a", {10, 1 << 20, 1}, OBJECT_TRANSFER).ok());
  ASSERT_TRUE(fc.setBucketQuota("b", {10, 1 << 20, 1}, OBJECT_TRANSFER).ok());
  ASSERT_TRUE(fc.Check(*MakeTask(10, "a")).ok());
  ASSERT_TRUE(fc.Check(*MakeTask(10, "b")).ok());
  // A reload clears the bucket quotas and sets the new list again.
  ASSERT_TRUE(fc.clearBucketQuota(OBJECT_TRANSFER).ok());
  ASSERT_TRUE(fc.setBucketQuota("b", {20, 1 << 20, 1}, OBJECT_TRANSFER).ok());
  const auto s = QuotaUseSamples(fc.Use());
  for (const auto& x : s) EXPECT_NE(x.labels.count("bucket") ? x.labels.at("bucket") : "", "a") << x.family;
  EXPECT_EQ(Value(s, "tidemark_agent_bucket_quota_window_tasks", "b"), 0.0);
  EXPECT_EQ(Value(s, "tidemark_agent_bucket_quota_limit_tasks_per_second", "b"), 20.0);
  EXPECT_EQ(Value(s, "tidemark_agent_quota_window_tasks"), 2.0);  // the window goes on
  ASSERT_TRUE(fc.clearBucketQuota(OBJECT_TRANSFER).ok());
  for (const auto& x : QuotaUseSamples(fc.Use())) EXPECT_EQ(x.labels.count("bucket"), 0u) << x.family;
}

TEST(QuotaUseMetrics, WindowThatRanOutShowsNoUse) {
  FakeClock clk;
  FlowControl fc({1000, 1 << 30, 10}, clk.fn());
  ASSERT_TRUE(fc.setBucketQuota("a", {10, 1 << 20, 1}, OBJECT_TRANSFER).ok());
  ASSERT_TRUE(fc.Check(*MakeTask(10, "a")).ok());
  clk.advance(9);
  EXPECT_EQ(Value(QuotaUseSamples(fc.Use()), "tidemark_agent_bucket_quota_used_tasks_per_second", "a"), 0.1);
  clk.advance(1);  // the next check would start a fresh window
  const auto s = QuotaUseSamples(fc.Use());
  EXPECT_EQ(Value(s, "tidemark_agent_bucket_quota_used_tasks_per_second", "a"), 0.0);
  EXPECT_EQ(Value(s, "tidemark_agent_bucket_quota_window_bytes", "a"), 0.0);
  EXPECT_EQ(Value(s, "tidemark_agent_quota_window_tasks"), 0.0);
  EXPECT_EQ(Value(s, "tidemark_agent_bucket_quota_limit_tasks_per_second", "a"), 10.0);
}

}  // namespace quota_metrics_test
}  // namespace tidemark::dispatch
