#pragma once
// The worker loop: fetches batches of transfer tasks from the agent's task service, keeps the
// waiting ones leased, admits them one by one under the bandwidth ration and the concurrency
// limit, runs each on a thread of its own, renews the running tasks' leases, reports the outcome
// and writes one access-log line per task.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dispatch/messages.h"
#include "dispatch/migration_client.h"
#include "dispatch/task.h"
#include "util/result.h"
#include "worker/token_queue.h"

namespace tidemark::worker {

// The worker role's engine as Part of the process entry sees it.
// Thread safety: PreRenewTask, Run and Stop are called from different threads.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual void PreRenewTask() = 0;
  virtual void Run() = 0;
  virtual void Stop() = 0;
};

// One prepared task's migration (the object migration Task implements it).
// Thread safety: used by its task thread only.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs every attempt; the worker status and, on failure, the error.
  virtual std::pair<int32_t, Status> Run() = 0;
};

// Result of opening a task: a runner, or skipped (the destination is kept), or an error.
// Thread safety: a plain value owned by the task thread.
struct NewTaskOutcome {
  std::unique_ptr<TaskRunner> task;
  bool skipped = false;
  std::optional<Error> err;
};

// The per-task steps and rations the loop calls. The process wires the real preparation,
// migration, rations and access log (DefaultTaskSteps); tests may swap single steps.
// Thread safety: read-only after construction; every step is called from many task threads.
struct TaskSteps {
  std::function<Status(dispatch::TaskInfo&)> decrypt;
  std::function<void(dispatch::TaskInfo&)> complete;
  std::function<NewTaskOutcome(dispatch::TaskInfo&, uint32_t logID)> newTask;
  std::function<uint32_t()> newLogid;
  // Bandwidth ration (may block), memory ration (may block), and the give-back of both.
  std::function<void(int64_t size)> check;
  std::function<void(int64_t size, uint32_t logID)> checkMem;
  std::function<void(int64_t size, bool memTaken)> reset;
  std::function<void(uint32_t logID, const dispatch::TaskInfo&, int32_t status,
                     std::chrono::steady_clock::time_point start, const std::string& errMsg, bool skipped)>
      accessLog;
};

// Longest error text reported to the task service (cut on a UTF-8 boundary); the service
// refuses request frames over 1 MiB, and a few KiB say all a failure needs.
inline constexpr size_t kMaxErrInfoBytes = 4096;

// Thread safety: a plain value, copied into the worker.
struct MigrationWorkerOptions {
  int64_t RenewTaskInterval = 0;       // seconds
  int64_t RPCRequestInterval = 0;      // milliseconds
  int64_t RPCFreeRequestInterval = 0;  // milliseconds
  int64_t MaxTasks = 0;
  std::string ClientIP;  // ClientLocalIP
};

// Thread safety: safe for the threads the loop starts; see Worker.
class MigrationWorker : public Worker {
 public:
  // `maxConcurrencyCh` is the process-wide concurrency queue; it must outlive the worker.
  MigrationWorker(std::shared_ptr<dispatch::MigrationClient> client, MigrationWorkerOptions opts, TaskSteps steps,
                  TokenQueue& maxConcurrencyCh);
  // Waits for the task threads it started (tests; the process never destroys its worker).
  ~MigrationWorker() override;

  void PreRenewTask() override;
  void Run() override;
  void Stop() override;

  // Test view of the received-but-not-admitted tasks.
  size_t OnlineTaskCount() const;
  bool IsOnline(const std::string& taskID) const;
  // Ends PreRenewTask as well (tests only; the process lets it run until exit).
  void Shutdown();

 private:
  void releaseOnlineTask(const std::string& taskID);
  // newTask and Run with any exception turned into a failure of the task.
  NewTaskOutcome guardedNewTask(dispatch::TaskInfo& taskInfo, uint32_t logid);
  std::pair<int32_t, Status> guardedRun(TaskRunner& task, uint32_t logid);
  void doTask(dispatch::TaskInfo taskInfo, int64_t rationSize);
  void startTask(const dispatch::TaskInfo& taskInfo, int64_t rationSize);
  void taskThreadLoop();

  // Lease renewal of running tasks (one thread for all of them). stopRenewal returns once no
  // renewal of the task can reach the task service any more.
  uint64_t startRenewal(dispatch::TaskType type, const std::string& taskID, uint32_t logID);
  void stopRenewal(uint64_t key);
  void renewRunningLoop();
  void sleepFor(std::chrono::milliseconds d, bool wakeOnStop);
  std::chrono::seconds renewInterval() const;

  std::shared_ptr<dispatch::MigrationClient> migrationClient;
  MigrationWorkerOptions opts_;
  TaskSteps steps_;
  TokenQueue& maxConcurrencyCh_;
  std::atomic<bool> stopped{false};
  std::atomic<bool> shutdown_{false};
  int64_t rpcRequestInterval;

  mutable std::mutex onlineTaskMu;
  std::unordered_map<std::string, dispatch::TaskType> onlineTaskMap;

  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  struct RunningTask {
    dispatch::TaskType type = 0;
    std::string taskID;
    uint32_t logID = 0;
    std::chrono::steady_clock::time_point next;
  };
  std::mutex renewMu_;
  std::condition_variable renewCv_;
  std::map<uint64_t, RunningTask> running_;
  uint64_t nextRenewKey_ = 0;
  uint64_t renewingKey_ = 0;  // the task whose renewal is on the wire (0: none)
  std::thread renewer_;

  struct PendingTask {
    dispatch::TaskInfo taskInfo;
    int64_t rationSize = 0;
  };
  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::deque<PendingTask> pending_;
  std::vector<std::thread> pool_;
  size_t idleThreads_ = 0;

  std::mutex threadsMu_;
  std::condition_variable threadsCv_;
  int liveTaskThreads_ = 0;
};

}  // namespace tidemark::worker
