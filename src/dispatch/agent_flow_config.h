#pragma once
// Agent start-up and reload of the admission quotas: building the task manager with the
// total and bucket quotas, and applying a re-read FlowControl section at run time.
// This module does not see the configuration record; the process entry converts it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dispatch/clock.h"
#include "dispatch/flow_control.h"
#include "dispatch/task_manager.h"
#include "util/format.h"

namespace tidemark::dispatch {

// The FlowControl section as read from the file (bandwidth still in megabits per second).
// Thread safety: a plain value.
struct FlowControlSettings {
  int64_t QPS = 0;
  int64_t BandWidth = 0;
  int64_t FlowControlInterval = 0;
  std::vector<std::string> BucketFlowControl;
};
// %#v: config.FlowControl{QPS:1, BandWidth:2, FlowControlInterval:3, BucketFlowControl:[]string{"b:1:2:3"}}
std::string FormatValue(const FlowControlSettings& f, const util::FormatSpec& verbSpec);

using BucketQuotaMap = std::unordered_map<std::string, QuotaCfg>;


// What one reload needs from the configuration layer.
// Thread safety: a plain value; the hooks run on the reload thread.
struct FlowControlReloadHooks {
  // Stores accepted total values (bandwidth in bytes per second) into the running configuration.
  std::function<void(const QuotaCfg& total)> storeTotal;
  // Parses bucket entries into the process-wide bucket map and returns its new content.
  std::function<BucketQuotaMap(const std::vector<std::string>& entries)> loadBuckets;
};

// The agent half of a reload: replaces the total quota when it changed, then clears and
// sets every bucket quota. False (nothing applied) when a total value is 0 or an
// operation fails. Logs to the agent log.
bool loadFlowControl(TaskManager& tm, const FlowControlSettings& fresh, const FlowControlReloadHooks& hooks);

// Start-up: the task manager with the total quota (bandwidth already in bytes per
// second) and every bucket quota of `buckets`, each bucket with a record of its own.
std::shared_ptr<TaskManager> NewAgentTaskManager(int64_t onlineTaskMaxNum, const QuotaCfg& total,
                                                 const BucketQuotaMap& buckets, UnixClock clock = SystemUnixSeconds);

}  // namespace tidemark::dispatch
