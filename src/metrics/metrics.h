#pragma once
// The process's Prometheus metrics: one registry, served as "GET /metrics" on the optional
// [Metrics] ListenAddress, and the agent's and the worker's metric sets on it. Counters on hot
// paths are resolved to their label values once and kept, so an increment is one atomic add.
// Label values are codes, kinds and task ids: never credentials, tokens or object names.
// Thread safety: everything here is thread-safe; the instances are process-wide and never
// destroyed (like the other Default... objects).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "util/result.h"

namespace tidemark::metrics {

// The process registry.
std::shared_ptr<prometheus::Registry> DefaultRegistry();

// Starts serving the registry at "host:port" (port 0: any free one); once per process, a second
// call with any address is a no-op. An empty address serves nothing.
Status Serve(const std::string& listenAddress);
// The bound port, 0 when not serving.
int ServingPort();

// Values read when the registry is scraped: each gauge of `family` with `labels` takes the
// value `read` returns then.
void AddScrapeGauge(const std::string& family, const std::string& help, std::map<std::string, std::string> labels,
                    std::function<double()> read);

// A set of gauge families whose samples come from one read at scrape time, so that they agree
// with each other and label values that are gone from the source are gone from the text.
struct GaugeSample {
  std::string family;
  std::map<std::string, std::string> labels;
  double value = 0;
};
struct GaugeFamilyHelp {
  std::string family, help;
};
// Families listed in `families` are served when `read` gives them a sample (a family without
// one is left out of the text); samples of families not listed are dropped.
void AddScrapeGaugeFamilies(std::vector<GaugeFamilyHelp> families, std::function<std::vector<GaugeSample>()> read);

// Status class of an answer: "2xx".."5xx", or "error" when no answer came (status 0).
const char* StatusClass(int status);

// The worker's metrics.
struct WorkerMetrics {
  WorkerMetrics();
  static constexpr int kSourceTypes = 16;  // source types 1..15
  prometheus::Gauge& tasksRunning;
  std::array<prometheus::Counter*, kSourceTypes> sourceReadBytes{};
  std::array<prometheus::Counter*, kSourceTypes> destinationWrittenBytes{};
  prometheus::Counter& retries;
  prometheus::Counter& contentMismatches;
  // Requests to the destination store by operation and status class.
  void StoreRequest(const char* operation, int status);

  prometheus::Counter& SourceRead(int32_t srcType) { return *sourceReadBytes[Index(srcType)]; }
  prometheus::Counter& DestinationWritten(int32_t srcType) { return *destinationWrittenBytes[Index(srcType)]; }

 private:
  static size_t Index(int32_t t) { return t > 0 && t < kSourceTypes ? static_cast<size_t>(t) : 0; }
  prometheus::Family<prometheus::Counter>& storeRequests_;
  std::mutex mu_;  // guards the cache below (taken once per request, not per byte)
  std::map<std::pair<std::string, std::string>, prometheus::Counter*> storeCache_;
};
WorkerMetrics& DefaultWorkerMetrics();

// The agent's metrics.
struct AgentMetrics {
  AgentMetrics();
  prometheus::Counter& admitted;
  prometheus::Counter& completed;
  prometheus::Counter& failed;
  prometheus::Counter& resent;
  prometheus::Counter& leaseExpiries;
  prometheus::Counter& reportFailures;
  prometheus::Gauge& generationPaused;
  // Refusals by the task manager's code.
  prometheus::Counter& Refused(int code);
  // One migration task's totals as of its last report.
  void TaskProgress(const std::string& taskID, int64_t objectsDone, int64_t objectsFailed, int64_t bytesDone);

 private:
  prometheus::Family<prometheus::Counter>& refused_;
  prometheus::Family<prometheus::Gauge>& taskObjects_;
  prometheus::Family<prometheus::Gauge>& taskBytes_;
  std::mutex mu_;
  std::map<int, prometheus::Counter*> refusedCache_;
};
AgentMetrics& DefaultAgentMetrics();

}  // namespace tidemark::metrics
