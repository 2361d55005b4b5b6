/*
 * Turns a snapshot of the flow control's counters into gauge samples and hooks that conversion
 * into the metrics scrape. Registration passes the family list once, along with a callback that
 * takes a new snapshot and converts it each time it runs. The name constants tie the two halves
 * together: the family list and the samples must use the same ones.
 */
#include "dispatch/quota_metrics.h"

namespace tidemark::dispatch {
namespace {

constexpr const char* kUsedTasks = "tidemark_agent_quota_used_tasks_per_second";
constexpr const char* kUsedBytes = "tidemark_agent_quota_used_bytes_per_second";
constexpr const char* kLimitTasks = "tidemark_agent_quota_limit_tasks_per_second";
constexpr const char* kLimitBytes = "tidemark_agent_quota_limit_bytes_per_second";
constexpr const char* kWindowTasks = "tidemark_agent_quota_window_tasks";
constexpr const char* kWindowBytes = "tidemark_agent_quota_window_bytes";
constexpr const char* kWindowElapsed = "tidemark_agent_quota_window_elapsed_seconds";
// The per-bucket gauges have names of their own, so a sum over buckets does not also take in the
// agent-wide value.
constexpr const char* kBucketUsedTasks = "tidemark_agent_bucket_quota_used_tasks_per_second";
constexpr const char* kBucketUsedBytes = "tidemark_agent_bucket_quota_used_bytes_per_second";
constexpr const char* kBucketLimitTasks = "tidemark_agent_bucket_quota_limit_tasks_per_second";
constexpr const char* kBucketLimitBytes = "tidemark_agent_bucket_quota_limit_bytes_per_second";
constexpr const char* kBucketWindowTasks = "tidemark_agent_bucket_quota_window_tasks";
constexpr const char* kBucketWindowBytes = "tidemark_agent_bucket_quota_window_bytes";

}  // namespace

std::vector<metrics::GaugeFamilyHelp> QuotaUseFamilies() {
  // Each family here has a matching add() in QuotaUseSamples; a new gauge needs an entry in both
  // places.
  return {
      {kUsedTasks, "Transfer tasks admitted per second in the current quota window (agent-wide)"},
      {kUsedBytes, "Object bytes admitted per second in the current quota window (agent-wide)"},
      {kLimitTasks, "Agent-wide QPS quota"},
      {kLimitBytes, "Agent-wide bandwidth quota in bytes per second"},
      {kWindowTasks, "Transfer tasks counted in the current quota window (agent-wide)"},
      {kWindowBytes, "Object bytes counted in the current quota window (agent-wide)"},
      {kWindowElapsed, "Whole seconds since the current quota window began"},
      {kBucketUsedTasks, "Transfer tasks admitted per second in the current quota window, by destination bucket"},
      {kBucketUsedBytes, "Object bytes admitted per second in the current quota window, by destination bucket"},
      {kBucketLimitTasks, "QPS quota of a destination bucket"},
      {kBucketLimitBytes, "Bandwidth quota of a destination bucket in bytes per second"},
      {kBucketWindowTasks, "Transfer tasks counted in the current quota window, by destination bucket"},
      {kBucketWindowBytes, "Object bytes counted in the current quota window, by destination bucket"},
  };
}

std::vector<metrics::GaugeSample> QuotaUseSamples(const QuotaUse& use) {
  std::vector<metrics::GaugeSample> out;
  // Seven agent-wide samples and six for each bucket: two buckets give 7 + 6 * 2 = 19. Adding a
  // gauge changes these numbers.
  out.reserve(7 + 6 * use.buckets.size());
  // The added one keeps the divisor above zero in the window's first second. With 50 tasks counted
  // and 4 whole seconds elapsed, the rate is 50 / 5 = 10 per second.
  const double seconds = static_cast<double>(use.elapsedSeconds + 1);
  auto add = [&out](const char* family, std::map<std::string, std::string> labels, double v) {
    out.push_back({family, std::move(labels), v});
  };
  // Once the window is over its old counts are swapped for a default QuotaCfg, for the total and
  // the buckets alike. The limits do not pass through here, so they are still reported as
  // configured.
  auto counters = [&use](const QuotaCfg& c) { return use.windowOver ? QuotaCfg{} : c; };
  const QuotaCfg total = counters(use.totalAddUp);
  add(kUsedTasks, {}, static_cast<double>(total.QPS) / seconds);
  add(kUsedBytes, {}, static_cast<double>(total.Bandwidth) / seconds);
  add(kLimitTasks, {}, static_cast<double>(use.totalQuota.QPS));
  add(kLimitBytes, {}, static_cast<double>(use.totalQuota.Bandwidth));
  add(kWindowTasks, {}, static_cast<double>(total.QPS));
  add(kWindowBytes, {}, static_cast<double>(total.Bandwidth));
  // Reported as 0 for a finished window, in step with the cleared counts, although seconds above
  // still comes from the snapshot's elapsed time.
  add(kWindowElapsed, {}, use.windowOver ? 0.0 : static_cast<double>(use.elapsedSeconds));
  // Buckets come straight from the snapshot, so one that is absent from it gets no samples, rather
  // than zeros.
  for (const BucketQuotaUse& b : use.buckets) {
    const QuotaCfg c = counters(b.addUp);
    add(kBucketUsedTasks, {{"bucket", b.bucket}}, static_cast<double>(c.QPS) / seconds);
    add(kBucketUsedBytes, {{"bucket", b.bucket}}, static_cast<double>(c.Bandwidth) / seconds);
    add(kBucketLimitTasks, {{"bucket", b.bucket}}, static_cast<double>(b.quota.QPS));
    add(kBucketLimitBytes, {{"bucket", b.bucket}}, static_cast<double>(b.quota.Bandwidth));
    add(kBucketWindowTasks, {{"bucket", b.bucket}}, static_cast<double>(c.QPS));
    add(kBucketWindowBytes, {{"bucket", b.bucket}}, static_cast<double>(c.Bandwidth));
  }
  return out;
}

void RegisterQuotaUseMetrics(std::shared_ptr<TaskManager> tm) {
  // With no task manager nothing is registered, not even the family names.
  if (!tm) return;
  // The callback holds its own shared_ptr, so the task manager lives at least as long as the
  // registered callback. Use() is called once per run, so all the samples of one scrape come from
  // the same snapshot.
  metrics::AddScrapeGaugeFamilies(QuotaUseFamilies(),
                                  [tm] { return QuotaUseSamples(tm->defaultFlowControl().Use()); });
}

}  // namespace tidemark::dispatch
