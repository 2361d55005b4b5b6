// In-process tests of the entry's own pieces: flag parsing, and the agent role's start-up and
// reload step wired to the task manager's quotas.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <sched.h>

#include <climits>

#include "agent_role.h"
#include "child.h"
#include "support/control_plane_process.h"
#include "config/worker_config.h"
#include "cpu_limit.h"
#include "dispatch/agent_flow_config.h"
#include "worker/flow_control.h"
#include "config/configure.h"
#include "config/configure_schema.h"
#include "config/reader.h"
#include "dispatch/task_manager.h"
#include "flags.h"

namespace tidemark::e2e {
namespace {

// Four independent groups of checks call the app, config, dispatch and worker functions directly
// instead of starting the executable. Argument lists go through ParseFlags; a configuration goes
// through CheckValid, StartAgentRole, two calls of AgentReloadStep and StopAgentRole; one
// bandwidth number goes through four conversion paths; and CPU masks go through KeepCpus. The
// agent test reads its results from the shared task manager and from the live cfg, which a reload
// changes together, so its steps depend on the state left by those before them.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  app::FlagOutcome outcome;
  bool help, version;
  std::string confDir;
  std::string errLine;  // first line written to the error stream, "" for none
};

class FlagParsing : public ::testing::TestWithParam<ParseCase> {};

// The flag values are compared only when kOk is expected. In the other rows help, version and
// confDir are fillers, and the error stream decides: its first line must match and the usage text
// must be in it.
TEST_P(FlagParsing, Parses) {
  const ParseCase& c = GetParam();
  app::Flags f;
  std::ostringstream err;
  EXPECT_EQ(app::ParseFlags(c.args, "prog", f, err), c.outcome);
  if (c.outcome == app::FlagOutcome::kOk) {
    EXPECT_EQ(f.help, c.help);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.confDir, c.confDir);
    EXPECT_EQ(err.str(), "");
  } else {
    const std::string text = err.str();
    // Adding 1 keeps the line feed in the comparison. Without any line feed, npos + 1 wraps to 0
    // and the left side is empty, which fails against a row that expects a line.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.errLine);
    EXPECT_NE(text.find(app::UsageText("prog")), std::string::npos);
  }
}

// Parsing ends at the first argument that is not a flag, so in {"-v", "extra", "-x"} the unknown
// -x raises no error. A -c without "=" takes the next argument whatever it looks like: {"-c",
// "-v"} gives confDir "-v" and leaves version false. "-c=" sets an empty directory, which differs
// from leaving the flag out and getting "../conf".
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagParsing,
    ::testing::Values(
        ParseCase{"None", {}, app::FlagOutcome::kOk, false, false, "../conf", ""},
        ParseCase{"ConfSeparate", {"-c", "/etc/x"}, app::FlagOutcome::kOk, false, false, "/etc/x", ""},
        ParseCase{"ConfJoined", {"--c=/etc/y"}, app::FlagOutcome::kOk, false, false, "/etc/y", ""},
        ParseCase{"ConfEmpty", {"-c="}, app::FlagOutcome::kOk, false, false, "", ""},
        ParseCase{"BoolValues", {"-h=false", "-v=T"}, app::FlagOutcome::kOk, false, true, "../conf", ""},
        ParseCase{"StopsAtNonFlag", {"-v", "extra", "-x"}, app::FlagOutcome::kOk, false, true, "../conf", ""},
        ParseCase{"StopsAtDoubleDash", {"--", "-x"}, app::FlagOutcome::kOk, false, false, "../conf", ""},
        ParseCase{"ConfTakesDashValue", {"-c", "-v"}, app::FlagOutcome::kOk, false, false, "-v", ""},
        ParseCase{"Unknown", {"-q"}, app::FlagOutcome::kInvalid, false, false, "", "flag provided but not defined: -q\n"},
        ParseCase{"NoArgument", {"-v", "-c"}, app::FlagOutcome::kInvalid, false, false, "", "flag needs an argument: -c\n"},
        ParseCase{"BadBool", {"-v=yes"}, app::FlagOutcome::kInvalid, false, false, "",
                  "invalid boolean value \"yes\" for -v: parse error\n"},
        ParseCase{"EmptyName", {"-=x"}, app::FlagOutcome::kInvalid, false, false, "", "bad flag syntax: -=x\n"},
        ParseCase{"Help", {"-help"}, app::FlagOutcome::kHelp, false, false, "", "Usage of prog:\n"}),
    [](const ::testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

// Parses without calling CheckValid, so BandWidth reaches the reload step in the unit of the file,
// not yet in bytes per second.
bool ReadFresh(config::Configure& fresh, const std::string& text) {
  return config::ReadStringInto(config::ConfigureSchema(fresh), text, "fresh.conf").ok();
}

// The process-wide agent objects exist once per process, so one test walks the whole story.
TEST(AgentRoleInProcess, StartUpQuotasThenReloadReplacesTotalsAndBuckets) {
  std::string err;
  auto cp = testsupport::ControlPlaneProcess::Start({}, &err);
  ASSERT_TRUE(cp) << err;
  ScratchDir dir;
  config::Configure cfg;
  cfg.Server.Host = cp->endpoint();
  cfg.Account.AccessKeyID = cp->accessKey();
  cfg.Account.SecretAccessKey = cp->secretKey();
  cfg.Log.LogPath = dir.Join("logs");
  cfg.Log.LogLevel = "TRACE";
  cfg.Agent.Type = "agent";
  cfg.Agent.MaxCpus = 2;
  cfg.Agent.DataPath = dir.Join("data");
  cfg.Agent.OnlineTaskMaxNum = 5;
  cfg.FlowControl.QPS = 10;
  cfg.FlowControl.BandWidth = 10;
  cfg.FlowControl.FlowControlInterval = 1;
  cfg.FlowControl.BucketFlowControl = {"b1:10:8:1"};
  std::ostringstream out;
  // Has to come before the start: the check also converts BandWidth, here 10 Mbit/s to 10 * 131072
  // = 1310720 bytes per second.
  ASSERT_TRUE(cfg.CheckValid(out).ok());
  ASSERT_TRUE(app::StartAgentRole(cfg, out)) << out.str();
  auto tm = dispatch::DefaultTaskManager();
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(tm->GetFlowControl(), (dispatch::QuotaCfg{10, 10 * 131072, 1}));
  auto b1 = tm->GetBucketFlowControl("b1");
  ASSERT_TRUE(b1.second);
  // The entry "b1:10:8:1" reads as bucket, tasks per second, Mbit/s and interval, so its 8 becomes
  // 8 * 131072 = 1048576 bytes per second.
  EXPECT_EQ(b1.first, (dispatch::QuotaCfg{10, 8 * 131072, 1}));

  // A reload with fresh totals and another bucket list.
  config::Configure fresh;
  ASSERT_TRUE(ReadFresh(fresh, "[FlowControl]\nQPS = 20\nBandWidth = 5\nFlowControlInterval = 2\n"
                               "BucketFlowControl = b2:1:1:1\n"));
  // The first argument is the live configuration and the second the newly read one. Success must
  // show in both the task manager and cfg, which the next lines read separately.
  EXPECT_TRUE(app::AgentReloadStep(cfg, fresh));
  EXPECT_EQ(tm->GetFlowControl(), (dispatch::QuotaCfg{20, 5 * 131072, 2}));
  EXPECT_EQ(cfg.FlowControl.QPS.load(), 20);
  EXPECT_EQ(cfg.FlowControl.BandWidth.load(), 5 * 131072);  // stored in bytes per second, converted once
  EXPECT_EQ(cfg.FlowControl.FlowControlInterval.load(), 2);
  // The bucket list is replaced, not merged: b1 is gone because the new text doesn't list it.
  EXPECT_FALSE(tm->GetBucketFlowControl("b1").second);
  auto b2 = tm->GetBucketFlowControl("b2");
  ASSERT_TRUE(b2.second);
  EXPECT_EQ(b2.first, (dispatch::QuotaCfg{1, 131072, 1}));
  EXPECT_EQ(config::BucketFlowControlMap().count("b2"), 1u);

  // A reload with a zero total applies nothing, buckets included.
  config::Configure zero;
  // Only QPS is unusable here. The valid bandwidth, interval and b3 entry show that one bad total
  // holds back the whole reload.
  ASSERT_TRUE(ReadFresh(zero, "[FlowControl]\nQPS = 0\nBandWidth = 7\nFlowControlInterval = 2\n"
                              "BucketFlowControl = b3:1:1:1\n"));
  EXPECT_FALSE(app::AgentReloadStep(cfg, zero));
  // The values of the previous reload must survive in full: totals, b2 and the stored QPS.
  EXPECT_EQ(tm->GetFlowControl(), (dispatch::QuotaCfg{20, 5 * 131072, 2}));
  EXPECT_TRUE(tm->GetBucketFlowControl("b2").second);
  EXPECT_FALSE(tm->GetBucketFlowControl("b3").second);
  EXPECT_EQ(cfg.FlowControl.QPS.load(), 20);

  app::StopAgentRole();
  EXPECT_TRUE(WaitForText(dir.Join("logs/agent.log"), "agent shutdown success"));
  EXPECT_NE(ReadFile(dir.Join("logs/agent.log")).find("agent start success"), std::string::npos);
}

// The same file value gives the same bytes per second at start-up and at reload, in the agent
// and in the worker.
TEST(BandwidthUnits, StartUpAndReloadAgreeInBothRoles) {
  // One Mbit/s is 1048576 / 8 = 131072 bytes per second. INT64_MAX / 131072 is the largest value
  // whose product still fits, and one more overflows. INT64_MAX / 1048576 + 1 is 2^43: times
  // 131072 it fits, but it would overflow if multiplied by 1048576 before dividing by 8.
  const int64_t values[] = {1, 100, INT64_MAX / 131072, INT64_MAX / 131072 + 1, INT64_MAX / 1048576 + 1, INT64_MAX};
  for (int64_t mbps : values) {
    SCOPED_TRACE(mbps);
    ScratchDir dir;
    config::Configure agentCfg;
    agentCfg.Log.LogPath = dir.Join("logs");
    agentCfg.Agent.Type = "worker";
    agentCfg.Agent.MaxCpus = 2;
    agentCfg.Worker.MigrateMaxRetryTimes = 1;
    agentCfg.FlowControl.BandWidth = mbps;
    agentCfg.Worker.MaxBandWidth = mbps;
    std::ostringstream out;
    ASSERT_TRUE(agentCfg.CheckValid(out).ok()) << out.str();
    const int64_t agentStart = agentCfg.FlowControl.BandWidth.load();

    // The manager starts with a quota of {1, 1, 1} and a clock fixed at 1000, so the bandwidth
    // read back below comes from the reload and not from passing time.
    dispatch::TaskManager tm(10, dispatch::QuotaCfg{1, 1, 1}, [] { return int64_t{1000}; });
    dispatch::FlowControlSettings fresh;
    fresh.QPS = 1;
    fresh.BandWidth = mbps;
    fresh.FlowControlInterval = 1;
    dispatch::FlowControlReloadHooks hooks;
    // The hooks do nothing and return no buckets, which leaves the manager's total as the only
    // result to look at.
    hooks.storeTotal = [](const dispatch::QuotaCfg&) {};
    hooks.loadBuckets = [](const std::vector<std::string>&) { return dispatch::BucketQuotaMap(); };
    ASSERT_TRUE(dispatch::loadFlowControl(tm, fresh, hooks));
    const int64_t agentReload = tm.GetFlowControl().Bandwidth;

    config::WorkerConfigure w = config::agentCfg2WorkerCfg(config::Configure{});
    w.Server.LogPath = dir.Join("logs");
    w.Server.MaxCpus = 2;
    w.Worker.MaxBandWidth = mbps;
    ASSERT_TRUE(w.CheckValid(out).ok());
    const int64_t workerStart = w.Worker.MaxBandWidth;

    worker::FlowControl fc(1, 1, 1);
    config::Configure current, reloaded;
    reloaded.Worker.MaxBandWidth = mbps;
    // Works on configurations that never went through CheckValid, so this path has to do the
    // conversion itself.
    ASSERT_TRUE(worker::loadClientFlowControl(current, reloaded, fc));
    const int64_t workerReload = fc.totalBandWidth();

    // Only the first path is compared with the conversion function; the other three are compared
    // with the first, so a failing line names the path that disagrees.
    EXPECT_EQ(agentStart, util::MbpsToBytesPerSecond(mbps));
    EXPECT_EQ(agentReload, agentStart);
    EXPECT_EQ(workerStart, agentStart);
    EXPECT_EQ(workerReload, agentStart);
  }
}

// The CPU choice on masks this machine may not have: the first MaxCpus allowed CPUs, never more
// than there are.
TEST(CpuChoice, KeepsTheFirstMaxCpusOfTheAllowedOnes) {
  // The limit counts allowed CPUs, not CPU numbers: {1, 3, 5, 7, 9} with 2 keeps {1, 3}. A limit
  // above the number of allowed CPUs keeps them all, and so does 0.
  struct Case {
    std::vector<int> allowed;
    int64_t maxCpus;
    std::vector<int> want;
  } cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, 2, {0, 1}},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 3, {0, 1, 2}},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 4096, {0, 1, 2, 3, 4, 5, 6, 7}},
      {{1, 3, 5, 7, 9}, 2, {1, 3}},
      {{4, 5}, 8, {4, 5}},
      {{0, 1, 2}, 0, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    cpu_set_t in;
    CPU_ZERO(&in);
    for (int cpu : c.allowed) CPU_SET(cpu, &in);
    const cpu_set_t out = app::KeepCpus(in, c.maxCpus);
    std::vector<int> got;
    // Walking the whole set in rising order gives a sorted list that compares directly with want,
    // and also catches a CPU that was not in the input mask.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &out)) got.push_back(cpu);
    }
    EXPECT_EQ(got, c.want) << "max " << c.maxCpus;
  }
}

}  // namespace
}  // namespace tidemark::e2e
