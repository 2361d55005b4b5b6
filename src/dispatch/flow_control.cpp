/*
 * Decides whether a task may go out now by counting tasks and bytes in a time window against a
 * total quota and an optional quota per destination bucket. Check and Session both end in
 * checkLocked, which restarts an expired window, then charges the total and after it the bucket.
 * The keys of quotaMap_ are fixed by the constructor, so they are looked up without the lock, but
 * the state behind them is touched only under mu_.
 */
#include "dispatch/flow_control.h"

#include <algorithm>
#include <limits>

namespace tidemark::dispatch {

std::string FormatValue(const QuotaCfg& q, const util::FormatSpec& verbSpec) {
  if (verbSpec.sharp) {
    return util::Format("dispatch.QuotaCfg{QPS:%d, Bandwidth:%d, FlowcontrolInterval:%d}", q.QPS, q.Bandwidth,
                        q.FlowcontrolInterval);
  }
  if (verbSpec.plus) return util::Format("{QPS:%d Bandwidth:%d FlowcontrolInterval:%d}", q.QPS, q.Bandwidth, q.FlowcontrolInterval);
  return util::Format("{%d %d %d}", q.QPS, q.Bandwidth, q.FlowcontrolInterval);
}

namespace {

// Allowance per second times elapsed seconds; saturates instead of overflowing so that
// very large ("unlimited") quotas stay unlimited.
int64_t Allowance(int64_t per_second, int64_t seconds) {
  int64_t out;
  // Operands of different sign overflow downwards, all others upwards.
  if (__builtin_mul_overflow(per_second, seconds, &out)) {
    return (per_second < 0) != (seconds < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t out;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone gives
  // the direction.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// The count and byte tests shared by the total and the bucket quota; counts on success.
CodeResult CountAndCharge(const QuotaCfg& quota, QuotaCfg& addup, int64_t timeInterval, int64_t objectSize,
                          const char* qps_msg, const char* bw_msg) {
  // The allowance grows during the window, and unused parts carry over within it. The added 1
  // opens the first second: QPS 10 allows 10 tasks at second 0 and 50 in total by second 4.
  int64_t availableQPS = Allowance(quota.QPS, SatAdd(timeInterval, 1));
  if (availableQPS < SatAdd(addup.QPS, 1)) return {CODE_TASK_QUOTA_REACHED, qps_msg};
  int64_t availableBandwith = Allowance(quota.Bandwidth, SatAdd(timeInterval, 1));
  int64_t charge = objectSize;
  // Lets an object as large as the whole allowance pass while any of it is left; otherwise a very
  // large object might never be admitted. With 100 available, 30 used and an object of 250, the
  // charge is cut to 70 and the test passes. An object of 80 is not cut, and 110 exceeds 100, so
  // it must wait.
  if (charge >= availableBandwith && addup.Bandwidth < availableBandwith) charge = availableBandwith - addup.Bandwidth;
  if (SatAdd(addup.Bandwidth, charge) > availableBandwith) return {CODE_TASK_QUOTA_REACHED, bw_msg};
  addup.QPS = SatAdd(addup.QPS, 1);
  // The full size is counted, not the reduced charge, so later tasks pay for the excess. In the
  // example the counter becomes 280, and a further object of 10 waits until the allowance reaches
  // 300 at second 2.
  addup.Bandwidth = SatAdd(addup.Bandwidth, objectSize);
  return {};
}

}  // namespace

FlowControl::FlowControl(QuotaCfg totalQ, UnixClock clock) : clock_(std::move(clock)) {
  TaskTypeQuota q;
  q.totalQuota = totalQ;
  q.baseTimesecond = clock_();
  quotaMap_.emplace(OBJECT_TRANSFER, std::move(q));
}

void FlowControl::resetAddup(TaskTypeQuota& quota, int64_t now) {
  quota.baseTimesecond = now;
  quota.totalAddUp.QPS = 0;
  quota.totalAddUp.Bandwidth = 0;
  // Bucket counters are zeroed, not erased, because checkLocked applies a bucket quota only when
  // its counter entry exists.
  for (auto& [name, addup] : quota.bucketAddUp) {
    addup.QPS = 0;
    addup.Bandwidth = 0;
  }
}

CodeResult FlowControl::Check(const TransferTask& task) {
  if (quotaMap_.find(task.Type) == quotaMap_.end()) return {};
  std::lock_guard<std::mutex> lock(mu_);
  // The clock is read after the lock is taken, so time spent waiting for the mutex is included.
  return checkLocked(task, clock_());
}

// The caller must hold mu_. A task type without quota state passes uncounted.
CodeResult FlowControl::checkLocked(const TransferTask& task, int64_t now) {
  auto it = quotaMap_.find(task.Type);
  if (it == quotaMap_.end()) return {};
  TaskTypeQuota& q = it->second;
  if (q.totalQuota.QPS == 0 || q.totalQuota.Bandwidth == 0) return {CODE_TASK_QUOTA_REACHED, "reach quota"};
  int64_t timeInterval = now - q.baseTimesecond;
  // The total's interval governs the bucket counters too; a bucket's own FlowcontrolInterval is
  // not consulted. With an interval of 10 a window covers seconds 0 to 9.
  if (timeInterval >= q.totalQuota.FlowcontrolInterval) {
    resetAddup(q, now);
    timeInterval = 0;
  }
  // Read once from the atomic, so the total and the bucket are charged the same size.
  const int64_t size = task.ObjectSize.load();
  CodeResult r = CountAndCharge(q.totalQuota, q.totalAddUp, timeInterval, size, "task qps reach quota",
                                "task bandwith reach quota");
  if (!r.ok()) return r;
  if (q.bucketQuota.empty()) return {};
  auto bq = q.bucketQuota.find(task.Settings->DstBucketName);
  auto ba = q.bucketAddUp.find(task.Settings->DstBucketName);
  if (bq != q.bucketQuota.end() && ba != q.bucketAddUp.end()) {
    return CountAndCharge(bq->second, ba->second, timeInterval, size, "bucket level task qps reach quota",
                          "bucket level task bandwith reach quota");
  }
  return {};
}

Status FlowControl::setTotalQuota(QuotaCfg totalQ, TaskType migrationTaskType) {
  auto it = quotaMap_.find(migrationTaskType);
  if (it == quotaMap_.end()) return util::Errorf("no such task type %d", migrationTaskType);
  std::lock_guard<std::mutex> lock(mu_);
  // Counters and window start are kept, so the new rate applies to the window already running.
  // Lowering QPS to 2 at second 4 with 30 tasks counted allows only 10, and tasks are refused
  // until the window restarts or the allowance catches up.
  it->second.totalQuota = totalQ;
  return Ok();
}

Status FlowControl::setBucketQuota(const std::string& bucketname, QuotaCfg bucketquota, TaskType migrationTaskType) {
  auto it = quotaMap_.find(migrationTaskType);
  if (it == quotaMap_.end()) return util::Errorf("no such task type %d", migrationTaskType);
  std::lock_guard<std::mutex> lock(mu_);
  it->second.bucketQuota[bucketname] = bucketquota;
  // Quota and counter entries are created and cleared as a pair. The new counter starts at zero
  // even in the middle of a window.
  it->second.bucketAddUp[bucketname] = QuotaCfg{};
  return Ok();
}

Status FlowControl::clearBucketQuota(TaskType migrationTaskType) {
  auto it = quotaMap_.find(migrationTaskType);
  if (it == quotaMap_.end()) return Ok();
  std::lock_guard<std::mutex> lock(mu_);
  it->second.bucketQuota.clear();
  it->second.bucketAddUp.clear();
  return Ok();
}

QuotaCfg FlowControl::TotalQuota(TaskType t) const {
  auto it = quotaMap_.find(t);
  if (it == quotaMap_.end()) return {};
  std::lock_guard<std::mutex> lock(mu_);
  return it->second.totalQuota;
}

QuotaCfg FlowControl::TotalAddUp(TaskType t) const {
  auto it = quotaMap_.find(t);
  if (it == quotaMap_.end()) return {};
  std::lock_guard<std::mutex> lock(mu_);
  return it->second.totalAddUp;
}

// Only reports: an expired window is flagged in windowOver, and its old counters stay until the
// next check resets them.
QuotaUse FlowControl::Use() const {
  QuotaUse u;
  auto it = quotaMap_.find(OBJECT_TRANSFER);
  if (it == quotaMap_.end()) return u;
  const int64_t now = clock_();
  {
    std::lock_guard<std::mutex> lock(mu_);
    const TaskTypeQuota& q = it->second;
    u.totalQuota = q.totalQuota;
    u.totalAddUp = q.totalAddUp;
    u.elapsedSeconds = std::max<int64_t>(0, now - q.baseTimesecond);  // a reset may follow our clock read
    u.buckets.reserve(q.bucketQuota.size());
    for (const auto& [name, quota] : q.bucketQuota) {
      auto a = q.bucketAddUp.find(name);
      u.buckets.push_back({name, quota, a == q.bucketAddUp.end() ? QuotaCfg{} : a->second});
    }
  }
  u.windowOver = u.elapsedSeconds >= u.totalQuota.FlowcontrolInterval;
  // Sorted after the lock is released, since the list is a private copy and admissions need not
  // wait for it.
  std::sort(u.buckets.begin(), u.buckets.end(),
            [](const BucketQuotaUse& a, const BucketQuotaUse& b) { return a.bucket < b.bucket; });
  return u;
}

// The flag tells a bucket without a quota from one whose quota is all zeros.
std::pair<QuotaCfg, bool> FlowControl::BucketQuota(const std::string& bucket) const {
  auto it = quotaMap_.find(OBJECT_TRANSFER);
  if (it == quotaMap_.end()) return {QuotaCfg{}, false};
  std::lock_guard<std::mutex> lock(mu_);
  auto b = it->second.bucketQuota.find(bucket);
  if (b == it->second.bucketQuota.end()) return {QuotaCfg{}, false};
  return {b->second, true};
}

}  // namespace tidemark::dispatch
