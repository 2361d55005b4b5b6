// The dispatch loop: list the control plane's tasks, bring the table in line, and hand every
// task that may run now to the dispatch threads of one pass.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "agent/list_file.h"
#include "agent/task_generator.h"
#include "config/record_format.h"
#include "log/log.h"
#include "util/format.h"
#include "util/thread_name.h"

namespace tidemark::agent {
namespace {

// Compares without regard to case: "FileSystem" matches, while "filesystem2" fails on its length
// of 11. The length test also keeps the index inside the ten-letter literal.
bool IsFileSystemProvider(const std::string& p) {
  if (p.size() != 10) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    // The cast is needed because toupper is undefined for a negative char, which bytes above 127
    // can be.
    if (std::toupper(static_cast<unsigned char>(p[i])) != "FILESYSTEM"[i]) return false;
  }
  return true;
}

// Uses the steady clock, so a change of the system time cannot distort the figure.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Runs rounds until stop_ is set: refresh the table, pick the ready tasks, run one pass over them.
// Each way through a round ends in a pause, so a failing server or an empty table does not turn
// this into a busy loop.
void AgentGenerator::TaskGeneratorLoop() {
  log::AgentLogger().Trace("task genenrator loop start");
  while (!stop_.load()) {
    const auto start = std::chrono::steady_clock::now();
    if (Status st = updateDispatchTasks(); !st.ok()) {
      log::AgentLogger().Error("update dispatch tasks err: %s", st.error().text);
      pause(settings_.Pace.DispatchIdle);
      continue;
    }
    // Tested after the refresh, so the table keeps following the control plane while dispatching
    // is held back.
    if (stopGenerator_.load()) {
      log::AgentLogger().Info("agent task generator stop");
      pause(settings_.Pace.GeneratorPaused);
      continue;
    }
    std::vector<MigrationTaskPtr> ready = readyTasks();
    if (ready.empty()) {
      pause(settings_.Pace.DispatchIdle);
      continue;
    }
    log::AgentLogger().Info("agent ready for dispatch task num is %d", ready.size());
    // Blocks until the threads of the pass have joined, so this loop never refreshes the table
    // while its own pass is running.
    dispatchPass(ready);
    log::AgentLogger().Trace("now the task manger info: %s", tm_->GetTaskPoolInfo());
    log::AgentLogger().Trace("end of a round of dispatch tasks in %f seconds", SecondsSince(start));
    pause(settings_.Pace.DispatchPass);
  }
}

// Makes dispatchMap_ match the reply. If the table holds a and b and the reply lists b and c, then
// c is built and added, b is refreshed in place, and a loses its slice file and its entry.
Status AgentGenerator::updateDispatchTasks() {
  // The request is made before mu_ is taken, so a slow reply does not hold up other users of the
  // table.
  auto resp = agentClient_->agentListTask(agentToken());
  if (!resp) return log::AgentLogger().Error("query server get task list err: %s", resp.error().text);
  if (resp->StatusCode == dispatch::AGENT_TOKEN_EXPIRE) {
    // The token itself is a credential: it never reaches the log.
    log::AgentLogger().Warn("current agent token: %s has been expire, reload it now", config::kMasked);
    // This path leaves before mu_ is locked, so reLoadTaskList is called without it.
    return reLoadTaskList();
  }
  // Held to the end of the function. The order is mu_ first and then a task's TaskBuffer.Mu, as in
  // readyTasks; taking them the other way round could deadlock.
  std::lock_guard<std::mutex> lock(mu_);
  // Having no tasks is a normal state and returns success. The emptied table then gives readyTasks
  // nothing to pick, and the loop takes its idle pause.
  if (resp->StatusCode == dispatch::AGENT_TASK_NOT_EXISTS) {
    log::AgentLogger().Trace("there has no task to migrate, place wait");
    dispatchMap_.clear();
    return Ok();
  }
  // Any other status leaves the table as it was, so a passing server failure does not drop known
  // tasks.
  if (resp->StatusCode != dispatch::AGENT_STATUS_OK) {
    return util::Errorf("query server list ret status code is %d, message: %s", resp->StatusCode, resp->Message);
  }
  log::AgentLogger().Trace("query server get %d tasks", resp->TotalCount);
  std::vector<std::string> ids;
  ids.reserve(resp->Result.size());
  for (const TaskInfoItem& item : resp->Result) {
    log::AgentLogger().Trace("list user task resp task:%#v", item);
    ids.push_back(item.TaskID);
    auto it = dispatchMap_.find(item.TaskID);
    // A new task is built whole from the item, so the field-by-field refresh below is skipped for
    // it.
    if (it == dispatchMap_.end()) {
      dispatchMap_[item.TaskID] = taskItem2TaskInfo(item);
      log::AgentLogger().Trace("[task:%s] join in local dispatch map", item.TaskID);
      continue;
    }
    MigrationTaskInfo& t = *it->second;
    std::lock_guard<std::mutex> buf(t.TaskBuffer.Mu);
    log::AgentLogger().Trace("dispatch task:%#v", t);
    // Only state the control plane decides is copied into a known task. The item's Offset and its
    // finished and failed counts are left out, so the refresh does not overwrite local progress.
    // Both checkpoints get the same DispatchDone so that they agree.
    t.RunningStatus = item.RunningStatus;
    t.DispcheckPoint.DispatchDone = item.DispatchDone;
    t.SnapShotCheckPoint.DispatchDone = item.DispatchDone;
    t.DailyStartTime = item.DailyStartTime;
    t.DailyEndTime = item.DailyEndTime;
    if (IsFileSystemProvider(t.SrcDataProvider)) {
      t.FileSystemListDone = item.FileSystemListDone;
      t.DispcheckPoint.DispatchProcessedCount.TotalObjectCount = item.TotalCount;
      t.DispcheckPoint.ListFileSliceNum = item.ListFileSliceIndex;
      // A slice is adopted only while the task has neither a name nor a URL, so one already in
      // hand is not replaced. If the reply offers neither, both stay empty and the next refresh
      // tries again.
      if (t.LocalTaskFileName.empty() && t.ListFileSliceURL.empty()) {
        // A slice offered by URL alone is named as a new task's would be: without a name it
        // could never be read, and the task would wait for the next registration.
        t.LocalTaskFileName = item.ListFileSliceName.empty() && item.ListFileSliceURL.empty()
                                  ? ""
                                  : sliceFileName(item.ListFileSliceName, item.ListFileSliceURL,
                                                  {t.SrcDataProvider, t.TaskID, t.SrcBucket, t.SrcPrefix, t.DstBucket});
        t.ListFileSliceURL = item.ListFileSliceURL;
      }
    }
  }
  tm_->UpdateMigrationMap(ids);
  std::unordered_map<std::string, bool> listed;
  for (const auto& id : ids) listed[id] = true;
  // The iterator moves on either by the increment or by what erase returns, since erasing
  // invalidates the current position.
  for (auto it = dispatchMap_.begin(); it != dispatchMap_.end();) {
    if (listed.count(it->first)) {
      ++it;
      continue;
    }
    MigrationTaskInfo& t = *it->second;
    {
      // The inner block releases the lock before the erase below. The mutex is part of the task,
      // which may be destroyed with its table entry, and a mutex must not be destroyed while held.
      std::lock_guard<std::mutex> buf(t.TaskBuffer.Mu);
      removeSliceFile(t, "[task:%s] remove local file %s err: %s", "[task:%s] remove local file %s success", true);
    }
    log::AgentLogger().Warn("[task:%s] has not in running task maps, now delete it", t.TaskID);
    it = dispatchMap_.erase(it);
  }
  return Ok();
}

// Picks tasks with work left: the current slice is not fully dispatched, or tasks are still
// buffered. Pointers are collected so that the pass can run after mu_ is released.
std::vector<MigrationTaskPtr> AgentGenerator::readyTasks() {
  std::vector<MigrationTaskPtr> ready;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, t] : dispatchMap_) {
    // Only 3 is filtered out here. Other values still enter the pass, where dispatchOne can list a
    // file system source before it insists on 2.
    if (t->RunningStatus == 3) continue;
    std::lock_guard<std::mutex> buf(t->TaskBuffer.Mu);
    const bool sliceDone = t->DispcheckPoint.CurrentSliceDispatchDone;
    const size_t buffered = t->TaskBuffer.LocalTaskBuffer.size();
    log::AgentLogger().Trace("[task:%s] dispatch status %t, transfer task buffer len %d", id, sliceDone, buffered);
    if (!sliceDone || buffered > 0) ready.push_back(t);
  }
  log::AgentLogger().Trace("local has %d tasks ready for dispatch", ready.size());
  return ready;
}

// Runs one pass with its own queue and threads: one thread feeds and DispatchConcurrency threads
// consume, so a setting of 4 starts 5 threads.
void AgentGenerator::dispatchPass(const std::vector<MigrationTaskPtr>& ready) {
  HandoverQueue<MigrationTaskPtr> queue;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(settings_.DispatchConcurrency) + 1);
  for (int64_t i = 0; i < settings_.DispatchConcurrency; ++i) {
    threads.emplace_back([this, &queue] {
      util::NameThisThread("dispatch");
      dispatchConsumer(queue);
    });
  }
  threads.emplace_back([this, &queue, &ready] {
    util::NameThisThread("dispatch-feed");
    dispatchProducer(queue, ready);
  });
  // The threads use the queue and the ready list by reference, so all must be joined before this
  // function returns.
  for (auto& t : threads) t.join();
}

void AgentGenerator::dispatchProducer(HandoverQueue<MigrationTaskPtr>& queue,
                                      const std::vector<MigrationTaskPtr>& ready) {
  // Read once, so every task of the pass is judged against the same minute.
  const int64_t minuteInToday = minuteOfDay_();
  const int64_t miniteInYesterday = minuteInToday - 1440;
  for (const MigrationTaskPtr& t : ready) {
    if (stop_.load()) break;
    const int64_t start = t->DailyStartTime, end = t->DailyEndTime;
    // The second form lets a window begin before midnight. With start -120 and end 120, 23:00 is
    // minute 1380, which fails as it stands but fits as -60; 01:00 is minute 60 and fits directly.
    // Both ends are included, and a start greater than the end matches nothing.
    if ((start <= minuteInToday && minuteInToday <= end) || (start <= miniteInYesterday && miniteInYesterday <= end)) {
      queue.Put(t);
    } else {
      log::AgentLogger().Info("[task:%s] now: [%d or %d] not in migrate section: [%d, %d]", t->TaskID, minuteInToday,
                              miniteInYesterday, start, end);
    }
  }
  // Reached after a stop as well, because the loop breaks and does not return. Without the close,
  // the consumers could go on waiting in Take and dispatchPass in its join.
  queue.Close();
}

void AgentGenerator::dispatchConsumer(HandoverQueue<MigrationTaskPtr>& queue) {
  while (auto t = queue.Take()) {
    // After a stop the remaining tasks are still taken but not worked on, so the queue empties
    // quickly.
    if (!stop_.load()) dispatchOne(**t);
  }
  // Each consumer waits once after the queue ends, which lengthens the whole pass since
  // dispatchPass joins it.
  pause(settings_.Pace.ConsumerDrain);
}

// Takes one task a step further: list a local source, or send the buffered tasks and then make
// sure the slice file is there and read more of it. The buffer lock is held only for short reads
// and updates here, not during a download, and state is read again after each gap.
void AgentGenerator::dispatchOne(MigrationTaskInfo& task) {
  std::string path;
  bool sliceDispatchDone = false, dispatchDone = false, listLocal = false;
  {
    std::lock_guard<std::mutex> buf(task.TaskBuffer.Mu);
    log::AgentLogger().Trace("[task:%s] task information:%#v", task.TaskID, task);
    // The source is listed here only while both flags are 0, that is, neither the control plane
    // nor this agent has marked the listing done.
    listLocal = IsFileSystemProvider(task.SrcDataProvider) && task.FileSystemListDone == 0 &&
                task.FileSystemLocalListDone == 0;
    path = SliceFilePath(settings_.DataPath, task.LocalTaskFileName);
    sliceDispatchDone = task.DispcheckPoint.CurrentSliceDispatchDone;
    dispatchDone = task.DispcheckPoint.DispatchDone;
  }
  if (listLocal) {
    if (Status st = FileSystemListLocal(task); !st.ok()) {
      // A failure is only traced and the master is notified only after a successful listing.
      // Either way nothing is dispatched this time; a later pass tries again while both flags are
      // still 0.
      log::AgentLogger().Trace("[task:%s] file system list err:%s", task.TaskID, st.error().text);
    } else if (Status n = FileSystemNotifyMaster(task); !n.ok()) {
      log::AgentLogger().Trace("[task:%s] file system notify migration master err:%s", task.TaskID, n.error().text);
    }
    return;
  }
  log::AgentLogger().Trace("[task:%s] start to dispatch, local file: %s", task.TaskID, path);
  // The quota feeds only the trace line. Whether tasks are accepted is decided by AddTasks in
  // sendTaskTotaskManager.
  auto [quota, quotaExist] = tm_->GetBucketFlowControl(task.DstBucket);
  log::AgentLogger().Trace("[task:%s] dst bucket:%s, quota exist:%t, bucket quota map:%#v", task.TaskID,
                           task.DstBucket, quotaExist, quota);
  if (sliceDispatchDone) {
    log::AgentLogger().Info("[task:%s] current slice has dispatched done", task.TaskID);
    return;
  }
  if (dispatchDone) {
    log::AgentLogger().Info("[task:%s] has been dispatched done", task.TaskID);
    return;
  }
  if (task.RunningStatus != 2) {
    log::AgentLogger().Trace("[task:%s] running status is: %d not allow dispatch", task.TaskID, task.RunningStatus);
    return;
  }
  // After a refusal no more of the slice is read, so the local buffer does not grow while the task
  // manager is full.
  if (sendTaskTotaskManager(task) != 0) return;

  std::string url;
  bool urlValid = false;
  {
    std::unique_lock<std::mutex> buf(task.TaskBuffer.Mu);
    if (task.DispcheckPoint.CurrentSliceDispatchDone) {
      // Unlocked before the pause so that the table refresh and others can reach this task
      // meanwhile.
      buf.unlock();
      pause(settings_.Pace.SliceDoneWait);
      log::AgentLogger().Trace("[task:%s] dispatch done: %t, running status: %d", task.TaskID,
                               task.DispcheckPoint.DispatchDone, task.RunningStatus);
      return;
    }
    if (task.DispcheckPoint.CurrentSliceReadDone) {
      log::AgentLogger().Debug("[task:%s] current slice read done", task.TaskID);
      // Accepted tasks stay in HasDoneTask, so a slice that has been read to its end is marked
      // dispatched only once that is empty.
      if (task.TaskBuffer.HasDoneTask.empty()) task.DispcheckPoint.CurrentSliceDispatchDone = true;
      return;
    }
    // No slice file name (a listing not yet accepted, or a name that was refused): nothing to
    // read, and the data directory itself is never taken for a slice file.
    path = SliceFilePath(settings_.DataPath, task.LocalTaskFileName);
    if (path.empty()) return;
    // The URL and its flag are copied under the lock so that the download can run without it.
    url = task.ListFileSliceURL;
    urlValid = task.IsListFileURLValid;
  }

  // An existing file is not fetched again; the size check further down decides whether it can be
  // used.
  if (!FileExists(path) && urlValid) {
    auto got = downloadFile2Local(http_, url, path, &stop_);
    std::lock_guard<std::mutex> buf(task.TaskBuffer.Mu);
    if (!got) {
      // The size -1 makes the check below refuse the file, and clearing the flag stops further
      // downloads until the URL is marked valid again.
      task.LocalTaskFileSize = -1;
      task.IsListFileURLValid = false;
      log::AgentLogger().Error("[task:%s] download object list file to local %s from %s err: %s", task.TaskID, path,
                               url, got.error().text);
      // Removes what a broken transfer may have left, since the FileExists test would otherwise
      // take it for a fetched slice.
      if (Status st = DeleteLocalFile(path); !st.ok()) {
        log::AgentLogger().Error("[task:%s] delete local file %s err: %s", task.TaskID, path, st.error().text);
      }
      return;
    }
    task.LocalTaskFileSize = *got;
    task.IsListFileURLValid = true;
    log::AgentLogger().Trace("[task:%s] download object list file to local: %s success", task.TaskID, path);
  }
  int64_t expected = 0;
  {
    std::lock_guard<std::mutex> buf(task.TaskBuffer.Mu);
    expected = task.LocalTaskFileSize;
  }
  if (!FileExists(path)) {
    log::AgentLogger().Error("[task:%s] local file %s not exists, maybe download failed", task.TaskID, path);
    return;
  }
  if (expected == -1) {
    log::AgentLogger().Error("[task:%s] record local file %s size is -1", task.TaskID, path);
    return;
  }
  auto size = LocalFileSize(path);
  if (!size) {
    log::AgentLogger().Warn("[task:%s] get local file %s stat error: %s", task.TaskID, path, size.error().text);
    return;
  }
  // A file recorded as 1000 bytes but holding 600 is deleted, so that a later pass can download it
  // afresh if the URL is still valid.
  if (*size != expected) {
    log::AgentLogger().Error("[task:%s] local file %s size not equal to task file size: %d != %d", task.TaskID, path,
                             *size, expected);
    if (Status st = DeleteLocalFile(path); !st.ok()) {
      log::AgentLogger().Error("[task:%s] delete local file %s err: %s", task.TaskID, path, st.error().text);
    }
    return;
  }
  generateTaskTolocalBuffer(task);
}

// Returns 0 when the loop ended without a refusal, and otherwise the task manager's code, which
// makes dispatchOne leave the slice unread.
int32_t AgentGenerator::sendTaskTotaskManager(MigrationTaskInfo& task) {
  // Tasks go over in chunks under one hold of the task manager's locks each; a chunk is small
  // enough that workers fetching tasks meanwhile wait only briefly.
  constexpr size_t kChunk = 256;
  std::lock_guard<std::mutex> buf(task.TaskBuffer.Mu);
  auto& pending = task.TaskBuffer.LocalTaskBuffer;
  int64_t sent = 0;
  int32_t code = 0;
  while (!stop_.load()) {
    if (auto front = task.TaskBuffer.Next(); !front) {
      log::AgentLogger().Warn("[task:%s] get local task buffer front error: %s", task.TaskID, front.error().text);
      break;
    }
    // The last chunk may be short: 600 pending tasks go over as 256, 256 and 88 if all are
    // accepted.
    auto end = pending.begin() + static_cast<std::ptrdiff_t>(std::min(kChunk, pending.size()));
    dispatch::CodeResult r;
    const size_t taken = tm_->AddTasks(pending.begin(), end, r);
    // Exactly the accepted number is removed. If 100 of 256 are taken, the other 156 stay in front
    // in their old order, so none is lost or sent twice.
    pending.erase_front(taken);  // accepted tasks stay in HasDoneTask
    sent += static_cast<int64_t>(taken);
    if (r.code != dispatch::CODE_SUCCESS) {
      // Refused: the task stays first in the buffer and is offered again after a back-off.
      const auto& names = dispatch::StatusCodeMap();
      auto name = names.find(r.code);
      log::AgentLogger().Warn("[task:%s] add to task manger failed due to flow control, ret: %s, err: %s",
                              task.TaskID, name == names.end() ? std::to_string(r.code) : name->second, r.message);
      pause(settings_.Pace.QuotaBackoff);
      code = r.code;
      break;
    }
  }
  log::AgentLogger().Info("[task:%s] actual send %d tasks to taskManager", task.TaskID, sent);
  return code;
}

}  // namespace tidemark::agent
