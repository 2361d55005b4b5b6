#include "worker/migration_worker.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "log/log.h"
#include "metrics/metrics.h"
#include "util/format.h"
#include "util/utf8.h"
#include "worker/migration_rules.h"
#include "worker/worker_error_code.h"
#include "util/thread_name.h"

namespace tidemark::worker {

namespace {
std::string SrcTypeName(int32_t srcType) {
  const auto& m = dispatch::DataSourceDataDestTypeMap();
  auto it = m.find(srcType);
  return it == m.end() ? std::string() : it->second;
}

std::string UnexpectedText(const char* what) { return util::Format("unexpected error: %s", what); }
}  // namespace

// An exception escaping a task thread would end the process and every task in it; one thrown by
// a library below the task fails that task only.
NewTaskOutcome MigrationWorker::guardedNewTask(dispatch::TaskInfo& taskInfo, uint32_t logid) {
  NewTaskOutcome out;
  try {
    return steps_.newTask(taskInfo, logid);
  } catch (const std::exception& e) {
    out.err = Error(UnexpectedText(e.what()));
  } catch (...) {
    out.err = Error(UnexpectedText("unknown exception"));
  }
  return out;
}

std::pair<int32_t, Status> MigrationWorker::guardedRun(TaskRunner& task, uint32_t logid) {
  std::string why;
  try {
    return task.Run();
  } catch (const std::exception& e) {
    why = UnexpectedText(e.what());
  } catch (...) {
    why = UnexpectedText("unknown exception");
  }
  log::WorkerLogger().Warn("[logid:%d] migration task failed: %s", logid, why);
  return {INIT_TASK_INSTANCE_ERROR, Error(why)};
}

MigrationWorker::MigrationWorker(std::shared_ptr<dispatch::MigrationClient> client, MigrationWorkerOptions opts,
                                 TaskSteps steps, TokenQueue& maxConcurrencyCh)
    : migrationClient(std::move(client)),
      opts_(std::move(opts)),
      steps_(std::move(steps)),
      maxConcurrencyCh_(maxConcurrencyCh),
      rpcRequestInterval(opts_.RPCRequestInterval) {
  renewer_ = std::thread([this] {
    util::NameThisThread("renewer");
    renewRunningLoop();
  });
}

MigrationWorker::~MigrationWorker() {
  Shutdown();
  {
    std::unique_lock lk(threadsMu_);
    threadsCv_.wait(lk, [&] { return liveTaskThreads_ == 0; });
  }
  {
    std::lock_guard lk(poolMu_);
    poolCv_.notify_all();
  }
  for (auto& t : pool_) t.join();
  {
    std::lock_guard lk(renewMu_);
    renewCv_.notify_all();
  }
  if (renewer_.joinable()) renewer_.join();
}

void MigrationWorker::Stop() {
  stopped = true;
  std::lock_guard lk(wakeMu_);
  wakeCv_.notify_all();
}

void MigrationWorker::Shutdown() {
  shutdown_ = true;
  Stop();
}

std::chrono::seconds MigrationWorker::renewInterval() const {
  // The configuration does not check it; a period below one second would renew in a busy loop
  // (and PreRenewTask would hold the map's lock almost all the time).
  return std::chrono::seconds(std::max<int64_t>(1, opts_.RenewTaskInterval));
}

void MigrationWorker::sleepFor(std::chrono::milliseconds d, bool wakeOnStop) {
  std::unique_lock lk(wakeMu_);
  wakeCv_.wait_for(lk, d, [&] { return shutdown_.load() || (wakeOnStop && stopped.load()); });
}

size_t MigrationWorker::OnlineTaskCount() const {
  std::lock_guard lk(onlineTaskMu);
  return onlineTaskMap.size();
}

bool MigrationWorker::IsOnline(const std::string& taskID) const {
  std::lock_guard lk(onlineTaskMu);
  return onlineTaskMap.count(taskID) > 0;
}

void MigrationWorker::releaseOnlineTask(const std::string& taskID) {
  std::lock_guard lk(onlineTaskMu);
  onlineTaskMap.erase(taskID);
}

void MigrationWorker::PreRenewTask() {
  auto& log = log::WorkerLogger();
  while (!shutdown_) {
    {
      // Held across the whole cycle: admission waits for it, so a task never leaves the map
      // half-way through a renewal pass.
      std::lock_guard lk(onlineTaskMu);
      for (const auto& [taskID, type] : onlineTaskMap) {
        Status st = migrationClient->renewTask(type, taskID);
        if (!st.ok()) {
          log.Error("[taskid:%s] renew task error: %s", taskID, st.error().text);
        } else {
          log.Trace("[taskid:%s] renew task success", taskID);
        }
      }
      log.Trace("the number of tasks to be executed online is: %d", onlineTaskMap.size());
    }
    sleepFor(renewInterval(), false);
  }
}

void MigrationWorker::Run() {
  auto& log = log::WorkerLogger();
  bool first = true;
  while (!stopped) {
    if (!first) {
      sleepFor(std::chrono::milliseconds(rpcRequestInterval), true);
      if (stopped) break;
    }
    first = false;
    auto [tasks, n] = migrationClient->getTask(opts_.MaxTasks);
    rpcRequestInterval = n > 0 ? opts_.RPCRequestInterval : opts_.RPCFreeRequestInterval;
    log.Info("migration-worker request %d tasks, get %d tasks actually", opts_.MaxTasks, n);
    {
      std::lock_guard lk(onlineTaskMu);
      for (const auto& t : tasks) onlineTaskMap[t.TaskID] = t.Type;
    }
    for (const auto& t : tasks) {
      bool isHTTP = t.SrcType == dispatch::MIGRATE_FROM_HTTP_TO_VEX;
      const int64_t rationSize = t.ObjectSize;
      if (!isHTTP) steps_.check(rationSize);
      log.Info("check max concurrency, current concurrency: %d", maxConcurrencyCh_.Len());
      maxConcurrencyCh_.Put();
      log.Info("max concurrency avaliable, current concurrency: %d", maxConcurrencyCh_.Len());
      if (!isHTTP) releaseOnlineTask(t.TaskID);
      {
        std::lock_guard lk(threadsMu_);
        ++liveTaskThreads_;
      }
      startTask(t, rationSize);
    }
  }
  log.Info("worker stoped");
}

// Every admitted task runs on a thread of its own; finished task threads wait for the next
// admitted task instead of ending, so a stream of small objects does not start a thread each.
// At most twice as many threads as the concurrency queue admits tasks (half of them may be
// reporting).
void MigrationWorker::startTask(const dispatch::TaskInfo& taskInfo, int64_t rationSize) {
  std::lock_guard lk(poolMu_);
  pending_.push_back(PendingTask{taskInfo, rationSize});
  // Up to twice the admitted concurrency: a thread still sending its report holds no slot.
  if (pending_.size() > idleThreads_ && pool_.size() < 2 * maxConcurrencyCh_.Cap()) {
    pool_.emplace_back([this] {
      util::NameThisThread("task");
      taskThreadLoop();
    });
  } else {
    poolCv_.notify_one();
  }
}

void MigrationWorker::taskThreadLoop() {
  std::unique_lock lk(poolMu_);
  for (;;) {
    ++idleThreads_;
    poolCv_.wait(lk, [&] { return shutdown_.load() || !pending_.empty(); });
    --idleThreads_;
    if (pending_.empty()) return;  // shut down
    PendingTask next = std::move(pending_.front());
    pending_.pop_front();
    lk.unlock();
    doTask(std::move(next.taskInfo), next.rationSize);
    {
      std::lock_guard tlk(threadsMu_);
      --liveTaskThreads_;
      threadsCv_.notify_all();
    }
    lk.lock();
  }
}

uint64_t MigrationWorker::startRenewal(dispatch::TaskType type, const std::string& taskID, uint32_t logID) {
  std::lock_guard lk(renewMu_);
  const uint64_t key = ++nextRenewKey_;
  // No wake-up needed: the renewal thread never sleeps past now + interval, and this task is
  // due no earlier than that.
  running_[key] = RunningTask{type, taskID, logID, std::chrono::steady_clock::now() + renewInterval()};
  return key;
}

void MigrationWorker::stopRenewal(uint64_t key) {
  std::unique_lock lk(renewMu_);
  running_.erase(key);
  // A renewal already on the wire is waited for, so none arrives after the caller goes on.
  renewCv_.wait(lk, [&] { return renewingKey_ != key; });
}

// Renews every running task one RenewTaskInterval after its start and then once per interval
// while it runs. One thread serves all running tasks: the leases are the same as with a thread
// per task, without a thread start per task.
void MigrationWorker::renewRunningLoop() {
  auto& log = log::WorkerLogger();
  std::unique_lock lk(renewMu_);
  while (!shutdown_) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<uint64_t> due;
    auto earliest = now + renewInterval();
    for (auto& [key, t] : running_) {
      if (t.next <= now) {
        due.push_back(key);
        t.next = now + renewInterval();
      }
      earliest = std::min(earliest, t.next);
    }
    if (due.empty()) {
      renewCv_.wait_until(lk, earliest);
      continue;
    }
    for (uint64_t key : due) {
      auto it = running_.find(key);
      if (it == running_.end()) continue;  // finished meanwhile
      const RunningTask t = it->second;
      renewingKey_ = key;
      lk.unlock();
      Status st = migrationClient->renewTask(t.type, t.taskID);
      if (!st.ok()) {
        log.Error("[logid:%d] renew task error: %s", t.logID, st.error().text);
      } else {
        log.Trace("[logid:%d] renew task success", t.logID);
      }
      lk.lock();
      renewingKey_ = 0;
      renewCv_.notify_all();
    }
  }
}

void MigrationWorker::doTask(dispatch::TaskInfo taskInfo, int64_t rationSize) {
  auto& log = log::WorkerLogger();
  const auto startTime = std::chrono::steady_clock::now();
  const uint32_t logid = steps_.newLogid();
  const bool isHTTP = taskInfo.SrcType == dispatch::MIGRATE_FROM_HTTP_TO_VEX;
  bool httpRationTaken = false;
  bool memTaken = false;

  int32_t status = 0;
  std::string text;
  bool skipped = false;

  Status dec = steps_.decrypt(taskInfo);
  if (!dec.ok()) {
    log.Warn("[logid:%d] ak or sk rsa decrypt error: %s", logid, dec.error().text);
    status = INIT_TASK_INSTANCE_ERROR;
    text = kTextDecryptFailed;
  } else {
    steps_.complete(taskInfo);
    log.Info("[logid:%d] get a new transfer task, tasktype: %s, src_endpoind: %s, dst_bucket: %s, dst_object: %s", logid,
             SrcTypeName(taskInfo.SrcType), taskInfo.SrcEndpoint, taskInfo.DstBucketName, taskInfo.DstObjectName);
    log.Info("[logid:%d] task info: %#v", logid, taskInfo);
    NewTaskOutcome out = guardedNewTask(taskInfo, logid);
    if (out.skipped) {
      status = VEX_OK;
      text = kTextSuccess;
      skipped = true;
    } else if (out.err || !out.task) {
      std::string errText = out.err ? out.err->text : std::string("unknown error");
      log.Warn("[logid:%d] init task occurs an error: %s", logid, errText);
      status = PreparationFailureStatus(errText);
      text = errText;
    } else {
      if (isHTTP) {
        rationSize = taskInfo.ObjectSize;
        steps_.check(rationSize);
        httpRationTaken = true;
        releaseOnlineTask(taskInfo.TaskID);
      }
      const uint64_t renewal = startRenewal(taskInfo.Type, taskInfo.TaskID, logid);
      steps_.checkMem(rationSize, logid);
      memTaken = true;
      metrics::DefaultWorkerMetrics().tasksRunning.Increment();
      auto [st, err] = guardedRun(*out.task, logid);
      metrics::DefaultWorkerMetrics().tasksRunning.Decrement();
      // The lease is kept only while the task runs: a renewal must not reach the task service
      // after (or while) the outcome is reported.
      stopRenewal(renewal);
      status = st;
      text = err.ok() ? std::string(kTextSuccess) : err.error().text;
    }
  }

  // The slot and the rations are given back before the report: the copy is over, and the next
  // task need not wait for the report's round trip to start.
  maxConcurrencyCh_.Take();
  if (!isHTTP || httpRationTaken) {
    steps_.reset(rationSize, memTaken);
  } else {
    releaseOnlineTask(taskInfo.TaskID);
  }

  dispatch::CompleteTaskRequest req;
  req.TaskType = dispatch::OBJECT_TRANSFER;
  req.TaskID = taskInfo.TaskID;
  req.RetCode = RetCodeOf(status);
  // The agent refuses request frames over 1 MiB; a longer text would lose the whole report.
  req.ErrInfo = std::string(util::CutUtf8(text, kMaxErrInfoBytes));
  req.ClientIP = opts_.ClientIP;
  req.ObjectSize = taskInfo.ObjectSize;
  dispatch::CompleteTaskResponse resp;
  Status nst = migrationClient->notifyTask(req, resp);
  if (!nst.ok()) {
    log.Error("[logid:%d] notify task error: %s", logid, nst.error().text);
  } else {
    log.Info("[logid:%d] task: %s complete, response code is: %d", logid, taskInfo.TaskID, resp.Code);
  }

  steps_.accessLog(logid, taskInfo, status, startTime, text, skipped);
}

}  // namespace tidemark::worker
