#pragma once
// The agent's task service: "TaskServer.GetTask", "TaskServer.NotifyTask" and
// "TaskServer.RenewTask" over the RPC connection, a thin layer over the task manager.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dispatch/messages.h"
#include "dispatch/task_manager.h"
#include "rpc/server.h"
#include "util/result.h"

namespace tidemark::dispatch {

// Most tasks handed out by one GetTask call, whatever TaskNum asks for: keeps every
// reply well inside the frame limit a worker accepts.
inline constexpr int64_t kMaxTasksPerCall = 10000;

// Byte-for-byte comparison whose time does not depend on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Thread safety: thread-safe; read-only after construction, state lives in the task manager.
class TaskServer {
 public:
  TaskServer(std::string securityToken, std::shared_ptr<TaskManager> taskManager);

  // Fails with "invalid token" for a wrong token; otherwise hands out up to TaskNum
  // (at least 1) tasks.
  Status GetTask(const GetTaskRequest& req, GetTaskResponse& rsp);
  // GetTask with the reply already encoded (the body of Encode(rsp)), written straight from
  // the task records: what the wire method runs.
  Result<std::string> GetTaskEncoded(const GetTaskRequest& req);
  Status NotifyTask(const CompleteTaskRequest& req, CompleteTaskResponse& rsp);
  Status RenewTask(const RenewTaskRequest& req, RenewTaskResponse& rsp);

  // Registers the three methods under the service name "TaskServer".
  void RegisterOn(rpc::Server& server);

 private:
  std::string securityToken_;
  std::shared_ptr<TaskManager> taskManager_;
};

// Thread safety: a plain value.
struct TaskServiceOptions {
  std::string host;  // empty: all local addresses
  int64_t port = 0;  // as configured; outside 0..65535 the start fails
  std::string securityToken;
  rpc::ServerOptions rpc;
};

// The task service listening on its port. Thread safety: thread-safe.
class TaskService {
 public:
  ~TaskService();
  uint16_t port() const { return port_; }
  const rpc::Server& server() const { return *server_; }
  void Stop();

 private:
  friend Result<std::unique_ptr<TaskService>> StartTaskServer(std::shared_ptr<TaskManager>, TaskServiceOptions);
  std::unique_ptr<TaskServer> taskServer_;
  std::unique_ptr<rpc::Server> server_;
  uint16_t port_ = 0;
};

// Creates the service, binds its port and starts serving on threads of its own;
// "start task error:%s" when the port cannot be opened.
Result<std::unique_ptr<TaskService>> StartTaskServer(std::shared_ptr<TaskManager> taskManager, TaskServiceOptions opts);

}  // namespace tidemark::dispatch
