#pragma once
// The agent role's dispatch parts for the process entry: the process-wide task manager
// with its quotas, its check loop, and the task service on the agent's port.
#include <cstdint>
#include <memory>
#include <string>

#include "dispatch/agent_flow_config.h"
#include "dispatch/task_manager.h"
#include "dispatch/task_service.h"
#include "util/result.h"

namespace tidemark::dispatch {

// Thread safety: a plain value.
struct AgentDispatchSettings {
  int64_t OnlineTaskMaxNum = 0;
  QuotaCfg TotalQuota;    // bandwidth in bytes per second
  BucketQuotaMap Buckets;  // from the parsed bucket entries
  std::string ListenHost;  // empty: all local addresses
  int64_t RPCServerListenPort = 0;  // checked when the task service starts
  int64_t RPCReadTimeout = 0;       // seconds; 0 or less: the server's default
  int64_t RPCMaxConnections = 0;    // 0 or less: the server's default
  std::string SecurityToken;
  UnixClock Clock = SystemUnixSeconds;
};

// Thread safety: Create, StartCheckLoop, StartTaskServer and Stop are called from the
// entry thread; taskManager() is safe from any thread.
class AgentDispatchRole {
 public:
  // Builds the task manager with the total and bucket quotas and makes it DefaultTaskManager.
  explicit AgentDispatchRole(AgentDispatchSettings settings);
  ~AgentDispatchRole();

  // Starts the check loop (a pass every 10 seconds).
  void StartCheckLoop();
  // Opens the task service; "start task error:%s" when the port cannot be opened.
  Status StartTaskServer();
  // Sets the task manager's stop flag (the check loop ends at its next pass).
  void StopTaskManager();
  // Stops the check loop and closes the task service (tests and orderly teardown).
  void Stop();

  std::shared_ptr<TaskManager> taskManager() const { return tm_; }
  // The bound port of the task service (0 before StartTaskServer).
  uint16_t port() const { return service_ ? service_->port() : 0; }

 private:
  AgentDispatchSettings settings_;
  std::shared_ptr<TaskManager> tm_;
  std::unique_ptr<TaskService> service_;
};

}  // namespace tidemark::dispatch
