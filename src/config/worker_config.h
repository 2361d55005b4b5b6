#pragma once
// The worker configuration: not read from a file but derived from the agent configuration
// (agentCfg2WorkerCfg) and then checked, which converts its units. Units are those after
// CheckValid. The process-wide instance is Cfg().
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "config/configure.h"
#include "util/format.h"
#include "util/result.h"

namespace tidemark::config {

// Thread safety: plain values, fixed after start-up.
struct WorkerServerConf {
  std::string LogPath;  // not used for the worker logger
  std::string LogLevel;
  int64_t LogSave = 0;
  int64_t MaxCpus = 0;
};

// The worker's HTTP client for source fetches and the address guard. Thread safety: plain values.
struct WorkerHTTPConf {
  int64_t ConnectTimeout = 0;         // seconds
  int64_t KeepAlive = 0;              // seconds
  int64_t IdleConnTimeout = 0;        // seconds
  int64_t TLSHandshakeTimeout = 0;    // seconds
  int64_t ResponseHeaderTimeout = 0;  // seconds
  bool InsecureSkipVerify = false;
  int64_t GetValidAddrsMaxNum = 0;
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
};

// Thread safety: plain values, fixed after start-up.
struct WorkerWorkerConf {
  std::string MigrationServer;         // "host:port" of the agent's task service
  int64_t ShutdownTimeout = 0;         // seconds
  int64_t RenewTaskInterval = 0;       // seconds
  int64_t RPCRequestInterval = 0;      // milliseconds
  int64_t RPCFreeRequestInterval = 0;  // milliseconds
  int64_t MaxConcurrency = 0;
  std::string BandWidthType;  // always "absolute"
  int64_t MemoryPercentage = 0;  // always 0
  int64_t MaxBandWidth = 0;  // bytes per second
  int64_t MaxTasks = 0;
  int64_t MaxRetry = 0;
  std::string SecurityToken;
  int64_t ConfAutoLoadInterval = 0;  // always 0
  bool IsCheckInternalIP = false;                 // [Worker] IsCheckInternalIP (off by default)
  std::vector<std::string> InternalAccessWhites;  // [Worker] InternalAccessWhites
  int64_t MemUsedThreshHold = 0;  // bytes
  int64_t MaxMemUsed = 0;         // bytes
  std::string KodoManagementHost;  // empty: the Kodo default
  bool CopyUserMeta = false;
  bool SkipContentProof = false;
  int64_t RPCCallTimeout = 0;     // seconds; 0 or less: the default of 60
};

inline constexpr int64_t kDefaultResumeClockSkew = 900;     // 15 minutes
inline constexpr int64_t kDefaultStaleUploadAge = 604800;   // 7 days

// Thread safety: plain values.
struct WorkerMigrationConf {
  int64_t MultiMaxConcurrency = 0;
  int64_t BlockSize = 0;  // bytes
  bool ResumeMultipartUploads = true;
  int64_t ResumeClockSkew = kDefaultResumeClockSkew;  // seconds
  int64_t StaleUploadAge = kDefaultStaleUploadAge;    // seconds
};

// Thread safety: written once by the process entry before the worker threads start, then
// only read.
struct WorkerConfigure {
  WorkerServerConf Server;
  WorkerHTTPConf HTTP;
  WorkerWorkerConf Worker;
  WorkerMigrationConf Migration;

  // Checks and converts units in place; lines go to `out` (standard output in the process).
  Status CheckValid(std::ostream& out);
  Status CheckValid();
};

// 15 GiB and 50 GiB: the memory watchdog threshold and the memory ration when not configured.
inline constexpr int64_t kDefaultMemUsedThreshHold = 16106127360LL;
inline constexpr int64_t kDefaultMaxMemUsed = 53687091200LL;
inline constexpr int64_t kGiB = 1073741824LL;

// Pure derivation of the worker record from the agent record.
WorkerConfigure agentCfg2WorkerCfg(const Configure& agent);

// The process-wide worker configuration (all zero in the agent-only role).
WorkerConfigure& Cfg();

// Records print with the security token masked.
std::string FormatValue(const WorkerServerConf& v, const util::FormatSpec& verbSpec);
std::string FormatValue(const WorkerHTTPConf& v, const util::FormatSpec& verbSpec);
std::string FormatValue(const WorkerWorkerConf& v, const util::FormatSpec& verbSpec);
std::string FormatValue(const WorkerMigrationConf& v, const util::FormatSpec& verbSpec);
std::string FormatValue(const WorkerConfigure& v, const util::FormatSpec& verbSpec);

}  // namespace tidemark::config
