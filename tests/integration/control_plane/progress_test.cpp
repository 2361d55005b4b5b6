// Slices, reports, tokens and the fault switches of the local control plane over real sockets.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "integration/control_plane/control_plane_fixture.h"

namespace tidemark::testsupport {
namespace {

using nlohmann::json;

// Polls `ready` until it holds or ten seconds have passed; returns whether it held. Used for
// what arrives asynchronously (the tool's output, a token's end of life), never to time anything.
bool Eventually(const std::function<bool()>& ready) {
  // The steady clock cannot be set back or forward, so a change of the system time does not
  // stretch or cut the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return ready();
}

// Builds the list text expected for objects number `from` to `to`, both included. The size of each
// object equals its number, so Lines(1, 2) is "o1 STANDARD 1" and "o2 STANDARD 2", each with a
// newline, and byte totals in the tests are plain sums.
std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "o" + std::to_string(i) + " STANDARD " + std::to_string(i) + "\n";
  return s;
}

// Arms a fault switch through the admin endpoints once the tool runs.
using Arming = std::function<bool(ControlPlaneProcess&)>;

Arming AddRule(const char* rule) {
  // The closure keeps the pointer and not the text, so the rule must outlive it. The string
  // literals passed in this file do.
  return [rule](ControlPlaneProcess& cp) { return cp.AddFault(rule); };
}

// Adds to the fixture a start with armed faults and a checked download. Faults can be armed in two
// ways, by command line flags before the process runs or through its admin endpoints afterwards,
// and the tests use both to show that they have the same effect.
class ControlPlaneProgressTest : public ControlPlaneTest {
 protected:
  // Starts with the fault flags `flags`, then arms `arm` when given.
  std::unique_ptr<ControlPlaneProcess> StartArmed(ControlPlaneOptions o, const std::vector<std::string>& flags,
                                                  const Arming& arm) {
    o.extraArgs = flags;
    auto cp = Start(o);
    // A failed start gives a null pointer, which is returned for the caller to assert on. An empty
    // function means that the flags have already done the arming.
    if (cp && arm) {
      // A failed arming marks the test as failed but still returns the process, since a fatal
      // assertion cannot be used in a function that returns a value.
      EXPECT_TRUE(arm(*cp));
    }
    return cp;
  }

  // A status other than 200 is recorded as a failure and the body is returned all the same, so a
  // comparison by the caller shows what arrived.
  std::string Download(ControlPlaneProcess& cp, const std::string& url) {
    PlainReply r = cp.Get(url);
    EXPECT_EQ(r.status, 200) << url << " " << r.error;
    return r.body;
  }
};

// Plays an agent through a whole task: checkpoint, slice finished, the same report repeated, a new
// registration in between, and the remaining slices. The two cases differ in who names the slice
// files; the rest of the walk must be the same for both.
TEST_F(ControlPlaneProgressTest, ReportsWalkTheSlicesToTheEndAndEveryStepIsRecorded) {
  struct Case {
    const char* what;
    std::optional<std::string> pattern;
    const char* listedName;             // listFileSliceName at registration
    std::vector<std::string> nextNames; // nextSliceFileName of the two slice switches
  };
  const std::vector<Case> cases = {
      {"agent names the files", std::nullopt, "", {"slice-t1-1", "slice-t1-2"}},
      {"control plane names them", "part-{task}-{index}.txt", "part-t1-0.txt", {"part-t1-1.txt", "part-t1-2.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Seven objects at three to a slice make slices of 3, 3 and 1: o1 to o3, o4 to o6, and o7.
    ControlPlaneOptions o = OneTask(7, 3);
    o.tasks[0].listFileSliceName = c.pattern;
    auto cp = Start(o);
    ASSERT_TRUE(cp);
    Answer reg = Register(*cp);
    ASSERT_EQ(reg.statusCode(), 1) << reg.error;
    const std::string token = reg.body["agentToken"];
    const json& task = reg.result()[0];
    EXPECT_EQ(task["totalCount"], 7);
    EXPECT_EQ(task["listFileSliceName"], c.listedName);
    std::string all = Download(*cp, task["listFileSliceUrl"]);
    EXPECT_EQ(all, Lines(1, 3));

    // A plain checkpoint: recorded, no new URL.
    Answer a = Report(*cp, token, json::array({Item(2, 0, 3, 24, false)}));
    ASSERT_EQ(a.statusCode(), 1) << a.error;
    EXPECT_EQ(a.result()[0]["nextUrlValid"], false);
    EXPECT_EQ(a.result()[0]["dispatchDone"], false);
    // The first four numbers of an item are finished objects, failed objects, bytes and offset.
    // Here o1 and o2 are done, with 1 + 2 = 3 bytes. The control plane keeps the offset as
    // reported and gives it back on registration.
    json t = cp->TaskStatus("t1");
    EXPECT_EQ(t["finishedCount"], 2);
    EXPECT_EQ(t["offset"], 24);

    // Slice 0 done, one object failed: the next slice.
    json failed = json::array({json{{"objectName", "o3"}, {"size", 3}, {"storageClass", "STANDARD"},
                                    {"errInfo", "source answered 403"}}});
    // Counts are totals for the task so far and replace the earlier ones. Two finished and one
    // failed make up the three objects of slice 0, and the 6 bytes include the failed object: 1 +
    // 2 + 3.
    a = Report(*cp, token, json::array({Item(2, 1, 6, 36, true, true, failed)}));
    ASSERT_EQ(a.statusCode(), 1);
    // A copy, not a reference: `a` is overwritten by the following reports, while this answer is
    // still compared further down.
    const json next = a.result()[0];
    EXPECT_EQ(next["nextUrlValid"], true);
    EXPECT_EQ(next["nextSliceFileName"], c.nextNames[0]);
    // The name in the URL stays the same in both cases. A pattern changes the file name suggested
    // to the agent, not the address of the slice.
    EXPECT_EQ(NameFromUrl(next["nextSliceFileUrl"]), "slice-t1-1");
    all += Download(*cp, next["nextSliceFileUrl"]);

    // The same report again (its answer lost on the way): the same slice, none skipped.
    a = Report(*cp, token, json::array({Item(2, 1, 6, 36, true, true, failed)}));
    // The whole URL is the same, token included, so a download begun from the first answer would
    // remain valid.
    EXPECT_EQ(a.result()[0]["nextSliceFileUrl"], next["nextSliceFileUrl"]);
    t = cp->TaskStatus("t1");
    EXPECT_EQ(t["sliceIndex"], 1);
    EXPECT_EQ(t["repeatedSliceDone"], 1);

    // A registration now resumes from what was recorded.
    Answer again = Register(*cp);
    const json& resumed = again.result()[0];
    EXPECT_EQ(resumed["listFileSliceIndex"], 1);
    // The last report gave offset 36, but that was a position in slice 0. A slice not yet started
    // resumes at 0, while the counts run on because they belong to the task.
    EXPECT_EQ(resumed["offset"], 0);
    EXPECT_EQ(resumed["finishedCount"], 2);
    EXPECT_EQ(resumed["failedCount"], 1);
    EXPECT_EQ(resumed["listFileSliceUrl"], next["nextSliceFileUrl"]);

    // Five finished and one failed cover the first six objects, with 1 + 2 + ... + 6 = 21 bytes.
    // The item does not ask for a URL here, and finishing a slice brings the next one anyway.
    a = Report(*cp, token, json::array({Item(5, 1, 21, 36, true)}));
    EXPECT_EQ(a.result()[0]["nextSliceFileName"], c.nextNames[1]);
    all += Download(*cp, a.result()[0]["nextSliceFileUrl"]);
    // The three downloads joined give the full list, so no line is lost or doubled where two
    // slices meet.
    EXPECT_EQ(all, Lines(1, 7));

    // The last slice done: the task is done.
    a = Report(*cp, token, json::array({Item(6, 1, 28, 12, true)}));
    // With no slice left there is no URL to hand out, and dispatchDone tells the agent that the
    // list is at its end.
    EXPECT_EQ(a.result()[0]["nextUrlValid"], false);
    EXPECT_EQ(a.result()[0]["dispatchDone"], true);

    json s = cp->Status();
    EXPECT_EQ(s["allDone"], true);
    EXPECT_EQ(s["reports"], 5);
    t = s["tasks"][0];
    EXPECT_EQ(t["dispatchDone"], true);
    EXPECT_EQ(t["finishedCount"], 6);
    EXPECT_EQ(t["failedCount"], 1);
    // The totals come from the last report, not from adding up all five: six finished and one
    // failed are the seven objects, and 28 is the sum of 1 to 7.
    EXPECT_EQ(t["totalBytes"], 28);
    EXPECT_EQ(t["reports"], 5);
    EXPECT_EQ(t["registrations"], 2);
    ASSERT_EQ(t["failedObjects"].size(), 2u);  // the repeated report carried it again
    EXPECT_EQ(t["failedObjects"][0]["errInfo"], "source answered 403");
    std::vector<std::string> answers;
    for (const auto& r : t["reportLog"]) answers.push_back(r["answer"]);
    // The log has one word per report: none for the checkpoint, next for a move to a new slice,
    // repeat for the duplicate, done for the end.
    EXPECT_EQ(answers, (std::vector<std::string>{"none", "next", "repeat", "next", "done"}));
    // Downloads count fetches of a slice, so handing out the same URL again in the repeated answer
    // and at registration does not raise the number.
    for (const auto& slice : t["slices"]) EXPECT_EQ(slice["downloads"], 1);
    EXPECT_TRUE(Eventually([&] {
      // The slice is printed as its index from zero over the number of slices, so 2/3 is the last
      // of three.
      return cp->Output().find("progress task=t1 slice=2/3 offset=12 finished=6 failed=1 bytes=28 done=true") !=
             std::string::npos;
    })) << cp->Output();
  }
}

// An agent can ask for a new URL in the middle of a slice. Unlike listing, registering or
// repeating a report, which return the current URL, this request replaces it.
TEST_F(ControlPlaneProgressTest, AskingForAFreshUrlKeepsTheSliceAndRetiresTheOldUrl) {
  auto cp = Start(OneTask(4, 2));
  ASSERT_TRUE(cp);
  Answer reg = Register(*cp);
  const std::string token = reg.body["agentToken"];
  const std::string old = reg.result()[0]["listFileSliceUrl"];
  // The slice is not finished (false) but a URL is wanted (true). That pair means renewal; with
  // the first flag set, the task would move on to its next slice.
  Answer a = Report(*cp, token, json::array({Item(0, 0, 0, 0, false, true)}));
  const json& renewed = a.result()[0];
  EXPECT_EQ(renewed["nextUrlValid"], true);
  EXPECT_EQ(renewed["nextSliceFileName"], "slice-t1-0");
  EXPECT_NE(renewed["nextSliceFileUrl"], old);
  EXPECT_EQ(cp->Get(old).status, 404);
  // The new URL serves the same lines as the old one would have, so the agent can continue from
  // its offset.
  EXPECT_EQ(Download(*cp, renewed["nextSliceFileUrl"]), Lines(1, 2));
  json t = cp->TaskStatus("t1");
  EXPECT_EQ(t["sliceIndex"], 0);
  EXPECT_EQ(t["urlRenewals"], 1);
}

TEST_F(ControlPlaneProgressTest, OnlyTheUrlsHandedOutServeSlices) {
  auto cp = Start(OneTask(4, 2));
  ASSERT_TRUE(cp);
  const std::string url = Register(*cp).result()[0]["listFileSliceUrl"];
  // The number 7 is the length of "?token=", which leaves the bare token to build the other
  // targets from.
  const std::string token = url.substr(url.find("?token=") + 7);
  struct Case {
    const char* what;
    std::string target;
    int status;
  };
  // The second slice exists, since four objects at two a slice make two of them, but the token
  // belongs to slice 0 and does not open it. The refusals share one status, so the answer does not
  // tell a wrong token from a wrong path.
  const std::vector<Case> cases = {
      {"as handed out", url, 200},
      {"wrong token", cp->url() + "/slice-t1-0?token=00" + token.substr(2), 404},
      {"no token", cp->url() + "/slice-t1-0", 404},
      {"token of another slice's path", cp->url() + "/slice-t1-1?token=" + token, 404},
      {"unknown path", cp->url() + "/nothing?token=" + token, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cp->Get(c.target).status, c.status);
  }
  // Of the five requests the first was served; the refused ones must not count as downloads.
  EXPECT_EQ(cp->TaskStatus("t1")["slices"][0]["downloads"], 1);
}

TEST_F(ControlPlaneProgressTest, AnExpiredTokenGetsStatus4UntilTheAgentRegistersAgain) {
  auto cp = Start(OneTask(4, 2));
  ASSERT_TRUE(cp);
  const std::string token = Register(*cp).body["agentToken"];
  // Leaves a recorded state of one finished object at offset 12, which the refused calls must not
  // change and the new registration must return.
  ASSERT_EQ(Report(*cp, token, json::array({Item(1, 0, 1, 12, false)})).statusCode(), 1);
  ASSERT_TRUE(cp->ExpireTokens());
  struct Case {
    const char* what;
    std::function<Answer()> call;
  };
  // The calls run in the loop and not here, so they happen after the expiry and in the order of
  // the table.
  const std::vector<Case> cases = {
      {"listTask", [&] { return List(*cp, token); }},
      {"update", [&] { return Report(*cp, token, json::array({Item(2, 0, 3, 24, true)})); }},
      {"quit", [&] { return Call(*Client(*cp), "PUT", "quit", json{{"agentToken", token}}.dump()); }},
      {"a token never issued", [&] { return List(*cp, "0123456789abcdef"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = c.call();
    // An expired token is not an HTTP error. The agent has to read statusCode 4 in a normal answer
    // and register again.
    EXPECT_EQ(a.http, 200) << a.error;
    EXPECT_EQ(a.statusCode(), 4);
  }
  // The refused report changed nothing; a new registration resumes from the recorded state.
  json s = cp->Status();
  // The update is the single report among the four calls. The refused quit is not recorded as a
  // quit.
  EXPECT_EQ(s["refusedReports"], 1);
  EXPECT_EQ(s["quits"], 0);
  EXPECT_EQ(s["tasks"][0]["finishedCount"], 1);
  EXPECT_EQ(s["tasks"][0]["sliceIndex"], 0);
  Answer again = Register(*cp);
  EXPECT_EQ(again.result()[0]["offset"], 12);
  EXPECT_EQ(again.result()[0]["listFileSliceIndex"], 0);
  EXPECT_EQ(List(*cp, again.body["agentToken"]).statusCode(), 1);
}

// A token can die at the worst moment, just as the agent reports a slice as finished. If the
// service moved on while refusing the report, the agent would never get the slice in between, so a
// refusal must leave the slice index alone.
TEST_F(ControlPlaneProgressTest, AnExpiryArmedForAReportRefusesThatReportAndNoSliceIsSkipped) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    Arming arm;
    bool checkpointApplied;  // the plain report before the slice-finishing one
  };
  // The switch has two settings. One waits for a report that finishes a slice and lets the
  // checkpoint before it through; the other strikes at the next report of whatever kind, which
  // here is the checkpoint itself.
  const std::vector<Case> cases = {
      {"slice-finishing report, by flag", {"--expire-at-report", "sliceDone"}, nullptr, true},
      {"slice-finishing report, by admin", {}, [](ControlPlaneProcess& cp) { return cp.ExpireTokensAtReport(true); }, true},
      {"any report, by admin", {}, [](ControlPlaneProcess& cp) { return cp.ExpireTokensAtReport(false); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cp = StartArmed(OneTask(4, 2), c.flags, c.arm);
    ASSERT_TRUE(cp);
    const std::string token = Register(*cp).body["agentToken"];
    Answer checkpoint = Report(*cp, token, json::array({Item(1, 0, 1, 12, false)}));
    EXPECT_EQ(checkpoint.statusCode(), c.checkpointApplied ? 1 : 4);
    if (c.checkpointApplied) {
      // In the third case the token is already dead after the checkpoint, so sending this report
      // too would raise the count of refused reports to two.
      EXPECT_EQ(Report(*cp, token, json::array({Item(2, 0, 3, 24, true)})).statusCode(), 4);
    }
    // The armed report ends the token as a whole, not just that one call.
    EXPECT_EQ(List(*cp, token).statusCode(), 4);
    json t = cp->TaskStatus("t1");
    EXPECT_EQ(t["sliceIndex"], 0);
    EXPECT_EQ(t["finishedCount"], c.checkpointApplied ? 1 : 0);

    // Registered again, the agent re-sends the refused report: applied once, to the next slice.
    Answer again = Register(*cp);
    EXPECT_EQ(again.result()[0]["listFileSliceIndex"], 0);
    // In the first two cases the checkpoint was applied and the agent resumes at 12. In the third
    // it was refused, so the slice starts from 0 again.
    EXPECT_EQ(again.result()[0]["offset"], c.checkpointApplied ? 12 : 0);
    // The same report is accepted under the new token, which shows that the switch fires once and
    // does not hit the next registration as well.
    Answer resent = Report(*cp, again.body["agentToken"], json::array({Item(2, 0, 3, 24, true)}));
    ASSERT_EQ(resent.statusCode(), 1);
    EXPECT_EQ(NameFromUrl(resent.result()[0]["nextSliceFileUrl"]), "slice-t1-1");
    t = cp->TaskStatus("t1");
    EXPECT_EQ(t["sliceIndex"], 1);
    EXPECT_EQ(t["finishedCount"], 2);
    EXPECT_EQ(cp->Status()["refusedReports"], 1);
  }
}

TEST_F(ControlPlaneProgressTest, ATokenOutlivingItsLifetimeExpires) {
  ControlPlaneOptions o = OneTask(2, 2);
  o.tokenTtlSeconds = 1;
  auto cp = Start(o);
  ASSERT_TRUE(cp);
  const std::string token = Register(*cp).body["agentToken"];
  // The polling itself proves a rule: a lifetime that was renewed by use would never run out when
  // the token is used about every 50 milliseconds, so it must count from the issue of the token.
  EXPECT_TRUE(Eventually([&] { return List(*cp, token).statusCode() == 4; }));
  EXPECT_EQ(cp->Admin("GET", "switches").Json()["tokensValid"], 0);
}

TEST_F(ControlPlaneProgressTest, ReportsFailTheArmedNumberOfTimesAndAreNotApplied) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    Arming arm;  // null: armed by the flags
    int http;                                       // of a refused report
    int statusCode;                                 // of a refused report with HTTP 200
  };
  // A refusal comes either as a statusCode inside HTTP 200 or as HTTP 500, where statusCode() is
  // 0. The admin rule is limited to param=update, so the registration that follows the arming does
  // not use up one of its two failures.
  const std::vector<Case> cases = {
      {"flag, statusCode 2", {"--fail-reports", "2"}, nullptr, 200, 2},
      {"flag, statusCode 4", {"--fail-reports", "2", "--fail-reports-status", "4"}, nullptr, 200, 4},
      {"admin, statusCode 2", {}, [](ControlPlaneProcess& cp) { return cp.FailReports(2); }, 200, 2},
      {"flag, HTTP 500", {"--fail-reports-http", "2"}, nullptr, 500, 0},
      {"admin, HTTP 500", {}, AddRule("mode=500,count=2,param=update"), 500, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cp = StartArmed(OneTask(4, 2), c.flags, c.arm);
    ASSERT_TRUE(cp);
    const std::string token = Register(*cp).body["agentToken"];
    for (int i = 0; i < 2; ++i) {
      // The numbers are far too high for four objects and the slice is marked as finished, so a
      // refused report that was applied after all would be plain to see in the status.
      Answer refused = Report(*cp, token, json::array({Item(9, 9, 9, 9, true)}));
      EXPECT_EQ(refused.http, c.http) << refused.error;
      EXPECT_EQ(refused.statusCode(), c.statusCode);
    }
    // The third report goes through, so the faults end after exactly two.
    Answer ok = Report(*cp, token, json::array({Item(1, 0, 1, 12, false)}));
    EXPECT_EQ(ok.statusCode(), 1) << ok.error;
    json s = cp->Status();
    // Refused reports are left out of this count; the accepted one is the first.
    EXPECT_EQ(s["reports"], 1);
    EXPECT_EQ(s["tasks"][0]["finishedCount"], 1);
    EXPECT_EQ(s["tasks"][0]["sliceIndex"], 0);
  }
}

TEST_F(ControlPlaneProgressTest, SliceDownloadsFailTheArmedNumberOfTimes) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    Arming arm;        // null: armed by the flags
    int failedStatus;  // 0: the transfer breaks off
    int served;        // downloads counted after both attempts
  };
  // The two faults differ in what is counted. A 404 serves nothing, so just the second attempt
  // counts. A short body is a download that was begun and then cut off, so both attempts count.
  const std::vector<Case> cases = {
      {"404 by flag", {"--slice-404", "1"}, nullptr, 404, 1},
      {"404 by admin", {}, AddRule("mode=status,status=404,count=1,path=/slice-"), 404, 1},
      {"short body by flag", {"--slice-short", "1"}, nullptr, 0, 2},
      {"short body by admin", {}, AddRule("mode=truncate,count=1,path=/slice-"), 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cp = StartArmed(OneTask(40, 40), c.flags, c.arm);
    ASSERT_TRUE(cp);
    const std::string url = Register(*cp).result()[0]["listFileSliceUrl"];
    // Fetched directly and not with Download, which would mark the expected failure as a failed
    // test.
    PlainReply first = cp->Get(url);
    if (c.failedStatus != 0) {
      EXPECT_EQ(first.status, c.failedStatus);
    } else {
      // The status is not checked here, because a transfer cut short may still have begun with a
      // good one. The error of the transfer is what the agent can rely on.
      EXPECT_FALSE(first.error.empty()) << "a short body must not pass as a whole one";
    }
    // The same URL works on the second attempt, so a failed download does not use it up.
    EXPECT_EQ(Download(*cp, url), Lines(1, 40));
    EXPECT_EQ(cp->TaskStatus("t1")["slices"][0]["downloads"], c.served);
  }
}

// Changes made through the admin endpoints reach an agent that is already registered: its token
// stays good and its next listing shows the new state.
TEST_F(ControlPlaneProgressTest, TasksChangeAndLeaveAtRunTime) {
  ControlPlaneOptions o = OneTask(4, 2);
  ControlPlaneTask& t2 = o.tasks.emplace_back();
  t2.taskId = "t2";
  t2.lines = {"k STANDARD 1"};
  auto cp = Start(o);
  ASSERT_TRUE(cp);
  Answer reg = Register(*cp);
  const std::string token = reg.body["agentToken"];
  const std::string t1Url = reg.result()[0]["listFileSliceUrl"];

  ASSERT_TRUE(cp->RemoveTask("t1"));
  ASSERT_TRUE(cp->ChangeTask("t2", {{"runningStatus", 3}, {"dailyStartTime", -120}, {"dailyEndTime", 60}}));
  Answer listed = List(*cp, token);
  ASSERT_EQ(listed.statusCode(), 1);
  ASSERT_EQ(listed.result().size(), 1u);
  EXPECT_EQ(listed.result()[0]["taskId"], "t2");
  EXPECT_EQ(listed.result()[0]["runningStatus"], 3);
  EXPECT_EQ(listed.result()[0]["dailyStartTime"], -120);
  EXPECT_EQ(listed.result()[0]["dailyEndTime"], 60);
  // Removing the task also withdraws the slice URL that was handed out for it.
  EXPECT_EQ(cp->Get(t1Url).status, 404);
  Answer report = Report(*cp, token, json::array({Item(1, 0, 1, 12, false)}));
  // The refusal is in the entry for the task, since one report can carry several tasks and the
  // others need not be affected.
  EXPECT_EQ(report.result()[0]["statusCode"], 3);
  // A removed task stays visible in the status with a mark, which lets the test check that the
  // late report changed nothing.
  EXPECT_EQ(cp->TaskStatus("t1")["removed"], true);
  EXPECT_EQ(cp->TaskStatus("t1")["finishedCount"], 0);

  ASSERT_TRUE(cp->RemoveTask("t2"));
  // With no task left, the token is still known, so the answer is 3 and not the 4 of an expired
  // token.
  EXPECT_EQ(List(*cp, token).statusCode(), 3);
  EXPECT_EQ(Register(*cp).statusCode(), 3);

  struct Refusal {
    const char* what;
    PlainReply reply;
    int status;
  };
  // The requests are sent while this table is built, from top to bottom, after both tasks were
  // removed. A removed task is answered like one that never existed, although the status still
  // shows it.
  const std::vector<Refusal> refusals = {
      {"unknown task", cp->Admin("DELETE", "task?taskId=nope"), 404},
      {"removed task", cp->Admin("POST", "task?taskId=t1", R"({"runningStatus":2})"), 404},
      {"bad member type", cp->Admin("POST", "tokens", R"({"ttlSeconds":"long"})"), 400},
      {"unknown endpoint", cp->Admin("POST", "nothing"), 404},
  };
  for (const auto& r : refusals) EXPECT_EQ(r.reply.status, r.status) << r.what << ": " << r.reply.body;
}

TEST_F(ControlPlaneProgressTest, TheAdminEndpointsWantTheAdminToken) {
  auto cp = Start(OneTask(1, 1));
  ASSERT_TRUE(cp);
  // Built by hand so that the header can carry a wrong admin token.
  net::HttpRequest req;
  req.method = "POST";
  req.url = cp->url() + "/_devstack/tokens";
  req.headers = {{"X-Devstack-Admin-Token", "guess"}};
  std::string body = R"({"expireNow":true})";
  req.bodyBuffer = std::string_view(body);
  std::string reply;
  auto r = http_.DoAndRead(req, &reply);
  // A 403 is still a completed exchange, so this checks the transport and the next line checks the
  // answer.
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->statusCode, 403);
  const std::string token = Register(*cp).body["agentToken"];
  EXPECT_EQ(List(*cp, token).statusCode(), 1);
}

TEST_F(ControlPlaneProgressTest, SigtermStopsTheToolCleanly) {
  auto cp = Start(OneTask(1, 1));
  ASSERT_TRUE(cp);
  // Stop returns the raw wait status. A process killed by the signal would not count as exited, so
  // the tool has to catch the signal and leave with 0 by itself.
  int status = cp->process().Stop();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ControlPlaneProgressTest, BadCommandLinesAndTasksFilesExitWith2) {
  // mkdtemp writes the final name into its argument, so this must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/control-plane-flags-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/creds") << "AK SK\n";
  std::ofstream(dir + "/list.txt") << "a STANDARD 1\n";
  struct Case {
    const char* what;
    std::string tasksFile;  // written as tasks.json
    std::string flags;
  };
  const std::string good = R"({"tasks":[{"taskId":"t1","objectList":"list.txt"}]})";
  // Each row has one mistake: either the flags are wrong and the tasks file is good, or the flags
  // are empty and the file is wrong. The last row asks for slice 3 of a list that holds a single
  // object.
  const std::vector<Case> cases = {
      {"unknown flag", good, "--nonsense 1"},
      {"zero token lifetime", good, "--token-ttl 0"},
      {"missing value", good, "--token-ttl"},
      {"bad fault rule", good, "--fault mode=nothing"},
      {"tasks file not JSON", "tasks:", ""},
      {"unknown task member", R"({"tasks":[{"taskId":"t1","sourceBucket":"x"}]})", ""},
      {"wrong member type", R"({"tasks":[{"taskId":"t1","runningStatus":"2"}]})", ""},
      {"task without id", R"({"tasks":[{"name":"x"}]})", ""},
      {"repeated id", R"({"tasks":[{"taskId":"t1"},{"taskId":"t1"}]})", ""},
      {"credentials without a key", R"({"tasks":[{"taskId":"t1","srcAccessKey":"a"}]})", ""},
      {"missing object list", R"({"tasks":[{"taskId":"t1","objectList":"none.txt"}]})", ""},
      {"slice index beyond the list", R"({"tasks":[{"taskId":"t1","objectList":"list.txt","listFileSliceIndex":3}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool reads it. Truncating removes what a longer earlier case left behind.
    std::ofstream(dir + "/tasks.json", std::ios::trunc) << c.tasksFile;
    std::string cmd = ToolPath("control-plane") + " --credentials " + dir + "/creds --tasks " + dir +
                      "/tasks.json --data " + dir + "/data " + c.flags + " >" + dir + "/out 2>" + dir + "/err";
    // This call waits for the tool to end. A mistake that went unnoticed would leave the tool
    // serving and the test hanging here, not failing with a message.
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::ifstream err(dir + "/err");
    std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    // The exit code alone does not tell a user what is wrong, so the tool must also print a
    // message under its own name on the error stream.
    EXPECT_NE(text.find("control-plane: "), std::string::npos) << text;
  }
  std::error_code ec;
  // This form reports trouble through the error code and does not throw, so leftovers in the
  // temporary directory do not fail the test.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tidemark::testsupport
