#pragma once
// The agent configuration: one record with six sections, read from agent.conf by the
// configuration reader, corrected once at start-up by CheckValid and partly refreshed by the
// reload loop (AutoLoad). Field names are the keys of the file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/atomic_value.h"
#include "util/format.h"
#include "util/result.h"
#include "util/units.h"

namespace tidemark::config {

// Control-plane host used when Server.Host is left empty.
inline constexpr const char* kDefaultServerHost = "api.tidemark.io";
// Control-plane path prefix used when Server.Path is left empty.
inline constexpr const char* kDefaultServerPath = "/v1/agent";

// Thread safety: plain values (credentials; printed masked).
struct AccountConf {
  std::string AccessKeyID;
  std::string SecretAccessKey;
};

// Thread safety: plain values, fixed after start-up.
struct LogConf {
  std::string LogPath;
  std::string LogLevel;
  int64_t LogSave = 0;
};

// Thread safety: plain values, fixed after start-up.
struct ServerConf {
  std::string Host;
  std::string Path;
};

// Thread safety: fixed after start-up except TaskUpdateMaxFailedNum and StopGenWhenMaxRetry,
// which the reload replaces atomically.
struct AgentConf {
  std::string Type;
  bool MixWoker = false;
  int64_t MaxCpus = 0;
  int64_t RPCServerListenPort = 0;
  int64_t RequestTaskInterval = 0;  // accepted, unused
  int64_t UpdateTaskInterval = 0;   // accepted, unused
  int64_t DispatchConcurrency = 0;
  std::vector<std::string> MigrationTaskList;
  int64_t LocalBufferTaskSize = 0;
  int64_t OnlineTaskMaxNum = 0;
  int64_t TaskExpireTime = 0;  // seconds
  int32_t DispatchMaxRetryTimes = 0;
  std::string SecurityToken;
  std::string DataPath;
  std::string SrcInternalEndpoint;
  std::string DstInternalEndpoint;
  AtomicInt64 TaskUpdateMaxFailedNum;
  AtomicInt64 StopGenWhenMaxRetry;
  int64_t ConfAutoLoadInterval = 0;  // seconds
  int64_t FileSystemMaxCountPerfile = 0;
  std::string AgentTempBucketEndpoint;  // accepted, unused
  std::string RsaPrivateKeyFile;
  // Pauses of the agent's loops in milliseconds (0: 10000 each): after a dispatch pass with
  // work, and between two rounds of progress reports. The other pauses scale with them.
  int64_t DispatchPassIntervalMs = 0;
  int64_t ReportIntervalMs = 0;
  int64_t RPCReadTimeout = 0;     // seconds a worker has to finish a handshake or frame; 30 when 0 or less
  int64_t RPCMaxConnections = 0;  // task-service connections at once; 1024 when 0 or less
};

// The file's [Worker] keys; the worker role derives its own record from them
// (worker_config.h). Units here are those of the file. Thread safety: plain values.
struct WorkerConf {
  std::string AgentServer;
  int64_t ShutdownTimeout = 0;         // seconds
  int64_t RenewTaskInterval = 0;       // seconds
  int64_t RPCRequestInterval = 0;      // milliseconds
  int64_t RPCFreeRequestInterval = 0;  // milliseconds
  int64_t MaxConcurrency = 0;
  int64_t MaxBandWidth = 0;  // megabits per second
  int64_t RPCRequestMaxTasks = 0;
  int64_t MigrateMaxRetryTimes = 0;
  int64_t MultiMaxConcurrency = 0;
  int64_t BlockSize = 0;  // bytes
  int64_t ConnectTimeout = 0;         // seconds
  int64_t KeepAlive = 0;              // seconds
  int64_t IdleConnTimeout = 0;        // seconds
  int64_t TLSHandshakeTimeout = 0;    // seconds
  int64_t ResponseHeaderTimeout = 0;  // seconds
  bool InsecureSkipVerify = false;
  int64_t GetValidAddrsMaxNum = 0;
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  int64_t MaxMemUsed = 0;         // GiB
  int64_t MemUsedThreshHold = 0;  // GiB
  // Optional: "scheme://host[:port]" of the Kodo management (stat) host for other regions and
  // tests; empty means the Kodo clients' default, http://rs.qbox.me.
  std::string KodoManagementHost;
  // Optional: carry the source objects' user metadata over as x-kvo-meta-<name> (off: dropped).
  bool CopyUserMeta = false;
  // Optional: no CRC-64 values are taken (nor recorded); only to measure what the content proof costs.
  bool SkipContentProof = false;
  int64_t RPCCallTimeout = 0;     // seconds a call to the task service may wait; 60 when 0 or less
  // Multipart uploads left by an earlier worker: resumed when provably safe (on unless set
  // false), with this margin for clock skew between source and store (seconds; the default
  // when negative); uploads of a key that are not resumed are aborted past the age (seconds;
  // the default when 0 or less).
  bool ResumeMultipartUploads = true;
  int64_t ResumeClockSkew = 900;
  int64_t StaleUploadAge = 604800;
  // Optional: fetches that tasks steer (source endpoints and URLs, destination endpoints) may
  // not reach private, loopback or link-local addresses (off by default: sources inside the
  // operator's own network are common); hosts or patterns listed in InternalAccessWhites
  // (one per line) stay reachable for the URL sources.
  bool IsCheckInternalIP = false;
  std::vector<std::string> InternalAccessWhites;
};

// Thread safety: the three totals are replaced atomically by the reload; the bucket list is
// fixed after start-up (fresh lists are read into a separate record at each reload).
struct FlowControlConf {
  AtomicInt64 QPS;
  AtomicInt64 BandWidth;  // megabits per second in the file, bytes per second after CheckValid
  AtomicInt64 FlowControlInterval;  // seconds
  std::vector<std::string> BucketFlowControl;  // "bucket:qps:mbps:seconds"
};

// Optional section: where the agent and the worker serve "GET /metrics" ("host:port"; empty:
// no metrics listener).
struct MetricsConf {
  std::string ListenAddress;
};

// Thread safety: see the sections; CheckValid runs before other threads exist.
struct Configure {
  AccountConf Account;
  LogConf Log;
  ServerConf Server;
  AgentConf Agent;
  WorkerConf Worker;
  FlowControlConf FlowControl;
  MetricsConf Metrics;

  // Checks and corrects in place; correction lines go to `out` (standard output in the process).
  Status CheckValid(std::ostream& out);
  Status CheckValid();

  bool RunsAgentRole() const { return Agent.Type == "agent"; }
  bool RunsWorkerRole() const { return Agent.Type == "worker" || Agent.MixWoker; }
};

// The process-wide agent configuration.
Configure& AgentCfg();

// Reads the file at `path` into `target` (syntax of config/reader.h).
Status LoadConfigure(Configure& target, const std::string& path);

// Megabits per second to bytes per second (util/units.h), the one conversion of every quota.
using util::MbpsToBytesPerSecond;

// One bucket's admission quota parsed from a BucketFlowControl entry.
// Thread safety: plain value.
struct QuotaCfg {
  int64_t QPS = 0;
  int64_t Bandwidth = 0;  // bytes per second
  int64_t FlowcontrolInterval = 0;
  bool operator==(const QuotaCfg&) const = default;
};
std::string FormatValue(const QuotaCfg& q, const util::FormatSpec& verbSpec);

using BucketQuotaMap = std::unordered_map<std::string, QuotaCfg>;

// Parses bucket entries into the process-wide BucketFlowControlMap (replaced whole);
// malformed entries are skipped. Always succeeds.
Status LoadBucketFowControl(const std::vector<std::string>& entries);
// A snapshot of the process-wide BucketFlowControlMap. Thread-safe.
BucketQuotaMap BucketFlowControlMap();
// Parses entries without touching the process-wide map (what LoadBucketFowControl stores).
BucketQuotaMap ParseBucketFlowControl(const std::vector<std::string>& entries);

// What the reload loop needs from the roles above this module. The two apply steps are
// chosen by the role the process runs (cfg's Type and MixWoker, not the fresh file's).
// Thread safety: the callbacks are invoked from the reload thread only.
struct AutoLoadHooks {
  // Agent role: push fresh quotas into the task manager (loadFlowControl).
  std::function<bool(Configure& cfg, const Configure& fresh)> loadFlowControl;
  // Worker role: push fresh rations into the worker flow control (loadClientFlowControl).
  std::function<bool(Configure& cfg, const Configure& fresh)> loadClientFlowControl;
  // Sleeps for the given time; returning false ends the loop (tests). Default: real sleep.
  std::function<bool(std::chrono::seconds)> sleep;
};

// The reload loop: first reload 60 s after the call, then every ConfAutoLoadInterval seconds.
// Returns only when the interval is not positive or the sleep hook says stop.
void AutoLoad(Configure& cfg, const std::string& cfgPath, const AutoLoadHooks& hooks);

// Records print with every credential masked.
std::string FormatValue(const AccountConf& v, const util::FormatSpec& verbSpec);
std::string FormatValue(const LogConf& v, const util::FormatSpec& verbSpec);
std::string FormatValue(const ServerConf& v, const util::FormatSpec& verbSpec);
std::string FormatValue(const AgentConf& v, const util::FormatSpec& verbSpec);
std::string FormatValue(const WorkerConf& v, const util::FormatSpec& verbSpec);
std::string FormatValue(const FlowControlConf& v, const util::FormatSpec& verbSpec);
std::string FormatValue(const Configure& v, const util::FormatSpec& verbSpec);

}  // namespace tidemark::config
