/*
 * Moves transfer tasks between a waiting queue and a table of leased tasks, all under one pool
 * mutex. AddTask puts a task in the queue, GetTask moves it to the table, and CompleteTask either
 * finishes it there or marks it waiting again. A waiting task stays in the table until DoCheck,
 * run by the check thread, puts it back in the queue. Finished tasks leave only their identifier
 * behind, which DoCheck clears, so repeated completions are accepted until then. GetTask hands out
 * only tasks whose migration was named in the last UpdateMigrationMap.
 */
#include "dispatch/task_manager.h"

#include <cstdio>

#include "metrics/metrics.h"
#include "util/format.h"
#include "util/thread_name.h"

namespace tidemark::dispatch {

// The flow control reads clock_, not the parameter, which has been moved from by then; this relies
// on clock_ being declared before defaultFlowControl_. Init must run here because pool()
// dereferences the first pool without checking.
TaskManager::TaskManager(int64_t onlineTaskMaxNum, QuotaCfg quotaCfg, UnixClock clock, std::FILE* announce)
    : clock_(std::move(clock)), announce_(announce), onlineTaskMaxNum_(onlineTaskMaxNum), defaultFlowControl_(quotaCfg, clock_) {
  (void)Init();
}

TaskManager::~TaskManager() { Join(); }

Status TaskManager::Init() {
  auto p = std::make_unique<TaskPool>();
  // Used here for the announced number; Add works out the same limit from onlineTaskMaxNum_. With
  // 1000 the line prints 2000.
  p->maxTaskNum = 2 * onlineTaskMaxNum_;
  if (announce_) {
    std::fputs(util::Format("type %d max task num: %d\n", OBJECT_TRANSFER, p->maxTaskNum).c_str(), announce_);
    std::fflush(announce_);
  }
  taskPoolary_.clear();
  taskPoolary_.push_back(std::move(p));
  return Ok();
}

void TaskManager::Start() {
  // Assigning to a std::thread that is still joinable terminates the process, so an earlier loop
  // is ended first. Join also sets stop_, hence the reset after it.
  Join();
  stop_.store(false);
  loop_ = std::thread([this] {
    util::NameThisThread("task-check");
    TaskCheckLoop();
  });
}

void TaskManager::Stop() {
  stop_.store(true);
  // The loop holds loop_mu_ from testing stop_ until it sleeps. Taking the mutex before notifying
  // keeps the wake-up from falling between the two, which would delay the stop by a whole
  // interval.
  std::lock_guard<std::mutex> lock(loop_mu_);
  loop_cv_.notify_all();
}

void TaskManager::Join() {
  Stop();
  if (loop_.joinable()) loop_.join();
}

void TaskManager::TaskCheckLoop() {
  while (!stop_.load()) {
    // Runs without loop_mu_, so Stop need not wait for a pass in progress.
    DoCheck();
    std::unique_lock<std::mutex> lock(loop_mu_);
    loop_cv_.wait_for(lock, std::chrono::seconds(kCheckIntervalSeconds), [this] { return stop_.load(); });
  }
}

void TaskManager::DoCheck() {
  TaskPool& p = pool();
  int64_t now = clock_();
  std::lock_guard<std::mutex> lock(p.mu);
  p.onlineTasks.sweep([&](TransferTaskPtr& t) {
    // Tells an expired lease from a task that CompleteTask already set to waiting; only the former
    // counts as an expiry.
    const bool wasSent = t->Status.load() == TASK_SENT;
    TaskStaus st = t->evaluateStatus(now);
    if (wasSent && st != TASK_SENT) metrics::DefaultAgentMetrics().leaseExpiries.Increment();
    if (st == TASK_FINISHED) return false;
    if (st == TASK_WAITING) {
      // Retries go to the front, ahead of tasks not handed out yet. Returning false removes the
      // entry from the table.
      p.taskQueue.push_front(std::move(t));
      return false;
    }
    return true;
  });
  p.finishedIds.clear();
}

CodeResult TaskManager::AddTask(const TransferTaskPtr& task) {
  CodeResult r;
  AddTasks(&task, &task + 1, r);
  return r;
}

// Members are initialized in declaration order, so the pool mutex is taken before the quota
// session, and they are released in reverse.
TaskManager::AddBatch::AddBatch(TaskManager& tm)
    : tm_(tm), pool_(tm.pool()), lock_(pool_.mu), quota_(tm.defaultFlowControl_) {}

TaskManager::AddBatch::~AddBatch() {
  if (admitted_ > 0) metrics::DefaultAgentMetrics().admitted.Increment(static_cast<double>(admitted_));
}

CodeResult TaskManager::AddBatch::Add(const TransferTaskPtr& task) {
  if (task->Type != OBJECT_TRANSFER) {
    // There is only the pool of type 0; a task of another type has nowhere to go.
    return {CODE_INVALID_TASK_TYPE, util::Format("task type %d invalid in add task", task->Type)};
  }
  const int64_t onlineMax = tm_.onlineTaskMaxNum_;
  int64_t online = static_cast<int64_t>(pool_.onlineCount());
  // The limit itself still passes: with a maximum of 100, a task is admitted at 100 online and
  // refused at 101. Finished identifiers count until the next check pass.
  if (online > onlineMax) {
    metrics::DefaultAgentMetrics().Refused(CODE_TASK_POOL_FULL).Increment();
    return {CODE_TASK_POOL_FULL,
            util::Format("task poll full, online tasks num: %d, max task num: %d", online, onlineMax)};
  }
  CodeResult q = quota_.Check(*task);
  if (q.code == CODE_TASK_QUOTA_REACHED) {
    metrics::DefaultAgentMetrics().Refused(q.code).Increment();
    return q;
  }
  if (static_cast<int64_t>(pool_.taskQueue.size()) > 2 * onlineMax) {
    metrics::DefaultAgentMetrics().Refused(CODE_TASK_POOL_FULL).Increment();
    return {CODE_TASK_POOL_FULL, util::Format("task pool queue size is bigger than %d", 2 * onlineMax)};
  }
  pool_.taskQueue.push_back(task);
  ++admitted_;
  return {};
}

std::vector<TransferTaskPtr> TaskManager::GetTask(int64_t maxTaskNum) {
  std::vector<TransferTaskPtr> out;
  TaskPool& p = pool();
  int64_t now = clock_();
  std::lock_guard<std::mutex> lock(p.mu);
  // Capped by the queue length, so a huge request reserves no more than can be returned.
  if (maxTaskNum > 0) out.reserve(static_cast<size_t>(std::min<int64_t>(maxTaskNum, p.taskQueue.size())));
  while (static_cast<int64_t>(out.size()) < maxTaskNum && !p.taskQueue.empty()) {
    TransferTaskPtr t = std::move(p.taskQueue.front());
    p.taskQueue.pop_front();
    // The set starts empty, so until UpdateMigrationMap has run, each task taken from the queue
    // ends in the else branch. Such tasks do not count towards maxTaskNum.
    if (p.runningMigrations.count(t->Settings->MigTaskInfoID)) {
      t->send(now);
      // Another record under the same ID is replaced, a finished one included.
      const size_t hash = OnlineTable::Hash(t->TaskID);
      // An identifier in both containers would be counted twice by onlineCount.
      if (!p.finishedIds.empty()) p.finishedIds.erase(t->TaskID, hash);
      p.onlineTasks.put(t, hash);
      out.push_back(std::move(t));
    } else {
      // Spending the whole budget makes Succeeded() false. Status is stored last, so a reader that
      // sees TASK_FINISHED also sees the error text.
      t->CurRetryTime.store(t->MaxRetryTime, std::memory_order_release);
      t->ErrorInfo = "the migrate task has been deleted";
      t->Status.store(TASK_FINISHED, std::memory_order_release);
    }
  }
  return out;
}

CodeResult TaskManager::CompleteTask(const CompleteTaskRequest& c) {
  if (c.TaskType != OBJECT_TRANSFER) {
    return {CODE_INVALID_TASK_TYPE, util::Format("tranfer_id: %s type: %d invalid in complete task from client: %s",
                                                 c.TaskID, c.TaskType, c.ClientIP)};
  }
  TaskPool& p = pool();
  const size_t hash = OnlineTable::Hash(c.TaskID);  // once for the look-ups below, outside the lock
  std::lock_guard<std::mutex> lock(p.mu);
  // A bare pointer into the table's record, usable only under the lock and until the entry is
  // erased.
  TransferTask* found = p.onlineTasks.find(c.TaskID, hash);
  // A finished task is terminal: it may already have been counted by the progress
  // report, so a repeated or late completion must not reopen or rewrite it.
  if (!found && p.finishedIds.contains(c.TaskID, hash)) return {};
  if (!found) {
    return {CODE_INVALID_TASK_ID,
            util::Format("tranfer_id: %s not found in online task from client: %s", c.TaskID, c.ClientIP)};
  }
  TransferTask& t = *found;
  if (t.Status.load() == TASK_FINISHED) return {};
  // Release stores: see TransferTask::send.
  constexpr auto rel = std::memory_order_release;
  if (t.Settings->SrcType == MIGRATE_FROM_HTTP_TO_VEX) t.ObjectSize.store(c.ObjectSize, rel);
  auto& m = metrics::DefaultAgentMetrics();
  if (c.RetCode == RETCODE_SUCCESS) {
    m.completed.Increment();
    t.Status.store(TASK_FINISHED, rel);
  } else if (c.RetCode == RETCODE_RESEND) {
    // A resend spends no retry.
    m.resent.Increment();
    t.Status.store(TASK_WAITING, rel);
  } else {
    m.failed.Increment();
    int32_t spent = t.CurRetryTime.load() + 1;
    t.CurRetryTime.store(spent, rel);
    // With MaxRetryTime 3, the first two failures leave the task waiting and the third finishes it
    // with 3 spent, which Succeeded() reads as failure. Success after two failures leaves 2, below
    // the budget.
    if (spent < t.MaxRetryTime) {
      t.Status.store(TASK_WAITING, rel);
    } else {
      t.ErrorInfo = c.ErrInfo;
      t.Status.store(TASK_FINISHED, rel);
    }
  }
  if (t.Status.load() == TASK_FINISHED) {
    // Only the identifier stays until the check pass; the record goes back to whoever else
    // holds it (the migration task's buffer until its report), or to its pool.
    p.finishedIds.add(c.TaskID, hash);
    // May drop the last reference, so t must not be touched afterwards.
    p.onlineTasks.erase(c.TaskID, hash);
  }
  return {};
}

CodeResult TaskManager::RenewTask(TaskType taskType, const std::string& tID) {
  if (taskType != OBJECT_TRANSFER) return {CODE_INVALID_TASK_TYPE, util::Format("task type %d invalid in renew task", taskType)};
  TaskPool& p = pool();
  int64_t now = clock_();
  const size_t hash = OnlineTable::Hash(tID);
  std::lock_guard<std::mutex> lock(p.mu);
  TransferTask* t = p.onlineTasks.find(tID, hash);
  if (!t) {
    // A finished task is still known until the check pass; renewing it changes nothing.
    if (p.finishedIds.contains(tID, hash)) return {};
    // Also the answer once an expired lease has been put back in the queue.
    return {CODE_INVALID_TASK_ID, util::Format("tranfer_id %s not found in online task", tID)};
  }
  t->renew(now);
  return {};
}

void TaskManager::UpdateMigrationMap(const std::vector<std::string>& runningMigrationList) {
  TaskPool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  // Replaces the whole set. Queued tasks of a migration left out are failed when GetTask reaches
  // them; those already leased carry on.
  p.runningMigrations.clear();
  p.runningMigrations.insert(runningMigrationList.begin(), runningMigrationList.end());
}

std::string TaskManager::GetTaskPoolInfo() {
  auto [queue, online] = Sizes();
  return util::Format("task queue len is %d, online tasks len is %d, and the online task max num is %d", queue,
                      online, onlineTaskMaxNum_);
}

std::pair<size_t, size_t> TaskManager::Sizes() {
  TaskPool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return {p.taskQueue.size(), p.onlineCount()};
}

Status TaskManager::UploadFlowControl(QuotaCfg quotaCfg) {
  if (defaultFlowControl_.TotalQuota(OBJECT_TRANSFER) == quotaCfg) return Ok();
  return defaultFlowControl_.setTotalQuota(quotaCfg, OBJECT_TRANSFER);
}

Status TaskManager::UploadBucketFlowControl(const std::string& bucketName, QuotaCfg bucketQuotaCfg) {
  return defaultFlowControl_.setBucketQuota(bucketName, bucketQuotaCfg, OBJECT_TRANSFER);
}

Status TaskManager::ClearBucketFlowControl() { return defaultFlowControl_.clearBucketQuota(OBJECT_TRANSFER); }

std::pair<QuotaCfg, bool> TaskManager::GetBucketFlowControl(const std::string& bucketname) {
  return defaultFlowControl_.BucketQuota(bucketname);
}

QuotaCfg TaskManager::GetFlowControl() { return defaultFlowControl_.TotalQuota(OBJECT_TRANSFER); }

namespace {
std::mutex g_default_mu;
std::shared_ptr<TaskManager> g_default;
}  // namespace

std::shared_ptr<TaskManager> DefaultTaskManager() {
  std::lock_guard<std::mutex> lock(g_default_mu);
  // The copy is made under the lock and shares ownership, so the caller's manager survives a later
  // replacement.
  return g_default;
}

void SetDefaultTaskManager(std::shared_ptr<TaskManager> tm) {
  std::lock_guard<std::mutex> lock(g_default_mu);
  // If nobody else holds the previous manager, this destroys it and waits for its check thread to
  // end.
  g_default = std::move(tm);
}

}  // namespace tidemark::dispatch
