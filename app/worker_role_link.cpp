#include "worker_role_link.h"

#include <iostream>

#include "worker/flow_control.h"
#if __has_include("worker/worker_role.h")
#include "worker/worker_role.h"
#define TIDEMARK_HAVE_WORKER_ROLE 1
#endif

namespace tidemark::app {

#ifdef TIDEMARK_HAVE_WORKER_ROLE
bool StartWorkerRoleLinked(const config::Configure& cfg) { return worker::StartWorkerRole(cfg).ok(); }
void StopWorkerRoleLinked() { worker::StopWorkerRole(); }
void DrainWorkerRoleLinked(bool workerRoleRunning) { worker::DrainWorkerRole(workerRoleRunning); }
#else
bool StartWorkerRoleLinked(const config::Configure&) {
  std::cout << "agent-worker init failed, worker role not available in this build\n" << std::flush;
  return false;
}
void StopWorkerRoleLinked() {}
void DrainWorkerRoleLinked(bool) {}
#endif

bool WorkerReloadStepLinked(config::Configure& cfg, const config::Configure& fresh) {
  return worker::loadClientFlowControl(cfg, fresh);
}

}  // namespace tidemark::app
