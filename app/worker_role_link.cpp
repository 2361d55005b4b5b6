/*
 * Forwards each worker step to the worker namespace. The start step reduces the returned status to
 * a bool, so its error text goes no further.
 */
#include "worker_role_link.h"

#include "worker/flow_control.h"
#include "worker/worker_role.h"

namespace tidemark::app {

bool StartWorkerRoleLinked(const config::Configure& cfg) { return worker::StartWorkerRole(cfg).ok(); }

void StopWorkerRoleLinked() { worker::StopWorkerRole(); }

void DrainWorkerRoleLinked(bool workerRoleRunning) { worker::DrainWorkerRole(workerRoleRunning); }

bool WorkerReloadStepLinked(config::Configure& cfg, const config::Configure& fresh) {
  return worker::loadClientFlowControl(cfg, fresh);
}

}  // namespace tidemark::app
