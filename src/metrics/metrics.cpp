/*
 * Sets up the process's metrics and serves them over HTTP. Two sources feed a scrape: the
 * registry, whose counters and gauges change as work happens, and a scrape-time collector, whose
 * values come from callbacks run during the scrape. Both live in one process-wide object, which
 * Serve hands to the listener. Callers may register metrics before Serve, after it or without it.
 * The worker and agent sets register their families when they are first asked for, so their series
 * appear in the text only after that.
 */
#include "metrics/metrics.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>


namespace tidemark::metrics {

namespace {

// Gauges read at scrape time.
class ScrapeGauges : public prometheus::Collectable {
 public:
  // One gauge series: a family name with help, fixed labels and the callback that gives its value.
  struct Entry {
    std::string family, help;
    std::map<std::string, std::string> labels;
    std::function<double()> read;
  };
  // Several families fed by a single callback, so their samples come from the same read.
  struct Group {
    std::vector<GaugeFamilyHelp> families;
    std::function<std::vector<GaugeSample>()> read;
  };
  void Add(Entry e) {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.push_back(std::move(e));
  }
  void Add(Group g) {
    std::lock_guard<std::mutex> lk(mu_);
    groups_.push_back(std::move(g));
  }
  // Builds the families afresh for each scrape. The callbacks run while mu_ is held, so a callback
  // must not add gauges itself, which would lock the same mutex twice, and a slow one delays both
  // the scrape and new registrations.
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::lock_guard<std::mutex> lk(mu_);
    // Keyed by name so that entries and groups naming the same family end up in one block of the
    // output; the help text set last wins.
    std::map<std::string, prometheus::MetricFamily> byName;
    for (const auto& e : entries_) {
      auto& f = byName[e.family];
      f.name = e.family;
      f.help = e.help;
      f.type = prometheus::MetricType::Gauge;
      prometheus::ClientMetric m;
      for (const auto& [k, v] : e.labels) m.label.push_back({k, v});
      m.gauge.value = e.read();
      f.metric.push_back(std::move(m));
    }
    for (const auto& g : groups_) {
      // The group's own families, used to route its samples. The pointers stay valid while byName
      // grows, because inserting into a std::map does not move its nodes.
      std::map<std::string, prometheus::MetricFamily*> mine;
      for (const auto& fh : g.families) {
        auto& f = byName[fh.family];
        f.name = fh.family;
        f.help = fh.help;
        f.type = prometheus::MetricType::Gauge;
        mine[fh.family] = &f;
      }
      for (auto& s : g.read()) {
        auto it = mine.find(s.family);
        if (it == mine.end()) continue;
        prometheus::ClientMetric m;
        for (auto& [k, v] : s.labels) m.label.push_back({k, v});
        m.gauge.value = s.value;
        it->second->metric.push_back(std::move(m));
      }
    }
    std::vector<prometheus::MetricFamily> out;
    for (auto& [n, f] : byName) {
      if (!f.metric.empty()) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<Group> groups_;
};

// State shared by everything here. The exposer keeps only weak references to what it serves, so
// the shared pointers held here are what keeps the registry and the scrape gauges alive. The mutex
// guards exposer, tried and port.
struct Process {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::shared_ptr<ScrapeGauges> scrape = std::make_shared<ScrapeGauges>();
  std::mutex mu;
  std::unique_ptr<prometheus::Exposer> exposer;
  bool tried = false;
  int port = 0;
};

Process& TheProcess() {
  static Process* p = new Process();  // never destroyed: threads may scrape during exit
  return *p;
}

// Label values of the source types 1..15 (0: any other).
const char* const kSourceTypeNames[WorkerMetrics::kSourceTypes] = {
    "unknown", "cos", "oss", "obs", "kodo", "fds", "s3", "ks3", "vex", "http", "tos", "vexshare", "apaas",
    "filesystem", "vex_to_filesystem", "filesystem_to_filesystem"};

// Reads the second field of /proc/self/statm, the resident size in pages, and multiplies it by the
// page size: 2560 pages of 4096 bytes give 10485760. A file that cannot be opened or parsed gives
// 0.
double ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

std::shared_ptr<prometheus::Registry> DefaultRegistry() { return TheProcess().registry; }

Status Serve(const std::string& listenAddress) {
  // Returns before tried is set, so a later call with a real address can still start the listener.
  if (listenAddress.empty()) return Ok();
  Process& p = TheProcess();
  std::lock_guard<std::mutex> lk(p.mu);
  if (p.tried) return Ok();
  // Set before the attempt, so a failed start is not repeated: the first call reports the error
  // and later ones return Ok.
  p.tried = true;
  try {
    // The constructor throws when it cannot listen, for example on a port in use. The exception
    // becomes a Status here, and port stays 0.
    p.exposer = std::make_unique<prometheus::Exposer>(listenAddress, 2);
  } catch (const std::exception& e) {
    return Error(std::string("metrics listener on ") + listenAddress + ": " + e.what());
  }
  p.exposer->RegisterCollectable(p.registry);
  p.exposer->RegisterCollectable(p.scrape);
  // Asks for the port actually bound, which differs from the requested one when that was 0.
  auto ports = p.exposer->GetListeningPorts();
  p.port = ports.empty() ? 0 : ports.front();
  return Ok();
}

int ServingPort() {
  Process& p = TheProcess();
  std::lock_guard<std::mutex> lk(p.mu);
  return p.port;
}

// The four-part brace list selects the Entry overload. Nothing removes an entry, so whatever the
// callback captures must stay valid as long as scrapes can happen. A second call with the same
// family and labels adds a second sample instead of replacing the first.
void AddScrapeGauge(const std::string& family, const std::string& help, std::map<std::string, std::string> labels,
                    std::function<double()> read) {
  TheProcess().scrape->Add({family, help, std::move(labels), std::move(read)});
}

void AddScrapeGaugeFamilies(std::vector<GaugeFamilyHelp> families, std::function<std::vector<GaugeSample>()> read) {
  TheProcess().scrape->Add(ScrapeGauges::Group{std::move(families), std::move(read)});
}

// Codes outside 200..599 all fall to "error": 204 gives "2xx" and 404 gives "4xx", while 0, 101
// and 600 give "error".
const char* StatusClass(int status) {
  if (status >= 200 && status < 300) return "2xx";
  if (status >= 300 && status < 400) return "3xx";
  if (status >= 400 && status < 500) return "4xx";
  if (status >= 500 && status < 600) return "5xx";
  return "error";
}

// The reference members are bound to metrics owned by the registry, which is never destroyed, so
// they stay valid for the life of the process.
WorkerMetrics::WorkerMetrics()
    : tasksRunning(prometheus::BuildGauge()
                       .Name("tidemark_worker_tasks_running")
                       .Help("Transfer tasks the worker is running")
                       .Register(*DefaultRegistry())
                       .Add({})),
      retries(prometheus::BuildCounter()
                  .Name("tidemark_worker_retries_total")
                  .Help("Migration attempts made again after a failed one")
                  .Register(*DefaultRegistry())
                  .Add({})),
      contentMismatches(prometheus::BuildCounter()
                            .Name("tidemark_worker_content_mismatches_total")
                            .Help("Attempts failed because bytes differed from a checksum of them")
                            .Register(*DefaultRegistry())
                            .Add({})),
      storeRequests_(prometheus::BuildCounter()
                         .Name("tidemark_worker_store_requests_total")
                         .Help("Requests to the destination store by operation and status class")
                         .Register(*DefaultRegistry())) {
  auto& read = prometheus::BuildCounter()
                   .Name("tidemark_worker_source_read_bytes_total")
                   .Help("Bytes read from sources, by source type")
                   .Register(*DefaultRegistry());
  auto& written = prometheus::BuildCounter()
                      .Name("tidemark_worker_destination_written_bytes_total")
                      .Help("Bytes written to the destination, by source type")
                      .Register(*DefaultRegistry());
  // Creates a series for each source type up front, so SourceRead and DestinationWritten only
  // index an array and take no lock. Slot 0 is "unknown", where Index sends types outside 1..15.
  for (int t = 0; t < kSourceTypes; ++t) {
    const std::string name = kSourceTypeNames[t];
    sourceReadBytes[static_cast<size_t>(t)] = &read.Add({{"source_type", name}});
    destinationWrittenBytes[static_cast<size_t>(t)] = &written.Add({{"source_type", name}});
  }
  // Registered here, so resident memory is exported only in a process that creates the worker's
  // metrics.
  AddScrapeGauge("tidemark_worker_resident_memory_bytes", "Resident memory of the process", {}, ResidentBytes);
}

// Finds the counter by operation and status class, not by exact status: 500 and 503 for one
// operation share a counter. The operation must not be null, as it is copied into a string.
void WorkerMetrics::StoreRequest(const char* operation, int status) {
  const char* cls = StatusClass(status);
  std::lock_guard<std::mutex> lk(mu_);
  auto key = std::make_pair(std::string(operation), std::string(cls));
  auto it = storeCache_.find(key);
  // The first request of a pair creates its counter; the cache keeps a pointer to it, and the
  // family remains the owner.
  if (it == storeCache_.end()) {
    it = storeCache_.emplace(key, &storeRequests_.Add({{"operation", operation}, {"status_class", cls}})).first;
  }
  it->second->Increment();
}

WorkerMetrics& DefaultWorkerMetrics() {
  static WorkerMetrics* m = new WorkerMetrics();
  return *m;
}

namespace {
// Returns the family, not a counter: callers add an empty label set for a single plain counter, or
// keep the family to add labelled ones later.
prometheus::Family<prometheus::Counter>& AgentCounters(const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(*DefaultRegistry());
}
}  // namespace

// The plain counters and generationPaused exist at 0 from the start. The refused, objects and
// bytes families have no series until Refused or TaskProgress adds one.
AgentMetrics::AgentMetrics()
    : admitted(AgentCounters("tidemark_agent_tasks_admitted_total", "Transfer tasks the task manager admitted").Add({})),
      completed(AgentCounters("tidemark_agent_tasks_completed_total", "Transfer tasks reported done by workers").Add({})),
      failed(AgentCounters("tidemark_agent_tasks_failed_total", "Failed attempts reported by workers").Add({})),
      resent(AgentCounters("tidemark_agent_tasks_resent_total", "Transfer tasks a worker asked to send again later")
                 .Add({})),
      leaseExpiries(AgentCounters("tidemark_agent_lease_expiries_total", "Leases that ran out before a report").Add({})),
      reportFailures(AgentCounters("tidemark_agent_report_failures_total", "Progress reports the control plane did not take")
                         .Add({})),
      generationPaused(prometheus::BuildGauge()
                           .Name("tidemark_agent_generation_paused")
                           .Help("1 while task generation is paused by failing reports")
                           .Register(*DefaultRegistry())
                           .Add({})),
      refused_(AgentCounters("tidemark_agent_tasks_refused_total", "Transfer tasks the task manager refused, by code")),
      taskObjects_(prometheus::BuildGauge()
                       .Name("tidemark_agent_migration_task_objects")
                       .Help("Objects of a migration task reported, by outcome")
                       .Register(*DefaultRegistry())),
      taskBytes_(prometheus::BuildGauge()
                     .Name("tidemark_agent_migration_task_bytes")
                     .Help("Bytes of the objects of a migration task reported")
                     .Register(*DefaultRegistry())) {}

// Only the lookup is under the mutex; the caller increments the returned counter afterwards. The
// reference outlives the lock because the family owns the counter.
prometheus::Counter& AgentMetrics::Refused(int code) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = refusedCache_.find(code);
  if (it == refusedCache_.end()) it = refusedCache_.emplace(code, &refused_.Add({{"code", std::to_string(code)}})).first;
  return *it->second;
}

// Set replaces the old value, so callers pass running totals, not increases since the last report.
// Adding labels that already exist returns the existing gauge, so repeated reports update the same
// three series. The mutex keeps two reports from interleaving, but a scrape does not take it and
// may see one half applied.
void AgentMetrics::TaskProgress(const std::string& taskID, int64_t objectsDone, int64_t objectsFailed, int64_t bytesDone) {
  std::lock_guard<std::mutex> lk(mu_);
  taskObjects_.Add({{"task_id", taskID}, {"outcome", "done"}}).Set(static_cast<double>(objectsDone));
  taskObjects_.Add({{"task_id", taskID}, {"outcome", "failed"}}).Set(static_cast<double>(objectsFailed));
  taskBytes_.Add({{"task_id", taskID}}).Set(static_cast<double>(bytesDone));
}

AgentMetrics& DefaultAgentMetrics() {
  static AgentMetrics* m = new AgentMetrics();
  return *m;
}

}  // namespace tidemark::metrics
