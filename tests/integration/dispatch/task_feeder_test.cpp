// The task-feeder as a separate process, driven by the worker's RPC client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dispatch/migration_client.h"

namespace tidemark::dispatch {
namespace {

// A child process with its standard output and error read through pipes.
class Child {
 public:
  // Forks and runs args[0], which must be a full path because execv does not search PATH. The
  // parent keeps the read ends of both pipes.
  explicit Child(std::vector<std::string> args) {
    int out[2], err[2];
    // Close-on-exec drops the original pipe descriptors in the started program. The copies that
    // dup2 makes on 1 and 2 do not inherit the flag and stay open.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      // _exit skips the exit handlers and stdio buffers copied from the test process. A program
      // that could not be started shows up as 127 in Wait().
      _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now. If they stayed open, the reads below would not
    // see end of output when the child exits.
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    // waited_ keeps a pid that was already reaped, and may be reused, from being killed.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(out_);
    ::close(err_);
  }
  // One line of standard output (without the line feed); empty at end of output.
  std::string ReadLine() {
    // One read may bring several lines or part of one, so buf_ is searched before more is read.
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      // After 60 seconds without output this also returns "", so a caller cannot tell a timeout
      // from end of output.
      if (::poll(&p, 1, 60000) <= 0) return "";
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof(b));
      if (n <= 0) {
        // Text after the last line feed is handed out once; the next call then finds buf_ empty
        // and returns "".
        std::string rest = buf_;
        buf_.clear();
        return rest;
      }
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Blocks until the child's standard error is closed. Calling it after Wait() works as long as
  // the output fits in the pipe buffer.
  std::string ReadAllErr() {
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = ::read(err_, b, sizeof(b))) > 0) s.append(b, static_cast<size_t>(n));
    return s;
  }
  // Call it once per child. It gives the exit code, or 128 plus the signal number, so SIGKILL
  // reads as 137.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool waited_ = false;
  std::string buf_;
};

class TaskFeederTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("feeder-test-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Each call overwrites the same tasks.jsonl. The temporary stream is closed at the end of its
  // statement, so the content is on disk before the path is returned.
  std::string Write(const std::string& content) {
    auto p = (dir_ / "tasks.jsonl").string();
    std::ofstream(p) << content;
    return p;
  }
  // Port 0 lets the system pick a free port; the tests learn it from the first line the feeder
  // prints.
  std::vector<std::string> Args(const std::string& tasks, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {std::string(TIDEMARK_BIN_DIR) + "/task-feeder", "--listen", "127.0.0.1:0",
                                  "--token", "T0K", "--tasks", tasks};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::filesystem::path dir_;
};

TEST_F(TaskFeederTest, ServesTasksAndReportsOutcomesInFileOrder) {
  std::string file =
      "{\"TaskID\":\"ok\",\"SrcType\":13,\"SrcObjectName\":\"a.txt\",\"SrcAkEncrypt\":\"cGxhaW4=\",\"ObjectSize\":5}\n"
      "\n"
      "{\"TaskID\":\"bad\",\"SrcType\":13,\"SrcObjectName\":\"b.txt\",\"DstBucketName\":\"d\"}\n"
      "{\"TaskID\":\"resend\",\"SrcType\":14,\"ErrTask\":false}\n";
  Child feeder(Args(Write(file), {"--max-retry", "2", "--check-interval", "1"}));
  std::string first = feeder.ReadLine();
  ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
  std::string addr = first.substr(std::string("listening on ").size());

  MigrationClientOptions o;
  o.SecurityToken = "T0K";
  o.ClientIP = "127.0.0.1";
  auto c = NewMigrationClient(addr, o);
  ASSERT_TRUE(c.ok()) << c.error().text;
  auto& client = **c;
  std::map<std::string, int> sent;
  std::map<std::string, TaskInfo> infos;
  // Keep fetching until the feeder ends; the check pass re-queues retried tasks.
  for (int round = 0; round < 400; ++round) {
    auto [tasks, n] = client.getTask(10);
    for (auto& t : tasks) {
      infos[t.TaskID] = t;
      // k counts earlier deliveries of this task, starting at 0. The second failure of "bad"
      // therefore reports "copy failed 1", the text expected in its final record.
      int k = sent[t.TaskID]++;
      CompleteTaskRequest d;
      d.TaskID = t.TaskID;
      d.ClientIP = "127.0.0.1";
      if (t.TaskID == "ok") {
        d.RetCode = 0;
      } else if (t.TaskID == "bad") {
        d.RetCode = -1;
        d.ErrInfo = "copy failed " + std::to_string(k);
      } else {
        // Deliveries 0 and 1 ask for a resend and delivery 2 succeeds. That makes three deliveries
        // under --max-retry 2 with retries still 0, so a resend does not use up a retry.
        d.RetCode = k < 2 ? RETCODE_RESEND : 0;
      }
      CompleteTaskResponse r;
      EXPECT_TRUE(client.notifyTask(d, r).ok());
    }
    // The size is tested first, so the lookups after it cannot add keys. Exact delivery counts are
    // checked once the feeder has ended.
    if (sent.size() == 3 && sent["bad"] >= 2 && sent["resend"] >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The file holds this field in Base64, and it reaches the worker side decoded.
  ASSERT_EQ(infos["ok"].SrcAkEncrypt, "plain");
  EXPECT_EQ(infos["ok"].ObjectSize, 5);
  EXPECT_EQ(infos["bad"].DstBucketName, "d");
  EXPECT_EQ(infos["resend"].SrcType, 14);

  std::vector<std::string> results;
  for (int i = 0; i < 3; ++i) results.push_back(feeder.ReadLine());
  // An empty fourth line shows that the three records were the last output.
  EXPECT_EQ(feeder.ReadLine(), "");
  EXPECT_EQ(feeder.Wait(), 0);
  EXPECT_EQ(results[0], R"({"TaskID":"ok","succeeded":true,"retries":0,"error":""})");
  EXPECT_EQ(results[1], R"({"TaskID":"bad","succeeded":false,"retries":2,"error":"copy failed 1"})");
  EXPECT_EQ(results[2], R"({"TaskID":"resend","succeeded":true,"retries":0,"error":""})");
  EXPECT_EQ(sent["bad"], 2);
  EXPECT_EQ(sent["resend"], 3);
}

// With --max-retry 1 the first expiry already reaches the limit: one fetch without a report ends
// in a failed record with retries 1.
TEST_F(TaskFeederTest, ExpiredLeasesAreRetriedThenFailed) {
  Child feeder(Args(Write("{\"TaskID\":\"lost\"}\n"), {"--max-retry", "1", "--expire", "0"}));
  std::string first = feeder.ReadLine();
  ASSERT_EQ(first.rfind("listening on ", 0), 0u) << first;
  MigrationClientOptions o;
  o.SecurityToken = "T0K";
  // 13 is the length of "listening on ", which leaves host and port.
  auto c = NewMigrationClient(first.substr(13), o);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ((*c)->getTask(1).second, 1);  // taken and never reported
  auto line = nlohmann::json::parse(feeder.ReadLine());
  EXPECT_EQ(feeder.Wait(), 0);
  EXPECT_EQ(line["succeeded"], false);
  EXPECT_EQ(line["retries"], 1);
  EXPECT_EQ(line["error"], "the migrate task has expired");
}

TEST_F(TaskFeederTest, BadInputIsAClearError) {
  struct Case {
    std::string file;
    std::string want;
  };
  // The quoted "13" is not converted to a number. 4294967296 is 2^32, a valid integer that no
  // 32-bit field can hold.
  const Case cases[] = {
      {"{\"TaskID\":\"a\"}\nnot json\n", "line 2: not JSON"},
      {"{\"TaskId\":\"a\"}\n", "line 1: unknown field \"TaskId\""},
      {"{\"SrcType\":\"13\"}\n", "line 1: SrcType: want an integer"},
      {"{\"SrcType\":4294967296}\n", "line 1: SrcType: out of range"},
      {"{\"SrcAkEncrypt\":\"###\"}\n", "line 1: SrcAkEncrypt: illegal base64"},
      {"{\"SrcAk\":\"plain\"}\n", "line 1: SrcAk is filled by the worker"},
      {"{\"TaskID\":\"a\"}\n{\"TaskID\":\"a\"}\n", "line 2: repeated TaskID \"a\""},
      {"[1,2]\n", "line 1: want a JSON object"},
  };
  for (const auto& cs : cases) {
    Child feeder(Args(Write(cs.file)));
    // No address line is expected: a bad list stops the feeder before it announces that it
    // listens.
    EXPECT_EQ(feeder.ReadLine(), "");
    EXPECT_EQ(feeder.Wait(), 2) << cs.want;
    std::string err = feeder.ReadAllErr();
    EXPECT_NE(err.find(cs.want), std::string::npos) << err;
  }
  Child missing(Args((dir_ / "nope.jsonl").string()));
  EXPECT_EQ(missing.Wait(), 2);
  // The token and the task file are left out, which gives the usage text and the same exit code 2.
  Child usage({std::string(TIDEMARK_BIN_DIR) + "/task-feeder", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(usage.Wait(), 2);
  EXPECT_NE(usage.ReadAllErr().find("usage: task-feeder"), std::string::npos);
}

TEST_F(TaskFeederTest, EmptyListEndsAtOnceAndSignalStops) {
  Child empty(Args(Write("")));
  EXPECT_EQ(empty.ReadLine().rfind("listening on ", 0), 0u);
  EXPECT_EQ(empty.ReadLine(), "");
  EXPECT_EQ(empty.Wait(), 0);

  Child waiting(Args(Write("{\"TaskID\":\"x\"}\n")));
  // Waiting for this line makes sure that the signal meets a feeder that is already serving.
  ASSERT_EQ(waiting.ReadLine().rfind("listening on ", 0), 0u);
  ::kill(waiting.pid(), SIGTERM);
  // Code 1 is the feeder's own exit. Death by an unhandled SIGTERM would read as 128 + 15 = 143.
  EXPECT_EQ(waiting.Wait(), 1);
  EXPECT_NE(waiting.ReadAllErr().find("1 of 1 tasks unfinished"), std::string::npos);
}

}  // namespace
}  // namespace tidemark::dispatch
