#pragma once
// The agent's quota use as Prometheus gauges, read from the flow control at each scrape: per
// destination bucket (label `bucket`) and for the whole agent. A bucket removed by a quota
// reload has no samples from the next scrape on.
#include <memory>
#include <vector>

#include "dispatch/flow_control.h"
#include "dispatch/task_manager.h"
#include "metrics/metrics.h"

namespace tidemark::dispatch {

// The families served (names and help texts).
std::vector<metrics::GaugeFamilyHelp> QuotaUseFamilies();
// The samples of one snapshot. Use per second is the window's count divided by its whole
// elapsed seconds plus one, the allowance the quota check compares against; it is 0 once the
// window has run out, since the next check starts a fresh one.
std::vector<metrics::GaugeSample> QuotaUseSamples(const QuotaUse& use);
// Registers the families on the process registry, read from `tm` at every scrape.
void RegisterQuotaUseMetrics(std::shared_ptr<TaskManager> tm);

}  // namespace tidemark::dispatch
