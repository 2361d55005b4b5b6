#pragma once
// The agent's task generator: the migration tasks the control plane assigned to this agent,
// their registration and re-registration, the dispatch loop that turns list-file slices into
// transfer tasks for the task manager, and the progress loop that reports counters, failed
// objects and checkpoints back.
//
// Thread safety: thread-safe. Lock order, never reversed: the report lock (a report in flight
// and a re-registration never overlap), the generator lock, a task's buffer lock, then the
// task manager's own locks. The dispatch loop changes the table only between its passes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/agent_client.h"
#include "agent/generator_settings.h"
#include "agent/handover_queue.h"
#include "agent/list_file.h"
#include "agent/migration_task_info.h"
#include "dispatch/task_manager.h"
#include "net/http_client.h"
#include "util/result.h"

namespace tidemark::agent {

// Temporary credentials for uploading the list files of a directory listing.
struct AgentGetUploadSTSReturnValue {
  std::string Ak;
  std::string Sk;
  std::string SessionToken;
  std::string BucketName;
  std::string Endpoint;
};

class AgentGenerator {
 public:
  // Unix seconds (transfer-task creation times) and the local minute of the day (daily windows).
  using Clock = std::function<int64_t()>;
  using MinuteOfDay = std::function<int64_t()>;

  AgentGenerator(GeneratorSettings settings, std::shared_ptr<dispatch::TaskManager> tm, net::HttpClient& http);
  ~AgentGenerator();
  AgentGenerator(const AgentGenerator&) = delete;
  AgentGenerator& operator=(const AgentGenerator&) = delete;

  // Builds the control-plane client and registers (loadTaskList). `httpOverride` is a private
  // pool for the control-plane client (tests); null uses the process-wide one.
  Status init(net::HttpClient* httpOverride = nullptr);
  Status loadTaskList();
  // Forgets every task (and its slice file) and registers again.
  Status reLoadTaskList();
  // Sets the stop flag, sends the quit request, waits for the loops to end and removes the
  // slice files. Not to be called from one of the loops.
  Status Stop();

  // The two long-running loops; each returns once Stop has been called.
  void TaskGeneratorLoop();
  void TaskUpdateLoop();
  // Starts both loops on threads of their own (joined by the destructor).
  void StartLoops();

  // One step of the dispatch loop each, for tests and benchmarks.
  Status updateDispatchTasks();
  // The ready tasks of the table (counted and logged as the loop does).
  std::vector<MigrationTaskPtr> readyTasks();
  // One pass: the producer and DispatchConcurrency dispatch threads over `ready`.
  void dispatchPass(const std::vector<MigrationTaskPtr>& ready);
  void dispatchProducer(HandoverQueue<MigrationTaskPtr>& queue, const std::vector<MigrationTaskPtr>& ready);
  void dispatchConsumer(HandoverQueue<MigrationTaskPtr>& queue);
  // 0 when the buffer ran empty or stop was set, else the task manager's refusal code.
  int32_t sendTaskTotaskManager(MigrationTaskInfo& task);
  void generateTaskTolocalBuffer(MigrationTaskInfo& task);
  Status processObjectTransfer(const std::vector<std::string>& fields, int64_t offset, MigrationTaskInfo& task);

  // One step of the progress loop each.
  // `epoch` receives the registration the records belong to.
  // One progress line per migration task and report, and its metrics; under mu_.
  void logProgress(const std::string& taskID, int64_t done, int64_t failed, int64_t total, int64_t bytes);
  std::vector<UpdateTaskReqItem> updateDispatchCheckPoint(uint64_t* epoch = nullptr);
  // Sends the report built at registration `epoch` and applies the answer. A report built
  // before the latest registration is refused (the records it came from are gone).
  Status taskUpdate(const std::vector<UpdateTaskReqItem>& list, uint64_t epoch);
  uint64_t registrationEpoch() const { return epoch_.load(); }

  // Directory listing of a FILESYSTEM task (run by a dispatch thread): walk, write and upload
  // the list files, then tell the control plane the totals.
  Status FileSystemListLocal(MigrationTaskInfo& task);
  Status FileSystemNotifyMaster(MigrationTaskInfo& task);
  Result<AgentGetUploadSTSReturnValue> generateTemporarySTSAndBucketName(MigrationTaskInfo& task);
  // Uploads one list file with fresh temporary credentials; returns the ETag.
  Result<std::string> stsUploadObjectList(MigrationTaskInfo& task, const std::string& fileName);

  MigrationTaskPtr taskItem2TaskInfo(const TaskInfoItem& item);
  static std::string GenRandomString(int n);
  // The local file name of a slice the control plane offers as (name, url): the name when one
  // is given (empty when it is not one plain file name), else the name derived from the URL or,
  // when that fails, the generated task file name, followed by "_" and ten random characters.
  static std::string sliceFileName(const std::string& name, const std::string& url, const TaskFileNameParts& parts);

  // Puts a record into the table without a registration (benchmarks, tests).
  void holdTask(MigrationTaskPtr t);

  // Inspection (tests, the debug page).
  MigrationTaskPtr findTask(const std::string& id);
  size_t taskCount();
  std::string agentToken();
  bool stopped() const { return stop_.load(); }
  bool generatorStopped() const { return stopGenerator_.load(); }
  const GeneratorSettings& settings() const { return settings_; }
  AgentClient* client() { return agentClient_.get(); }

  void SetClock(Clock c) { clock_ = std::move(c); }
  void SetMinuteOfDay(MinuteOfDay m) { minuteOfDay_ = std::move(m); }

 private:
  // What every line of one reading pass shares: worked out once per pass, not per line.
  struct LineContext {
    dispatch::TransferSettingsPtr settings;  // shared by the pass's records
    bool urlList = false;                    // SrcDataProvider is exactly "HTTP"
    int64_t now = 0;                         // the clock, read again every kClockLines lines
  };
  static constexpr int64_t kClockLines = 256;
  // Caller holds task.TaskBuffer.Mu.
  LineContext lineContext(MigrationTaskInfo& task) const;
  // The same over views of the fields (the reading pass splits without copying).
  Status processObjectTransfer(const std::vector<std::string_view>& fields, int64_t offset, MigrationTaskInfo& task,
                               const LineContext& ctx);

  // Sleeps unless Stop comes first; returns false when stopped.
  bool pause(std::chrono::milliseconds d);
  // Deletes a task's slice file (inside DataPath only) with the given log texts.
  void removeSliceFile(MigrationTaskInfo& t, const char* failText, const char* okText, bool failAtError);
  Status loadTaskListLocked();
  void dispatchOne(MigrationTaskInfo& task);

  GeneratorSettings settings_;
  std::shared_ptr<dispatch::TaskManager> tm_;
  dispatch::TransferTaskPool taskPool_;  // records of reported tasks, reused for new lines; after tm_
  net::HttpClient& http_;
  std::unique_ptr<AgentClient> agentClient_;
  Clock clock_;
  MinuteOfDay minuteOfDay_;

  std::mutex reportMu_;
  std::mutex mu_;  // the generator lock
  std::unordered_map<std::string, MigrationTaskPtr> dispatchMap_;
  // The counters of each task at its previous progress line (rate and time left); under mu_.
  struct ProgressSample {
    std::chrono::steady_clock::time_point at;
    int64_t objects = 0;
    int64_t bytes = 0;
  };
  std::unordered_map<std::string, ProgressSample> progressSamples_;
  std::string agentToken_;
  std::atomic<uint64_t> epoch_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopGenerator_{false};

  std::mutex sleepMu_;
  std::condition_variable sleepCv_;
  std::mutex loopsMu_;  // StartLoops and joinLoops
  std::vector<std::thread> loops_;

  void joinLoops();
};

// The process-wide generator of the agent role; null until set at start-up.
std::shared_ptr<AgentGenerator> DefaultAgentGenerator();
void SetDefaultAgentGenerator(std::shared_ptr<AgentGenerator> g);

}  // namespace tidemark::agent
