// Agent configuration: CheckValid corrections and failures, bucket quota entries, the reload
// loop with injected sleeps, and masking of credentials when records are printed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/configure.h"
#include "config/worker_config.h"
#include "test_dir.h"
#include "util/format.h"

namespace tidemark::config {
namespace {

using testing::TempDir;

// stat follows links, so a link to a directory counts as one, while a missing path gives false.
bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A configuration that passes the check without corrections.
Configure ValidConfigure(const TempDir& dir) {
  // The two directories are only named here, not created, so the cases can tell which of them
  // CheckValid makes. A case then alters just the fields it is about, and any text printed comes
  // from those.
  Configure c;
  c.Log.LogPath = dir.Join("logs");
  c.Log.LogLevel = "INFO";
  c.Agent.Type = "agent";
  c.Agent.DataPath = dir.Join("data");
  c.Agent.MaxCpus = 4;
  c.Agent.TaskUpdateMaxFailedNum = 5;
  c.Agent.StopGenWhenMaxRetry = 6;
  c.Worker.MigrateMaxRetryTimes = 3;
  c.Server.Host = "cp.example";
  c.Server.Path = "/v2";
  return c;
}

struct CheckCase {
  const char* name;
  std::function<void(Configure&, const TempDir&)> setup;
  std::string error;   // "" = success; "$D" stands for the temp dir
  std::string stdout_;  // exact output; "$D" stands for the temp dir
  // May be null. It also runs after an expected failure, to look at what was done before the check
  // gave up.
  std::function<void(const Configure&, const TempDir&)> check;
};

std::string ExpandDir(std::string s, const std::string& d) {
  // The search goes on behind the inserted text: with "/tmp/t" for the directory, "stat $D/x" is
  // replaced at 5 and searched again from 11. A directory name that itself held "$D" would
  // therefore not be expanded again.
  for (size_t p = s.find("$D"); p != std::string::npos; p = s.find("$D", p + d.size())) s.replace(p, 2, d);
  return s;
}

class CheckValidTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckValidTable, CorrectsOrFails) {
  const CheckCase& c = GetParam();
  TempDir dir;
  Configure cfg = ValidConfigure(dir);
  // An ASSERT inside a setup leaves only that lambda, so the check below still runs after it
  // fails.
  c.setup(cfg, dir);
  std::ostringstream out;
  Status st = cfg.CheckValid(out);
  if (c.error.empty()) {
    EXPECT_TRUE(st.ok()) << st.error().text;
  } else {
    // Must be an ASSERT: the next line reads the error, which is there only if the status failed.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, ExpandDir(c.error, dir.path()));
  }
  // The output is compared for cases without text as well, so a correction that prints something
  // unexpected fails the case.
  EXPECT_EQ(out.str(), ExpandDir(c.stdout_, dir.path()));
  if (c.check) c.check(cfg, dir);
}

const CheckCase kCheckCases[] = {
    {"ValidChangesNothingButBandwidth", [](Configure& c, const TempDir&) { c.FlowControl.BandWidth = 10; }, "", "",
     [](const Configure& c, const TempDir& d) {
       // CheckValid changes the unit in place, from megabits to bytes per second: 10 becomes
       // 1310720. The field means something else before the check than after it.
       EXPECT_EQ(c.FlowControl.BandWidth.load(), 10 * 131072);
       EXPECT_EQ(c.Agent.MaxCpus, 4);
       EXPECT_EQ(c.Server.Host, "cp.example");
       EXPECT_TRUE(IsDir(d.Join("logs")));
       EXPECT_TRUE(IsDir(d.Join("data")));
     }},
    {"CapitalisedTypeRejectedAfterLogDirCreated", [](Configure& c, const TempDir&) { c.Agent.Type = "Agent"; },
     "conf check faild", "agent.type Agent not valid, it's mast be agent or worker.\n",
     [](const Configure&, const TempDir& d) {
       // The log directory is made before the type is looked at, so it exists although the
       // configuration is refused.
       EXPECT_TRUE(IsDir(d.Join("logs")));
       EXPECT_FALSE(IsDir(d.Join("data")));  // only for the agent role
     }},
    {"EmptyTypeRejected", [](Configure& c, const TempDir&) { c.Agent.Type = ""; }, "conf check faild",
     "agent.type  not valid, it's mast be agent or worker.\n", nullptr},
    {"WorkerDoesNotCreateDataPath", [](Configure& c, const TempDir&) { c.Agent.Type = "worker"; }, "", "",
     [](const Configure&, const TempDir& d) { EXPECT_FALSE(IsDir(d.Join("data"))); }},
    {"WorkerWithoutRetryBudgetWarns",
     [](Configure& c, const TempDir&) {
       // This is a warning and not a correction: the check succeeds and the 0 stays, whereas the
       // agent's counters are replaced by defaults.
       c.Agent.Type = "worker";
       c.Worker.MigrateMaxRetryTimes = 0;
     },
     "", "\"MigrateMaxRetryTimes\" is 0: the worker fails every task without an attempt.\n",
     [](const Configure& c, const TempDir&) { EXPECT_EQ(c.Worker.MigrateMaxRetryTimes, 0); }},
    {"AgentOnlyIgnoresTheWorkerRetryBudget", [](Configure& c, const TempDir&) { c.Worker.MigrateMaxRetryTimes = 0; },
     "", "", nullptr},
    {"LowerCaseLevelKeptAsWritten", [](Configure& c, const TempDir&) { c.Log.LogLevel = "warning"; }, "", "",
     [](const Configure& c, const TempDir&) { EXPECT_EQ(c.Log.LogLevel, "warning"); }},
    {"UnknownLevelBecomesInfo", [](Configure& c, const TempDir&) { c.Log.LogLevel = "WARN"; }, "",
     "\"LogLevel\" not corrent, set INFO default.\n",
     [](const Configure& c, const TempDir&) { EXPECT_EQ(c.Log.LogLevel, "INFO"); }},
    {"MaxCpusBelowTwoBecomesEight", [](Configure& c, const TempDir&) { c.Agent.MaxCpus = 1; }, "",
     "\"MaxCpus\" must granter than 1, set 8 default.\n",
     [](const Configure& c, const TempDir&) { EXPECT_EQ(c.Agent.MaxCpus, 8); }},
    {"MaxCpusTwoKept", [](Configure& c, const TempDir&) { c.Agent.MaxCpus = 2; }, "", "",
     [](const Configure& c, const TempDir&) { EXPECT_EQ(c.Agent.MaxCpus, 2); }},
    {"DefaultsForCounters",
     [](Configure& c, const TempDir&) {
       // Zero and negative values both count as unset. The two messages have no newline at their
       // end, so they run together in the expected text.
       c.Agent.TaskUpdateMaxFailedNum = 0;
       c.Agent.StopGenWhenMaxRetry = -3;
     },
     "", "set taskUpdateMaxFailedNum default to 1000set stopGenWhenMaxRetry default to 20",
     [](const Configure& c, const TempDir&) {
       EXPECT_EQ(c.Agent.TaskUpdateMaxFailedNum.load(), 1000);
       EXPECT_EQ(c.Agent.StopGenWhenMaxRetry.load(), 20);
     }},
    {"EmptyServerGetsDefaults",
     [](Configure& c, const TempDir&) {
       // These defaults are filled in silently, unlike the corrections to the level, the CPUs and
       // the counters.
       c.Server.Host.clear();
       c.Server.Path.clear();
     },
     "", "",
     [](const Configure& c, const TempDir&) {
       EXPECT_EQ(c.Server.Host, kDefaultServerHost);
       EXPECT_EQ(c.Server.Path, "/v1/agent");
     }},
    {"AllCorrectionsInOrder",
     [](Configure& c, const TempDir&) {
       // Four faults at once fix the order of the messages: log level, CPUs, then the two
       // counters.
       c.Log.LogLevel = "loud";
       c.Agent.MaxCpus = 0;
       c.Agent.TaskUpdateMaxFailedNum = 0;
       c.Agent.StopGenWhenMaxRetry = 0;
     },
     "",
     "\"LogLevel\" not corrent, set INFO default.\n\"MaxCpus\" must granter than 1, set 8 default.\n"
     "set taskUpdateMaxFailedNum default to 1000set stopGenWhenMaxRetry default to 20",
     nullptr},
    {"NestedLogPathCreated", [](Configure& c, const TempDir& d) { c.Log.LogPath = d.Join("a/b/c/"); }, "", "",
     [](const Configure&, const TempDir& d) {
       // The missing parents are created as well, and the slash at the end of the configured path
       // does no harm.
       EXPECT_TRUE(IsDir(d.Join("a/b/c")));
       struct stat st {};
       ASSERT_EQ(::stat(d.Join("a/b/c").c_str(), &st), 0);
       // The 0777 mask drops the file type bits. The write bits for group and others are left out
       // on both sides, so a directory of mode 0775 passes like one of 0755, and a umask of 002 or
       // 022 makes no difference.
       EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
     }},
    {"LogPathLookupFails",
     [](Configure& c, const TempDir& d) {
       // A regular file in the place of a parent makes the look-up fail with "not a directory"
       // instead of "does not exist", so the check stops there and does not go on to create the
       // path.
       d.Write("file", "x");
       c.Log.LogPath = d.Join("file/logs");
     },
     "stat $D/file/logs: not a directory", "\"LogPath\" not correct, error: stat $D/file/logs: not a directory\n", nullptr},
    {"LogPathCreationFails",
     [](Configure& c, const TempDir& d) {
       // A dangling link does not exist for the look-up, yet nothing can be created there.
       ASSERT_EQ(::symlink(d.Join("nowhere/x").c_str(), d.Join("dangling").c_str()), 0);
       // stat follows the link and finds no target, but mkdir refuses because the name itself is
       // taken, hence "file exists".
       c.Log.LogPath = d.Join("dangling");
     },
     "mkdir $D/dangling: file exists", "\"LogPath\" not exit, create failed: mkdir $D/dangling: file exists\n", nullptr},
    {"EmptyLogPathFails", [](Configure& c, const TempDir&) { c.Log.LogPath.clear(); }, "mkdir : no such file or directory",
     "\"LogPath\" not exit, create failed: mkdir : no such file or directory\n", nullptr},
    {"DataPathLookupFails",
     [](Configure& c, const TempDir& d) {
       // The log path stays valid here, so the check gets past it and reaches the data path.
       d.Write("file", "x");
       c.Agent.DataPath = d.Join("file/data");
     },
     "stat $D/file/data: not a directory", "\"DataPath\" not correct, error: stat $D/file/data: not a directory\n", nullptr},
    {"DataPathCreationFails",
     [](Configure& c, const TempDir& d) {
       ASSERT_EQ(::symlink(d.Join("nowhere/x").c_str(), d.Join("dangling").c_str()), 0);
       c.Agent.DataPath = d.Join("dangling");
     },
     "mkdir $D/dangling: file exists", "\"DataPath\" not exit, create failed: mkdir $D/dangling: file exists\n", nullptr},
    {"BucketEntriesLoaded",
     [](Configure& c, const TempDir&) { c.FlowControl.BucketFlowControl = {"b1:10:8:1", "bad"}; }, "", "",
     [](const Configure&, const TempDir&) {
       // The quotas end up in a map shared by the whole process, not in the configuration. "bad"
       // lacks the four fields and is skipped without a message or a failure, and the 8 of b1 is
       // stored as 8 * 131072 = 1048576.
       auto m = BucketFlowControlMap();
       ASSERT_EQ(m.size(), 1u);
       EXPECT_EQ(m.at("b1"), (QuotaCfg{10, 1048576, 1}));
     }},
};

// The case name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, CheckValidTable, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

TEST(RateConversion, MegabitsToBytesPerSecond) {
  // One megabit is 1048576 bits here, which is 131072 bytes.
  EXPECT_EQ(MbpsToBytesPerSecond(10), 1310720);
  EXPECT_EQ(MbpsToBytesPerSecond(1), 131072);
  EXPECT_EQ(MbpsToBytesPerSecond(0), 0);
  EXPECT_EQ(MbpsToBytesPerSecond(-3), -393216);
  // Values whose product leaves the 64-bit range are clamped, never wrapped to another sign.
  EXPECT_EQ(MbpsToBytesPerSecond(INT64_MAX), INT64_MAX);
  EXPECT_EQ(MbpsToBytesPerSecond(INT64_MIN), INT64_MIN);
  // This is the largest input whose product still fits: 2^46 - 1 gives 2^63 - 131072. It has to
  // come out exact, so clamping may not start too early.
  EXPECT_EQ(MbpsToBytesPerSecond(INT64_MAX / 131072), (INT64_MAX / 131072) * 131072);
}

struct BucketCase {
  const char* name;
  std::vector<std::string> entries;
  BucketQuotaMap want;
};

class BucketEntries : public ::testing::TestWithParam<BucketCase> {};

// The entries are parsed directly, then loaded and read back from the shared map. That map
// outlives a case, so one that expects no entries also proves that those of an earlier load are
// gone.
TEST_P(BucketEntries, Parse) {
  const BucketCase& c = GetParam();
  EXPECT_EQ(ParseBucketFlowControl(c.entries), c.want);
  ASSERT_TRUE(LoadBucketFowControl(c.entries).ok());
  EXPECT_EQ(BucketFlowControlMap(), c.want);
}

// An entry is name, QPS, megabits per second and interval, parted by colons. One bad number drops
// the whole entry, and 9223372036854775808 is bad because it is one above the 64-bit maximum.
// Signs are accepted, so a bandwidth of -1 is stored as -131072.
INSTANTIATE_TEST_SUITE_P(
    Cases, BucketEntries,
    ::testing::Values(
        BucketCase{"FourFields", {"b1:10:8:1"}, {{"b1", QuotaCfg{10, 1048576, 1}}}},
        BucketCase{"ThreeFieldsSkipped", {"b1:10:8"}, {}},
        BucketCase{"FiveFieldsSkipped", {"b1:10:8:1:2"}, {}},
        BucketCase{"NonNumberSkipped", {"b1:x:8:1"}, {}},
        BucketCase{"BlankInNumberSkipped", {"b1: 10:8:1"}, {}},
        BucketCase{"OverflowSkipped", {"b1:9223372036854775808:8:1"}, {}},
        BucketCase{"SignsAccepted", {"b1:+5:-1:0"}, {{"b1", QuotaCfg{5, -131072, 0}}}},
        BucketCase{"TwoBucketsKeepOwnQuotas",
                   {"b1:10:8:1", "b2:20:16:2"},
                   {{"b1", QuotaCfg{10, 1048576, 1}}, {"b2", QuotaCfg{20, 2097152, 2}}}},
        BucketCase{"LaterEntryReplaces", {"b1:10:8:1", "b1:1:1:1"}, {{"b1", QuotaCfg{1, 131072, 1}}}},
        BucketCase{"EmptyList", {}, {}}),
    [](const ::testing::TestParamInfo<BucketCase>& i) { return std::string(i.param.name); });

// A load replaces the map and does not merge into it: after c is loaded, a and b are gone, and an
// empty list clears the map.
TEST(BucketEntries, EachParseReplacesTheWholeMap) {
  ASSERT_TRUE(LoadBucketFowControl({"a:1:1:1", "b:2:2:2"}).ok());
  ASSERT_EQ(BucketFlowControlMap().size(), 2u);
  ASSERT_TRUE(LoadBucketFowControl({"c:3:3:3"}).ok());
  auto m = BucketFlowControlMap();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.count("c"));
  ASSERT_TRUE(LoadBucketFowControl({}).ok());
  EXPECT_TRUE(BucketFlowControlMap().empty());
}

// The verbs follow Go's conventions: %v prints bare values, %+v adds field names, and %#v also
// puts the qualified type name in front.
TEST(QuotaFormat, GoStyles) {
  QuotaCfg q{10, 1048576, 1};
  EXPECT_EQ(util::Format("%#v", q), "config.QuotaCfg{QPS:10, Bandwidth:1048576, FlowcontrolInterval:1}");
  EXPECT_EQ(util::Format("%v", q), "{10 1048576 1}");
  EXPECT_EQ(util::Format("%+v", q), "{QPS:10 Bandwidth:1048576 FlowcontrolInterval:1}");
}

TEST(Masking, RecordsNeverPrintCredentials) {
  Configure c;
  c.Account.AccessKeyID = "AKID-visible-nowhere";
  c.Account.SecretAccessKey = "SK-very-secret-value";
  c.Agent.SecurityToken = "tok-hidden-123";
  c.Agent.Type = "agent";
  // The worker record made from this configuration is printed too, so a credential carried over by
  // the conversion would be caught.
  WorkerConfigure w = agentCfg2WorkerCfg(c);
  for (const char* verb : {"%v", "%+v", "%#v", "%s"}) {
    // The whole records are printed as well as their parts, because masking has to hold when a
    // record is nested in another.
    for (const std::string& text : {util::Format(verb, c), util::Format(verb, c.Account), util::Format(verb, c.Agent),
                                     util::Format(verb, w), util::Format(verb, w.Worker)}) {
      EXPECT_EQ(text.find("AKID-visible-nowhere"), std::string::npos) << text;
      EXPECT_EQ(text.find("SK-very-secret-value"), std::string::npos) << text;
      EXPECT_EQ(text.find("tok-hidden-123"), std::string::npos) << text;
    }
  }
  const std::string sharp = util::Format("%#v", c.Account);
  // The mask is six asterisks for a value of twenty characters, so the output does not give away
  // the length.
  EXPECT_EQ(sharp, "config.AccountConf{AccessKeyID:\"******\", SecretAccessKey:\"******\"}");
  // Ordinary fields must still be readable; otherwise a formatter that printed nothing would pass
  // the checks above.
  EXPECT_NE(util::Format("%+v", c).find("Type:agent"), std::string::npos);
}

// ---- The reload loop ----

struct ReloadRecorder {
  std::vector<std::chrono::seconds> sleeps;
  int passes = 0;  // sleeps allowed before stopping
  // One value is added per call of an apply step, so the sizes count the calls.
  std::vector<int64_t> agentQps, agentBandwidth, workerBandwidth;
  std::function<void(int)> betweenPasses;

  // The hooks hold a pointer to this recorder, so it has to outlive them and stay where it is.
  AutoLoadHooks Hooks() {
    AutoLoadHooks h;
    // Just the fresh values are recorded. The running configuration is left alone, so changes a
    // test sees in it come from AutoLoad itself.
    h.loadFlowControl = [this](Configure&, const Configure& fresh) {
      agentQps.push_back(fresh.FlowControl.QPS.load());
      agentBandwidth.push_back(fresh.FlowControl.BandWidth.load());
      return true;
    };
    h.loadClientFlowControl = [this](Configure&, const Configure& fresh) {
      workerBandwidth.push_back(fresh.Worker.MaxBandWidth);
      return true;
    };
    h.sleep = [this](std::chrono::seconds d) {
      sleeps.push_back(d);
      // Runs during the sleep and before the reload that follows it, so a file written at count 2
      // is what the second reload reads.
      if (betweenPasses) betweenPasses(static_cast<int>(sleeps.size()));
      // False ends the loop without another reload. With passes at 3, the first two sleeps return
      // true and the third false, which makes two reloads.
      return static_cast<int>(sleeps.size()) < passes;
    };
    return h;
  }
};

TEST(AutoLoad, NonPositiveIntervalNeverReloads) {
  for (int64_t interval : {0, -5}) {
    Configure cfg;
    cfg.Agent.Type = "agent";
    cfg.Agent.ConfAutoLoadInterval = interval;
    ReloadRecorder rec;
    // A loop that ran by mistake would end after ten sleeps and fail the checks below, rather than
    // hang the test.
    rec.passes = 10;
    AutoLoad(cfg, "/nonexistent/agent.conf", rec.Hooks());
    EXPECT_TRUE(rec.sleeps.empty());
    EXPECT_TRUE(rec.agentQps.empty());
  }
}

TEST(AutoLoad, FirstAfterSixtySecondsThenEveryIntervalReadingFreshValues) {
  TempDir dir;
  const std::string path =
      dir.Write("agent.conf", "[FlowControl]\nQPS = 7\nBandWidth = 3\n[Agent]\nTaskUpdateMaxFailedNum = 50\n");
  Configure cfg;
  cfg.Agent.Type = "agent";
  cfg.Agent.ConfAutoLoadInterval = 5;
  cfg.Agent.TaskUpdateMaxFailedNum = 1000;
  cfg.Agent.StopGenWhenMaxRetry = 20;
  ReloadRecorder rec;
  rec.passes = 3;
  rec.betweenPasses = [&](int n) {
    // The first reload has read the old file by now; the second one gets this text.
    if (n == 2) dir.Write("agent.conf", "[FlowControl]\nQPS = 9\n[Agent]\nStopGenWhenMaxRetry = 4\nTaskUpdateMaxFailedNum = 0\n");
  };
  AutoLoad(cfg, path, rec.Hooks());
  ASSERT_EQ(rec.sleeps.size(), 3u);
  EXPECT_EQ(rec.sleeps[0], std::chrono::seconds(60));
  EXPECT_EQ(rec.sleeps[1], std::chrono::seconds(5));
  EXPECT_EQ(rec.sleeps[2], std::chrono::seconds(5));
  // The second file has no BandWidth and 0 is recorded for it, not the earlier 3: each reload
  // starts from a new record, so keys that were removed do not linger.
  EXPECT_EQ(rec.agentQps, (std::vector<int64_t>{7, 9}));
  EXPECT_EQ(rec.agentBandwidth, (std::vector<int64_t>{3, 0}));  // as written: the apply step converts
  EXPECT_TRUE(rec.workerBandwidth.empty());
  EXPECT_EQ(cfg.Agent.TaskUpdateMaxFailedNum.load(), 50);  // 0 in the second file is ignored
  // The first file does not set this key, so the value comes from the second reload.
  EXPECT_EQ(cfg.Agent.StopGenWhenMaxRetry.load(), 4);
}

// Four sleeps allow three reloads: the first finds no file, the second a malformed one, and the
// third a good one, whose QPS of 1 is the single value recorded.
TEST(AutoLoad, ReadFailuresApplyNothingAndTheLoopGoesOn) {
  TempDir dir;
  const std::string path = dir.Join("agent.conf");  // missing at first
  Configure cfg;
  cfg.Agent.Type = "agent";
  cfg.Agent.ConfAutoLoadInterval = 1;
  cfg.Agent.TaskUpdateMaxFailedNum = 1000;
  ReloadRecorder rec;
  rec.passes = 4;
  rec.betweenPasses = [&](int n) {
    // The valid 77 stands before the broken line, so a reader that wrote straight into the running
    // configuration would already have applied it.
    if (n == 2) dir.Write("agent.conf", "[Agent]\nTaskUpdateMaxFailedNum = 77\nMaxCpus = 8 cores\n");  // malformed
    if (n == 3) dir.Write("agent.conf", "[FlowControl]\nQPS = 1\n");
  };
  AutoLoad(cfg, path, rec.Hooks());
  EXPECT_EQ(rec.sleeps.size(), 4u);
  EXPECT_EQ(rec.agentQps, (std::vector<int64_t>{1}));
  EXPECT_EQ(cfg.Agent.TaskUpdateMaxFailedNum.load(), 1000);  // the malformed file's 77 never applied
}

struct RoleCase {
  const char* type;
  bool mix;
  // Expected number of calls for the one reload that two sleeps allow.
  size_t agentCalls, workerCalls;
};

class AutoLoadRoles : public ::testing::TestWithParam<RoleCase> {};

TEST_P(AutoLoadRoles, ApplyStepsChosenByRunningRole) {
  const RoleCase& c = GetParam();
  TempDir dir;
  // The fresh file's role keys never matter: the running process's do.
  const std::string path = dir.Write("agent.conf", "[Agent]\nType = worker\nMixWoker = true\n[Worker]\nMaxBandWidth = 12\n");
  Configure cfg;
  cfg.Agent.Type = c.type;
  cfg.Agent.MixWoker = c.mix;
  cfg.Agent.ConfAutoLoadInterval = 2;
  ReloadRecorder rec;
  rec.passes = 2;
  AutoLoad(cfg, path, rec.Hooks());
  EXPECT_EQ(rec.agentQps.size(), c.agentCalls);
  EXPECT_EQ(rec.workerBandwidth.size(), c.workerCalls);
  // Guards the index: the vector is empty for a role that skips the worker step.
  if (c.workerCalls) {
    EXPECT_EQ(rec.workerBandwidth[0], 12);
  }
}

// A plain agent or worker gets its own apply step alone, while an agent with MixWoker set gets
// both.
INSTANTIATE_TEST_SUITE_P(Roles, AutoLoadRoles,
                         ::testing::Values(RoleCase{"agent", false, 1, 0}, RoleCase{"worker", false, 0, 1},
                                           RoleCase{"agent", true, 1, 1}));

TEST(AutoLoad, FailingApplyStepDoesNotEndTheLoop) {
  TempDir dir;
  const std::string path = dir.Write("agent.conf", "[FlowControl]\nQPS = 3\n");
  Configure cfg;
  cfg.Agent.Type = "agent";
  cfg.Agent.ConfAutoLoadInterval = 1;
  ReloadRecorder rec;
  rec.passes = 3;
  AutoLoadHooks hooks = rec.Hooks();
  int calls = 0;
  // Replaces the recording hook, so the calls are counted here. AutoLoad has to catch the
  // exception in each pass: two calls and three sleeps show that the loop went on after both
  // throws.
  hooks.loadFlowControl = [&](Configure&, const Configure&) -> bool {
    ++calls;
    throw std::runtime_error("boom");
  };
  AutoLoad(cfg, path, hooks);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rec.sleeps.size(), 3u);
}

}  // namespace
}  // namespace tidemark::config
