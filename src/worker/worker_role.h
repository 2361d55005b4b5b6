#pragma once
// The worker role as the process entry starts and stops it: derives and checks the worker
// configuration, opens the worker loggers, builds the process-wide worker state, creates the
// migration worker and starts its loops and the memory watchdog; on shutdown stops fetching
// and drains the running tasks.
// Thread safety: StartWorkerRole runs once on the entry thread; Stop/Drain from the entry thread
// after the signal; WorkerConcurrencyLen from any thread.
#include <cstddef>
#include <memory>

#include "config/configure.h"
#include "config/worker_config.h"
#include "dispatch/migration_client.h"
#include "util/result.h"
#include "worker/migration_task.h"
#include "worker/migration_worker.h"

namespace tidemark::worker {

// The migration settings of the process (copies of the worker configuration's values, with the
// free-memory wait before every read of source data).
MigrationSettings ProcessMigrationSettings();

// The real per-task steps: decryption, name completion, NewTask, log ids, the process rations
// and the access log.
TaskSteps DefaultTaskSteps();

// The options of the worker's connection to its agent: the token, the worker's address and the
// per-call time limit (RPCCallTimeout seconds; the client's default when 0 or less).
dispatch::MigrationClientOptions MigrationClientOptionsFor(const config::WorkerConfigure& cfg,
                                                           const std::string& clientIP);

// Creates the migration worker for the process: its RPC connection to MigrationServer (the
// dial error is returned unchanged) and the values of the worker configuration. Needs
// StaticVarInit first.
Result<std::unique_ptr<MigrationWorker>> NewMigrationWorker();

// Starts the worker role. On a failure the matching line has already been printed on standard
// output ("agent-worker: err in conf.Init():%s\n", "agent-worker: err in log.Init():%s\n",
// "agent-worker init failed, %s\n") and the error is returned; the caller ends the process.
Status StartWorkerRole(const config::Configure& agentCfg);

// Stops fetching; running tasks go on.
void StopWorkerRole();

// Waits until no worker task runs (when the worker role runs) or ShutdownTimeout seconds have
// passed, logging the fill level once a second; then logs "agent-worker shutdown success" when
// the worker role runs.
void DrainWorkerRole(bool workerRoleRunning);

// Tasks admitted and not yet finished (0 before the worker role exists).
size_t WorkerConcurrencyLen();

}  // namespace tidemark::worker
