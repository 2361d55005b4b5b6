#pragma once
// The end-to-end stack of the agent tests, all real processes on 127.0.0.1: the local control
// plane, the local VEX store, a `tidemark` agent (optionally with its own worker) and any number
// of separate worker processes. Source objects live in one bucket of the store and are copied
// into another, so every copy can be checked byte for byte.
// Thread safety: one test thread.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/worker/child_process.h"
#include "kvo/vex_client.h"
#include "support/control_plane_process.h"
#include "support/free_port.h"
#include "support/vex_store_process.h"

namespace tidemark::e2e {

inline std::string ReadAllFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

using testsupport::FreeLoopbackPort;

// Deterministic object bytes: the name seeds the pattern, so every copy can be recomputed.
inline std::string ObjectBytes(const std::string& name, size_t size) {
  std::string out(size, '\0');
  uint64_t x = std::hash<std::string>{}(name) | 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// Query-component escaping of an object name for a list line.
inline std::string EscapeName(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct StackOptions {
  int64_t sliceLines = 4;
  std::vector<std::string> controlPlaneArgs;
  std::vector<std::string> storeFaults;
  int64_t tokenTtlSeconds = 0;
  // The control plane hands out the store's session key for list-file uploads and reads the
  // uploaded lists back (directory listings).
  bool uploadStore = false;
};

class AgentStack {
 public:
  static constexpr const char* kSrcBucket = "source";
  static constexpr const char* kDstBucket = "target";
  static constexpr const char* kRpcToken = "e2e-agent-rpc-token";
  static constexpr const char* kListBucket = "objectlist-temp";

  explicit AgentStack(StackOptions o = {}) : opts_(std::move(o)) {
    static int seq = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("tm-agent-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++seq));
    std::filesystem::create_directories(dir_);
  }
  ~AgentStack() {
    for (auto& w : workers_) w->Kill();
    agent_.Kill();
    cp_.reset();
    store_.reset();
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Starts the store and puts `objects` (name -> size) into the source bucket.
  void StartStore(const std::map<std::string, size_t>& objects) {
    testsupport::VexStoreOptions so;
    so.faults = opts_.storeFaults;
    std::string err;
    store_ = testsupport::VexStoreProcess::Start(so, &err);
    ASSERT_TRUE(store_) << err;
    auto client = kvo::vex::NewClient(store_->accessKey(), store_->secretKey(), store_->endpoint());
    ASSERT_TRUE(client.ok());
    client_ = *client;
    for (const auto& [name, size] : objects) {
      auto put = client_->PutObjectFromString(kSrcBucket, name, ObjectBytes(name, size), nullptr);
      ASSERT_TRUE(put.ok()) << name << ": " << put.error().text();
    }
  }

  // A task copying the listed objects from the source bucket into the target bucket.
  testsupport::ControlPlaneTask CopyTask(const std::string& id, const std::map<std::string, size_t>& objects) {
    testsupport::ControlPlaneTask t;
    t.taskId = id;
    t.srcProvider = "VEX";
    t.srcBucket = kSrcBucket;
    t.srcEndpoint = store_->endpoint();
    t.dstBucket = kDstBucket;
    t.dstEndpoint = store_->endpoint();
    t.dstPrefix = id;
    t.dstStorageClass = "STANDARD";
    t.srcAccessKey = store_->accessKey();
    t.srcSecretKey = store_->secretKey();
    t.dstAccessKey = store_->accessKey();
    t.dstSecretKey = store_->secretKey();
    for (const auto& [name, size] : objects) t.lines.push_back(EscapeName(name) + " STANDARD " + std::to_string(size));
    return t;
  }

  void StartControlPlane(const std::vector<testsupport::ControlPlaneTask>& tasks) {
    testsupport::ControlPlaneOptions o;
    o.tasks = tasks;
    o.sliceLines = opts_.sliceLines;
    o.tokenTtlSeconds = opts_.tokenTtlSeconds;
    o.extraArgs = opts_.controlPlaneArgs;
    if (opts_.uploadStore) {
      o.uploadEndpoint = store_->endpoint();
      o.uploadBucket = kListBucket;
      o.uploadAccessKey = store_->sessionAccessKey();
      o.uploadSecretKey = store_->sessionSecretKey();
      o.uploadSessionToken = store_->sessionToken();
    }
    std::string err;
    cp_ = testsupport::ControlPlaneProcess::Start(o, &err);
    ASSERT_TRUE(cp_) << err;
  }

  // Starts the agent; `agentKeys` replace or add [Agent] keys, `flow` is the [FlowControl] text.
  void StartAgent(bool mixWorker, const std::map<std::string, std::string>& agentKeys = {},
                  const std::string& flow = "QPS = 100000\nBandWidth = 100000\nFlowControlInterval = 1\n") {
    port_ = FreeLoopbackPort();
    std::map<std::string, std::string> a = {
        {"Type", "agent"},
        {"MixWoker", mixWorker ? "true" : "false"},
        {"MaxCpus", "2"},
        {"RPCServerListenPort", std::to_string(port_)},
        {"DispatchConcurrency", "2"},
        {"LocalBufferTaskSize", "50"},
        {"OnlineTaskMaxNum", "100"},
        {"TaskExpireTime", "30"},
        {"DispatchMaxRetryTimes", "3"},
        {"SecurityToken", kRpcToken},
        {"DataPath", Path("agent-data")},
        {"RsaPrivateKeyFile", cp_->privateKeyPath()},
        {"DispatchPassIntervalMs", "200"},
        {"ReportIntervalMs", "200"},
        {"TaskUpdateMaxFailedNum", "100"},
        {"StopGenWhenMaxRetry", "20"},
    };
    for (const auto& [k, v] : agentKeys) a[k] = v;
    std::string conf = "[Account]\nAccessKeyID = " + cp_->accessKey() + "\nSecretAccessKey = " + cp_->secretKey() +
                       "\n[Server]\nHost = " + cp_->endpoint() + "\n" + LogSection("agent-log") + "[Agent]\n";
    for (const auto& [k, v] : a) conf += k + " = " + v + "\n";
    conf += WorkerSection() + "[FlowControl]\n" + flow;
    if (metrics_) {
      agentMetrics_ = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
      conf += "[Metrics]\nListenAddress = " + agentMetrics_ + "\n";
    }
    std::filesystem::create_directories(Path("agent-conf"));
    std::ofstream(Path("agent-conf/agent.conf")) << conf;
    std::string err = agent_.Start(testsupport::ToolPath("tidemark"), {"-c", Path("agent-conf")},
                                   Path("agent.out"), Path("agent.err"));
    ASSERT_EQ(err, "");
    ASSERT_TRUE(WaitFor([&] { return ReadAllFile(Path("agent-log/agent.log")).find("agent start success") !=
                                       std::string::npos; },
                        std::chrono::seconds(20)))
        << ReadAllFile(Path("agent.out"));
  }

  // A separate worker process of the agent; returns its index.
  size_t StartWorker() {
    const size_t i = workers_.size();
    const std::string name = "worker" + std::to_string(i);
    std::string conf = LogSection(name + "-log") + "[Agent]\nType = worker\nMaxCpus = 2\nRPCServerListenPort = " +
                       std::to_string(port_) + "\nSecurityToken = " + kRpcToken +
                       "\nRsaPrivateKeyFile = " + cp_->privateKeyPath() + "\n" + WorkerSection();
    if (metrics_) {
      workerMetrics_.push_back("127.0.0.1:" + std::to_string(FreeLoopbackPort()));
      conf += "[Metrics]\nListenAddress = " + workerMetrics_.back() + "\n";
    }
    std::filesystem::create_directories(Path(name + "-conf"));
    std::ofstream(Path(name + "-conf/agent.conf")) << conf;
    workers_.push_back(std::make_unique<ChildProcess>());
    EXPECT_EQ(workers_.back()->Start(testsupport::ToolPath("tidemark"), {"-c", Path(name + "-conf")},
                                     Path(name + ".out"), Path(name + ".err")),
              "");
    return i;
  }

  // Polls until `done` holds or the limit passes.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }

  bool WaitTaskDone(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(90)) {
    return WaitFor([&] { return cp_->TaskStatus(id).value("dispatchDone", false); }, limit);
  }

  // Every listed object arrived in the target bucket under the task's prefix with its bytes.
  void ExpectCopied(const std::string& id, const std::map<std::string, size_t>& objects) {
    for (const auto& [name, size] : objects) {
      auto got = client_->GetObject(kDstBucket, id + "/" + name);
      ASSERT_TRUE(got.ok()) << name << ": " << got.error().text();
      auto body = net::ReadAll(*got->Body);
      ASSERT_TRUE(body.ok());
      EXPECT_TRUE(*body == ObjectBytes(name, size)) << name << " differs";
    }
  }

  // No secret key of the store (nor its session token) or of the control-plane account, and no
  // agent token in a URL, appears in any log or output of the agent and its workers.
  void ExpectNoSecrets() const {
    const std::vector<std::string> secrets = {store_->secretKey(), store_->sessionSecretKey(), store_->sessionToken(),
                                              cp_->secretKey(), "agentToken="};
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (!e.is_regular_file()) continue;
      const std::string path = e.path().string();
      if (path.find("-log/") == std::string::npos && path.find(".out") == std::string::npos &&
          path.find(".err") == std::string::npos)
        continue;
      const std::string text = ReadAllFile(path);
      for (const auto& s : secrets) {
        size_t at = text.find(s);
        // A masked token is fine; anything else after the key is a leak.
        if (s == "agentToken=" && at != std::string::npos && text.compare(at + s.size(), 6, "******") == 0) continue;
        EXPECT_EQ(at, std::string::npos) << s << " in " << path;
      }
    }
  }

  std::string AgentLog() const { return ReadAllFile(Path("agent-log/agent.log")); }
  std::string AgentWarnings() const { return ReadAllFile(Path("agent-log/agent.wf.log")); }
  testsupport::ControlPlaneProcess& cp() { return *cp_; }
  testsupport::VexStoreProcess& store() { return *store_; }
  kvo::vex::Client& client() { return *client_; }
  ChildProcess& agent() { return agent_; }
  ChildProcess& worker(size_t i) { return *workers_[i]; }

  // Metrics listeners for the agent and the workers started after this call.
  void EnableMetrics() { metrics_ = true; }
  const std::string& agentMetrics() const { return agentMetrics_; }
  const std::string& workerMetrics(size_t i) const { return workerMetrics_.at(i); }

 private:
  std::string LogSection(const std::string& dir) const {
    return "[Log]\nLogPath = " + Path(dir) + "\nLogLevel = TRACE\nLogSave = 3\n";
  }
  static std::string WorkerSection() {
    return "[Worker]\nAgentServer = 127.0.0.1\nShutdownTimeout = 5\nRenewTaskInterval = 1\n"
           "RPCRequestInterval = 20\nRPCFreeRequestInterval = 100\nMaxConcurrency = 4\nMaxBandWidth = 10000\n"
           "RPCRequestMaxTasks = 8\nMigrateMaxRetryTimes = 2\nMultiMaxConcurrency = 4\nBlockSize = 65536\n"
           "ConnectTimeout = 5\nMaxMemUsed = 1\nMemUsedThreshHold = 0\n";
  }

  StackOptions opts_;
  std::filesystem::path dir_;
  std::unique_ptr<testsupport::VexStoreProcess> store_;
  std::unique_ptr<testsupport::ControlPlaneProcess> cp_;
  std::shared_ptr<kvo::vex::Client> client_;
  ChildProcess agent_;
  std::vector<std::unique_ptr<ChildProcess>> workers_;
  int port_ = 0;
  bool metrics_ = false;
  std::string agentMetrics_;
  std::vector<std::string> workerMetrics_;
};

}  // namespace tidemark::e2e
