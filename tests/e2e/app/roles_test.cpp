// The worker role and the combined role run as child processes: start, signal, drain, exit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "support/control_plane_process.h"
#include "support/free_port.h"

namespace tidemark::e2e {
namespace roles_test {

using testsupport::FreeLoopbackPort;
int FreePort() { return FreeLoopbackPort(); }

// The order matters: RoleConf and StartControlPlane take the key ID from index 0 and the secret
// key from index 1. The token is written out again as a literal in RoleConf, so change both
// together, or the leak check would search for a string the process was never given.
const char* const kSecrets[] = {"AKID-role-0001", "SK-role-secret-0002", "role-test-token"};

// Number of CPUs in the affinity list of a running process ("0-1,4" has three).
int AllowedCpus(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("Cpus_allowed_list:");
  // The caller expects a count of at least one, so -1 makes its comparison fail instead of passing
  // unnoticed.
  if (at == std::string::npos) return -1;
  // 18 is the length of "Cpus_allowed_list:". The tab after the colon stays in the list, which is
  // harmless because std::stoi skips leading white space.
  std::string list = status.substr(at + 18, status.find('\n', at) - at - 18);
  int count = 0;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(pos, end - pos);
    const size_t dash = part.find('-');
    // A range includes both ends: "0-3,8" gives 3 - 0 + 1 = 4 for the first part and 1 for the
    // second, 5 in all.
    count += dash == std::string::npos ? 1 : std::stoi(part.substr(dash + 1)) - std::stoi(part.substr(0, dash)) + 1;
    pos = end + 1;
  }
  return count;
}

// Agent configurations here pass the control plane's endpoint as server, while worker-only ones
// keep the default address. A worker reaches its agent through AgentServer and the port, so both
// files of such a pair need the same port.
std::string RoleConf(const ScratchDir& dir, const std::string& logDir, const std::string& type, bool mix, int port,
                     int maxCpus = 2, const std::string& server = "127.0.0.1:1") {
  return "[Server]\nHost = " + server + "\n[Account]\nAccessKeyID = " + std::string(kSecrets[0]) + "\nSecretAccessKey = " + kSecrets[1] + "\n"
         "[Log]\nLogPath = " + dir.Join(logDir) + "\nLogLevel = INFO\nLogSave = 2\n"
         "[Agent]\nType = " + type + "\nMixWoker = " + (mix ? "true" : "false") + "\nMaxCpus = " + std::to_string(maxCpus) + "\n"
         "RPCServerListenPort = " + std::to_string(port) + "\nDataPath = " + dir.Join("data") +
         "\nSecurityToken = role-test-token\nOnlineTaskMaxNum = 10\nTaskExpireTime = 60\n"
         "TaskUpdateMaxFailedNum = 10\nStopGenWhenMaxRetry = 3\n"
         "[Worker]\nAgentServer = 127.0.0.1\nShutdownTimeout = 5\nRenewTaskInterval = 5\n"
         "RPCRequestInterval = 100\nRPCFreeRequestInterval = 200\nMaxConcurrency = 2\nMaxBandWidth = 100\n"
         "RPCRequestMaxTasks = 2\nMigrateMaxRetryTimes = 1\nMultiMaxConcurrency = 2\nBlockSize = 1048576\n"
         "ConnectTimeout = 2\nMaxMemUsed = 1\nMemUsedThreshHold = 0\n"
         "[FlowControl]\nQPS = 10\nBandWidth = 10\nFlowControlInterval = 1\n";
}

// A control plane that accepts the configuration's account and has no task for it.
std::unique_ptr<testsupport::ControlPlaneProcess> StartControlPlane() {
  std::string err;
  auto cp = testsupport::ControlPlaneProcess::StartForAccount(kSecrets[0], kSecrets[1], &err);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is recorded
  // here and a null pointer returned. Callers must check it before they use endpoint().
  EXPECT_TRUE(cp) << err;
  return cp;
}

TEST(CombinedRole, SigquitStopsWorkerThenAgent) {
  auto cp = StartControlPlane();
  ASSERT_TRUE(cp);
  ScratchDir dir;
  const int port = FreePort();
  dir.Write("conf/agent.conf", RoleConf(dir, "logs", "agent", true, port, 2, cp->endpoint()));
  Child child({"-c", dir.Join("conf")}, dir.path());
  // Both roles must report their start before the signal goes out; one sent earlier could meet
  // SIGQUIT's default action and end the process without any shutdown messages.
  ASSERT_TRUE(WaitForText(dir.Join("logs/worker.log.wf"), "agent-worker start")) << child.Stdout();
  ASSERT_TRUE(WaitForText(dir.Join("logs/agent.log"), "agent start success"));
  child.Signal(SIGQUIT);
  ASSERT_EQ(child.Wait(), 1) << child.Stdout();
  EXPECT_NE(ReadFile(dir.Join("logs/worker.log.wf")).find("agent-worker shutdown success"), std::string::npos);
  EXPECT_NE(ReadFile(dir.Join("logs/agent.log")).find("agent shutdown success"), std::string::npos);
  // No credential of the configuration reaches any output of either role.
  std::vector<std::string> texts = {child.Stdout(), child.Stderr()};
  // The logs are read after Wait, so lines written during shutdown are searched too.
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("logs"))) texts.push_back(ReadFile(e.path().string()));
  for (const auto& t : texts) {
    for (const char* secret : kSecrets) EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in " << t;
  }
}

// The whole process on this machine's CPUs; with no more CPUs than MaxCpus it shows only that
// the mask is never widened. The choice itself is checked on larger masks by CpuChoice
// (entry_pieces_test.cpp), which fails on any machine when it goes wrong.
class CpuLimit : public ::testing::TestWithParam<int> {};

TEST_P(CpuLimit, ProcessRunsOnAtMostMaxCpusAndNeverMoreThanItHas) {
  const int maxCpus = GetParam();
  cpu_set_t mine;
  CPU_ZERO(&mine);
  // A child inherits its parent's affinity mask, so this process's own mask, not the machine's CPU
  // total, is the upper bound for the child.
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  const int available = CPU_COUNT(&mine);
  auto cp = StartControlPlane();
  ASSERT_TRUE(cp);
  ScratchDir dir;
  dir.Write("conf/agent.conf", RoleConf(dir, "logs", "agent", false, 0, maxCpus, cp->endpoint()));
  Child child({"-c", dir.Join("conf")}, dir.path());
  ASSERT_TRUE(WaitForText(dir.Join("logs/agent.log"), "agent start success")) << child.Stdout();
  // With 8 CPUs available, the limits 2, 3 and 4096 give 2, 3 and 8.
  EXPECT_EQ(AllowedCpus(child.pid()), std::min(maxCpus, available));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, CpuLimit, ::testing::Values(2, 3, 4096));

TEST(WorkerRole, SigintDrainsAndExitsOneWhileSecondSignalIsAbsorbed) {
  auto cp = StartControlPlane();
  ASSERT_TRUE(cp);
  ScratchDir dir;
  const int port = FreePort();
  dir.Write("agent/agent.conf", RoleConf(dir, "agent-logs", "agent", false, port, 2, cp->endpoint()));
  dir.Write("worker/agent.conf", RoleConf(dir, "worker-logs", "worker", false, port));
  Child agent({"-c", dir.Join("agent")}, dir.path());
  // The agent has to be up before the worker starts, since a worker that cannot reach its agent
  // fails at start-up.
  ASSERT_TRUE(WaitForText(dir.Join("agent-logs/agent.log"), "agent start success")) << agent.Stdout();

  ScratchDir workerDir;
  Child worker({"-c", dir.Join("worker")}, workerDir.path());
  ASSERT_TRUE(WaitForText(dir.Join("worker-logs/worker.log.wf"), "agent-worker start")) << worker.Stdout();
  worker.Signal(SIGINT);
  // Standard signals do not queue, so this one may merge with the first if that is still pending.
  // Either way the worker must finish its drain and exit with 1.
  worker.Signal(SIGINT);
  ASSERT_EQ(worker.Wait(), 1) << worker.Stdout();
  const std::string log = ReadFile(dir.Join("worker-logs/worker.log.wf"));
  EXPECT_NE(log.find("agent-worker shutdown success"), std::string::npos) << log;
  EXPECT_NE(log.find("now mig_worker concurrency chan len is: 0, waiting..."), std::string::npos) << log;
  // A worker-only process has no agent log; the worker's messages go to its ".log.wf" file.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("worker-logs/agent.log")));

  // The agent is stopped last, so the worker has its peer for the whole drain.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 1);
}

TEST(WorkerRole, UnreachableAgentFailsStartUp) {
  ScratchDir dir;
  // Nothing is started on this port, so the connection to the agent has no listener.
  dir.Write("conf/agent.conf", RoleConf(dir, "logs", "worker", false, FreePort()));
  Child child({"-c", dir.Join("conf")}, dir.path());
  // No signal is sent: the process must give up by itself.
  ASSERT_EQ(child.Wait(), 1);
  EXPECT_NE(child.Stdout().find("agent-worker init failed, "), std::string::npos) << child.Stdout();
}

}  // namespace roles_test
}  // namespace tidemark::e2e
