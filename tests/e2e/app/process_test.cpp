// The tidemark process run as a child: flags, start-up failures, the agent role's start and
// orderly exit on signals, and credentials kept out of every output.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "support/control_plane_process.h"

namespace tidemark::e2e {
namespace {

// Each test runs the tidemark executable through Child in its own scratch directory and judges it
// by exit status, captured output and log files. Two tables cover runs that end by themselves:
// flags, and configurations that fail at start-up. The AgentRole tests write a full configuration
// with AgentConf; where a control plane is used, it is started first, because its endpoint goes
// into that file. Tests that stop a running agent wait for its start line in agent.log before they
// send a signal.
const std::string kDefaults =
    "  -c string\n"
    "    \troot path of config file (default \"../conf\")\n"
    "  -h\tto show help\n"
    "  -v\tto show version of agent\n";
// Compared with the whole of standard output, so a change of the executable's version text must be
// made here too.
const std::string kBanner = "tidemark agent v1.2.1 from https://github.com/tidemark/tidemark\n";

// With usageFollows false, standard error must equal stderrPrefix exactly; with true, the usage
// text must come after it.
struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string stdout_;
  std::string stderrPrefix;  // the usage text follows for errors
  bool usageFollows;
};

// Test listings print a case by its name rather than as raw bytes.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class Flags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(Flags, ExitAndOutput) {
  const FlagCase& c = GetParam();
  ScratchDir dir;
  Child child(c.args, dir.path());
  ASSERT_TRUE(child.started());
  // Wait gives -1 for a time-out or a death by signal, so matching the code rules both out. The
  // output files are read only after this, when the child can no longer write to them.
  ASSERT_EQ(child.Wait(), c.exitCode);
  EXPECT_EQ(child.Stdout(), c.stdout_);
  const std::string err = child.Stderr();
  // Has to stop the test on failure: the substr below throws if the text is shorter than the
  // prefix.
  ASSERT_EQ(err.substr(0, c.stderrPrefix.size()), c.stderrPrefix) << err;
  if (c.usageFollows) {
    const std::string rest = err.substr(c.stderrPrefix.size());
    // The program name that follows these nine characters is not compared; only the start and the
    // flag list at the end are fixed.
    EXPECT_EQ(rest.substr(0, 9), "Usage of ");
    EXPECT_EQ(rest.substr(rest.size() - kDefaults.size()), kDefaults);
  } else {
    EXPECT_EQ(err, c.stderrPrefix);
  }
}

// "-h" is a defined flag and prints the flag list alone, while "-help" is not in that list and
// prints the full usage text; both exit with 0. Two dashes are accepted as well as one, but three
// are a syntax error. The version row names a directory that need not exist, since the banner is
// expected whatever -c says.
INSTANTIATE_TEST_SUITE_P(
    Cases, Flags,
    ::testing::Values(FlagCase{"Help", {"-h"}, 0, "", kDefaults, false},
                      FlagCase{"HelpWinsOverVersion", {"-h", "-v"}, 0, "", kDefaults, false},
                      FlagCase{"DoubleDashHelp", {"--h"}, 0, "", kDefaults, false},
                      FlagCase{"Version", {"-v"}, 0, kBanner, "", false},
                      FlagCase{"VersionWithConfDir", {"-c", "/nowhere", "-v=true"}, 0, kBanner, "", false},
                      FlagCase{"UnknownFlag", {"-x"}, 2, "", "flag provided but not defined: -x\n", true},
                      FlagCase{"MissingArgument", {"-c"}, 2, "", "flag needs an argument: -c\n", true},
                      FlagCase{"BadBoolean", {"-h=maybe"}, 2, "", "invalid boolean value \"maybe\" for -h: parse error\n", true},
                      FlagCase{"BadSyntax", {"---c"}, 2, "", "bad flag syntax: ---c\n", true},
                      FlagCase{"HelpWord", {"-help"}, 0, "", "", true}),
    [](const ::testing::TestParamInfo<FlagCase>& i) { return std::string(i.param.name); });

// Both the file text and the expected output can hold "$D", because the directory's name is known
// only when the test runs.
struct StartFailCase {
  const char* name;
  std::string conf;         // written to DIR/agent.conf unless empty
  std::string confDirArg;   // "$D" stands for the directory
  std::string stdout_;      // "$D" stands for the directory
  bool prefixOnly = false;  // the line goes on with an error text of another module
};

// The search goes on behind the inserted text, so a directory name that itself holds "$D" is not
// expanded again and the loop ends. With d = "/tmp/a", "$D/x:$D" becomes "/tmp/a/x:/tmp/a".
std::string Expand(std::string s, const std::string& d) {
  for (size_t p = s.find("$D"); p != std::string::npos; p = s.find("$D", p + d.size())) s.replace(p, 2, d);
  return s;
}

void PrintTo(const StartFailCase& c, std::ostream* os) { *os << c.name; }

class StartFailures : public ::testing::TestWithParam<StartFailCase> {};

TEST_P(StartFailures, PrintLineAndExitOneAfterAPause) {
  const StartFailCase& c = GetParam();
  ScratchDir dir;
  // An empty conf leaves out the conf directory as well as the file, which is what the
  // missing-file rows need.
  if (!c.conf.empty()) dir.Write("conf/agent.conf", Expand(c.conf, dir.path()));
  Child child({"-c", Expand(c.confDirArg, dir.path())}, dir.path());
  ASSERT_EQ(child.Wait(), 1);
  const std::string want = Expand(c.stdout_, dir.path());
  if (c.prefixOnly) {
    EXPECT_EQ(child.Stdout().substr(0, want.size()), want);
  } else {
    EXPECT_EQ(child.Stdout(), want);
  }
  // Only a lower bound, with 50 ms of tolerance. Child takes the start time before the fork and
  // notices the exit by polling, so a slow machine can only lengthen the measured time.
  EXPECT_GE(child.Lifetime(), std::chrono::milliseconds(950));  // the one-second pause before exit
}

// The expected paths show how the -c value is cleaned: "$D/conf" gains "/agent.conf", and an empty
// value gives plain "agent.conf", looked up in the scratch directory where the child runs. In the
// last row LogPath names the configuration file itself, a regular file that cannot serve as a log
// directory, so the check passes but the logger fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailures,
    ::testing::Values(
        StartFailCase{"MissingFile", "", "$D/conf",
                      "main():err in loadConfigure:open $D/conf/agent.conf: no such file or directory\n"},
        StartFailCase{"MalformedFile", "Type = agent\n", "$D/conf",
                      "main():err in loadConfigure:$D/conf/agent.conf:1:1: expected section header\n"},
        StartFailCase{"TrailingSlashDirectory", "[Agent]\nMaxCpus = 8 cores\n", "$D/conf//",
                      "main():err in loadConfigure:failed to parse \"8 cores\" as int64: extra characters \"cores\"\n"},
        StartFailCase{"DotElementsCleaned", "[Nosuch]\nx = 1\n", "$D/./conf/../conf/",
                      "main():err in loadConfigure:invalid section: section \"Nosuch\"\n"},
        StartFailCase{"EmptyDirectoryMeansCurrent", "", "",
                      "main():err in loadConfigure:open agent.conf: no such file or directory\n"},
        StartFailCase{"CheckRejectsType", "[Log]\nLogPath = $D/logs\n[Agent]\nType = Agent\nMaxCpus = 4\n", "$D/conf",
                      "agent.type Agent not valid, it's mast be agent or worker.\nmain():err in check configure:conf check faild\n"},
        StartFailCase{"AgentLoggerCannotStart",
                      "[Log]\nLogPath = $D/conf/agent.conf\nLogLevel = INFO\n[Agent]\nType = agent\nMaxCpus = 4\n"
                      "DataPath = $D/data\nTaskUpdateMaxFailedNum = 1\nStopGenWhenMaxRetry = 1\n",
                      "$D/conf", "agent-master: err in log.Init():", true}),
    [](const ::testing::TestParamInfo<StartFailCase>& i) { return std::string(i.param.name); });

// Secrets written into the configuration; none may appear in any output of the process.
const char* const kSecrets[] = {"AKID0123456789SECRET", "SK-never-print-me-42", "TOKEN-hidden-77"};

// A control plane that accepts the configuration's account and has no task for it.
std::unique_ptr<testsupport::ControlPlaneProcess> StartControlPlane() {
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is recorded
  // here and the callers stop on the null pointer themselves.
  std::string err;
  auto cp = testsupport::ControlPlaneProcess::StartForAccount(kSecrets[0], kSecrets[1], &err);
  EXPECT_TRUE(cp) << err;
  return cp;
}

// extra is appended after the [FlowControl] keys, so its lines belong to that section unless it
// opens another. The default server is one where nothing listens, so a test that needs
// registration must pass its control plane's endpoint.
std::string AgentConf(const ScratchDir& dir, int port, const std::string& extra = "",
                      const std::string& server = "127.0.0.1:1") {
  // MaxCpus = 1 is below what the check accepts, so each start also prints a correction that a
  // test can look for. All three entries of kSecrets are placed in the file, which gives
  // ExpectNoSecrets something to find if one is written out.
  return "[Server]\nHost = " + server + "\n[Account]\nAccessKeyID = " + std::string(kSecrets[0]) + "\nSecretAccessKey = " + kSecrets[1] +
         "\n[Log]\nLogPath = " + dir.Join("logs") + "\nLogLevel = debug\nLogSave = 2\n[Agent]\nType = agent\nMaxCpus = 1\n"
         "RPCServerListenPort = " + std::to_string(port) + "\nDataPath = " + dir.Join("data") +
         "\nSecurityToken = " + kSecrets[2] +
         "\nConfAutoLoadInterval = 1\nOnlineTaskMaxNum = 10\n[FlowControl]\nQPS = 10\nBandWidth = 10\n"
         "FlowControlInterval = 1\nBucketFlowControl = b1:10:8:1\n" + extra;
}

// Call it after the child has exited, or later output escapes the search. The logs directory must
// exist, because the directory iterator throws when it cannot open it.
void ExpectNoSecrets(const ScratchDir& dir, const Child& child) {
  std::vector<std::string> texts = {child.Stdout(), child.Stderr()};
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Join("logs"))) {
    if (e.is_regular_file()) texts.push_back(ReadFile(e.path().string()));
  }
  for (const auto& t : texts) {
    for (const char* s : kSecrets) EXPECT_EQ(t.find(s), std::string::npos) << s << " leaked in: " << t;
    // The key's name is banned too, so a printed configuration is caught even if its values were
    // masked.
    EXPECT_EQ(t.find("SecretAccessKey"), std::string::npos) << t;
  }
}

TEST(AgentRole, StartsAndStopsOnSigterm) {
  auto cp = StartControlPlane();
  ASSERT_TRUE(cp);
  ScratchDir dir;
  dir.Write("conf/agent.conf", AgentConf(dir, 0, "", cp->endpoint()));
  Child child({"-c", dir.Join("conf")}, dir.path());
  const std::string agentLog = dir.Join("logs/agent.log");
  // Signalling before this line appears would test an interrupted start-up instead of the shutdown
  // of a running agent.
  ASSERT_TRUE(WaitForText(agentLog, "agent start success")) << child.Stdout();
  child.Signal(SIGTERM);
  // An orderly stop also ends with status 1, so the log line below is what tells it from a failed
  // start.
  ASSERT_EQ(child.Wait(), 1);
  EXPECT_TRUE(WaitForText(agentLog, "agent shutdown success", std::chrono::seconds(1)));
  // The test never creates this directory, so finding it shows that the process did.
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("data")));
  // The corrections of the check reach standard output.
  EXPECT_NE(child.Stdout().find("\"MaxCpus\" must granter than 1, set 8 default.\n"), std::string::npos);
  ExpectNoSecrets(dir, child);
}

TEST(AgentRole, FurtherSignalsDuringShutdownAreAbsorbed) {
  auto cp = StartControlPlane();
  ASSERT_TRUE(cp);
  ScratchDir dir;
  dir.Write("conf/agent.conf", AgentConf(dir, 0, "", cp->endpoint()));
  Child child({"-c", dir.Join("conf")}, dir.path());
  ASSERT_TRUE(WaitForText(dir.Join("logs/agent.log"), "agent start success"));
  // Three different signals are sent without a pause, so the later ones can arrive while the first
  // is being handled. Repeating one signal would prove less, since equal pending signals merge
  // into one.
  child.Signal(SIGQUIT);
  child.Signal(SIGINT);
  child.Signal(SIGTERM);
  // Still an orderly exit with status 1, not a death by signal.
  ASSERT_EQ(child.Wait(), 1);
  // One read is enough here: the child has exited, so the log can't grow any more.
  EXPECT_NE(ReadFile(dir.Join("logs/agent.log")).find("agent shutdown success"), std::string::npos);
  ExpectNoSecrets(dir, child);
}

TEST(AgentRole, BusyTaskServicePortFailsStartUp) {
  // Hold a port on all addresses so the task service cannot listen there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  // Binding to port 0 let the system choose a free port; this call finds out which one.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The socket address keeps the port in network byte order, while the configuration needs the
  // plain number.
  const int port = ntohs(addr.sin_port);

  auto cp = StartControlPlane();
  ASSERT_TRUE(cp);
  ScratchDir dir;
  dir.Write("conf/agent.conf", AgentConf(dir, port, "", cp->endpoint()));
  Child child({"-c", dir.Join("conf")}, dir.path());
  // The status is kept in a variable so that the socket stays open for the child's whole life and
  // is closed before a failed assertion can leave the test.
  const int code = child.Wait();
  ::close(fd);
  ASSERT_EQ(code, 1);
  const std::string out = child.Stdout();
  EXPECT_NE(out.find("start task serve failed: "), std::string::npos) << out;
  EXPECT_NE(out.back(), '\n');  // this line has no line feed
  // The start line is written before the task service is opened.
  EXPECT_NE(ReadFile(dir.Join("logs/agent.log")).find("agent start success"), std::string::npos);
  ExpectNoSecrets(dir, child);
}

TEST(AgentRole, PortOutOfRangeFailsTheTaskServiceStart) {
  // Like any other listen failure: after the start line, from starting the task service.
  auto cp = StartControlPlane();
  ASSERT_TRUE(cp);
  // One value above 65535 and one below 0. Both runs share the control plane, but each has its own
  // directory, so the log of the first can't satisfy the checks of the second.
  for (int port : {70000, -1}) {
    SCOPED_TRACE(port);
    ScratchDir dir;
    dir.Write("conf/agent.conf", AgentConf(dir, port, "", cp->endpoint()));
    Child child({"-c", dir.Join("conf")}, dir.path());
    ASSERT_EQ(child.Wait(), 1);
    EXPECT_NE(child.Stdout().find("start task serve failed: start task error:listen tcp: address " +
                                  std::to_string(port) + ": invalid port"),
              std::string::npos)
        << child.Stdout();
    // That text belongs to a failed registration; its absence shows that the agent got past that
    // step and failed only at the port.
    EXPECT_EQ(child.Stdout().find("agent static variable init err"), std::string::npos) << child.Stdout();
    EXPECT_NE(ReadFile(dir.Join("logs/agent.log")).find("agent start success"), std::string::npos);
  }
}

TEST(AgentRole, RegistrationFailureIsAStartUpError) {
  ScratchDir dir;
  // Nothing listens on port 1: the registration fails after the client's retries.
  dir.Write("conf/agent.conf", AgentConf(dir, 0, "", "127.0.0.1:1"));
  Child child({"-c", dir.Join("conf")}, dir.path());
  // The client's retries have to fit into the 60 seconds that Wait allows by default.
  ASSERT_EQ(child.Wait(), 1);
  EXPECT_NE(child.Stdout().find("agent static variable init err: query server init agent error: "), std::string::npos)
      << child.Stdout();
  // ReadFile gives an empty string for a file that doesn't exist, so this also holds if the log
  // was never written.
  EXPECT_EQ(ReadFile(dir.Join("logs/agent.log")).find("agent start success"), std::string::npos);
  ExpectNoSecrets(dir, child);
}

TEST(AgentRole, RefusedSignatureIsAStartUpError) {
  testsupport::ControlPlaneOptions o;  // a control plane that knows another account
  std::string err;
  // Started with its own account instead of the one in kSecrets, so the agent reaches it but its
  // signed request is refused.
  auto cp = testsupport::ControlPlaneProcess::Start(o, &err);
  ASSERT_TRUE(cp) << err;
  ScratchDir dir;
  dir.Write("conf/agent.conf", AgentConf(dir, 0, "", cp->endpoint()));
  Child child({"-c", dir.Join("conf")}, dir.path());
  ASSERT_EQ(child.Wait(), 1);
  // The "[Code: " part separates an error answered by the control plane from a connection that
  // failed, which the test above covers.
  EXPECT_NE(child.Stdout().find("agent static variable init err: query server init agent error: [Code: "),
            std::string::npos)
      << child.Stdout();
  ExpectNoSecrets(dir, child);
}

}  // namespace
}  // namespace tidemark::e2e
