// The child-process helper the dev-stack tests rely on: whatever way a test ends, the tool it
// started is gone afterwards - stopped and reaped by the helper, or killed by the kernel when
// the test binary itself dies.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/test_process.h"

namespace tidemark::testsupport {
namespace {

// A stand-in tool: runs `setup`, prints the address line the helper waits for, then `then`.
std::unique_ptr<TestProcess> StartShell(const std::string& then, std::string* err, const std::string& setup = "") {
  return TestProcess::Start("/bin/sh", {"-c", setup + "echo 'listening on 127.0.0.1:1'; " + then}, err);
}

// True when no process (not even an unreaped zombie) has this id any more.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

pid_t gStartedPid = -1;

TEST(TestProcessTest, AFailedAssertionHalfWayLeavesNoProcess) {
  gStartedPid = -1;
  EXPECT_FATAL_FAILURE(
      {
        std::string err;
        auto p = StartShell("exec sleep 60", &err);
        ASSERT_TRUE(p) << err;
        gStartedPid = p->pid();
        ASSERT_TRUE(false) << "the test gives up here";
      },
      "the test gives up here");
  ASSERT_GT(gStartedPid, 0);
  EXPECT_TRUE(Gone(gStartedPid));
}

TEST(TestProcessTest, StopEndsAndReapsTheTool) {
  struct Case {
    const char* name;
    std::string setup;
    int signal;  // what ends the tool
  };
  const Case cases[] = {
      {"stops on SIGTERM", "", SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; ", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto p = StartShell("exec sleep 60", &err, c.setup);
    ASSERT_TRUE(p) << err;
    pid_t pid = p->pid();
    int status = p->Stop(std::chrono::milliseconds(300));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_TRUE(Gone(pid));
    EXPECT_EQ(p->Stop(), -1);  // nothing left to stop
  }
}

TEST(TestProcessTest, StartFailuresLeaveNoProcess) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {"no such program", "/nonexistent/tool", {}, "No such file"},
      {"exits at once", "/bin/sh", {"-c", "exit 3"}, "exited before printing its address"},
      {"wrong first line", "/bin/sh", {"-c", "echo hello; exec sleep 60"}, "unexpected first line: hello"},
      {"no port", "/bin/sh", {"-c", "echo 'listening on nowhere'; exec sleep 60"}, "no port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto p = TestProcess::Start(c.path, c.args, &err);
    EXPECT_FALSE(p);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    // Every child the helper forked has been reaped, so there is none left to wait for.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

// A test binary that dies without running destructors must not leave its tools running.
TEST(TestProcessTest, TheToolDiesWithTheTestBinary) {
  // Orphans of the doomed process below become our children, so the tool can be awaited here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct SubreaperOff {
    ~SubreaperOff() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } off;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t doomed = ::fork();
  ASSERT_GE(doomed, 0);
  if (doomed == 0) {
    ::close(fds[0]);
    std::string err;
    auto p = StartShell("exec sleep 30", &err);
    pid_t pid = p ? p->pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    ::_exit(0);  // no destructor runs, as in a crash
  }
  ::close(fds[1]);
  pid_t tool = -1;
  ssize_t n = ::read(fds[0], &tool, sizeof tool);
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(doomed, &status, 0), doomed);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof tool));
  ASSERT_GT(tool, 0);
  // Without the kernel's help this would wait for sleep to end on its own, with status 0.
  ASSERT_EQ(::waitpid(tool, &status, 0), tool);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
}  // namespace tidemark::testsupport
