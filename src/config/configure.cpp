/*
 * Loads and corrects the configuration, holds the process-wide bucket quotas, reloads selected
 * settings at run time and prints the records. LoadConfigure fills a record from a file;
 * CheckValid then corrects it in place, converts the bandwidth and publishes the bucket quotas.
 * AutoLoad afterwards polls the file and carries changes into the live record through atomic
 * stores and the caller's hooks. The quota map sits behind a mutex, and readers get a copy of it.
 */
#include "config/configure.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include "config/configure_schema.h"
#include "config/corrections.h"
#include "config/dir_check.h"
#include "config/reader.h"
#include "config/record_format.h"
#include "log/log.h"

namespace tidemark::config {
namespace {

// The process-wide bucket quotas; replaced whole by every parse.
struct BucketQuotaStore {
  std::mutex mu;
  BucketQuotaMap map;
};

// The caller locks mu before it touches map.
BucketQuotaStore& BucketStore() {
  static BucketQuotaStore* store = new BucketQuotaStore();  // never destroyed: threads may outlive main
  return *store;
}

// Signed decimal 64-bit, the whole text, no blanks or underscores.
bool ParseDecimal64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A sign alone has no digits and is refused.
  if (i == s.size()) return false;
  uint64_t n = 0;
  // A negative number may have a magnitude of 2^63, one more than a positive one, as the signed
  // 64-bit range is not symmetric.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const unsigned d = static_cast<unsigned>(s[i] - '0');
    // Tested before the multiplication, so n cannot wrap. For a positive number with n =
    // 922337203685477580, the digit 7 gives (limit - 7) / 10 = n and passes, while 8 gives one
    // less and is refused.
    if (n > (limit - d) / 10) return false;
    n = n * 10 + d;
  }
  // Negating in uint64_t is well defined even for 2^63, where negating an int64_t would overflow.
  // out is written on success only, so a refused text leaves it as it was.
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

}  // namespace

// Creation is thread-safe, but the record itself has no lock: while other threads read it, only
// its atomic fields may be changed.
Configure& AgentCfg() {
  static Configure* cfg = new Configure();  // never destroyed: threads may outlive main
  return *cfg;
}

// Does not run CheckValid, so values are as read: FlowControl.BandWidth is not yet converted, and
// the AutoLoad hooks receive it that way.
Status LoadConfigure(Configure& target, const std::string& path) {
  return ReadFileInto(ConfigureSchema(target), path);
}

Status Configure::CheckValid() { return CheckValid(std::cout); }

// Stops at the first failure and keeps the corrections made so far. The bucket quotas are
// published last, so a refused configuration leaves the previous ones in force.
Status Configure::CheckValid(std::ostream& out) {
  Status st = EnsureDirectory(Log.LogPath, "\"LogPath\" not correct, error: %s\n",
                              "\"LogPath\" not exit, create failed: %s\n", out);
  if (!st.ok()) return st;
  // The data directory is checked, and created if need be, for the type "agent" alone.
  if (Agent.Type == "agent") {
    st = EnsureDirectory(Agent.DataPath, "\"DataPath\" not correct, error: %s\n",
                         "\"DataPath\" not exit, create failed: %s\n", out);
    if (!st.ok()) return st;
  }
  if (Server.Host.empty()) Server.Host = kDefaultServerHost;
  if (Server.Path.empty()) Server.Path = kDefaultServerPath;
  // Compared exactly, so "Agent" with a capital is refused. A wrong type is an error, where the
  // log level, for one, is corrected.
  if (Agent.Type != "agent" && Agent.Type != "worker") {
    out << util::Format("agent.type %s not valid, it's mast be agent or worker.\n", Agent.Type) << std::flush;
    return Error("conf check faild");
  }
  CorrectLogLevel(Log.LogLevel, out);
  CorrectMaxCpus(Agent.MaxCpus, out);
  // Overwrites the value with its converted form, so this must run once per loaded record: a
  // second call would convert again.
  FlowControl.BandWidth.store(MbpsToBytesPerSecond(FlowControl.BandWidth.load()));
  // Zero or less counts as not set and gets the default here. AutoLoad instead ignores such a
  // value and keeps the current one.
  if (Agent.TaskUpdateMaxFailedNum.load() <= 0) {
    Agent.TaskUpdateMaxFailedNum.store(1000);
    out << "set taskUpdateMaxFailedNum default to 1000" << std::flush;
  }
  if (Agent.StopGenWhenMaxRetry.load() <= 0) {
    Agent.StopGenWhenMaxRetry.store(20);
    out << "set stopGenWhenMaxRetry default to 20" << std::flush;
  }
  if (RunsWorkerRole() && Worker.MigrateMaxRetryTimes < 1) {
    // Kept as written (the outcome of such a task is a failure); said once so it is not a surprise.
    out << util::Format("\"MigrateMaxRetryTimes\" is %d: the worker fails every task without an attempt.\n",
                        Worker.MigrateMaxRetryTimes)
        << std::flush;
  }
  // Malformed entries are dropped while parsing, so a bad quota entry does not make the check
  // fail.
  return LoadBucketFowControl(FlowControl.BucketFlowControl);
}

// Prints the values as stored; for a quota from ParseBucketFlowControl the bandwidth is already in
// bytes per second.
std::string FormatValue(const QuotaCfg& q, const util::FormatSpec& verbSpec) {
  return RecordPrinter("config.QuotaCfg", verbSpec)
      .Field("QPS", q.QPS)
      .Field("Bandwidth", q.Bandwidth)
      .Field("FlowcontrolInterval", q.FlowcontrolInterval)
      .Done();
}

// An entry reads bucket:qps:mbps:interval, so "photos:100:8:5" sets 100 requests, the converted
// bandwidth of 8 and an interval of 5 for photos. Malformed entries are skipped without a message,
// and the last entry for a bucket wins.
BucketQuotaMap ParseBucketFlowControl(const std::vector<std::string>& entries) {
  BucketQuotaMap building;
  for (const std::string& entry : entries) {
    std::vector<std::string_view> fields;
    std::string_view rest = entry;
    // Empty fields are kept: "b:1::5" splits into four, and the empty third is then refused by
    // ParseDecimal64. The views point into entry and are valid for this turn of the loop.
    for (;;) {
      const size_t colon = rest.find(':');
      if (colon == std::string_view::npos) {
        fields.push_back(rest);
        break;
      }
      fields.push_back(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    // A colon inside the bucket name would make five fields, so such an entry is skipped as well.
    if (fields.size() != 4) continue;
    int64_t qps = 0, mbps = 0, interval = 0;
    if (!ParseDecimal64(fields[1], qps) || !ParseDecimal64(fields[2], mbps) || !ParseDecimal64(fields[3], interval)) {
      continue;
    }
    QuotaCfg q{qps, MbpsToBytesPerSecond(mbps), interval};
    const std::string bucket(fields[0]);
    log::AgentLogger().Trace("bucket %s has flow control, qps:%d, bandwidth:%d", bucket, q.QPS, q.Bandwidth);
    building[bucket] = q;
  }
  return building;
}

// Parsing and its logging happen before the lock is taken, so readers wait for no more than the
// swap. The whole map is replaced: a bucket missing from entries loses its quota.
Status LoadBucketFowControl(const std::vector<std::string>& entries) {
  BucketQuotaMap parsed = ParseBucketFlowControl(entries);
  auto& store = BucketStore();
  std::lock_guard<std::mutex> lock(store.mu);
  store.map = std::move(parsed);
  return Ok();
}

// The copy can be used without the lock, but it does not follow later parses, so callers that want
// new quotas must ask again.
BucketQuotaMap BucketFlowControlMap() {
  auto& store = BucketStore();
  std::lock_guard<std::mutex> lock(store.mu);
  return store.map;
}

// Blocks its thread, so it needs one of its own. Without a sleep hook it does not return once
// polling has begun; with one, it ends when the hook returns false.
void AutoLoad(Configure& cfg, const std::string& cfgPath, const AutoLoadHooks& hooks) {
  auto& logger = log::AgentLogger();
  // In seconds and read once, so a new interval in the file has no effect on a running loop.
  const int64_t interval = cfg.Agent.ConfAutoLoadInterval;
  if (interval <= 0) {
    logger.Info("configure auto load interval less equal than 0, not auto reload conf");
    return;
  }
  // The hook's result says whether to go on, which gives its owner a way to end the loop. The
  // plain sleep cannot be interrupted.
  auto sleep = [&](std::chrono::seconds d) {
    if (hooks.sleep) return hooks.sleep(d);
    std::this_thread::sleep_for(d);
    return true;
  };
  // The first read comes 60 seconds after the start whatever the interval is; later ones follow at
  // the interval.
  if (!sleep(std::chrono::seconds(60))) return;
  // The roles are taken from the live record once, so a changed type in the file does not switch
  // hooks.
  const bool agentRole = cfg.RunsAgentRole();
  const bool workerRole = cfg.RunsWorkerRole();
  for (;;) {
    // Each pass reads into a fresh record; nothing of a failed read is applied.
    Configure fresh;
    struct stat st {};
    if (::stat(cfgPath.c_str(), &st) != 0) {
      // Copied at once, because the calls made for logging may overwrite errno.
      const int err = errno;
      logger.Error("stat conf file: %s err: %s", cfgPath, OsErrorText("stat", cfgPath, err));
    } else if (Status read = LoadConfigure(fresh, cfgPath); !read.ok()) {
      logger.Error("load flow control configure err: %s", read.error());
    } else {
      // An exception from a hook is logged and the loop goes on; if it left the thread's function,
      // the process would terminate. What the hook had already applied stays, and the steps after
      // it wait for a later pass.
      try {
        if (agentRole) {
          if (hooks.loadFlowControl) hooks.loadFlowControl(cfg, fresh);
          const int64_t maxFailed = fresh.Agent.TaskUpdateMaxFailedNum.load();
          // Comparing first limits the trace line to real changes: with 1000 live and 500 in the
          // file, this pass stores 500 and logs it, and the next one is silent. A value missing or
          // below 1 leaves the live one alone.
          if (maxFailed > 0 && maxFailed != cfg.Agent.TaskUpdateMaxFailedNum.load()) {
            cfg.Agent.TaskUpdateMaxFailedNum.store(maxFailed);
            logger.Trace("update TaskUpdateMaxFailedNum to %d", maxFailed);
          }
          const int64_t stopGen = fresh.Agent.StopGenWhenMaxRetry.load();
          if (stopGen > 0 && stopGen != cfg.Agent.StopGenWhenMaxRetry.load()) {
            cfg.Agent.StopGenWhenMaxRetry.store(stopGen);
            logger.Trace("update StopGenWhenMaxRetry to %d", stopGen);
          }
        }
        // Tested apart from the agent role, so a process with both roles runs both hooks, the
        // agent's first.
        if (workerRole && hooks.loadClientFlowControl) hooks.loadClientFlowControl(cfg, fresh);
      } catch (const std::exception& e) {
        logger.Error("conf load painc happened: %s", std::string(e.what()));
      } catch (...) {
        logger.Error("conf load painc happened: %s", std::string("unknown exception"));
      }
    }
    // Reached after a failed pass too, so an unreadable file is tried again after the interval.
    if (!sleep(std::chrono::seconds(interval))) return;
  }
}

// Both keys go through Secret and not Field, as does SecurityToken in AgentConf. A new credential
// field belongs there too.
std::string FormatValue(const AccountConf& v, const util::FormatSpec& verbSpec) {
  return RecordPrinter("config.AccountConf", verbSpec)
      .Secret("AccessKeyID", v.AccessKeyID)
      .Secret("SecretAccessKey", v.SecretAccessKey)
      .Done();
}

std::string FormatValue(const LogConf& v, const util::FormatSpec& verbSpec) {
  return RecordPrinter("config.LogConf", verbSpec)
      .Field("LogPath", v.LogPath)
      .Field("LogLevel", v.LogLevel)
      .Field("LogSave", v.LogSave)
      .Done();
}

std::string FormatValue(const ServerConf& v, const util::FormatSpec& verbSpec) {
  return RecordPrinter("config.ServerConf", verbSpec).Field("Host", v.Host).Field("Path", v.Path).Done();
}

// The two atomic fields are loaded one after the other, so a print during a reload may show one
// new and one old value.
std::string FormatValue(const AgentConf& v, const util::FormatSpec& verbSpec) {
  return RecordPrinter("config.AgentConf", verbSpec)
      .Field("Type", v.Type)
      .Field("MixWoker", v.MixWoker)
      .Field("MaxCpus", v.MaxCpus)
      .Field("RPCServerListenPort", v.RPCServerListenPort)
      .Field("RequestTaskInterval", v.RequestTaskInterval)
      .Field("UpdateTaskInterval", v.UpdateTaskInterval)
      .Field("DispatchConcurrency", v.DispatchConcurrency)
      .Strings("MigrationTaskList", v.MigrationTaskList)
      .Field("LocalBufferTaskSize", v.LocalBufferTaskSize)
      .Field("OnlineTaskMaxNum", v.OnlineTaskMaxNum)
      .Field("TaskExpireTime", v.TaskExpireTime)
      .Field("DispatchMaxRetryTimes", v.DispatchMaxRetryTimes)
      .Secret("SecurityToken", v.SecurityToken)
      .Field("DataPath", v.DataPath)
      .Field("SrcInternalEndpoint", v.SrcInternalEndpoint)
      .Field("DstInternalEndpoint", v.DstInternalEndpoint)
      .Field("TaskUpdateMaxFailedNum", v.TaskUpdateMaxFailedNum.load())
      .Field("StopGenWhenMaxRetry", v.StopGenWhenMaxRetry.load())
      .Field("ConfAutoLoadInterval", v.ConfAutoLoadInterval)
      .Field("FileSystemMaxCountPerfile", v.FileSystemMaxCountPerfile)
      .Field("AgentTempBucketEndpoint", v.AgentTempBucketEndpoint)
      .Field("RsaPrivateKeyFile", v.RsaPrivateKeyFile)
      .Field("DispatchPassIntervalMs", v.DispatchPassIntervalMs)
      .Field("ReportIntervalMs", v.ReportIntervalMs)
      .Field("RPCReadTimeout", v.RPCReadTimeout)
      .Field("RPCMaxConnections", v.RPCMaxConnections)
      .Done();
}

// MigrateMaxRetryTimes prints as configured, even below 1, since CheckValid warns about it without
// changing it.
std::string FormatValue(const WorkerConf& v, const util::FormatSpec& verbSpec) {
  return RecordPrinter("config.WorkerConf", verbSpec)
      .Field("AgentServer", v.AgentServer)
      .Field("ShutdownTimeout", v.ShutdownTimeout)
      .Field("RenewTaskInterval", v.RenewTaskInterval)
      .Field("RPCRequestInterval", v.RPCRequestInterval)
      .Field("RPCFreeRequestInterval", v.RPCFreeRequestInterval)
      .Field("MaxConcurrency", v.MaxConcurrency)
      .Field("MaxBandWidth", v.MaxBandWidth)
      .Field("RPCRequestMaxTasks", v.RPCRequestMaxTasks)
      .Field("MigrateMaxRetryTimes", v.MigrateMaxRetryTimes)
      .Field("MultiMaxConcurrency", v.MultiMaxConcurrency)
      .Field("BlockSize", v.BlockSize)
      .Field("ConnectTimeout", v.ConnectTimeout)
      .Field("KeepAlive", v.KeepAlive)
      .Field("IdleConnTimeout", v.IdleConnTimeout)
      .Field("TLSHandshakeTimeout", v.TLSHandshakeTimeout)
      .Field("ResponseHeaderTimeout", v.ResponseHeaderTimeout)
      .Field("InsecureSkipVerify", v.InsecureSkipVerify)
      .Field("GetValidAddrsMaxNum", v.GetValidAddrsMaxNum)
      .Field("MaxIdleConns", v.MaxIdleConns)
      .Field("MaxIdleConnsPerHost", v.MaxIdleConnsPerHost)
      .Field("MaxMemUsed", v.MaxMemUsed)
      .Field("MemUsedThreshHold", v.MemUsedThreshHold)
      .Field("RPCCallTimeout", v.RPCCallTimeout)
      .Field("ResumeMultipartUploads", v.ResumeMultipartUploads)
      .Field("ResumeClockSkew", v.ResumeClockSkew)
      .Field("StaleUploadAge", v.StaleUploadAge)
      .Field("IsCheckInternalIP", v.IsCheckInternalIP)
      .Strings("InternalAccessWhites", v.InternalAccessWhites)
      .Done();
}

// BandWidth shows the file's own unit before CheckValid and bytes per second after it, so the same
// setting can print as two different numbers.
std::string FormatValue(const FlowControlConf& v, const util::FormatSpec& verbSpec) {
  return RecordPrinter("config.FlowControlConf", verbSpec)
      .Field("QPS", v.QPS.load())
      .Field("BandWidth", v.BandWidth.load())
      .Field("FlowControlInterval", v.FlowControlInterval.load())
      .Strings("BucketFlowControl", v.BucketFlowControl)
      .Done();
}

// The nested records have overloads of their own above, so a field added to one of them is added
// there and not here.
std::string FormatValue(const Configure& v, const util::FormatSpec& verbSpec) {
  return RecordPrinter("config.Configure", verbSpec)
      .Field("Account", v.Account)
      .Field("Log", v.Log)
      .Field("Server", v.Server)
      .Field("Agent", v.Agent)
      .Field("Worker", v.Worker)
      .Field("FlowControl", v.FlowControl)
      .Done();
}

}  // namespace tidemark::config
