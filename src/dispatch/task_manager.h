#pragma once
// The agent's in-memory hand-out desk: admits transfer tasks under the quotas, queues
// them, leases them to workers, records completions and, in a check pass every 10
// seconds, expires leases and re-queues or drops tasks.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dispatch/clock.h"
#include "dispatch/flow_control.h"
#include "dispatch/messages.h"
#include "dispatch/online_table.h"
#include "dispatch/task.h"
#include "dispatch/types.h"
#include "util/ring_deque.h"

namespace tidemark::dispatch {

// One pool per task type. Thread safety: guarded by mu.
struct TaskPool {
  // Keyed by the task's own TaskID (fixed once the task is created). A task that finishes
  // leaves it for finishedIds at once; together the two are the online tasks of the limit
  // and of the reports, until the check pass forgets the finished ones.
  OnlineTable onlineTasks;
  FinishedIds finishedIds;
  size_t onlineCount() const { return onlineTasks.size() + finishedIds.size(); }
  // A ring that keeps its capacity: admitting and handing out tasks allocates nothing once
  // the queue has been as long as it gets.
  util::RingDeque<TransferTaskPtr> taskQueue;
  std::mutex mu;
  int64_t maxTaskNum = 0;
  std::unordered_set<std::string> runningMigrations;
};

// Thread safety: thread-safe. Lock order: pool mutex, then the flow control's mutex;
// callers may hold a migration task's buffer mutex around AddTask, never the reverse.
class TaskManager {
 public:
  static constexpr int64_t kCheckIntervalSeconds = 10;

  // `announce` receives Init's line (standard output by default; null: not printed).
  TaskManager(int64_t onlineTaskMaxNum, QuotaCfg quotaCfg, UnixClock clock = SystemUnixSeconds,
              std::FILE* announce = stdout);
  ~TaskManager();  // stops and joins the check loop
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Creates the pool of task type 0 and prints "type 0 max task num: N".
  Status Init();
  // Starts the check loop on a thread of its own (a pass now, then every 10 seconds).
  void Start();
  // Ends the check loop at its next pass (wakes it at once); does not wait.
  void Stop();
  // Stop and wait for the check-loop thread.
  void Join();
  void TaskCheckLoop();
  void DoCheck();

  CodeResult AddTask(const TransferTaskPtr& task);
  // AddTask for each task of [first, last) in order, under one hold of the pool and quota
  // locks, up to the first refusal (its answer goes to `refusal`); returns how many were
  // admitted. The same answers as one AddTask after another with nothing in between.
  template <typename It>
  size_t AddTasks(It first, It last, CodeResult& refusal) {
    AddBatch batch(*this);
    size_t n = 0;
    for (; first != last; ++first, ++n) {
      if constexpr (std::random_access_iterator<It>) {
        // The records were written a buffer's length ago and are out of the cache by now: the
        // lines that admission reads are asked for a few tasks ahead, under the pool lock
        // that the workers wait for.
        constexpr std::ptrdiff_t kAhead = 8;
        if (last - first > kAhead) {
          const TransferTask* ahead = first[kAhead].get();
          __builtin_prefetch(ahead);
          __builtin_prefetch(&ahead->ObjectSize);
        }
      }
      refusal = batch.Add(*first);
      if (!refusal.ok()) break;
    }
    return n;
  }
  // Up to maxTaskNum tasks, oldest first, marked handed out.
  std::vector<TransferTaskPtr> GetTask(int64_t maxTaskNum);
  CodeResult CompleteTask(const CompleteTaskRequest& completeTask);
  CodeResult RenewTask(TaskType taskType, const std::string& tID);
  void UpdateMigrationMap(const std::vector<std::string>& runningMigrationList);
  std::string GetTaskPoolInfo();

  Status UploadFlowControl(QuotaCfg quotaCfg);
  Status UploadBucketFlowControl(const std::string& bucketName, QuotaCfg bucketQuotaCfg);
  Status ClearBucketFlowControl();
  std::pair<QuotaCfg, bool> GetBucketFlowControl(const std::string& bucketname);
  QuotaCfg GetFlowControl();

  FlowControl& defaultFlowControl() { return defaultFlowControl_; }
  int64_t onlineTaskMaxNum() const { return onlineTaskMaxNum_; }

  // Sizes for inspection: queue length and online-table size.
  std::pair<size_t, size_t> Sizes();

 private:
  TaskPool& pool() { return *taskPoolary_[0]; }

  // The locks and clock reading of one AddTasks; counts admissions for the metrics once.
  class AddBatch {
   public:
    explicit AddBatch(TaskManager& tm);
    ~AddBatch();
    CodeResult Add(const TransferTaskPtr& task);

   private:
    TaskManager& tm_;
    TaskPool& pool_;
    std::lock_guard<std::mutex> lock_;
    FlowControl::Session quota_;
    int64_t admitted_ = 0;
  };
  friend class AddBatch;

  UnixClock clock_;
  std::FILE* announce_;
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<TaskPool>> taskPoolary_;
  int64_t onlineTaskMaxNum_;
  FlowControl defaultFlowControl_;

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::thread loop_;
};

// The process-wide task manager of the agent role; null until set at start-up.
std::shared_ptr<TaskManager> DefaultTaskManager();
void SetDefaultTaskManager(std::shared_ptr<TaskManager> tm);

}  // namespace tidemark::dispatch
