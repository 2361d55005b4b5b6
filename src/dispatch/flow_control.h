#pragma once
// The agent's admission quotas: a task count and a byte rate per second over a window,
// for the whole agent and optionally per destination bucket.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dispatch/clock.h"
#include "dispatch/task.h"
#include "dispatch/types.h"
#include "util/format.h"
#include "util/result.h"

namespace tidemark::dispatch {

// A quota (per second, window length in seconds) or a set of window counters.
// Thread safety: a plain value.
struct QuotaCfg {
  int64_t QPS = 0;
  int64_t Bandwidth = 0;
  int64_t FlowcontrolInterval = 0;
  bool operator==(const QuotaCfg&) const = default;
};
// %#v: dispatch.QuotaCfg{QPS:1, Bandwidth:2, FlowcontrolInterval:3}
std::string FormatValue(const QuotaCfg& q, const util::FormatSpec& verbSpec);

// The quota state of one task type. Thread safety: guarded by FlowControl's mutex.
struct TaskTypeQuota {
  QuotaCfg totalQuota;
  QuotaCfg totalAddUp;
  std::unordered_map<std::string, QuotaCfg> bucketQuota;
  std::unordered_map<std::string, QuotaCfg> bucketAddUp;
  int64_t baseTimesecond = 0;
};

// An admission answer: code 0 with an empty text, or a code and its text.
// Thread safety: a plain value.
struct CodeResult {
  MigrationErrorCodeType code = CODE_SUCCESS;
  std::string message;
  bool ok() const { return code == CODE_SUCCESS; }
};

// One bucket's quota and its counters of the current window.
// Thread safety: a plain value.
struct BucketQuotaUse {
  std::string bucket;
  QuotaCfg quota;
  QuotaCfg addUp;
};

// The quota state of a task type as read at one moment. When the window has run out
// (`windowOver`), the next check starts a fresh one with zero counters.
// Thread safety: a plain value.
struct QuotaUse {
  QuotaCfg totalQuota;
  QuotaCfg totalAddUp;
  int64_t elapsedSeconds = 0;  // whole seconds since the window began
  bool windowOver = false;
  std::vector<BucketQuotaUse> buckets;  // sorted by name
};

// Thread safety: thread-safe; every operation takes the internal mutex. The task-type
// map is fixed at construction.
class FlowControl {
 public:
  explicit FlowControl(QuotaCfg totalQ, UnixClock clock = SystemUnixSeconds);

  // Admission test for one task; a passing task is counted against the quotas.
  CodeResult Check(const TransferTask& task);

  // Checks of several tasks in a row under one hold of the mutex and one clock reading,
  // as if they all came at that moment. Thread safety: one thread per session.
  class Session {
   public:
    explicit Session(FlowControl& fc) : fc_(fc), lock_(fc.mu_), now_(fc.clock_()) {}
    CodeResult Check(const TransferTask& task) { return fc_.checkLocked(task, now_); }

   private:
    FlowControl& fc_;
    std::unique_lock<std::mutex> lock_;
    int64_t now_;
  };

  Status setTotalQuota(QuotaCfg totalQ, TaskType migrationTaskType);
  Status setBucketQuota(const std::string& bucketname, QuotaCfg bucketquota, TaskType migrationTaskType);
  Status clearBucketQuota(TaskType migrationTaskType);

  // Total quota of a task type (zero when there is none).
  QuotaCfg TotalQuota(TaskType t) const;
  // A bucket's quota of task type 0, and whether it has one.
  std::pair<QuotaCfg, bool> BucketQuota(const std::string& bucket) const;
  // Counters of the current window (total), for inspection.
  QuotaCfg TotalAddUp(TaskType t) const;
  // Quotas and counters of task type 0, for the metrics.
  QuotaUse Use() const;

 private:
  void resetAddup(TaskTypeQuota& quota, int64_t now);
  CodeResult checkLocked(const TransferTask& task, int64_t now);

  UnixClock clock_;
  mutable std::mutex mu_;
  std::unordered_map<TaskType, TaskTypeQuota> quotaMap_;
};

}  // namespace tidemark::dispatch
