// The agent end to end: registration, slices, dispatch, workers, reports and checkpoints, with
// the control plane's and the store's fault switches.
#include <signal.h>

#include <gtest/gtest.h>

#include "e2e/agent/agent_stack.h"

namespace tidemark::e2e {
namespace {

// Drives whole stacks of real processes and judges them from outside, by the control plane's
// status, the log files and the bytes in the target bucket. Each test owns its AgentStack, fills
// the source bucket, describes tasks over the same name-to-size map, starts the processes and
// usually waits for dispatchDone before it checks. The order of the start calls matters: CopyTask
// reads the running store's endpoint and keys, StartAgent writes the control plane's address and
// key path into its configuration, and StartWorker uses the port StartAgent picked.
std::map<std::string, size_t> SampleObjects(int n, const std::string& prefix = "obj") {
  std::map<std::string, size_t> out;
  // The sizes straddle the stack's worker BlockSize of 65536: one exactly at it, one a byte above,
  // and 200000, which fills three blocks and part of a fourth.
  const size_t sizes[] = {0, 1, 1000, 65536, 65537, 200000};
  // Index 0 gives "obj-0 with blank", so every third name has spaces that must survive the
  // escaping of the list line. The entry added after the loop makes the map hold n + 1 objects.
  for (int i = 0; i < n; ++i) out[prefix + "-" + std::to_string(i) + (i % 3 == 0 ? " with blank" : "")] = sizes[i % 6];
  out["dir/ünïcode name.txt"] = 777;
  return out;
}

// Gives the totalBytes to expect; for SampleObjects(3) that is 0 + 1 + 1000 + 777 = 1778.
int64_t SumOfSizes(const std::map<std::string, size_t>& m) {
  int64_t s = 0;
  for (const auto& [k, v] : m) s += static_cast<int64_t>(v);
  return s;
}

TEST(AgentEndToEnd, MultiSliceListArrivesByteIdenticalWithTwoWorkers) {
  AgentStack s;
  auto objects = SampleObjects(14);
  s.StartStore(objects);
  // Fifteen list lines at the stack's four per slice make four slices, the last with three lines,
  // so sliceIndex must end at 3.
  s.StartControlPlane({s.CopyTask("t1", objects)});
  s.StartAgent(/*mixWorker=*/true);
  s.StartWorker();
  ASSERT_TRUE(s.WaitTaskDone("t1")) << s.cp().TaskStatus("t1").dump() << "\n" << s.AgentWarnings();
  s.ExpectCopied("t1", objects);
  auto st = s.cp().TaskStatus("t1");
  EXPECT_EQ(st["finishedCount"], objects.size());
  EXPECT_EQ(st["failedCount"], 0);
  // Two full rounds of the six sizes (664148), then 0, 1 and 777, come to 664926 bytes.
  EXPECT_EQ(st["totalBytes"], SumOfSizes(objects));
  EXPECT_GE(st["sliceCount"].get<int>(), 4);
  EXPECT_EQ(st["sliceIndex"], st["sliceCount"].get<int>() - 1);  // every slice was walked, none skipped
  for (const auto& slice : st["slices"]) EXPECT_GE(slice["downloads"].get<int>(), 1) << slice.dump();
  // Slice files are removed once read.
  AgentStack::WaitFor([&] { return std::filesystem::is_empty(s.Path("agent-data")); }, std::chrono::seconds(10));
  EXPECT_TRUE(std::filesystem::is_empty(s.Path("agent-data")));
  s.ExpectNoSecrets();
}

TEST(AgentEndToEnd, FailedObjectsReachTheControlPlaneWithTheWorkersError) {
  AgentStack s;
  auto present = SampleObjects(3);
  s.StartStore(present);
  auto listed = present;
  // Added after StartStore has uploaded the other objects, so the list names five objects while
  // the bucket holds four.
  listed["missing-object"] = 5;  // not in the source bucket
  s.StartControlPlane({s.CopyTask("t1", listed)});
  s.StartAgent(true, {{"DispatchMaxRetryTimes", "2"}});
  ASSERT_TRUE(s.WaitTaskDone("t1")) << s.cp().TaskStatus("t1").dump();
  // One failing object must not hold back the others: the task still reaches dispatchDone and the
  // present objects are checked byte for byte.
  s.ExpectCopied("t1", present);
  auto st = s.cp().TaskStatus("t1");
  EXPECT_EQ(st["finishedCount"], present.size());
  EXPECT_EQ(st["failedCount"], 1);
  ASSERT_EQ(st["failedObjects"].size(), 1u) << st.dump();
  EXPECT_EQ(st["failedObjects"][0]["objectName"], "missing-object");
  // The size comes from the list line, as there is no source object to measure.
  EXPECT_EQ(st["failedObjects"][0]["size"], 5);
  EXPECT_FALSE(st["failedObjects"][0]["errInfo"].get<std::string>().empty());
}

TEST(AgentEndToEnd, AWindowThatExcludesNowDispatchesNothingUntilItOpens) {
  AgentStack s;
  auto objects = SampleObjects(3);
  s.StartStore(objects);
  auto task = s.CopyTask("t1", objects);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Minutes since local midnight, the unit of the daily window. At 22:00 this is 1320, so the
  // window starts at 1500 % 1440 = 60 and ends at 120.
  const int minute = tm.tm_hour * 60 + tm.tm_min;
  // A window that closed two hours ago and opens again in three: never now (nor yesterday's now).
  task.dailyStartTime = (minute + 180) % 1440;
  task.dailyEndTime = task.dailyStartTime + 60;
  s.StartControlPlane({task});
  s.StartAgent(true);
  // This log line shows that the agent has looked at the clock for the task. Without it, zero
  // finished objects could just mean that the agent had not got that far.
  ASSERT_TRUE(AgentStack::WaitFor(
      [&] { return s.AgentLog().find("[task:t1] now: [") != std::string::npos; }, std::chrono::seconds(20)));
  // Leaves room for about ten dispatch passes at the stack's 200 ms interval, in which a wrongly
  // admitted task would show up.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto st = s.cp().TaskStatus("t1");
  EXPECT_EQ(st["finishedCount"], 0);
  for (const auto& slice : st["slices"]) EXPECT_EQ(slice["downloads"], 0);
  EXPECT_FALSE(s.client().GetObjectMeta(AgentStack::kDstBucket, "t1/" + objects.begin()->first).ok());

  // Opening the window lets the task run to its end.
  ASSERT_TRUE(s.cp().ChangeTask("t1", {{"dailyStartTime", 0}, {"dailyEndTime", 1440}}));
  ASSERT_TRUE(s.WaitTaskDone("t1"));
  s.ExpectCopied("t1", objects);
}

TEST(AgentEndToEnd, QuotasDelayAdmissionAndLoseNothing) {
  AgentStack s;
  auto objects = SampleObjects(8);
  s.StartStore(objects);
  s.StartControlPlane({s.CopyTask("t1", objects)});
  // Nine objects against a QPS of 2 cannot all be admitted at once, so the refusal searched for
  // below must occur.
  s.StartAgent(true, {}, "QPS = 2\nBandWidth = 100000\nFlowControlInterval = 1\n");
  ASSERT_TRUE(s.WaitTaskDone("t1"));
  s.ExpectCopied("t1", objects);
  EXPECT_NE(s.AgentWarnings().find("add to task manger failed due to flow control, ret: CODE_TASK_QUOTA_REACHED"),
            std::string::npos);
  EXPECT_EQ(s.cp().TaskStatus("t1")["finishedCount"], objects.size());
}

TEST(AgentEndToEnd, AKilledWorkerLosesItsLeasesAndAnotherFinishesItsTasks) {
  // Every store request is slow, so the first worker is killed while it holds leases.
  StackOptions o;
  // Set before the stack is built, because StartStore hands the faults to the store process when
  // it starts.
  o.storeFaults = {"mode=delay,ms=800,prob=1"};
  AgentStack s(o);
  auto objects = SampleObjects(6);
  s.StartStore(objects);
  s.StartControlPlane({s.CopyTask("t1", objects)});
  // No mixed-in worker, so the tasks can go to the separate worker alone. The expiry of 3 replaces
  // the stack's 30, which keeps the wait for the lost leases short.
  s.StartAgent(false, {{"TaskExpireTime", "3"}});
  const size_t first = s.StartWorker();
  // Both logs are needed before the kill: the agent must have sent tasks and the worker must have
  // logged one, or no lease would be lost.
  ASSERT_TRUE(AgentStack::WaitFor([&] {
    return ReadAllFile(s.Path("agent-log/agent.log")).find("actual send") != std::string::npos &&
           ReadAllFile(s.Path("worker0-log/worker.log.wf")).find("[logid:") != std::string::npos;
  }));
  s.worker(first).Kill();  // SIGKILL: no outcome is ever reported for its tasks
  s.StartWorker();
  ASSERT_TRUE(s.WaitTaskDone("t1", std::chrono::seconds(120))) << s.cp().TaskStatus("t1").dump();
  s.ExpectCopied("t1", objects);
  // Tasks handed out a second time must still count once.
  EXPECT_EQ(s.cp().TaskStatus("t1")["finishedCount"], objects.size());
}

TEST(AgentEndToEnd, AnExpiredTokenRegistersAgainAndCountsEveryObjectOnce) {
  AgentStack s;
  auto objects = SampleObjects(10);
  s.StartStore(objects);
  s.StartControlPlane({s.CopyTask("t1", objects)});
  // The report that finishes a slice is refused for an expired token: the agent registers
  // again and the control plane brings back its older position.
  ASSERT_TRUE(s.cp().ExpireTokensAtReport(true));
  s.StartAgent(true);
  ASSERT_TRUE(s.WaitTaskDone("t1")) << s.cp().TaskStatus("t1").dump();
  s.ExpectCopied("t1", objects);
  auto all = s.cp().Status();
  auto st = s.cp().TaskStatus("t1");
  // The first registration and at least one more after the refusal.
  EXPECT_GE(all["registrations"].get<int>(), 2);
  EXPECT_GE(all["refusedReports"].get<int>(), 1);  // the slice-finishing report was refused
  EXPECT_EQ(st["finishedCount"], objects.size());  // never counted twice
  EXPECT_EQ(st["totalBytes"], SumOfSizes(objects));
  EXPECT_EQ(st["sliceIndex"], st["sliceCount"].get<int>() - 1);
  for (const auto& slice : st["slices"]) EXPECT_GE(slice["downloads"].get<int>(), 1) << "slice skipped: " << slice.dump();
  EXPECT_NE(s.AgentWarnings().find("has been expire, reload it now"), std::string::npos);
  s.ExpectNoSecrets();
}

TEST(AgentEndToEnd, FailingReportsPauseGenerationWhichResumes) {
  AgentStack s;
  auto objects = SampleObjects(6);
  s.StartStore(objects);
  s.StartControlPlane({s.CopyTask("t1", objects)});
  ASSERT_TRUE(s.cp().FailReports(40));  // about a second of failures at the test's pace
  // The limit of 2 replaces the stack's 20, so the 40 failing reports are enough to reach the
  // pause.
  s.StartAgent(true, {{"StopGenWhenMaxRetry", "2"}});
  ASSERT_TRUE(s.WaitTaskDone("t1")) << s.cp().TaskStatus("t1").dump();
  s.ExpectCopied("t1", objects);
  EXPECT_NE(s.AgentLog().find("will stop task generator"), std::string::npos);
  EXPECT_NE(s.AgentLog().find("agent task generator stop"), std::string::npos);
  EXPECT_EQ(s.cp().TaskStatus("t1")["finishedCount"], objects.size());
}

TEST(AgentEndToEnd, SlicesThatFailToDownloadAreFetchedAgain) {
  StackOptions o;
  // Makes the control plane spoil slice downloads in two ways; the seven list lines make two
  // slices.
  o.controlPlaneArgs = {"--slice-short", "1", "--slice-404", "1"};
  AgentStack s(o);
  auto objects = SampleObjects(6);
  s.StartStore(objects);
  s.StartControlPlane({s.CopyTask("t1", objects)});
  s.StartAgent(true);
  ASSERT_TRUE(s.WaitTaskDone("t1")) << s.cp().TaskStatus("t1").dump();
  s.ExpectCopied("t1", objects);
  EXPECT_NE(s.AgentWarnings().find("download object list file to local"), std::string::npos);
  EXPECT_EQ(s.cp().TaskStatus("t1")["finishedCount"], objects.size());
}

TEST(AgentEndToEnd, ATaskRemovedByTheControlPlaneIsDroppedWithItsFiles) {
  AgentStack s;
  auto objects = SampleObjects(6);
  s.StartStore(objects);
  // Both tasks list the same source objects, but their ids become the target prefixes, so the
  // copies stay apart.
  auto running = s.CopyTask("run", objects);
  auto held = s.CopyTask("held", objects);
  held.runningStatus = 1;  // held but not dispatched
  s.StartControlPlane({running, held});
  s.StartAgent(true);
  // Letting the other task finish first shows that the held one stayed in place while the agent
  // was working.
  ASSERT_TRUE(s.WaitTaskDone("run"));
  ASSERT_TRUE(s.cp().RemoveTask("held"));
  ASSERT_TRUE(AgentStack::WaitFor(
      [&] { return s.AgentWarnings().find("[task:held] has not in running task maps, now delete it") != std::string::npos; },
      std::chrono::seconds(20)));
  EXPECT_EQ(s.cp().TaskStatus("held")["finishedCount"], 0);
  EXPECT_TRUE(std::filesystem::is_empty(s.Path("agent-data")));
}

TEST(AgentEndToEnd, SigtermSendsTheQuitAndRemovesSliceFiles) {
  AgentStack s;
  auto objects = SampleObjects(4);
  s.StartStore(objects);
  s.StartControlPlane({s.CopyTask("t1", objects)});
  // A QPS of 0 admits nothing: the slice is downloaded and read into a small buffer, then waits.
  s.StartAgent(false, {{"LocalBufferTaskSize", "1"}}, "QPS = 0\nBandWidth = 100\nFlowControlInterval = 1\n");
  // A slice file must exist before the signal, or the empty directory at the end would prove
  // nothing.
  ASSERT_TRUE(AgentStack::WaitFor([&] { return !std::filesystem::is_empty(s.Path("agent-data")); }))
      << s.AgentWarnings();
  s.agent().Signal(SIGTERM);
  auto code = s.agent().WaitExit(std::chrono::seconds(15));
  // WaitExit gives no value when the process outlives the limit, so this must pass before the code
  // is read.
  ASSERT_TRUE(code.has_value());
  // A stop by signal ends the process with exit code 1, not 0.
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(s.cp().Status()["quits"], 1);
  EXPECT_NE(s.AgentLog().find("agent query server quit success"), std::string::npos);
  EXPECT_NE(s.AgentLog().find("agent shutdown success"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(s.Path("agent-data")));
}

}  // namespace
}  // namespace tidemark::e2e
