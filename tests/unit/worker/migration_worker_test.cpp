// The worker loop against the real task service on 127.0.0.1 (ephemeral port): admission,
// outcome codes, renewal, the concurrency limit and Stop. The migration itself is replaced by
// scripted runners; everything that crosses the wire is real.
#include "worker/migration_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "dispatch/migration_client.h"
#include "dispatch/task_manager.h"
#include "dispatch/task_service.h"
#include "worker/migration_rules.h"
#include "worker/worker_error_code.h"

namespace tidemark::worker {
namespace {

using namespace std::chrono_literals;

template <class F>
bool WaitUntil(F f, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A runner whose outcome the test scripts; it can be held until the test releases it.
class ScriptedRunner : public TaskRunner {
 public:
  ScriptedRunner(int32_t status, std::string err, std::shared_ptr<std::atomic<bool>> gate,
                 std::atomic<int>* running, std::atomic<int>* peak)
      : status_(status), err_(std::move(err)), gate_(std::move(gate)), running_(running), peak_(peak) {}
  bool throws = false;  // as a library below the migration might
  std::pair<int32_t, Status> Run() override {
    int now = ++*running_;
    int p = peak_->load();
    while (now > p && !peak_->compare_exchange_weak(p, now)) {
    }
    while (gate_ && !gate_->load()) std::this_thread::sleep_for(2ms);
    --*running_;
    if (throws) throw std::runtime_error("bad ETag text");
    if (err_.empty()) return {status_, Ok()};
    return {status_, Error(err_)};
  }

 private:
  int32_t status_;
  std::string err_;
  std::shared_ptr<std::atomic<bool>> gate_;
  std::atomic<int>* running_;
  std::atomic<int>* peak_;
};

// The real client, with every report and renewal noted in the order they were sent.
class RecordingClient : public dispatch::MigrationClient {
 public:
  explicit RecordingClient(std::unique_ptr<dispatch::MigrationClient> inner) : inner_(std::move(inner)) {}
  std::pair<std::vector<dispatch::TaskInfo>, int64_t> getTask(int64_t n) override { return inner_->getTask(n); }
  Status notifyTask(const dispatch::CompleteTaskRequest& req, dispatch::CompleteTaskResponse& resp) override {
    note("notify " + req.TaskID);
    while (notifyGate && !notifyGate->load()) std::this_thread::sleep_for(2ms);
    return inner_->notifyTask(req, resp);
  }
  Status renewTask(dispatch::TaskType type, const std::string& taskID) override {
    note("renew " + taskID);
    return inner_->renewTask(type, taskID);
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // When set, a report waits on the wire until it turns true (a slow agent).
  std::shared_ptr<std::atomic<bool>> notifyGate;

 private:
  void note(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::unique_ptr<dispatch::MigrationClient> inner_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

struct AccessRecord {
  int32_t status = 0;
  std::string text;
  bool skipped = false;
  int64_t objectSize = 0;
};

// What each task should do, keyed by its object name.
struct Script {
  bool decryptFails = false;
  bool skipped = false;
  std::string newTaskErr;
  int32_t status = VEX_OK;
  std::string runErr;
  int64_t foundSize = -2;  // HTTP: the size the source found
  std::chrono::milliseconds accessLogDelay{0};  // the access-log step takes this long
  bool newTaskThrows = false;
  bool runThrows = false;
};

Script DecryptFails() {
  Script s;
  s.decryptFails = true;
  return s;
}
Script Skipped() {
  Script s;
  s.skipped = true;
  return s;
}
Script PrepareFails(std::string err) {
  Script s;
  s.newTaskErr = std::move(err);
  return s;
}
Script RunFails(int32_t status, std::string err) {
  Script s;
  s.status = status;
  s.runErr = std::move(err);
  return s;
}
Script Throws(bool inNewTask) {
  Script s;
  (inNewTask ? s.newTaskThrows : s.runThrows) = true;
  return s;
}
Script FoundSize(int64_t n) {
  Script s;
  s.foundSize = n;
  return s;
}

class WorkerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tm_ = std::make_shared<dispatch::TaskManager>(1000, dispatch::QuotaCfg{1000000, int64_t{1} << 50, 1},
                                                  [this] { return now_.load(); });
    ASSERT_TRUE(tm_->Init().ok());
    tm_->UpdateMigrationMap({"mig-1"});
    dispatch::TaskServiceOptions so;
    so.host = "127.0.0.1";
    so.port = 0;
    so.securityToken = "tok";
    auto svc = dispatch::StartTaskServer(tm_, so);
    ASSERT_TRUE(svc.ok()) << svc.error().text;
    service_ = std::move(*svc);
  }

  void TearDown() override {
    if (notifyGate_) notifyGate_->store(true);  // a failed test must not leave a report hanging
    if (gate_) gate_->store(true);
    if (worker_) worker_->Shutdown();
    if (runThread_.joinable()) runThread_.join();
    if (renewThread_.joinable()) renewThread_.join();
    worker_.reset();
    if (service_) service_->Stop();
  }

  dispatch::TransferTaskPtr AddTask(const std::string& object, int32_t srcType = 13, int64_t size = 10,
                                    int32_t maxRetry = 1) {
    auto t = std::make_shared<dispatch::TransferTask>();
    t->Settings = dispatch::MakeTransferSettings([&](dispatch::TransferSettings& s) {
      s.SrcType = srcType;
      s.DstBucketName = "bkt";
      s.MigTaskInfoID = "mig-1";
    });
    t->SrcObjectName = object;
    t->TaskExpiretime = 3600;
    t->MaxRetryTime = maxRetry;
    t->ObjectSize = size;
    t->TaskCreatetime = 1;
    EXPECT_TRUE(t->GenTransferID().ok());
    auto r = tm_->AddTask(t);
    EXPECT_EQ(r.code, 0) << r.message;
    return t;
  }

  void StartWorker(int64_t maxConcurrency, int64_t maxTasks = 10) {
    concurrency_ = std::make_unique<TokenQueue>(static_cast<size_t>(maxConcurrency));
    dispatch::MigrationClientOptions co;
    co.SecurityToken = "tok";
    co.ClientIP = "127.0.0.9";
    auto client = dispatch::NewMigrationClient("127.0.0.1:" + std::to_string(service_->port()), co);
    ASSERT_TRUE(client.ok()) << client.error().text;
    MigrationWorkerOptions o;
    o.RenewTaskInterval = 1;
    o.RPCRequestInterval = 5;
    o.RPCFreeRequestInterval = 20;
    o.MaxTasks = maxTasks;
    o.ClientIP = "127.0.0.9";
    TaskSteps s;
    s.newLogid = [] { return 7u; };
    s.decrypt = [this](dispatch::TaskInfo& t) -> Status {
      if (scriptOf(t).decryptFails) return Error("crypto/rsa: decryption error");
      return Ok();
    };
    s.complete = [](dispatch::TaskInfo&) {};
    s.newTask = [this](dispatch::TaskInfo& t, uint32_t) {
      Script sc = scriptOf(t);
      NewTaskOutcome out;
      if (sc.foundSize != -2) t.ObjectSize = sc.foundSize;
      if (sc.newTaskThrows) throw std::out_of_range("map::at");
      if (sc.skipped) {
        out.skipped = true;
      } else if (!sc.newTaskErr.empty()) {
        out.err = Error(sc.newTaskErr);
      } else {
        auto runner = std::make_unique<ScriptedRunner>(sc.status, sc.runErr, gate_, &running_, &peak_);
        runner->throws = sc.runThrows;
        out.task = std::move(runner);
      }
      {
        std::lock_guard lk(mu_);
        onlineAtNewTask_[t.SrcObjectName] = worker_->IsOnline(t.TaskID);
      }
      return out;
    };
    s.check = [this](int64_t size) {
      std::lock_guard lk(mu_);
      checks_.push_back(size);
    };
    s.checkMem = [this](int64_t size, uint32_t) {
      std::lock_guard lk(mu_);
      memChecks_.push_back(size);
    };
    s.reset = [this](int64_t size, bool mem) {
      std::lock_guard lk(mu_);
      resets_.push_back({size, mem});
    };
    s.accessLog = [this](uint32_t, const dispatch::TaskInfo& t, int32_t status, std::chrono::steady_clock::time_point,
                         const std::string& text, bool skipped) {
      std::this_thread::sleep_for(scriptOf(t).accessLogDelay);
      std::lock_guard lk(mu_);
      access_[t.SrcObjectName] = AccessRecord{status, text, skipped, t.ObjectSize};
    };
    client_ = std::make_shared<RecordingClient>(std::move(*client));
    client_->notifyGate = notifyGate_;
    worker_ = std::make_unique<MigrationWorker>(client_, o, std::move(s), *concurrency_);
    renewThread_ = std::thread([this] { worker_->PreRenewTask(); });
    runThread_ = std::thread([this] { worker_->Run(); });
  }

  Script scriptOf(const dispatch::TaskInfo& t) {
    std::lock_guard lk(mu_);
    return scripts_[t.SrcObjectName];
  }
  size_t AccessCount() {
    std::lock_guard lk(mu_);
    return access_.size();
  }

  std::atomic<int64_t> now_{100};
  std::shared_ptr<dispatch::TaskManager> tm_;
  std::unique_ptr<dispatch::TaskService> service_;
  std::unique_ptr<TokenQueue> concurrency_;
  std::shared_ptr<RecordingClient> client_;
  std::unique_ptr<MigrationWorker> worker_;
  std::thread runThread_, renewThread_;
  std::shared_ptr<std::atomic<bool>> gate_, notifyGate_;
  std::atomic<int> running_{0}, peak_{0};
  std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, AccessRecord> access_;
  std::map<std::string, bool> onlineAtNewTask_;
  std::vector<int64_t> checks_, memChecks_;
  std::vector<std::pair<int64_t, bool>> resets_;
};

TEST_F(WorkerLoopTest, OutcomesAreReportedWithTheirCodesAndAccessLines) {
  struct Case {
    const char* object;
    Script script;
    int32_t wantStatus;
    const char* wantText;
    bool wantSkipped;
    // What the task service made of the report (MaxRetryTime 1).
    dispatch::TaskStaus wantTaskStatus;
    bool wantSucceeded;
  } cases[] = {
      {"ok", Script{}, VEX_OK, "success", false, dispatch::TASK_FINISHED, true},
      {"skipped", Skipped(), VEX_OK, "success", true, dispatch::TASK_FINISHED, true},
      {"decrypt", DecryptFails(), INIT_TASK_INSTANCE_ERROR, "ak/sk decrypt failed", false,
       dispatch::TASK_FINISHED, false},
      {"prepare", PrepareFails("source information error, please check again"), INIT_TASK_INSTANCE_ERROR,
       "source information error, please check again", false, dispatch::TASK_FINISHED, false},
      {"restore", PrepareFails("object restoring, resend to task service"), WORKER_STATUS_RESEND,
       "object restoring, resend to task service", false, dispatch::TASK_WAITING, false},
      {"sizechanged",
       RunFails(CONTENT_LENGTH_NOT_EQUAL, "the source object information does not match, it may has changed"),
       CONTENT_LENGTH_NOT_EQUAL, "the source object information does not match, it may has changed", false,
       dispatch::TASK_FINISHED, false},
      // An exception from below fails its task only; the worker and the other tasks go on.
      {"throws-in-run", Throws(false), INIT_TASK_INSTANCE_ERROR, "unexpected error: bad ETag text", false,
       dispatch::TASK_FINISHED, false},
      {"throws-in-newtask", Throws(true), INIT_TASK_INSTANCE_ERROR, "unexpected error: map::at", false,
       dispatch::TASK_FINISHED, false},
  };
  std::map<std::string, dispatch::TransferTaskPtr> tasks;
  for (const auto& c : cases) {
    scripts_[c.object] = c.script;
    tasks[c.object] = AddTask(c.object);
  }
  StartWorker(4);
  ASSERT_TRUE(WaitUntil([&] { return AccessCount() >= std::size(cases); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    AccessRecord a;
    {
      std::lock_guard lk(mu_);
      a = access_[c.object];
    }
    EXPECT_EQ(a.status, c.wantStatus);
    EXPECT_EQ(a.text, c.wantText);
    EXPECT_EQ(a.skipped, c.wantSkipped);
    auto& t = tasks[c.object];
    if (c.wantTaskStatus == dispatch::TASK_FINISHED) {
      ASSERT_TRUE(WaitUntil([&] { return t->Status.load() == dispatch::TASK_FINISHED; }));
      EXPECT_EQ(t->Succeeded(), c.wantSucceeded);
      if (!c.wantSucceeded) {
        EXPECT_EQ(t->ErrorInfo, c.wantText);
      }
    } else {
      // Code 19 puts the task back without spending a retry.
      EXPECT_EQ(t->CurRetryTime.load(), 0);
    }
  }
  // Every task gave back its bandwidth ration; only the ones that ran took memory.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu_);
    return resets_.size() >= std::size(cases);
  }));
  std::lock_guard lk(mu_);
  int withMem = 0;
  for (auto& [size, mem] : resets_) {
    EXPECT_EQ(size, 10);
    withMem += mem ? 1 : 0;
  }
  EXPECT_EQ(withMem, 3);  // "ok", "sizechanged" and "throws-in-run"
  EXPECT_EQ(memChecks_.size(), 3u);
}

TEST_F(WorkerLoopTest, LongErrorTextReachesTheAgentCut) {
  // Far over the agent's 1 MiB frame limit; the tail is a two-byte character that the cut
  // must not split.
  std::string text(kMaxErrInfoBytes - 1, 'e');
  text += "\xc3\xa9";
  text += std::string(2 << 20, 'x');
  scripts_["long"] = RunFails(VEX_PUT_OBJECT_ERROR, text);
  auto t = AddTask("long");
  StartWorker(1);
  ASSERT_TRUE(WaitUntil([&] { return AccessCount() >= 1; }));
  // Reported (not left to expire): the task is finished with the cut text.
  ASSERT_TRUE(WaitUntil([&] { return t->Status.load() == dispatch::TASK_FINISHED; }));
  EXPECT_FALSE(t->Succeeded());
  EXPECT_EQ(t->ErrorInfo, std::string(kMaxErrInfoBytes - 1, 'e'));
  std::lock_guard lk(mu_);
  EXPECT_EQ(access_["long"].text, text);  // the worker's own line keeps all of it
}

TEST_F(WorkerLoopTest, ConcurrencyLimitHoldsBackAdmissionAndFetching) {
  gate_ = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < 5; ++i) AddTask("obj" + std::to_string(i));
  StartWorker(2, 10);
  ASSERT_TRUE(WaitUntil([&] { return running_.load() == 2; }));
  EXPECT_EQ(concurrency_->Len(), 2u);
  // The third task of the batch waits for a slot and is still leased by PreRenewTask.
  ASSERT_TRUE(WaitUntil([&] { return worker_->OnlineTaskCount() == 3; }));
  EXPECT_EQ(running_.load(), 2);
  gate_->store(true);
  ASSERT_TRUE(WaitUntil([&] { return AccessCount() == 5; }));
  EXPECT_LE(peak_.load(), 2);
  ASSERT_TRUE(WaitUntil([&] { return concurrency_->Len() == 0; }));
  EXPECT_EQ(worker_->OnlineTaskCount(), 0u);
}

// A copy that is over gives its slot back before its report is answered: with one slot and a
// slow agent, the next task runs while the first report is still on the wire.
TEST_F(WorkerLoopTest, NextTaskRunsWhileAReportIsOnTheWire) {
  notifyGate_ = std::make_shared<std::atomic<bool>>(false);
  auto first = AddTask("first");
  auto second = AddTask("second");
  StartWorker(1, 10);
  auto reportsSent = [&] {
    size_t n = 0;
    for (const auto& e : client_->Events()) n += e.rfind("notify ", 0) == 0;
    return n;
  };
  // Both copies ran, one after the other, while no report has been answered yet.
  ASSERT_TRUE(WaitUntil([&] { return reportsSent() == 2; }));
  EXPECT_EQ(peak_.load(), 1);
  EXPECT_EQ(AccessCount(), 0u);
  EXPECT_EQ(first->Status.load(), dispatch::TASK_SENT);  // not reported yet
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(resets_.size(), 2u);  // both rations given back
  }
  notifyGate_->store(true);
  ASSERT_TRUE(WaitUntil([&] { return AccessCount() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return second->Status.load() == dispatch::TASK_FINISHED; }));
  EXPECT_TRUE(first->Succeeded());
  EXPECT_TRUE(second->Succeeded());
}

TEST_F(WorkerLoopTest, HttpTaskIsRationedAfterItsSizeIsKnown) {
  scripts_["http-obj"] = FoundSize(4242);
  auto t = AddTask("http-obj", dispatch::MIGRATE_FROM_HTTP_TO_VEX, -1);
  StartWorker(2);
  ASSERT_TRUE(WaitUntil([&] { return AccessCount() == 1; }));
  std::lock_guard lk(mu_);
  // Still in the received map while its source was being opened.
  EXPECT_TRUE(onlineAtNewTask_["http-obj"]);
  ASSERT_EQ(checks_.size(), 1u);
  EXPECT_EQ(checks_[0], 4242);
  EXPECT_EQ(access_["http-obj"].objectSize, 4242);
  ASSERT_TRUE(WaitUntil([&] { return t->Status.load() == dispatch::TASK_FINISHED; }));
  EXPECT_EQ(t->ObjectSize.load(), 4242);
}

TEST_F(WorkerLoopTest, HttpTaskFailingBeforeItsSourceOpensLeavesTheMapWithoutRations) {
  scripts_["http-bad"] = PrepareFails("get source object error");
  AddTask("http-bad", dispatch::MIGRATE_FROM_HTTP_TO_VEX, -1);
  StartWorker(2);
  ASSERT_TRUE(WaitUntil([&] { return AccessCount() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return worker_->OnlineTaskCount() == 0; }));
  std::lock_guard lk(mu_);
  EXPECT_TRUE(checks_.empty());
  EXPECT_TRUE(resets_.empty());
}

TEST_F(WorkerLoopTest, StopEndsFetchingWhileRunningTasksStillReport) {
  gate_ = std::make_shared<std::atomic<bool>>(false);
  auto first = AddTask("running");
  StartWorker(2);
  ASSERT_TRUE(WaitUntil([&] { return running_.load() == 1; }));
  worker_->Stop();
  runThread_.join();
  // Tasks added after the stop are never fetched.
  auto late = AddTask("late");
  gate_->store(true);
  ASSERT_TRUE(WaitUntil([&] { return first->Status.load() == dispatch::TASK_FINISHED; }));
  EXPECT_TRUE(first->Succeeded());
  ASSERT_TRUE(WaitUntil([&] { return concurrency_->Len() == 0; }));
  // The access line is written after the report's answer, which may come after the agent has
  // marked the task finished.
  ASSERT_TRUE(WaitUntil([&] { return AccessCount() >= 1; }));
  EXPECT_EQ(late->Status.load(), dispatch::TASK_WAITING);
  EXPECT_EQ(AccessCount(), 1u);
}

TEST_F(WorkerLoopTest, RunningAndWaitingTasksAreRenewed) {
  gate_ = std::make_shared<std::atomic<bool>>(false);
  auto running = AddTask("a");
  auto waiting = AddTask("b");
  StartWorker(1);
  ASSERT_TRUE(WaitUntil([&] { return running_.load() == 1 && worker_->OnlineTaskCount() == 1; }));
  EXPECT_EQ(running->TaskLastestSendTime.load(), 100);
  now_ = 500;
  // The running task's renewal thread and PreRenewTask (for the one waiting for a slot) both
  // renew within one RenewTaskInterval.
  EXPECT_TRUE(WaitUntil([&] { return running->TaskLastestSendTime.load() == 500; }));
  EXPECT_TRUE(WaitUntil([&] { return waiting->TaskLastestSendTime.load() == 500; }));
  gate_->store(true);
  ASSERT_TRUE(WaitUntil([&] { return AccessCount() == 2; }));
}

TEST_F(WorkerLoopTest, NoRenewalFollowsTheReport) {
  // The task ends at once, but its last steps outlast one renewal interval (1s): its lease
  // must not be renewed after the outcome went out.
  Script slow;
  slow.accessLogDelay = 1600ms;
  scripts_["slow-report"] = slow;
  auto t = AddTask("slow-report");
  StartWorker(1);
  ASSERT_TRUE(WaitUntil([&] { return AccessCount() == 1; }));
  const std::string id = t->TaskID;
  auto events = client_->Events();
  auto notify = std::find(events.begin(), events.end(), "notify " + id);
  ASSERT_NE(notify, events.end());
  EXPECT_EQ(std::count(notify, events.end(), "renew " + id), 0);
}

}  // namespace
}  // namespace tidemark::worker
