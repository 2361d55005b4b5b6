#pragma once
// The worker's end of the task service: fetch batches, report outcomes, renew leases,
// all multiplexed on one RPC connection that getTask re-dials when it has shut down.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/messages.h"
#include "dispatch/task.h"
#include "rpc/client.h"
#include "util/result.h"

namespace tidemark::dispatch {

// Thread safety: implementations are thread-safe.
class MigrationClient {
 public:
  virtual ~MigrationClient() = default;
  // Up to taskNum tasks and their count; an empty list on any failure (logged).
  virtual std::pair<std::vector<TaskInfo>, int64_t> getTask(int64_t taskNum) = 0;
  // Transport errors as they are; a reply with a non-zero Code gives an error with its ErrMsg.
  virtual Status notifyTask(const CompleteTaskRequest& request, CompleteTaskResponse& response) = 0;
  // Renews with TaskType 0 (the argument is not sent); errors as for notifyTask.
  virtual Status renewTask(TaskType taskType, const std::string& taskID) = 0;
};

// Thread safety: a plain value.
struct MigrationClientOptions {
  std::string SecurityToken;  // sent with every getTask
  std::string ClientIP;       // the worker's own address, sent with every getTask
  rpc::ClientOptions rpc;
};

// Thread safety: thread-safe; the connection handle is swapped under a lock and calls in
// flight on the old connection fail with its shut-down error.
class MigrationClientImp : public MigrationClient {
 public:
  MigrationClientImp(std::string addr, std::shared_ptr<rpc::Client> rpcClient, MigrationClientOptions opts);
  ~MigrationClientImp() override;

  std::pair<std::vector<TaskInfo>, int64_t> getTask(int64_t taskNum) override;
  Status notifyTask(const CompleteTaskRequest& request, CompleteTaskResponse& response) override;
  Status renewTask(TaskType taskType, const std::string& taskID) override;

  void SetClientIP(std::string ip);
  const std::string& addr() const { return addr_; }

 private:
  std::shared_ptr<rpc::Client> current();

  std::string addr_;
  MigrationClientOptions opts_;
  std::mutex mu_;
  std::shared_ptr<rpc::Client> rpcClient_;
};

// Dials addr ("host:port") with the CONNECT handshake on "/_goRPC_"; logs
// "rpc dailing err: %s" and returns the error when that fails.
Result<std::unique_ptr<MigrationClient>> NewMigrationClient(const std::string& addr, MigrationClientOptions opts = {});

}  // namespace tidemark::dispatch
