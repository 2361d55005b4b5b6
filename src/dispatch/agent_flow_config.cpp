/*
 * Applies re-read flow control settings to a running task manager and builds that manager at
 * start-up. A reload enters through loadFlowControl, which turns exceptions into a logged false,
 * while applyFlowControl validates, converts the bandwidth, replaces the total quota if it differs
 * and then rebuilds the bucket quotas.
 */
#include "dispatch/agent_flow_config.h"

#include <exception>
#include <limits>

#include "log/log.h"
#include "util/units.h"

namespace tidemark::dispatch {

// The sharp flag is tested first and so wins over plus. Without either flag the values stand
// alone, as in {1 2 3 [b:1:2:3]}.
std::string FormatValue(const FlowControlSettings& f, const util::FormatSpec& verbSpec) {
  if (verbSpec.sharp) {
    std::string buckets = "[]string{";
    for (size_t i = 0; i < f.BucketFlowControl.size(); ++i) {
      if (i) buckets += ", ";
      buckets += util::GoQuote(f.BucketFlowControl[i]);
    }
    buckets += "}";
    return util::Format("config.FlowControl{QPS:%d, BandWidth:%d, FlowControlInterval:%d, BucketFlowControl:%s}", f.QPS,
                        f.BandWidth, f.FlowControlInterval, buckets);
  }
  std::string buckets = "[";
  for (size_t i = 0; i < f.BucketFlowControl.size(); ++i) {
    if (i) buckets += " ";
    buckets += f.BucketFlowControl[i];
  }
  buckets += "]";
  if (verbSpec.plus) {
    return util::Format("{QPS:%d BandWidth:%d FlowControlInterval:%d BucketFlowControl:%s}", f.QPS, f.BandWidth,
                        f.FlowControlInterval, buckets);
  }
  return util::Format("{%d %d %d %s}", f.QPS, f.BandWidth, f.FlowControlInterval, buckets);
}

namespace {

bool applyFlowControl(TaskManager& tm, const FlowControlSettings& fresh, const FlowControlReloadHooks& hooks) {
  auto& logger = log::AgentLogger();
  // Checked before anything changes, so a rejected section leaves the old quotas working. A total
  // QPS or bandwidth of 0 would make FlowControl refuse each task of that type.
  if (fresh.BandWidth == 0 || fresh.QPS == 0 || fresh.FlowControlInterval == 0) {
    logger.Warn("flow control configure not valid: %#v", fresh);
    return false;
  }
  // Converted before the comparison, because the manager holds bytes per second; comparing
  // megabits would report a change where there is none.
  QuotaCfg next{fresh.QPS, util::MbpsToBytesPerSecond(fresh.BandWidth), fresh.FlowControlInterval};
  QuotaCfg current = tm.GetFlowControl();
  if (current == next) {
    logger.Trace("task manager flow control configure not changed, now is: %#v", current);
  } else {
    if (hooks.storeTotal) hooks.storeTotal(next);
    if (auto st = tm.UploadFlowControl(next); !st) {
      logger.Error("upload task manager flow control configure err: %s", st.error().text);
      return false;
    }
    logger.Trace("upload task manager flow control configure success, new configure: %#v", next);
  }
  BucketQuotaMap buckets;
  // The entries are parsed before the clearing, so an exception from loadBuckets leaves the old
  // bucket quotas in place. Clearing first drops buckets that are no longer listed, and this
  // happens even when the total is unchanged.
  if (hooks.loadBuckets) buckets = hooks.loadBuckets(fresh.BucketFlowControl);
  (void)tm.ClearBucketFlowControl();
  for (const auto& [bucket, quota] : buckets) {
    logger.Trace("set bucket %s, quota:%#v", bucket, quota);
    (void)tm.UploadBucketFlowControl(bucket, quota);
  }
  return true;
}

}  // namespace

bool loadFlowControl(TaskManager& tm, const FlowControlSettings& fresh, const FlowControlReloadHooks& hooks) {
  try {
    return applyFlowControl(tm, fresh, hooks);
  } catch (const std::exception& e) {
    log::AgentLogger().Error("conf load painc happened: %s", e.what());
  } catch (...) {
    log::AgentLogger().Error("conf load painc happened: %s", "unknown exception");
  }
  return false;
}

std::shared_ptr<TaskManager> NewAgentTaskManager(int64_t onlineTaskMaxNum, const QuotaCfg& total,
                                                 const BucketQuotaMap& buckets, UnixClock clock) {
  auto tm = std::make_shared<TaskManager>(onlineTaskMaxNum, total, std::move(clock));
  // The status can be ignored: setBucketQuota fails only for a task type without quota state, and
  // FlowControl's constructor creates that state for OBJECT_TRANSFER.
  for (const auto& [bucket, quota] : buckets) (void)tm->defaultFlowControl().setBucketQuota(bucket, quota, OBJECT_TRANSFER);
  return tm;
}

}  // namespace tidemark::dispatch
