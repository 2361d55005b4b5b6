// Worker configuration: derivation from the agent record and the check's unit conversions.
#include <gtest/gtest.h>

#include <sstream>

#include "config/configure.h"
#include "config/worker_config.h"
#include "test_dir.h"

namespace tidemark::config {
namespace {

using testing::TempDir;

// Every integer set below is different, so a derivation that swaps two fields fails on the exact
// field. A new field should get its own unused number for the same reason.
TEST(WorkerDerivation, CopiesRenamesAndFixesConstants) {
  Configure a;
  a.Log.LogPath = "/logs";
  a.Log.LogLevel = "debug";
  a.Log.LogSave = 7;
  a.Agent.MaxCpus = 6;
  a.Agent.RPCServerListenPort = 80;
  a.Agent.SecurityToken = "tok";
  a.Worker.AgentServer = "agent.internal";
  a.Worker.ShutdownTimeout = 30;
  a.Worker.RenewTaskInterval = 11;
  a.Worker.RPCRequestInterval = 12;
  a.Worker.RPCFreeRequestInterval = 13;
  a.Worker.MaxConcurrency = 14;
  a.Worker.MaxBandWidth = 100;
  a.Worker.RPCRequestMaxTasks = 15;
  a.Worker.MigrateMaxRetryTimes = 16;
  a.Worker.MultiMaxConcurrency = 17;
  a.Worker.BlockSize = 8388608;
  a.Worker.ConnectTimeout = 18;
  a.Worker.KeepAlive = 19;
  a.Worker.IdleConnTimeout = 20;
  a.Worker.TLSHandshakeTimeout = 21;
  a.Worker.ResponseHeaderTimeout = 22;
  a.Worker.InsecureSkipVerify = true;
  a.Worker.GetValidAddrsMaxNum = 23;
  a.Worker.MaxIdleConns = 24;
  a.Worker.MaxIdleConnsPerHost = 25;
  a.Worker.MaxMemUsed = 4;
  a.Worker.MemUsedThreshHold = 2;
  a.Worker.RPCCallTimeout = 26;
  a.Agent.ConfAutoLoadInterval = 99;  // never reaches the worker record

  const WorkerConfigure w = agentCfg2WorkerCfg(a);
  EXPECT_EQ(w.Server.LogPath, "/logs");
  EXPECT_EQ(w.Server.LogLevel, "debug");
  EXPECT_EQ(w.Server.LogSave, 7);
  EXPECT_EQ(w.Server.MaxCpus, 6);
  // Joined from two sections: AgentServer of the worker section, a colon, and RPCServerListenPort
  // of the agent section, here 80.
  EXPECT_EQ(w.Worker.MigrationServer, "agent.internal:80");
  EXPECT_EQ(w.Worker.ShutdownTimeout, 30);
  EXPECT_EQ(w.Worker.RenewTaskInterval, 11);
  EXPECT_EQ(w.Worker.RPCRequestInterval, 12);
  EXPECT_EQ(w.Worker.RPCFreeRequestInterval, 13);
  EXPECT_EQ(w.Worker.MaxConcurrency, 14);
  // This and MemoryPercentage have no counterpart among the values set above; the derivation
  // supplies them itself.
  EXPECT_EQ(w.Worker.BandWidthType, "absolute");
  EXPECT_EQ(w.Worker.MemoryPercentage, 0);
  EXPECT_EQ(w.Worker.MaxBandWidth, 100);  // converted only by the check
  // Source and target names differ here: RPCRequestMaxTasks (15) becomes MaxTasks, and
  // MigrateMaxRetryTimes (16) becomes MaxRetry on the next line.
  EXPECT_EQ(w.Worker.MaxTasks, 15);
  EXPECT_EQ(w.Worker.MaxRetry, 16);
  EXPECT_EQ(w.Worker.SecurityToken, "tok");
  EXPECT_EQ(w.Worker.ConfAutoLoadInterval, 0);
  EXPECT_FALSE(w.Worker.IsCheckInternalIP);
  EXPECT_TRUE(w.Worker.InternalAccessWhites.empty());
  // Like the bandwidth, the two memory values are still in the units of the agent record;
  // CheckValid must run before they can be used as bytes.
  EXPECT_EQ(w.Worker.MaxMemUsed, 4);
  EXPECT_EQ(w.Worker.MemUsedThreshHold, 2);
  EXPECT_EQ(w.Worker.RPCCallTimeout, 26);
  // The agent keeps these settings in one Worker section; the worker record spreads them over
  // Migration and HTTP.
  EXPECT_EQ(w.Migration.MultiMaxConcurrency, 17);
  EXPECT_EQ(w.Migration.BlockSize, 8388608);
  EXPECT_EQ(w.HTTP.ConnectTimeout, 18);
  EXPECT_EQ(w.HTTP.KeepAlive, 19);
  EXPECT_EQ(w.HTTP.IdleConnTimeout, 20);
  EXPECT_EQ(w.HTTP.TLSHandshakeTimeout, 21);
  EXPECT_EQ(w.HTTP.ResponseHeaderTimeout, 22);
  EXPECT_TRUE(w.HTTP.InsecureSkipVerify);
  EXPECT_EQ(w.HTTP.GetValidAddrsMaxNum, 23);
  EXPECT_EQ(w.HTTP.MaxIdleConns, 24);
  EXPECT_EQ(w.HTTP.MaxIdleConnsPerHost, 25);
}

// Runs the same derivation on a parsed file, so a key name that the loader does not map to the
// expected field shows up here and not in the test above.
TEST(WorkerDerivation, FromFile) {
  TempDir dir;
  const std::string path = dir.Write("agent.conf",
                                     "[Agent]\nRPCServerListenPort = 7070\n[Worker]\nAgentServer = 127.0.0.1\n"
                                     "RPCRequestMaxTasks = 3\nMigrateMaxRetryTimes = 2\n");
  Configure a;
  ASSERT_TRUE(LoadConfigure(a, path).ok());
  const WorkerConfigure w = agentCfg2WorkerCfg(a);
  EXPECT_EQ(w.Worker.MigrationServer, "127.0.0.1:7070");
  EXPECT_EQ(w.Worker.MaxTasks, 3);
  EXPECT_EQ(w.Worker.MaxRetry, 2);
}

// The worker configuration derived from an agent.conf whose [Worker] section holds
// AgentServer and `lines`.
void DeriveFromWorkerLines(const std::string& lines, WorkerConfigure* out) {
  // The directory goes away when this function returns, so the derived record must not depend on
  // the file afterwards. The result leaves through `out` because ASSERT_TRUE returns from the
  // enclosing function and therefore needs a void one.
  TempDir dir;
  const std::string path = dir.Write("agent.conf", "[Worker]\nAgentServer = 127.0.0.1\n" + lines);
  Configure a;
  ASSERT_TRUE(LoadConfigure(a, path).ok());
  *out = agentCfg2WorkerCfg(a);
}

// Zero is treated differently by the two numbers: a skew of 0 is kept and only a negative one
// falls back to 900, while an age of 0 or less falls back to 604800.
TEST(WorkerDerivation, ResumeKeysDefaultsAndCorrections) {
  struct Case {
    const char* name;
    std::string lines;  // [Worker] lines besides AgentServer
    bool resume;
    int64_t skew, age;
  } cases[] = {
      {"absent", "", true, 900, 604800},
      {"set", "ResumeMultipartUploads = false\nResumeClockSkew = 60\nStaleUploadAge = 3600\n", false, 60, 3600},
      {"zero skew is a margin of none", "ResumeClockSkew = 0\n", true, 0, 604800},
      {"negative skew and zero age", "ResumeClockSkew = -1\nStaleUploadAge = 0\n", true, 900, 604800},
      {"negative age", "StaleUploadAge = -5\n", true, 900, 604800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerConfigure w;
    // A failed ASSERT inside the helper only leaves the helper. This wrapper stops the test as
    // well, so the expectations below never run on a default-constructed record.
    ASSERT_NO_FATAL_FAILURE(DeriveFromWorkerLines(c.lines, &w));
    EXPECT_EQ(w.Migration.ResumeMultipartUploads, c.resume);
    EXPECT_EQ(w.Migration.ResumeClockSkew, c.skew);
    EXPECT_EQ(w.Migration.StaleUploadAge, c.age);
  }
}

// The address check is the operator's to turn on; off (and no whitelist) when the keys are absent.
TEST(WorkerDerivation, AddressCheckKeys) {
  // A repeated InternalAccessWhites key adds an entry instead of replacing the previous one. The
  // list is loaded whether or not the check is on, and independently of which key comes first.
  struct Case {
    const char* name;
    std::string lines;
    bool check;
    std::vector<std::string> whites;
  } cases[] = {
      {"absent", "", false, {}},
      {"on", "IsCheckInternalIP = true\n", true, {}},
      {"on with a whitelist", "IsCheckInternalIP = true\nInternalAccessWhites = files.corp.example\n"
                              "InternalAccessWhites = *.mirror.corp.example\n",
       true, {"files.corp.example", "*.mirror.corp.example"}},
      {"whitelist kept while off", "InternalAccessWhites = a.example\nIsCheckInternalIP = false\n", false, {"a.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerConfigure w;
    ASSERT_NO_FATAL_FAILURE(DeriveFromWorkerLines(c.lines, &w));
    EXPECT_EQ(w.Worker.IsCheckInternalIP, c.check);
    // Vector equality also fixes the order: entries stay in the order of the file.
    EXPECT_EQ(w.Worker.InternalAccessWhites, c.whites);
  }
}

// The first three numbers are the configured values, the last three what the same fields hold
// after CheckValid has rewritten them in place.
struct UnitCase {
  const char* name;
  int64_t maxBandWidth, maxMemUsed, memThreshold;
  int64_t wantBandWidth, wantMaxMem, wantThreshold;
};

class WorkerUnits : public ::testing::TestWithParam<UnitCase> {};

TEST_P(WorkerUnits, CheckConverts) {
  const UnitCase& c = GetParam();
  TempDir dir;
  WorkerConfigure w;
  // Log path, level and CPU count are all acceptable, so the check has nothing to correct and any
  // output would come from the unit conversion. The logs directory does not exist yet, and the
  // check still succeeds.
  w.Server.LogPath = dir.Join("logs");
  w.Server.LogLevel = "INFO";
  w.Server.MaxCpus = 4;
  w.Worker.MaxBandWidth = c.maxBandWidth;
  w.Worker.MaxMemUsed = c.maxMemUsed;
  w.Worker.MemUsedThreshHold = c.memThreshold;
  std::ostringstream out;
  ASSERT_TRUE(w.CheckValid(out).ok());
  // Falling back to a default memory size, scaling a negative number and capping a huge one all
  // happen without a message.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(w.Worker.MaxBandWidth, c.wantBandWidth);
  EXPECT_EQ(w.Worker.MaxMemUsed, c.wantMaxMem);
  EXPECT_EQ(w.Worker.MemUsedThreshHold, c.wantThreshold);
}

// Bandwidth is multiplied by 131072 (1048576 / 8) and memory by 1073741824, so 100 becomes
// 13107200 and 4 becomes 4294967296. A zero bandwidth stays 0, but zero memory values take
// defaults of 50 and 15 times 1073741824. Negative values are scaled like any other, and a product
// too large for int64_t stops at INT64_MAX instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerUnits,
    ::testing::Values(UnitCase{"Absent", 0, 0, 0, 0, 53687091200LL, 16106127360LL},
                      UnitCase{"Given", 100, 4, 2, 100 * 131072LL, 4 * 1073741824LL, 2 * 1073741824LL},
                      UnitCase{"Negative", -1, -1, -1, -131072, -1073741824LL, -1073741824LL},
                      UnitCase{"Huge", INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX}),
    [](const ::testing::TestParamInfo<UnitCase>& i) { return std::string(i.param.name); });

// A bad level or CPU count is not an error: CheckValid replaces the value, reports it on the
// stream and still returns ok. The messages come in a fixed order, level before CPUs.
TEST(WorkerCheck, RepeatsAgentCorrections) {
  TempDir dir;
  WorkerConfigure w;
  // Two missing levels, new and logs, which the check accepts without a message.
  w.Server.LogPath = dir.Join("new/logs");
  w.Server.LogLevel = "chatty";
  w.Server.MaxCpus = 0;
  std::ostringstream out;
  ASSERT_TRUE(w.CheckValid(out).ok());
  EXPECT_EQ(out.str(), "\"LogLevel\" not corrent, set INFO default.\n\"MaxCpus\" must granter than 1, set 8 default.\n");
  EXPECT_EQ(w.Server.LogLevel, "INFO");
  EXPECT_EQ(w.Server.MaxCpus, 8);
}

// Unlike a bad level or CPU count, an unusable log path has no default to fall back on and makes
// the whole check fail.
TEST(WorkerCheck, LogPathFailures) {
  TempDir dir;
  // A regular file in the middle of the path makes the lookup fail with "not a directory" rather
  // than with a missing entry.
  dir.Write("file", "x");
  WorkerConfigure w;
  w.Server.LogPath = dir.Join("file/logs");
  std::ostringstream out;
  Status st = w.CheckValid(out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "stat " + dir.Join("file/logs") + ": not a directory");
  // The stream repeats the text of the returned error behind a prefix, so the two must change
  // together.
  EXPECT_EQ(out.str(), "\"LogPath\" not correct, err: " + st.error().text + "\n");
}

}  // namespace
}  // namespace tidemark::config
