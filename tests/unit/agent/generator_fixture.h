/*
 * Bundles a recording HTTP server, a data directory, a task manager and an AgentGenerator into one
 * Rig per test. A request is reduced to an operation name, looked up in a table of replies and
 * answered from there, or with 404 if the test set nothing for it. The same operation name later
 * picks requests out of the record, so tests script and check by one key. Replies may be replaced
 * between calls and apply from the next request on.
 */
#pragma once
// A scripted control plane on 127.0.0.1 for the generator's unit tests: each operation answers
// with the JSON the test set for it, and every request is recorded.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "agent/task_generator.h"
#include "support/mini_http_server.h"

namespace tidemark::agent::testing {

// The test sets replies while the server's callback looks them up, so mu_ guards replies_. The
// recorded requests are kept by server_ and not under this lock.
class ScriptedControlPlane {
 public:
  using Reply = std::function<testsupport::MiniReply(const testsupport::MiniRequest&)>;

  ScriptedControlPlane()
      : server_([this](const testsupport::MiniRequest& r) { return handle(r); }) {}

  // Answers the operation named by the query key with this JSON body (status 200).
  void Answer(const std::string& op, const std::string& json) {
    std::lock_guard<std::mutex> l(mu_);
    replies_[op] = [json](const testsupport::MiniRequest&) {
      testsupport::MiniReply r;
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = json;
      return r;
    };
  }
  void AnswerWith(const std::string& op, Reply reply) {
    std::lock_guard<std::mutex> l(mu_);
    replies_[op] = std::move(reply);
  }
  // Counts requests whether they were answered or got a 404.
  int Count(const std::string& op) const {
    int n = 0;
    for (const auto& r : server_.requests()) n += OperationOf(r) == op;
    return n;
  }
  std::vector<testsupport::MiniRequest> Requests(const std::string& op) const {
    std::vector<testsupport::MiniRequest> out;
    for (const auto& r : server_.requests()) {
      if (OperationOf(r) == op) out.push_back(r);
    }
    return out;
  }
  size_t Total() const { return server_.requests().size(); }
  std::string host() const { return server_.address(); }
  std::string url() const { return server_.url(); }

  // Wrapping the query in "&" makes both searches match whole keys only: "listTask=&agentToken=t"
  // becomes "&listTask=&agentToken=t&", which contains "&listTask=&". A key that has a value, such
  // as "update=1", does not match. Requests that name no known operation go by their path.
  static std::string OperationOf(const testsupport::MiniRequest& r) {
    for (const char* op : {"initialization", "listTask", "update", "fsNotify", "quit", "getUploadSTS"}) {
      const std::string q = "&" + r.query + "&";
      if (q.find(std::string("&") + op + "=&") != std::string::npos ||
          q.find(std::string("&") + op + "&") != std::string::npos)
        return op;
    }
    return r.path;
  }

 private:
  testsupport::MiniReply handle(const testsupport::MiniRequest& r) {
    Reply reply;
    {
      // The reply is copied under the lock and called after it is released, so a reply may take
      // its time, or set another reply, without blocking on mu_. With no entry the copy stays
      // empty and the 404 below is sent.
      std::lock_guard<std::mutex> l(mu_);
      auto it = replies_.find(OperationOf(r));
      if (it != replies_.end()) reply = it->second;
    }
    if (reply) return reply(r);
    testsupport::MiniReply nf;
    nf.status = 404;
    nf.reason = "Not Found";
    return nf;
  }

  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  // Declared last so that it is built after the mutex and the table and destroyed before them; its
  // callback uses both.
  testsupport::MiniHttpServer server_;
};

// A temporary data directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // The process id keeps test programs that run side by side apart, and the counter separates
    // directories within one program. The counter is not atomic, so directories should be made
    // from one thread at a time.
    static int seq = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("tm-agent-" + std::to_string(::getpid()) + "-" + std::to_string(++seq));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string path() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Creates no directories, so name has to be a file directly inside the directory.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
  }

 private:
  std::filesystem::path path_;
};

// The expiry time of 60 and the 3 retries reappear in the transfer tasks that tests check. A
// buffer size of 100 limits how much one read pass takes, so tests with longer lists raise it.
inline GeneratorSettings TestSettings(const std::string& host, const std::string& dataPath) {
  GeneratorSettings s;
  s.AccessKeyID = "AKTEST";
  s.SecretAccessKey = "SKTEST-secret";
  s.ServerHost = host;
  s.DataPath = dataPath;
  s.LocalBufferTaskSize = 100;
  s.DispatchConcurrency = 2;
  s.TaskExpireTime = 60;
  s.DispatchMaxRetryTimes = 3;
  s.Pace = GeneratorPace::None();
  return s;
}

// The default rate is high enough not to hold back a test. A qps of 0 gives a manager that admits
// nothing.
inline std::shared_ptr<dispatch::TaskManager> NewTaskManager(int64_t online = 1000, int64_t qps = 1000000) {
  auto tm = std::make_shared<dispatch::TaskManager>(online, dispatch::QuotaCfg{qps, int64_t{1} << 50, 1},
                                                    dispatch::SystemUnixSeconds, nullptr);
  EXPECT_TRUE(tm->Init().ok());
  return tm;
}

// A generator over a scripted control plane and a temporary data directory.
struct Rig {
  ScriptedControlPlane cp;
  TempDir dir;
  std::shared_ptr<dispatch::TaskManager> tm = NewTaskManager();
  net::HttpClient http;
  std::unique_ptr<AgentGenerator> gen;

  // The host and data directory are overwritten even in custom settings, so a caller can leave
  // them blank. The generator is made in the body, when the server, directory and task manager
  // already exist.
  explicit Rig(GeneratorSettings* custom = nullptr) {
    GeneratorSettings s = custom ? *custom : TestSettings(cp.host(), dir.path());
    s.ServerHost = cp.host();
    s.DataPath = dir.path();
    gen = std::make_unique<AgentGenerator>(s, tm, http);
    // A fixed time, so that creation times and the task IDs containing them can be predicted.
    gen->SetClock([] { return int64_t{1700000000}; });
  }
};

}  // namespace tidemark::agent::testing
