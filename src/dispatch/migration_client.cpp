/*
 * Wraps one shared RPC connection for fetching, reporting on and renewing tasks. Each call encodes
 * its request, takes the connection from current(), and decodes the reply. getTask alone replaces
 * a connection that has shut down; notifyTask and renewTask hand the error back, so their calls
 * work again only after a later getTask has dialled. mu_ guards the connection pointer and the
 * client IP.
 */
#include "dispatch/migration_client.h"

#include "log/log.h"
#include "rpc/frame.h"

namespace tidemark::dispatch {

MigrationClientImp::MigrationClientImp(std::string addr, std::shared_ptr<rpc::Client> rpcClient,
                                       MigrationClientOptions opts)
    : addr_(std::move(addr)), opts_(std::move(opts)), rpcClient_(std::move(rpcClient)) {}

MigrationClientImp::~MigrationClientImp() {
  if (auto c = current()) c->Close();
}

std::shared_ptr<rpc::Client> MigrationClientImp::current() {
  // The lock covers just the pointer copy, so a slow call holds up no other thread. The copy also
  // keeps the old client alive for its caller after getTask swaps in a new one.
  std::lock_guard<std::mutex> lock(mu_);
  return rpcClient_;
}

void MigrationClientImp::SetClientIP(std::string ip) {
  std::lock_guard<std::mutex> lock(mu_);
  opts_.ClientIP = std::move(ip);
}

std::pair<std::vector<TaskInfo>, int64_t> MigrationClientImp::getTask(int64_t taskNum) {
  GetTaskRequest req;
  req.TaskNum = taskNum;
  {
    std::lock_guard<std::mutex> lock(mu_);
    req.SecurityToken = opts_.SecurityToken;
    req.ClientIP = opts_.ClientIP;
  }
  auto conn = current();
  auto reply = conn->Call("TaskServer.GetTask", Encode(req));
  if (!reply) {
    // Only the shut-down error leads to a new dial. This round still returns no tasks, since the
    // request is not sent again; the next getTask uses the fresh connection.
    if (reply.error().text == rpc::kErrShutdown) {
      auto fresh = rpc::Client::Dial(addr_, rpc::kRPCPath, opts_.rpc);
      if (!fresh) {
        log::WorkerLogger().Error("getTask error: %s", fresh.error().text);
        return {{}, 0};
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        rpcClient_ = std::move(*fresh);
      }
      // Closed after the swap, so callers arriving from now on already get the new connection.
      conn->Close();
      log::WorkerLogger().Info("RPC client reconnect");
      return {{}, 0};
    }
    log::WorkerLogger().Error("getTask error: %s", reply.error().text);
    return {{}, 0};
  }
  GetTaskResponse rsp;
  if (auto st = Decode(*reply, rsp); !st) {
    log::WorkerLogger().Error("getTask error: %s", st.error().text);
    return {{}, 0};
  }
  // Counted before the move below empties the list.
  int64_t n = static_cast<int64_t>(rsp.Tasks.size());
  return {std::move(rsp.Tasks), n};
}

Status MigrationClientImp::notifyTask(const CompleteTaskRequest& request, CompleteTaskResponse& response) {
  auto reply = current()->Call("TaskServer.NotifyTask", Encode(request));
  if (!reply) return reply.error();
  if (auto st = Decode(*reply, response); !st) return st;
  // response is already filled in, so the caller can still read its Code beside the error.
  if (response.Code != 0) return Error(response.ErrMsg);
  return Ok();
}

Status MigrationClientImp::renewTask(TaskType, const std::string& taskID) {
  RenewTaskRequest req;
  req.TaskType = OBJECT_TRANSFER;
  req.TaskID = taskID;
  auto reply = current()->Call("TaskServer.RenewTask", Encode(req));
  if (!reply) return reply.error();
  RenewTaskResponse rsp;
  if (auto st = Decode(*reply, rsp); !st) return st;
  if (rsp.Code != 0) return Error(rsp.ErrMsg);
  return Ok();
}

Result<std::unique_ptr<MigrationClient>> NewMigrationClient(const std::string& addr, MigrationClientOptions opts) {
  auto c = rpc::Client::Dial(addr, rpc::kRPCPath, opts.rpc);
  if (!c) {
    log::WorkerLogger().Error("rpc dailing err: %s", c.error().text);
    return c.error();
  }
  return std::unique_ptr<MigrationClient>(new MigrationClientImp(addr, std::move(*c), std::move(opts)));
}

}  // namespace tidemark::dispatch
