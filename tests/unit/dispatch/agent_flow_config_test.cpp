/*
 * Drives loadFlowControl against a task manager and then AgentDispatchRole over loopback
 * connections. In the reload tests new settings pass through hooks: totals to be stored land in
 * stored_, and bucket strings go through ParseForTest, so applied and stored quotas can be
 * compared separately. Their clock stands still at 1000, which keeps all admissions of a test in
 * one quota window. The role tests touch the process-wide default task manager and reset it to
 * null at the end, so they leave nothing behind for other tests.
 */
#include "dispatch/agent_flow_config.h"

#include <gtest/gtest.h>

#include "dispatch/agent_dispatch_role.h"
#include "dispatch/migration_client.h"
#include "util/units.h"
#include "../rpc/raw_conn.h"
#include "support/log_capture.h"

namespace tidemark::dispatch {
namespace {

using tidemark::testing::LogCapture;

// Parses "bucket:qps:mbps:seconds" entries the way the configuration layer does, for the hook.
BucketQuotaMap ParseForTest(const std::vector<std::string>& entries) {
  // An entry without exactly four fields is dropped, and a later entry for the same bucket
  // overwrites an earlier one. A field that is not a number makes std::stoll throw.
  BucketQuotaMap m;
  for (const auto& e : entries) {
    std::vector<std::string> f;
    size_t start = 0, pos;
    while ((pos = e.find(':', start)) != std::string::npos) {
      f.push_back(e.substr(start, pos - start));
      start = pos + 1;
    }
    // The loop stops at the last colon, so the final field is added here: "b1:1:8:1" gives b1, 1
    // and 8 in the loop and the last 1 now.
    f.push_back(e.substr(start));
    if (f.size() != 4) continue;
    m[f[0]] = QuotaCfg{std::stoll(f[1]), util::MbpsToBytesPerSecond(std::stoll(f[2])), std::stoll(f[3])};
  }
  return m;
}

class LoadFlowControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::AgentPackage();  // make sure the package exists before capturing
  }
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(1000);
  UnixClock clock() {
    // Copies the shared pointer rather than capturing `this`, so a task manager that keeps the
    // clock does not depend on the fixture being alive.
    auto n = now_;
    return [n] { return n->load(); };
  }
  FlowControlReloadHooks Hooks() {
    FlowControlReloadHooks h;
    // Captures the fixture itself, so these hooks must not be used after the test body.
    h.storeTotal = [this](const QuotaCfg& q) { stored_.push_back(q); };
    h.loadBuckets = [](const std::vector<std::string>& e) { return ParseForTest(e); };
    return h;
  }
  std::vector<QuotaCfg> stored_;
};

TEST(RateTest, Conversion) {
  EXPECT_EQ(util::MbpsToBytesPerSecond(10), 10 * 131072);
  EXPECT_EQ(util::MbpsToBytesPerSecond(8), 1048576);
  EXPECT_EQ(util::MbpsToBytesPerSecond(0), 0);
  // Negative rates are scaled, not clamped to zero.
  EXPECT_EQ(util::MbpsToBytesPerSecond(-1), -131072);
  // Multiplying the largest int64_t by 131072 would overflow; only a positive result is required
  // here, not an exact value.
  EXPECT_GT(util::MbpsToBytesPerSecond(std::numeric_limits<int64_t>::max()), 0);
}

// Each case zeroes one of the three total values. One zero is enough to reject the whole reload,
// including the valid b1 entry that comes with it.
TEST_F(LoadFlowControlTest, ZeroTotalValueAppliesNothing) {
  const FlowControlSettings cases[] = {
      {0, 10, 1, {"b1:1:1:1"}},
      {10, 0, 1, {"b1:1:1:1"}},
      {10, 10, 0, {"b1:1:1:1"}},
  };
  for (const auto& fresh : cases) {
    // A new manager per case, so that a change wrongly applied by one case cannot affect the next.
    auto tm = NewAgentTaskManager(10, {5, 6, 7}, {{"old", {1, 2, 3}}}, clock());
    LogCapture logs(log::AgentLogger());
    EXPECT_FALSE(loadFlowControl(*tm, fresh, Hooks()));
    EXPECT_EQ(tm->GetFlowControl(), (QuotaCfg{5, 6, 7}));
    EXPECT_TRUE(tm->GetBucketFlowControl("old").second);  // bucket quotas not reloaded either
    EXPECT_FALSE(tm->GetBucketFlowControl("b1").second);
    EXPECT_EQ(logs->Count(util::Format("flow control configure not valid: %#v", fresh)), 1u);
    EXPECT_TRUE(logs->Contains("config.FlowControl{QPS:"));
  }
  EXPECT_TRUE(stored_.empty());
}

TEST_F(LoadFlowControlTest, ChangedTotalIsStoredAndWindowContinues) {
  // Two admissions per second with the clock at the start of the window: the two AddTask calls
  // below use up the count.
  auto tm = NewAgentTaskManager(10, {2, util::MbpsToBytesPerSecond(100), 60}, {}, clock());
  auto t = std::make_shared<TransferTask>();
  t->Settings = MakeTransferSettings([](TransferSettings& s) { s.MigTaskInfoID = "m"; });
  ASSERT_TRUE(tm->AddTask(t).ok());
  ASSERT_TRUE(tm->AddTask(t).ok());
  LogCapture logs(log::AgentLogger());
  // Only the count differs from the current quota, 3 instead of 2; 100 converts to the same
  // bandwidth as before.
  FlowControlSettings fresh{3, 100, 60, {}};
  EXPECT_TRUE(loadFlowControl(*tm, fresh, Hooks()));
  QuotaCfg want{3, util::MbpsToBytesPerSecond(100), 60};
  EXPECT_EQ(tm->GetFlowControl(), want);
  ASSERT_EQ(stored_.size(), 1u);
  EXPECT_EQ(stored_[0], want);
  EXPECT_EQ(logs->Count(util::Format("upload task manager flow control configure success, new configure: %#v", want)), 1u);
  // With the two earlier admissions still counted, the new limit of 3 leaves room for exactly one
  // more. Had the reload restarted the window, the second AddTask below would pass too.
  EXPECT_EQ(tm->defaultFlowControl().TotalAddUp(0).QPS, 2);  // counters kept
  EXPECT_TRUE(tm->AddTask(t).ok());
  EXPECT_FALSE(tm->AddTask(t).ok());

  // The same values again: "not changed", nothing stored.
  EXPECT_TRUE(loadFlowControl(*tm, fresh, Hooks()));
  EXPECT_EQ(stored_.size(), 1u);
  EXPECT_EQ(logs->Count(util::Format("task manager flow control configure not changed, now is: %#v", want)), 1u);
}

TEST_F(LoadFlowControlTest, BucketsAreClearedAndSetAgain) {
  // Quotas handed to the constructor are taken as they are, so b1 starts with a bandwidth of 8,
  // whereas an 8 in a reloaded entry is converted to 1048576.
  auto tm = NewAgentTaskManager(10, {100, 1 << 30, 60}, {{"b1", {1, 8, 1}}, {"gone", {1, 1, 1}}}, clock());
  EXPECT_EQ(tm->GetBucketFlowControl("b1"), std::make_pair(QuotaCfg{1, 8, 1}, true));
  // Use up b1's count in this window.
  auto t = std::make_shared<TransferTask>();
  t->Settings = MakeTransferSettings([](TransferSettings& s) { s.DstBucketName = "b1"; });
  ASSERT_TRUE(tm->AddTask(t).ok());
  ASSERT_FALSE(tm->AddTask(t).ok());
  LogCapture logs(log::AgentLogger());
  // The entries cover an update (b1), a duplicate where the last one wins (b2 ends as 10, 1048576,
  // 1) and a malformed one with three fields. The bucket "gone" is missing from the list and must
  // therefore disappear.
  FlowControlSettings fresh{100, 1024, 60, {"b1:1:8:1", "b2:20:16:5", "b2:10:8:1", "bad:1:2"}};
  EXPECT_TRUE(loadFlowControl(*tm, fresh, Hooks()));
  EXPECT_EQ(tm->GetBucketFlowControl("b1"), std::make_pair(QuotaCfg{1, 1048576, 1}, true));
  EXPECT_EQ(tm->GetBucketFlowControl("b2"), std::make_pair(QuotaCfg{10, 1048576, 1}, true));
  EXPECT_FALSE(tm->GetBucketFlowControl("gone").second);
  EXPECT_FALSE(tm->GetBucketFlowControl("bad").second);
  EXPECT_EQ(logs->Count("set bucket b1, quota:dispatch.QuotaCfg{QPS:1, Bandwidth:1048576, FlowcontrolInterval:1}"), 1u);
  // Fresh bucket counters: b1 admits again in the same window.
  EXPECT_TRUE(tm->AddTask(t).ok());
}

TEST_F(LoadFlowControlTest, HookExceptionIsCaughtAndLogged) {
  auto tm = NewAgentTaskManager(10, {1, 1, 1}, {}, clock());
  FlowControlReloadHooks h;
  // Only this hook throws and storeTotal stays empty, so "boom" in the log proves that the
  // exception came from here. The caller gets false instead of the exception.
  h.loadBuckets = [](const std::vector<std::string>&) -> BucketQuotaMap { throw std::runtime_error("boom"); };
  LogCapture logs(log::AgentLogger());
  EXPECT_FALSE(loadFlowControl(*tm, {1, 1, 1, {}}, h));
  EXPECT_EQ(logs->Count("conf load painc happened: boom"), 1u);
}

TEST(AgentDispatchRoleTest, StartsServiceAndBecomesDefault) {
  AgentDispatchSettings s;
  s.OnlineTaskMaxNum = 10;
  s.TotalQuota = {100, 1 << 30, 60};
  s.Buckets = {{"b1", {1, 2, 3}}, {"b2", {4, 5, 6}}};
  s.ListenHost = "127.0.0.1";
  s.SecurityToken = "tok";
  AgentDispatchRole role(s);
  // Constructing the role is enough to register its manager as the default; no server has been
  // started yet.
  EXPECT_EQ(DefaultTaskManager(), role.taskManager());
  EXPECT_EQ(role.taskManager()->GetBucketFlowControl("b2"), std::make_pair(QuotaCfg{4, 5, 6}, true));
  role.StartCheckLoop();
  ASSERT_TRUE(role.StartTaskServer().ok());
  // No listen port was configured, so the port actually bound has to be read back from the role.
  ASSERT_NE(role.port(), 0);
  role.taskManager()->UpdateMigrationMap({"m"});
  auto t = std::make_shared<TransferTask>();
  t->TaskID = "x";
  t->Settings = MakeTransferSettings([](TransferSettings& s) { s.MigTaskInfoID = "m"; });
  ASSERT_TRUE(role.taskManager()->AddTask(t).ok());
  MigrationClientOptions o;
  o.SecurityToken = "tok";
  auto c = NewMigrationClient("127.0.0.1:" + std::to_string(role.port()), o);
  ASSERT_TRUE(c.ok());
  // Asks for five while one task is queued.
  EXPECT_EQ((*c)->getTask(5).second, 1);

  AgentDispatchSettings clash = s;
  // The first role still holds this port, so the second cannot listen. The failure must come back
  // as a status with this prefix.
  clash.RPCServerListenPort = role.port();
  AgentDispatchRole second(clash);
  auto st = second.StartTaskServer();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text.rfind("start task error:", 0), 0u);
  role.Stop();
  // Clears the global pointer before the role that supplied it goes out of scope.
  SetDefaultTaskManager(nullptr);
}

// The configured read deadline and connection cap reach the task service.
TEST(AgentDispatchRoleTest, ConfiguredTimeLimitAndCapReachTheService) {
  AgentDispatchSettings s;
  s.OnlineTaskMaxNum = 10;
  s.TotalQuota = {100, 1 << 30, 60};
  s.ListenHost = "127.0.0.1";
  s.SecurityToken = "tok";
  s.RPCReadTimeout = 1;
  s.RPCMaxConnections = 1;
  AgentDispatchRole role(s);
  ASSERT_TRUE(role.StartTaskServer().ok());
  {
    tidemark::testing::RawConn first(role.port());
    // Must come before the second connection: it takes the only slot and, because its head never
    // ends, keeps it until the deadline.
    ASSERT_TRUE(first.Send("CONNECT /_goRPC_ HTTP/1.0\r\n"));  // half a head, then silence
    {
      tidemark::testing::RawConn second(role.port());
      ASSERT_TRUE(second.Send("CONNECT /_goRPC_ HTTP/1.0\r\n\r\n"));
      // A complete head gets no reply either, which shows the connection was turned away for the
      // cap and not for its content.
      EXPECT_EQ(second.ReadToClose(), "");  // over the cap of one
    }
    EXPECT_EQ(first.ReadToClose(), "");  // closed at the one-second deadline
  }
  role.Stop();
  SetDefaultTaskManager(nullptr);
}

}  // namespace
}  // namespace tidemark::dispatch
