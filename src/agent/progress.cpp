// The progress loop: count what finished since the last report, advance the checkpoints, send
// one report for every task and apply the control plane's answer.
#include <chrono>

#include "agent/list_file.h"
#include "agent/task_generator.h"
#include "kvo/body.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "util/format.h"

namespace tidemark::agent {
namespace {

// "%d/%d objects" with the total when the list is known whole, else "%d objects".
std::string ObjectsText(int64_t done, int64_t total) {
  return total > 0 ? util::Format("%d/%d objects", done, total) : util::Format("%d objects", done);
}

// Error kind of a report that was built before the latest registration.
constexpr int kStaleReport = 0x5201;

}  // namespace

// A round collects one report for all tasks and sends it until it is accepted, found stale or the
// agent stops. A retry resends the same list: updateDispatchCheckPoint has already taken the
// finished records out of their queues, so the failed objects named in it could not be collected a
// second time.
void AgentGenerator::TaskUpdateLoop() {
  while (!stop_.load()) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t epoch = 0;
    std::vector<UpdateTaskReqItem> list = updateDispatchCheckPoint(&epoch);
    if (!list.empty()) {
      int64_t retries = 0;
      while (!stop_.load()) {
        Status st = taskUpdate(list, epoch);
        if (st.ok()) break;
        if (st.error().kind == kStaleReport) {
          // The agent registered again while this report waited: its records are gone and the
          // new ones resume from the control plane's own checkpoints. Sending it now could move
          // the control plane past a slice the new records still have to read.
          log::AgentLogger().Info("%s", st.error().text);
          break;
        }
        const int64_t maxRetry = settings_.StopGenWhenMaxRetry();
        // With a limit of 3, the first three failures only count up; the fourth and later ones set
        // stopGenerator_, while the retries themselves go on.
        if (retries < maxRetry) {
          ++retries;
        } else {
          log::AgentLogger().Error(
              "the number of failed requests to the server has reached %d times, will stop task generator", retries);
          stopGenerator_.store(true);
          metrics::DefaultAgentMetrics().generationPaused.Set(1);
        }
        metrics::DefaultAgentMetrics().reportFailures.Increment();
        log::AgentLogger().Error("query server update task err: %s, will retry in 1 second", st.error().text);
        pause(settings_.Pace.ReportRetry);
      }
    }
    // Reached after a success, a stale report, a stop or a round without tasks, so a pause set by
    // failed reports ends with its round.
    stopGenerator_.store(false);
    metrics::DefaultAgentMetrics().generationPaused.Set(0);
    log::AgentLogger().Info("end of a round of update tasks in %f seconds",
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    pause(settings_.Pace.ReportInterval);
  }
}

// Takes finished records off the front of each task's HasDoneTask queue, adds them to the counters
// and builds one report item per task, even when nothing finished. The locks nest as mu_ first,
// then one TaskBuffer.Mu at a time.
std::vector<UpdateTaskReqItem> AgentGenerator::updateDispatchCheckPoint(uint64_t* epoch) {
  std::vector<UpdateTaskReqItem> list;
  const int64_t maxFailed = settings_.TaskUpdateMaxFailedNum();
  // Reported records are let go of after the locks (declared before them): the last reference
  // returns a record to the generator's pool, which the dispatch thread must not wait for.
  std::vector<dispatch::TransferTaskPtr> reported;
  std::lock_guard<std::mutex> lock(mu_);
  // Read while mu_ keeps the table still, so that taskUpdate can tell whether a registration came
  // between building this report and sending it.
  if (epoch) *epoch = epoch_.load();
  list.reserve(dispatchMap_.size());
  for (auto& [id, tp] : dispatchMap_) {
    MigrationTaskInfo& t = *tp;
    UpdateTaskReqItem item;
    item.Name = t.Name;
    item.TaskID = t.TaskID;
    std::lock_guard<std::mutex> buf(t.TaskBuffer.Mu);
    ProcessedCount& c = t.DispcheckPoint.DispatchProcessedCount;
    auto& done = t.TaskBuffer.HasDoneTask;
    while (!done.empty()) {
      const dispatch::TransferTaskPtr& tt = done.front();
      // Stops at the first unfinished record even if later ones are done, so the reported offset
      // does not pass a line whose transfer is still open. With queued lines ending at 100, 200
      // and 300 and the second still running, the offset stays at 100.
      if (tt->Status.load() != dispatch::TASK_FINISHED) break;
      if (tt->Succeeded()) {
        log::AgentLogger().Debug("[task:%s] %s migration success", t.TaskID, tt->SrcObjectName);
        ++c.TotalFinishedCount;
      } else {
        ++c.TotalFailCount;
        log::AgentLogger().Warn("[task:%s] [%s %d %s] migration failed: %s", t.TaskID, tt->SrcObjectName,
                                tt->ObjectSize.load(), tt->SrcStorageClass, tt->ErrorInfo);
        FailedTaskItem f;
        // For HTTP lists, processObjectTransfer cuts SrcObjectName down to a path or file name, so
        // the full URL is reported. It is empty when the URL did not parse, and then the name from
        // the list is used.
        f.ObjectName = (t.SrcDataProvider == "HTTP" && !tt->SrcObjectURL.empty()) ? tt->SrcObjectURL : tt->SrcObjectName;
        f.Size = tt->ObjectSize.load();
        f.StorageClass = tt->SrcStorageClass;
        f.ErrInfo = tt->ErrorInfo;
        item.FailedTasks.push_back(std::move(f));
      }
      // Failed objects add their size too, so this counts bytes dealt with, not bytes copied.
      c.TotalObjectBytes += tt->ObjectSize.load();
      // The sum grows by one per record, so testing inside the loop catches the moment it equals
      // the total, even if the queue holds more records.
      if (c.TotalFinishedCount + c.TotalFailCount == c.TotalObjectCount) {
        log::AgentLogger().Trace("[task:%s] reach here", t.TaskID);
        t.DispcheckPoint.DispatchDone = true;
        t.SnapShotCheckPoint.DispatchDone = true;
      }
      t.SnapShotCheckPoint.DispatchOffset = tt->Offset;
      // `tt` refers to this queue slot and is null once the pointer is moved out, so its Offset
      // has to be read before this line.
      reported.push_back(std::move(done.front()));
      done.pop_front();
      // The test comes after the record is counted: with a limit of 2, the third failure still
      // goes into this report and the rest wait for the next round.
      if (static_cast<int64_t>(item.FailedTasks.size()) > maxFailed) break;
    }
    log::AgentLogger().Trace("[task:%s] dispatch checkpoint update success", t.TaskID);
    const DispatchCheckPoint& cp = t.DispcheckPoint;
    item.NeedUpdateListURL = !t.IsListFileURLValid || cp.CurrentSliceDispatchDone;
    item.SliceDispatchDone = cp.CurrentSliceDispatchDone;
    item.DispatchDone = t.SnapShotCheckPoint.DispatchDone;
    item.Offset = t.SnapShotCheckPoint.DispatchOffset;
    item.FinishedCount = c.TotalFinishedCount;
    item.FailedCount = c.TotalFailCount;
    item.TotalBytes = c.TotalObjectBytes;
    logProgress(t.TaskID, c.TotalFinishedCount, c.TotalFailCount, c.TotalObjectCount, c.TotalObjectBytes);
    log::AgentLogger().Trace("[task%s] reach 4, dispatchDone: %t", t.TaskID, item.DispatchDone);
    log::AgentLogger().Trace(
        "[task:%s] update task info [TotalObjectCount: %d, TotalFinishedCount: %d, TotalFailCount: %d, Offset: %d, "
        "CurrentSliceDispatchDone: %t, CurrentSliceReadDone: %t, DispatchDone: %t]",
        t.TaskID, c.TotalObjectCount, c.TotalFinishedCount, c.TotalFailCount, item.Offset, cp.CurrentSliceDispatchDone,
        cp.CurrentSliceReadDone, cp.DispatchDone);
    list.push_back(std::move(item));
  }
  return list;
}

// Rates cover the time since the task's previous call, whose sample is replaced here. With 100
// objects finished then, 160 now and 30 seconds between, the rate is 2 objects per second; a total
// of 400 leaves 240, hence "120s". A task's first call has no earlier sample and shows rates of 0.
// No lock is taken for progressSamples_: updateDispatchCheckPoint calls this with mu_ held.
void AgentGenerator::logProgress(const std::string& taskID, int64_t done, int64_t failed, int64_t total, int64_t bytes) {
  metrics::DefaultAgentMetrics().TaskProgress(taskID, done, failed, bytes);
  const auto now = std::chrono::steady_clock::now();
  const int64_t finished = done + failed;
  auto [it, fresh] = progressSamples_.try_emplace(taskID, ProgressSample{now, finished, bytes});
  const double seconds = std::chrono::duration<double>(now - it->second.at).count();
  double objectRate = 0, byteRate = 0;
  if (!fresh && seconds > 0) {
    objectRate = static_cast<double>(finished - it->second.objects) / seconds;
    byteRate = static_cast<double>(bytes - it->second.bytes) / seconds;
  }
  it->second = ProgressSample{now, finished, bytes};
  std::string left = "unknown";
  if (total > 0 && finished >= total) {
    left = "0s";
  } else if (total > 0 && objectRate > 0) {
    left = util::Format("%ds", static_cast<int64_t>(static_cast<double>(total - finished) / objectRate + 0.5));
  }
  log::AgentLogger().Info("[task:%s] progress: %s done, %d failed, %d bytes, %.1f objects/s, %.0f B/s, time left %s",
                          taskID, ObjectsText(done, total), failed, bytes, objectRate, byteRate, left);
}

Status AgentGenerator::taskUpdate(const std::vector<UpdateTaskReqItem>& list, uint64_t epoch) {
  // Held across the exchange: a re-registration waits for a report in flight, and a report
  // never goes out for records that a registration has replaced.
  std::lock_guard<std::mutex> report(reportMu_);
  if (epoch != epoch_.load()) {
    return Error("the agent registered again since this report was built; it is dropped and rebuilt from the new records",
                 kStaleReport);
  }
  AgentUpdateReqConfig req{list, agentToken()};
  auto body = kvo::NewBodyFromBytes(EncodeJson(req));
  if (!body) return log::AgentLogger().Error("init update task info body err: %s", body.error().text());
  auto resp = agentClient_->agentUpdataTask(std::move(*body));
  if (!resp) return log::AgentLogger().Error("query server update task info err: %s", resp.error().text);
  if (resp->StatusCode != dispatch::AGENT_STATUS_OK) {
    return util::Errorf("query server update ret status code is: %s, message: %s", AgentStatusName(resp->StatusCode), resp->Message);
  }
  // Taken only after the answer is in, so the task table is not locked during the network
  // exchange. A task may have left the table meanwhile, and its result is then skipped.
  std::lock_guard<std::mutex> lock(mu_);
  for (const UpdateResItem& item : resp->Result) {
    auto it = dispatchMap_.find(item.TaskID);
    if (it == dispatchMap_.end()) continue;
    MigrationTaskInfo& t = *it->second;
    std::lock_guard<std::mutex> buf(t.TaskBuffer.Mu);
    if (item.NextURLValid) {
      const std::string name = sliceFileName(item.NextSliceFileName, item.NextSliceFileURL,
                                             {t.SrcDataProvider, t.TaskID, t.SrcBucket, t.SrcPrefix, t.DstBucket});
      if (name != t.LocalTaskFileName) {
        // The old local copy is of no more use under its old name.
        removeSliceFile(t, "[task:%s] remove local file %s err: %s", "[task:%s] remove local file %s success", false);
        t.LocalTaskFileSize = 0;
      }
      // After a finished slice this is the next one, so both offsets go back to 0; a leftover
      // DispatchOffset would be reported against the new slice. Otherwise only the name and URL
      // are renewed, and the read position is kept.
      if (t.DispcheckPoint.CurrentSliceDispatchDone) {
        t.LocalTaskFileName = name;
        t.ListFileSliceURL = item.NextSliceFileURL;
        t.DispcheckPoint.CurrentSliceReadDone = false;
        t.DispcheckPoint.Offset = 0;
        t.SnapShotCheckPoint.DispatchOffset = 0;
        t.DispcheckPoint.CurrentSliceDispatchDone = false;
        t.IsListFileURLValid = true;
        ++t.DispcheckPoint.ListFileSliceNum;
      } else {
        t.LocalTaskFileName = name;
        t.ListFileSliceURL = item.NextSliceFileURL;
        t.IsListFileURLValid = true;
      }
      log::AgentLogger().Trace("[task:%s] update next slice url: %s, local file name: %s", t.TaskID,
                               item.NextSliceFileURL, t.LocalTaskFileName);
    }
    // The control plane's answer replaces the local flag even when no new URL came;
    // SnapShotCheckPoint.DispatchDone, which feeds the next report, is left as it is.
    t.DispcheckPoint.DispatchDone = item.DispatchDone;
    log::AgentLogger().Trace("[task:%s] reach 2, disPathDone:%t", t.TaskID, item.DispatchDone);
  }
  return Ok();
}

}  // namespace tidemark::agent
