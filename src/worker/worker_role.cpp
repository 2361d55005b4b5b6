/*
 * Starts, stops and drains the process's single migration worker and connects it to the
 * process-wide settings, flow control and logs. StartWorkerRole fills the global configuration,
 * opens the log, sets up the shared state and then runs the worker on detached threads. Tasks
 * reach the shared state through the callbacks of DefaultTaskSteps, which look it up on each call.
 * DrainWorkerRole watches the same concurrency queue the worker uses, and settles the registered
 * uploads of tasks that outlast the timeout.
 */
#include "worker/worker_role.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "config/worker_config.h"
#include "dispatch/migration_client.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "util/format.h"
#include "util/units.h"
#include "worker/access_log.h"
#include "worker/mem_watchdog.h"
#include "worker/static_vars.h"
#include "worker/task_prepare.h"
#include "util/thread_name.h"

namespace tidemark::worker {

namespace {
// The process's worker: created once, never destroyed (its threads run until the process ends).
MigrationWorker* gWorker = nullptr;

// Start-up errors go to standard output because the log may not be open yet; the flush makes them
// visible even if the process exits right after.
void PrintLine(const std::string& line) {
  std::cout << line << std::flush;
}
}  // namespace

// Before the shared state exists the result keeps its default values. `uploads` and
// `wholeObjectLanes` are borrowed pointers, so the shared state must outlive every task that holds
// these settings.
MigrationSettings ProcessMigrationSettings() {
  MigrationSettings s;
  if (const WorkerStatics* st = Statics()) {
    s.MaxRetry = st->MaxRetry;
    s.BlockSize = st->BlockSize;
    s.MultiMaxConcurrency = st->MultiMaxConcurrency;
    s.resume = st->Resume;
    s.uploads = st->Uploads.get();
    s.wholeObjectLanes = st->WholeObjectLanes.get();
  }
  s.checkMemUsed = [](uint32_t logID) { checkMemUsed(logID); };
  return s;
}

TaskSteps DefaultTaskSteps() {
  TaskSteps s;
  s.decrypt = [](dispatch::TaskInfo& t) { return TransferTaskRsaDecrypt(t); };
  // The status can be dropped because completeTaskInfo is declared to always succeed.
  s.complete = [](dispatch::TaskInfo& t) { (void)completeTaskInfo(t); };
  s.newTask = [](dispatch::TaskInfo& t, uint32_t logID) {
    return Task::NewTask(t, logID, ProcessMigrationSettings());
  };
  s.newLogid = [] { return getNewLogid(); };
  // Flow control is looked up at each call, not captured, so these steps may be built before it
  // exists. While there is none, a task passes without being limited.
  s.check = [](int64_t size) {
    if (FlowControl* fc = DefaultFlowControl()) fc->Check(size);
  };
  s.checkMem = [](int64_t size, uint32_t logID) {
    if (FlowControl* fc = DefaultFlowControl()) fc->CheckMem(size, logID);
  };
  s.reset = [](int64_t size, bool memTaken) {
    if (FlowControl* fc = DefaultFlowControl()) fc->Reset(size, memTaken);
  };
  s.accessLog = [](uint32_t logID, const dispatch::TaskInfo& t, int32_t status,
                   std::chrono::steady_clock::time_point start, const std::string& errMsg, bool skipped) {
    printAccessLog(logID, t, status, start, errMsg, skipped);
  };
  return s;
}

dispatch::MigrationClientOptions MigrationClientOptionsFor(const config::WorkerConfigure& cfg,
                                                           const std::string& clientIP) {
  dispatch::MigrationClientOptions co;
  co.SecurityToken = cfg.Worker.SecurityToken;
  co.ClientIP = clientIP;
  // The setting is in seconds and the client wants milliseconds, so 30 becomes 30000. Zero or a
  // negative value keeps the client's own default.
  if (cfg.Worker.RPCCallTimeout > 0) co.rpc.call_timeout_ms = util::MulClamped(cfg.Worker.RPCCallTimeout, 1000);
  return co;
}

// Needs the shared state to be set up first: without the concurrency queue it fails before any
// client is created. TokenQueue cannot be copied, so the worker uses the very queue that
// WorkerConcurrencyLen reads, which is how the drain sees its tasks.
Result<std::unique_ptr<MigrationWorker>> NewMigrationWorker() {
  const config::WorkerConfigure& cfg = config::Cfg();
  TokenQueue* ch = MaxConcurrencyCh();
  if (!ch) return Error("worker state not initialised");
  auto client = dispatch::NewMigrationClient(cfg.Worker.MigrationServer, MigrationClientOptionsFor(cfg, ClientLocalIP()));
  if (!client.ok()) return client.error();
  MigrationWorkerOptions o;
  o.RenewTaskInterval = cfg.Worker.RenewTaskInterval;
  o.RPCRequestInterval = cfg.Worker.RPCRequestInterval;
  o.RPCFreeRequestInterval = cfg.Worker.RPCFreeRequestInterval;
  o.MaxTasks = cfg.Worker.MaxTasks;
  o.ClientIP = ClientLocalIP();
  return std::make_unique<MigrationWorker>(std::shared_ptr<dispatch::MigrationClient>(std::move(*client)), o,
                                           DefaultTaskSteps(), *ch);
}

namespace {
// The rations in use, read when the metrics are scraped.
void registerWorkerGauges() {
  (void)metrics::DefaultWorkerMetrics();
  const char* name = "tidemark_worker_ration_in_use";
  const char* help = "Rations in use: bytes of the bandwidth and memory budgets, tasks of the concurrency limit";
  // The three gauges share one name and differ in the `ration` label. Use is the total minus what
  // is available, so a budget of 100 with 30 available reports 70; without flow control it reports
  // 0.
  metrics::AddScrapeGauge(name, help, {{"ration", "bandwidth_bytes"}}, [] {
    FlowControl* fc = DefaultFlowControl();
    return fc ? static_cast<double>(fc->totalBandWidth() - fc->availableBandWidth()) : 0.0;
  });
  metrics::AddScrapeGauge(name, help, {{"ration", "memory_bytes"}}, [] {
    FlowControl* fc = DefaultFlowControl();
    return fc ? static_cast<double>(fc->totalMemUsed() - fc->availableMemUsed()) : 0.0;
  });
  metrics::AddScrapeGauge(name, help, {{"ration", "concurrency"}}, [] { return static_cast<double>(WorkerConcurrencyLen()); });
}
}  // namespace

// The order of the steps matters, as each relies on state set by the ones before. A failure is
// printed and returned at once, before any worker thread has been started.
Status StartWorkerRole(const config::Configure& agentCfg) {
  config::WorkerConfigure& cfg = config::Cfg();
  // `cfg` refers to the global configuration, so this assignment is also what NewMigrationWorker
  // and DrainWorkerRole later read.
  cfg = config::agentCfg2WorkerCfg(agentCfg);
  if (Status st = cfg.CheckValid(std::cout); !st.ok()) {
    PrintLine(util::Format("agent-worker: err in conf.Init():%s\n", st.error().text));
    return st;
  }
  log::WorkerSettings().LogBufferLength = 10240;
  log::WorkerSettings().LogWithBlocking = false;
  if (Status st = log::InitWorkerLogger("worker", agentCfg.Log.LogLevel, agentCfg.Log.LogPath, false, "H",
                                        agentCfg.Log.LogSave);
      !st.ok()) {
    PrintLine(util::Format("agent-worker: err in log.Init():%s\n", st.error().text));
    return st;
  }
  // Has to run before NewMigrationWorker, which refuses to build a worker without the shared
  // concurrency queue.
  StaticVarInit(cfg);
  if (Status st = metrics::Serve(agentCfg.Metrics.ListenAddress); !st.ok()) {
    PrintLine(util::Format("agent-worker: %s\n", st.error().text));
    return st;
  }
  registerWorkerGauges();
  auto w = NewMigrationWorker();
  if (!w.ok()) {
    PrintLine(util::Format("agent-worker init failed, %s\n", w.error().text));
    return w.error();
  }
  // Ownership is given up on purpose: the detached threads are never joined and use gWorker until
  // the process ends. It is set before they start, so they never see a null pointer.
  gWorker = w->release();
  std::thread([] {
    util::NameThisThread("pre-renew");
    gWorker->PreRenewTask();
  }).detach();
  log::WorkerLogger().Info("agent-worker start");
  std::thread([] {
    util::NameThisThread("mem-watch");
    AutoGcWhenMemFull();
  }).detach();
  std::thread([] {
    util::NameThisThread("fetch");
    gWorker->Run();
  }).detach();
  return Ok();
}

// Does nothing when the role was never started or failed to start.
void StopWorkerRole() {
  if (gWorker) gWorker->Stop();
}

// Counts the tokens now in the queue; without a queue it gives 0, which the drain reads as no
// running tasks.
size_t WorkerConcurrencyLen() {
  TokenQueue* ch = MaxConcurrencyCh();
  return ch ? ch->Len() : 0;
}

// Checks about once a second, so a timeout of 10 allows at most ten looks at the queue. The
// deadline is tested first, so a timeout of zero or less ends the wait at once. When the worker
// role is not running, an empty queue does not end the loop and only the deadline does.
void DrainWorkerRole(bool workerRoleRunning) {
  auto& log = log::WorkerLogger();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(0, config::Cfg().Worker.ShutdownTimeout));
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log.Info("context time out done");
      break;
    }
    const size_t n = WorkerConcurrencyLen();
    log.Info("now mig_worker concurrency chan len is: %d, waiting...", n);
    if (workerRoleRunning && n == 0) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Tasks cut short leave their multipart uploads behind: kept for the worker that gets the
  // task next when resuming is on, else aborted so that no parts stay in the store.
  if (const WorkerStatics* st = Statics(); workerRoleRunning && st && st->Uploads && WorkerConcurrencyLen() > 0) {
    if (st->Resume.enabled) {
      st->Uploads->LeaveAll();
    } else {
      st->Uploads->AbortAll();
    }
  }
  if (workerRoleRunning) log.Info("agent-worker shutdown success");
}

}  // namespace tidemark::worker
