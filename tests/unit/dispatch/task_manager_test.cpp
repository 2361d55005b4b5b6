/*
 * Drives a TaskManager in process through the life of a transfer task: AddTask queues it, GetTask
 * moves it to the online table, CompleteTask or an expired lease decides its fate, and DoCheck
 * then requeues it or drops it. Completion alone leaves the online count unchanged until the check
 * pass, so several tests assert sizes on both sides of DoCheck. Time comes from a counter the
 * fixture owns, which makes lease arithmetic exact. Sizes() is read as queued first, online
 * second.
 */
#include "dispatch/task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tidemark::dispatch {
namespace task_manager_test {

// The byte limit is widened before the shift, since 1 << 50 would not fit a 32-bit int. Limits
// this large keep quota refusals out of tests about other rules.
const QuotaCfg kUnlimited{1 << 30, int64_t(1) << 50, 60};

class TaskManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(10000);
  // The returned function holds its own reference to the counter, so it stays valid for as long as
  // the manager keeps it. The counter is atomic because the check thread can read it while a test
  // moves time forward.
  UnixClock clock() {
    auto n = now_;
    return [n] { return n->load(); };
  }
  // Registers "mig", the default migration of Task(). GetTask finishes queued tasks whose
  // migration is not in this map instead of handing them out, so without the update default tasks
  // would not reach the online table.
  std::unique_ptr<TaskManager> Make(int64_t online_max, QuotaCfg q = kUnlimited) {
    auto tm = std::make_unique<TaskManager>(online_max, q, clock());
    tm->UpdateMigrationMap({"mig"});
    return tm;
  }
  TransferTaskPtr Task(const std::string& id, const std::string& mig = "mig", int32_t max_retry = 3) {
    auto t = std::make_shared<TransferTask>();
    t->TaskID = id;
    t->Settings = MakeTransferSettings([&](TransferSettings& s) { s.MigTaskInfoID = mig; });
    t->MaxRetryTime = max_retry;
    t->TaskExpiretime = 30;
    return t;
  }
  // ClientIP reappears in refusal messages, and 12345 differs from the size the HTTP source test
  // sets, so a task that took over the reported size can be told apart.
  static CompleteTaskRequest Done(const std::string& id, int32_t code, const std::string& err = "") {
    CompleteTaskRequest c;
    c.TaskID = id;
    c.RetCode = code;
    c.ErrInfo = err;
    c.ClientIP = "10.0.0.9";
    c.ObjectSize = 12345;
    return c;
  }
};

// The queue length is compared strictly and before the insert. With a maximum of 2 the limit is 2
// * 2 = 4, so the fifth task still finds 4 queued and enters, while the sixth finds 5 and is
// refused.
TEST_F(TaskManagerTest, QueueAcceptsTwiceOnlineMaxPlusOne) {
  auto tm = Make(2, {1000, 1 << 30, 60});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tm->AddTask(Task("t" + std::to_string(i))).ok()) << i;
  auto r = tm->AddTask(Task("t5"));
  EXPECT_EQ(r.code, CODE_TASK_POOL_FULL);
  EXPECT_EQ(r.message, "task pool queue size is bigger than 4");
  EXPECT_EQ(tm->defaultFlowControl().TotalAddUp(0).QPS, 6);  // the refused one was counted
  EXPECT_EQ(tm->GetTaskPoolInfo(), "task queue len is 5, online tasks len is 0, and the online task max num is 2");
}

TEST_F(TaskManagerTest, OnlineFullRefusesBeforeQuota) {
  auto tm = Make(2, {1000, 1 << 30, 60});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tm->AddTask(Task("t" + std::to_string(i))).ok());
  ASSERT_EQ(tm->GetTask(3).size(), 3u);
  int64_t counted = tm->defaultFlowControl().TotalAddUp(0).QPS;
  auto r = tm->AddTask(Task("t9"));
  EXPECT_EQ(r.code, CODE_TASK_POOL_FULL);
  EXPECT_EQ(r.message, "task poll full, online tasks num: 3, max task num: 2");
  // An unchanged count shows that the online check comes before the quota check, so a refusal for
  // a full table uses up no allowance. The queue-length refusal comes after the quota check and
  // does.
  EXPECT_EQ(tm->defaultFlowControl().TotalAddUp(0).QPS, counted);
}

TEST_F(TaskManagerTest, OnlineTableAtItsMaximumStillAccepts) {
  struct Case {
    int online;
    bool accepted;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}};  // OnlineTaskMaxNum 2
  for (const auto& c : cases) {
    SCOPED_TRACE(c.online);
    // Each row has its own manager and hands out what it queued, so the queue is empty when "next"
    // arrives and only the online count can decide. Only a count above the maximum refuses.
    auto tm = Make(2, {1000, 1 << 30, 60});
    for (int i = 0; i < c.online; ++i) ASSERT_TRUE(tm->AddTask(Task("t" + std::to_string(i))).ok());
    ASSERT_EQ(tm->GetTask(c.online).size(), static_cast<size_t>(c.online));
    auto r = tm->AddTask(Task("next"));
    EXPECT_EQ(r.ok(), c.accepted) << r.message;
  }
}

TEST_F(TaskManagerTest, QuotaRefusalCarriesMessage) {
  auto tm = Make(10, {1, 1 << 30, 60});
  EXPECT_TRUE(tm->AddTask(Task("a")).ok());
  auto r = tm->AddTask(Task("b"));
  EXPECT_EQ(r.code, CODE_TASK_QUOTA_REACHED);
  EXPECT_EQ(r.message, "task qps reach quota");
  EXPECT_EQ(StatusCodeMap().at(r.code), "CODE_TASK_QUOTA_REACHED");
  auto zero = Make(10, {0, 0, 0});
  EXPECT_EQ(zero->AddTask(Task("c")).message, "reach quota");
}

TEST_F(TaskManagerTest, HandOutDropsTasksOfRemovedMigrations) {
  auto tm = Make(100);
  // The two tasks of the removed migration go in first and so stand at the head of the queue.
  // GetTask(3) must pass over both and still fill the batch with v0 to v2; counting them toward
  // the three would return only v0.
  auto gone1 = Task("g1", "removed"), gone2 = Task("g2", "removed");
  ASSERT_TRUE(tm->AddTask(gone1).ok());
  ASSERT_TRUE(tm->AddTask(gone2).ok());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tm->AddTask(Task("v" + std::to_string(i))).ok());
  auto got = tm->GetTask(3);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]->TaskID, "v" + std::to_string(i));
    EXPECT_EQ(got[i]->Status.load(), TASK_SENT);
    EXPECT_EQ(got[i]->TaskSendtime.load(), 10000);
  }
  for (auto& g : {gone1, gone2}) {
    EXPECT_EQ(g->Status.load(), TASK_FINISHED);
    EXPECT_EQ(g->CurRetryTime.load(), g->MaxRetryTime);
    EXPECT_EQ(g->ErrorInfo, "the migrate task has been deleted");
    EXPECT_FALSE(g->Succeeded());
  }
  EXPECT_EQ(tm->Sizes(), std::make_pair(size_t(1), size_t(3)));
}

TEST_F(TaskManagerTest, CompletionCodesAndRetryBudget) {
  struct Case {
    int32_t ret;
    int32_t max_retry;
    int32_t spent_before;
    TaskStaus want_status;
    int32_t want_spent;
    std::string want_err;
    bool requeued_after_check;
  };
  // Code 0 finishes without spending a retry, 19 puts the task back to waiting with its count
  // still 2, and the other codes add one. In the fourth row 2 + 1 reaches the maximum of 3, so the
  // task finishes and keeps the reported error. In the rows that end waiting the error text stays
  // empty.
  const Case cases[] = {
      {0, 3, 0, TASK_FINISHED, 0, "", false},
      {19, 3, 2, TASK_WAITING, 2, "", true},
      {-1, 3, 0, TASK_WAITING, 1, "", true},
      {-1, 3, 2, TASK_FINISHED, 3, "copy failed", false},
      {7, 1, 0, TASK_FINISHED, 1, "copy failed", false},
  };
  for (const auto& c : cases) {
    auto tm = Make(10);
    auto t = Task("t", "mig", c.max_retry);
    t->CurRetryTime = c.spent_before;
    ASSERT_TRUE(tm->AddTask(t).ok());
    ASSERT_EQ(tm->GetTask(1).size(), 1u);
    auto r = tm->CompleteTask(Done("t", c.ret, "copy failed"));
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(t->Status.load(), c.want_status) << c.ret;
    EXPECT_EQ(t->CurRetryTime.load(), c.want_spent) << c.ret;
    EXPECT_EQ(t->ErrorInfo, c.want_err) << c.ret;
    // It stays online until the check pass moves it on.
    EXPECT_EQ(tm->Sizes().second, 1u);
    tm->DoCheck();
    EXPECT_EQ(tm->Sizes(), std::make_pair(size_t(c.requeued_after_check ? 1 : 0), size_t(0))) << c.ret;
  }
}

TEST_F(TaskManagerTest, ResendNeverSpendsBudget) {
  // With a budget of 1, a single counted failure would finish the task, so getting through five
  // rounds shows that no resend was counted.
  auto tm = Make(10);
  auto t = Task("t", "mig", 1);
  ASSERT_TRUE(tm->AddTask(t).ok());
  for (int i = 0; i < 5; ++i) {
    *now_ += 1;
    ASSERT_EQ(tm->GetTask(1).size(), 1u) << i;
    EXPECT_EQ(t->TaskSendtime.load(), *now_);
    ASSERT_TRUE(tm->CompleteTask(Done("t", RETCODE_RESEND)).ok());
    tm->DoCheck();
  }
  EXPECT_EQ(t->CurRetryTime.load(), 0);
  ASSERT_EQ(tm->GetTask(1).size(), 1u);
  ASSERT_TRUE(tm->CompleteTask(Done("t", 0)).ok());
  tm->DoCheck();
  EXPECT_TRUE(t->Succeeded());
}

TEST_F(TaskManagerTest, HttpSourceTakesReportedSize) {
  for (int32_t src : {MIGRATE_FROM_HTTP_TO_VEX, MIGRATE_FROM_COS_TO_VEX}) {
    auto tm = Make(10);
    auto t = Task("t");
    t->Settings = MakeTransferSettings([&](TransferSettings& s) {
      s.MigTaskInfoID = "mig";
      s.SrcType = src;
    });
    t->ObjectSize = 5;
    ASSERT_TRUE(tm->AddTask(t).ok());
    ASSERT_EQ(tm->GetTask(1).size(), 1u);
    ASSERT_TRUE(tm->CompleteTask(Done("t", 0)).ok());
    EXPECT_EQ(t->ObjectSize.load(), src == MIGRATE_FROM_HTTP_TO_VEX ? 12345 : 5);
  }
}

TEST_F(TaskManagerTest, LeaseExpiryThroughCheckPass) {
  auto tm = Make(10);
  // A budget of 2 makes the first expiry a retry and the second one final. The task is sent at
  // 10000, still held at 10030, expired at 10031 and sent again then. It is renewed at 10051,
  // still held at 10071 and expired at 10082, 31 seconds after the renewal.
  auto t = Task("t", "mig", 2);
  ASSERT_TRUE(tm->AddTask(t).ok());
  // Added only after "t" is online, so it waits in the queue and shows at the next hand-out
  // whether a requeued task goes ahead of it.
  auto other = Task("fresh");
  ASSERT_EQ(tm->GetTask(1).size(), 1u);
  ASSERT_TRUE(tm->AddTask(other).ok());
  *now_ += 30;
  tm->DoCheck();
  EXPECT_EQ(t->Status.load(), TASK_SENT);  // exactly the lease: not yet
  *now_ += 1;
  tm->DoCheck();
  EXPECT_EQ(t->Status.load(), TASK_WAITING);
  EXPECT_EQ(t->CurRetryTime.load(), 1);
  // Re-queued at the front: handed out before a task never sent.
  auto again = tm->GetTask(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->TaskID, "t");
  // A renewed lease does not expire.
  *now_ += 20;
  EXPECT_TRUE(tm->RenewTask(0, "t").ok());
  *now_ += 20;
  tm->DoCheck();
  EXPECT_EQ(t->Status.load(), TASK_SENT);
  *now_ += 11;
  tm->DoCheck();
  EXPECT_EQ(t->Status.load(), TASK_FINISHED);
  EXPECT_EQ(t->ErrorInfo, "the migrate task has expired");
  EXPECT_EQ(tm->Sizes(), std::make_pair(size_t(1), size_t(0)));
}

TEST_F(TaskManagerTest, RenewAndNotifyAfterRequeueAreRefused) {
  auto tm = Make(10);
  ASSERT_TRUE(tm->AddTask(Task("t")).ok());
  ASSERT_EQ(tm->GetTask(1).size(), 1u);
  // This failure spends one of three attempts, so DoCheck moves the task from the online table
  // back to the queue. Identifiers are looked up among online tasks only, so the former worker can
  // neither renew nor complete it now.
  ASSERT_TRUE(tm->CompleteTask(Done("t", -1, "x")).ok());
  tm->DoCheck();
  auto r = tm->RenewTask(0, "t");
  EXPECT_EQ(r.code, CODE_INVALID_TASK_ID);
  EXPECT_EQ(r.message, "tranfer_id t not found in online task");
  auto n = tm->CompleteTask(Done("t", 0));
  EXPECT_EQ(n.code, CODE_INVALID_TASK_ID);
  EXPECT_EQ(n.message, "tranfer_id: t not found in online task from client: 10.0.0.9");
}

TEST_F(TaskManagerTest, InvalidTaskTypes) {
  auto tm = Make(10);
  // No task was added, yet the answer names the type and not a missing identifier: the type is
  // checked before the lookup.
  auto r = tm->RenewTask(1, "t");
  EXPECT_EQ(r.code, CODE_INVALID_TASK_TYPE);
  EXPECT_EQ(r.message, "task type 1 invalid in renew task");
  auto c = Done("t", 0);
  c.TaskType = 3;
  auto n = tm->CompleteTask(c);
  EXPECT_EQ(n.code, CODE_INVALID_TASK_TYPE);
  EXPECT_EQ(n.message, "tranfer_id: t type: 3 invalid in complete task from client: 10.0.0.9");
  auto t = Task("x");
  t->Type = 2;
  EXPECT_EQ(tm->AddTask(t).code, CODE_INVALID_TASK_TYPE);
}

TEST_F(TaskManagerTest, FinishedTaskIsNotReopenedByLateCompletion) {
  auto tm = Make(10);
  auto t = Task("t", "mig", 1);
  ASSERT_TRUE(tm->AddTask(t).ok());
  ASSERT_EQ(tm->GetTask(1).size(), 1u);
  ASSERT_TRUE(tm->CompleteTask(Done("t", 0)).ok());
  // The second report is accepted but changes nothing. With a budget of 1, applying it would leave
  // the task failed with "late failure" as its error.
  EXPECT_TRUE(tm->CompleteTask(Done("t", -1, "late failure")).ok());
  EXPECT_EQ(t->Status.load(), TASK_FINISHED);
  EXPECT_TRUE(t->Succeeded());
  EXPECT_EQ(t->ErrorInfo, "");
}

// Until the check pass a finished task still answers renewals and reports as a no-op and still
// counts against the online limit, as it always has; the task manager no longer holds its record
// for it, so the record can be reused at once.
TEST_F(TaskManagerTest, FinishedTaskIsKnownUntilTheCheckPassWithoutItsRecord) {
  struct Case {
    const char* name;
    int32_t retCode;
    int32_t maxRetry;
  } cases[] = {{"success", 0, 3}, {"last failure", -1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tm = Make(2, {1000, 1 << 30, 60});
    auto t = Task("t", "mig", c.maxRetry);
    ASSERT_TRUE(tm->AddTask(t).ok());
    // Three tasks online against a maximum of 2 put the table one above its limit, so the finished
    // entry alone decides about "w": while it counts there are 3 and "w" is refused, and after
    // DoCheck 2 remain and "w" is accepted.
    ASSERT_TRUE(tm->AddTask(Task("u")).ok());
    ASSERT_TRUE(tm->AddTask(Task("v")).ok());
    ASSERT_EQ(tm->GetTask(3).size(), 3u);
    ASSERT_TRUE(tm->CompleteTask(Done("t", c.retCode, "gone")).ok());
    EXPECT_EQ(t->Status.load(), TASK_FINISHED);
    EXPECT_EQ(t.use_count(), 1);  // only this test holds it now
    EXPECT_EQ(tm->Sizes(), std::make_pair(size_t(0), size_t(3)));
    EXPECT_TRUE(tm->RenewTask(0, "t").ok());
    EXPECT_TRUE(tm->CompleteTask(Done("t", -1, "late")).ok());
    EXPECT_EQ(t->Succeeded(), c.retCode == 0);
    auto full = tm->AddTask(Task("w"));
    EXPECT_EQ(full.code, CODE_TASK_POOL_FULL);
    EXPECT_EQ(full.message, "task poll full, online tasks num: 3, max task num: 2");
    tm->DoCheck();
    EXPECT_EQ(tm->Sizes(), std::make_pair(size_t(0), size_t(2)));
    EXPECT_EQ(tm->RenewTask(0, "t").code, CODE_INVALID_TASK_ID);
    EXPECT_EQ(tm->CompleteTask(Done("t", 0)).code, CODE_INVALID_TASK_ID);
    EXPECT_TRUE(tm->AddTask(Task("w")).ok());
  }
}

// A record handed out under the identifier of one that finished takes its place, counted once.
TEST_F(TaskManagerTest, NewRecordUnderAFinishedIdentifierReplacesIt) {
  auto tm = Make(10);
  auto first = Task("same");
  ASSERT_TRUE(tm->AddTask(first).ok());
  ASSERT_EQ(tm->GetTask(1).size(), 1u);
  ASSERT_TRUE(tm->CompleteTask(Done("same", 0)).ok());
  // AddTask does not refuse the identifier although the finished entry is still in the online
  // table. The two meet only at hand-out, where the online count must stay 1.
  auto second = Task("same");
  ASSERT_TRUE(tm->AddTask(second).ok());
  ASSERT_EQ(tm->GetTask(1).size(), 1u);
  EXPECT_EQ(tm->Sizes(), std::make_pair(size_t(0), size_t(1)));
  ASSERT_TRUE(tm->CompleteTask(Done("same", -1, "x")).ok());
  EXPECT_EQ(second->CurRetryTime.load(), 1);  // the report went to the new record
  EXPECT_EQ(second->Status.load(), TASK_WAITING);
  EXPECT_TRUE(first->Succeeded());
  tm->DoCheck();
  EXPECT_EQ(tm->Sizes(), std::make_pair(size_t(1), size_t(0)));  // the new one is queued again
}

TEST_F(TaskManagerTest, FlowControlOperations) {
  auto tm = Make(10, {5, 6, 7});
  EXPECT_EQ(tm->GetFlowControl(), (QuotaCfg{5, 6, 7}));
  EXPECT_TRUE(tm->UploadFlowControl({5, 6, 7}).ok());
  EXPECT_TRUE(tm->UploadFlowControl({8, 6, 7}).ok());
  EXPECT_EQ(tm->GetFlowControl().QPS, 8);
  EXPECT_TRUE(tm->UploadBucketFlowControl("b1", {1, 2, 3}).ok());
  EXPECT_TRUE(tm->UploadBucketFlowControl("b2", {4, 5, 6}).ok());
  // The second half of the pair tells whether the bucket has a quota of its own; after the clear,
  // a default QuotaCfg comes back with false.
  EXPECT_EQ(tm->GetBucketFlowControl("b1"), std::make_pair(QuotaCfg{1, 2, 3}, true));
  EXPECT_EQ(tm->GetBucketFlowControl("b2"), std::make_pair(QuotaCfg{4, 5, 6}, true));
  EXPECT_TRUE(tm->ClearBucketFlowControl().ok());
  EXPECT_EQ(tm->GetBucketFlowControl("b1"), std::make_pair(QuotaCfg{}, false));
}

TEST_F(TaskManagerTest, CheckLoopRunsAndStops) {
  auto tm = Make(10);
  // The overdue lease gives the first pass something visible to do: 100 seconds go by against a
  // lease of 30, and the budget of 5 makes the result waiting, not finished.
  auto t = Task("t", "mig", 5);
  ASSERT_TRUE(tm->AddTask(t).ok());
  ASSERT_EQ(tm->GetTask(1).size(), 1u);
  *now_ += 100;
  tm->Start();  // the first pass runs at once
  for (int i = 0; i < 2000 && t->Status.load() != TASK_WAITING; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(t->Status.load(), TASK_WAITING);
  tm->Join();  // returns without waiting out the 10-second pause
}

TEST_F(TaskManagerTest, ConcurrentWorkersLoseNothing) {
  auto tm = Make(1 << 20);
  const int kTasks = 20000;
  std::vector<TransferTaskPtr> all;
  for (int i = 0; i < kTasks; ++i) {
    all.push_back(Task("t" + std::to_string(i)));
    ASSERT_TRUE(tm->AddTask(all.back()).ok());
  }
  std::atomic<int> completed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      // An empty batch can end the worker because the clock stands still: no lease expires and
      // each report is a success, so DoCheck puts nothing back in the queue.
      while (true) {
        auto got = tm->GetTask(50);
        if (got.empty()) break;
        for (auto& t : got) {
          EXPECT_TRUE(tm->RenewTask(0, t->TaskID).ok());
          EXPECT_TRUE(tm->CompleteTask(Done(t->TaskID, 0)).ok());
          ++completed;
        }
      }
    });
  }
  std::thread checker([&] {
    for (int i = 0; i < 50; ++i) tm->DoCheck();
  });
  for (auto& w : workers) w.join();
  checker.join();
  // The checker may use up its 50 passes before the last completions, so one more pass after the
  // joins clears what remains. Without it the final size check would depend on timing.
  tm->DoCheck();
  EXPECT_EQ(completed.load(), kTasks);
  for (auto& t : all) ASSERT_EQ(t->Status.load(), TASK_FINISHED);
  EXPECT_EQ(tm->Sizes(), std::make_pair(size_t(0), size_t(0)));
}

}  // namespace task_manager_test
}  // namespace tidemark::dispatch
