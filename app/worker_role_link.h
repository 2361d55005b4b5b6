#pragma once
// The worker role as the process entry sees it. Thread safety: Start/Stop/Drain run on the
// entry thread; the reload step on the reload thread.
#include "config/configure.h"

namespace tidemark::app {

// Steps of the worker role's start-up; on a failure its line has been printed and false is
// returned (the caller ends the process).
bool StartWorkerRoleLinked(const config::Configure& cfg);
// First-signal stop of the worker: it stops fetching.
void StopWorkerRoleLinked();
// Waits for running worker tasks (at most ShutdownTimeout seconds) and logs the outcome.
void DrainWorkerRoleLinked(bool workerRoleRunning);
// The worker half of a configuration reload (rations).
bool WorkerReloadStepLinked(config::Configure& cfg, const config::Configure& fresh);

}  // namespace tidemark::app
