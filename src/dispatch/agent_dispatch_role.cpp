/*
 * Ties the agent's task manager to the network service that serves it. The constructor builds the
 * manager and registers it as the process default, the start methods launch its loop and the
 * service, and Stop ends both.
 */
#include "dispatch/agent_dispatch_role.h"

#include "util/units.h"

namespace tidemark::dispatch {

AgentDispatchRole::AgentDispatchRole(AgentDispatchSettings settings) : settings_(std::move(settings)) {
  tm_ = NewAgentTaskManager(settings_.OnlineTaskMaxNum, settings_.TotalQuota, settings_.Buckets, settings_.Clock);
  SetDefaultTaskManager(tm_);
}

AgentDispatchRole::~AgentDispatchRole() { Stop(); }

void AgentDispatchRole::StartCheckLoop() { tm_->Start(); }

Status AgentDispatchRole::StartTaskServer() {
  TaskServiceOptions opts;
  opts.host = settings_.ListenHost;
  opts.port = settings_.RPCServerListenPort;
  // Seconds become milliseconds, so 30 gives 30000.
  if (settings_.RPCReadTimeout > 0) opts.rpc.read_timeout_ms = util::MulClamped(settings_.RPCReadTimeout, 1000);
  if (settings_.RPCMaxConnections > 0) opts.rpc.max_connections = static_cast<size_t>(settings_.RPCMaxConnections);
  opts.securityToken = settings_.SecurityToken;
  auto svc = dispatch::StartTaskServer(tm_, opts);
  if (!svc) return svc.error();
  service_ = std::move(*svc);
  return Ok();
}

void AgentDispatchRole::StopTaskManager() { tm_->Stop(); }

// The destructor calls this again after an explicit Stop, so both steps must bear repetition.
void AgentDispatchRole::Stop() {
  if (service_) service_->Stop();
  tm_->Join();
}

}  // namespace tidemark::dispatch
