#pragma once
// The end-to-end stack of the worker tests: the local VEX store, the task feeder (the dispatch
// core's task service fed from a task-list file) and a `tidemark` worker process configured by
// the test, all as real processes on 127.0.0.1 with ephemeral ports.
// Thread safety: one test thread.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/worker/child_process.h"
#include "integration/worker/store_fixture.h"
#include "util/crypto.h"

namespace tidemark::e2e {

using worker_test::ReadFile;
using worker_test::WriteFile;

// One line of the task list: TaskInfo field names as keys, byte fields in base64.
class TaskLine {
 public:
  TaskLine& Set(const std::string& key, const nlohmann::json& v) {
    j_[key] = v;
    return *this;
  }
  TaskLine& Bytes(const std::string& key, const std::string& raw) {
    j_[key] = util::Base64Encode(raw);
    return *this;
  }
  std::string Text() const { return j_.dump(); }

 private:
  nlohmann::json j_ = nlohmann::json::object();
};

struct FeederResult {
  std::string TaskID;
  bool succeeded = false;
  int64_t retries = 0;
  std::string error;
};

// Whether the store lets everyone read the object (a grant to "*" with READ).
inline bool PublicRead(kvo::vex::Client& client, const std::string& bucket, const std::string& key) {
  auto acl = client.GetObjectAcl(bucket, key);
  if (!acl.ok()) return false;
  for (const auto& g : acl->AccessControlList) {
    if (g.Grantee.size() == 1 && g.Grantee[0].Id == "*" &&
        std::find(g.Permission.begin(), g.Permission.end(), "READ") != g.Permission.end()) {
      return true;
    }
  }
  return false;
}

// The access-log line split into its key=value pairs (values may hold blanks).
inline std::map<std::string, std::string> ParseAccessLine(const std::string& line) {
  static const char* keys[] = {"request_id", "logid", "taskid", "task_type", "status", "cost_time", "object_size",
                               "src_bucket", "src_object", "src_endpoint", "src_region", "src_storage_class",
                               "dst_bucket", "dst_object", "dst_prefix", "dst_endpoint", "dst_storage_class",
                               "dst_acl", "strategy", "encryption_type", "skipped", "err_msg"};
  std::map<std::string, std::string> out;
  size_t pos = line.find("request_id=");
  if (pos == std::string::npos) return out;
  for (size_t k = 0; k < std::size(keys); ++k) {
    std::string key = std::string(keys[k]) + "=";
    if (line.compare(pos, key.size(), key) != 0) return {};
    size_t start = pos + key.size();
    size_t end = line.size();
    if (k + 1 < std::size(keys)) {
      end = line.find(std::string(" ") + keys[k + 1] + "=", start);
      if (end == std::string::npos) return {};
    }
    out[keys[k]] = line.substr(start, end - start);
    pos = end + 1;
  }
  return out;
}

class WorkerStack {
 public:
  explicit WorkerStack(std::vector<std::string> storeFaults = {}) : storeFaults_(std::move(storeFaults)) {}
  ~WorkerStack() {
    worker_.Kill();
    worker2_.Kill();
    feeder_.Kill();
  }

  // Empty on success.
  std::string StartStore() { return store_.Start(dir_.path(), storeFaults_); }
  worker_test::Store& store() { return store_; }
  const worker_test::TempDir& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ / name; }

  // Writes the task list and starts the feeder; empty on success.
  std::string StartFeeder(const std::vector<TaskLine>& tasks, int maxRetry = 1, int expireSeconds = 60) {
    std::string list;
    for (const auto& t : tasks) list += t.Text() + "\n";
    WriteFile(Path("tasks.jsonl"), list);
    taskCount_ = tasks.size();
    std::string err = feeder_.Start(testsupport::ToolPath("task-feeder"),
                                    {"--listen", "127.0.0.1:0", "--token", token_, "--tasks", Path("tasks.jsonl"),
                                     "--max-retry", std::to_string(maxRetry), "--expire", std::to_string(expireSeconds)},
                                    Path("feeder.out"), Path("feeder.err"));
    if (!err.empty()) return err;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream in(ReadFile(Path("feeder.out")));
      std::string line;
      while (std::getline(in, line)) {
        const std::string prefix = "listening on ";
        if (line.rfind(prefix, 0) == 0) {
          feederAddr_ = line.substr(prefix.size());
          return "";
        }
      }
      if (!feeder_.Running()) return "task-feeder exited: " + ReadFile(Path("feeder.err"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "task-feeder printed no listening line";
  }

  // Writes agent.conf for a worker of the feeder and starts `tidemark -c`; `extra` lines go
  // into the [Worker] section and replace the defaults of the same key.
  // `logDir` names the log directory under the test directory (a second worker of one test
  // logs apart from the first).
  std::string StartWorker(const std::map<std::string, std::string>& workerKeys = {},
                          const std::string& agentExtra = "", const std::string& logDir = "log") {
    return startWorkerIn(worker_, workerKeys, agentExtra, logDir, "conf");
  }
  // A second worker process beside the first one (same feeder, own configuration and log
  // directories).
  std::string StartSecondWorker(const std::map<std::string, std::string>& workerKeys, const std::string& logDir) {
    return startWorkerIn(worker2_, workerKeys, "", logDir, "conf-" + logDir);
  }
  ChildProcess& secondWorker() { return worker2_; }

 private:
  std::string startWorkerIn(ChildProcess& proc, const std::map<std::string, std::string>& workerKeys,
                            const std::string& agentExtra, const std::string& logDir, const std::string& confDir) {
    std::map<std::string, std::string> w = {
        {"AgentServer", "127.0.0.1"},      {"ShutdownTimeout", "30"},       {"RenewTaskInterval", "2"},
        {"RPCRequestInterval", "20"},      {"RPCFreeRequestInterval", "100"}, {"MaxConcurrency", "4"},
        {"MaxBandWidth", "1000"},          {"RPCRequestMaxTasks", "8"},     {"MigrateMaxRetryTimes", "3"},
        {"MultiMaxConcurrency", "4"},      {"BlockSize", std::to_string(kBlockSize)},
        {"MaxMemUsed", "1"},               {"MemUsedThreshHold", "1"},
    };
    for (const auto& [k, v] : workerKeys) w[k] = v;
    std::string port = feederAddr_.substr(feederAddr_.rfind(':') + 1);
    std::string conf = "[Log]\nLogPath = " + Path(logDir) + "\nLogLevel = TRACE\nLogSave = 3\n";
    conf += "[Agent]\nType = worker\nMaxCpus = 2\nRPCServerListenPort = " + port + "\nSecurityToken = " + token_ + "\n";
    conf += agentExtra;
    conf += "[Worker]\n";
    for (const auto& [k, v] : w) conf += k + " = " + v + "\n";
    WriteFile(Path(confDir + "/agent.conf"), conf);
    return proc.Start(testsupport::ToolPath("tidemark"), {"-c", Path(confDir)}, Path(confDir + "/worker.out"),
                      Path(confDir + "/worker.err"));
  }

 public:

  // The feeder's result lines once every task has finished (it then exits 0).
  std::vector<FeederResult> WaitResults(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<FeederResult> out;
      std::istringstream in(ReadFile(Path("feeder.out")));
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty() || line[0] != '{') continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        FeederResult r;
        r.TaskID = j.value("TaskID", "");
        r.succeeded = j.value("succeeded", false);
        r.retries = j.value("retries", int64_t{0});
        r.error = j.value("error", "");
        out.push_back(r);
      }
      if (out.size() >= taskCount_ || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::optional<int> FeederExit(std::chrono::milliseconds d = std::chrono::seconds(10)) { return feeder_.WaitExit(d); }
  ChildProcess& worker() { return worker_; }

  std::string WorkerLog(const std::string& logDir = "log") const { return ReadFile(dir_ / (logDir + "/worker.log.wf")); }
  // Access lines by migration-task id (tests give every task its own).
  std::map<std::string, std::map<std::string, std::string>> AccessLines(const std::string& logDir = "log") const {
    std::map<std::string, std::map<std::string, std::string>> out;
    std::istringstream in(ReadFile(dir_ / (logDir + "/worker.log")));
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("[NOTICE]") == std::string::npos) continue;
      auto kv = ParseAccessLine(line);
      if (!kv.empty()) out[kv["taskid"]] = kv;
    }
    return out;
  }

  static constexpr int64_t kBlockSize = 64 * 1024;

 private:
  std::vector<std::string> storeFaults_;
  worker_test::TempDir dir_;
  worker_test::Store store_;
  ChildProcess feeder_;
  ChildProcess worker_;
  ChildProcess worker2_;
  std::string feederAddr_;
  std::string token_ = "e2e-worker-token";
  size_t taskCount_ = 0;
};

}  // namespace tidemark::e2e
