/*
 * Derives the worker's settings from the agent's, corrects them and prints them as text. The order
 * matters: agentCfg2WorkerCfg copies the values in the agent's units, then one CheckValid prepares
 * the log directory, corrects the log level and CPU count, and turns bandwidth and memory sizes
 * into bytes. Code that reads those sizes before CheckValid sees megabits and GiB. Cfg holds the
 * shared instance, and the FormatValue overloads print it section by section.
 */
#include "config/worker_config.h"

#include <iostream>

#include "config/corrections.h"
#include "config/dir_check.h"
#include "config/record_format.h"
#include "util/units.h"

namespace tidemark::config {

// C++ guarantees that concurrent first calls create just one instance. The record itself has no
// lock, so it must be filled and checked before other threads read it.
WorkerConfigure& Cfg() {
  static WorkerConfigure* cfg = new WorkerConfigure();  // never destroyed: threads may outlive main
  return *cfg;
}

// Copies without checking, so a bad value shows up only in CheckValid. MemoryPercentage and
// ConfAutoLoadInterval are not assigned and keep 0.
WorkerConfigure agentCfg2WorkerCfg(const Configure& a) {
  WorkerConfigure w;
  w.Server.LogPath = a.Log.LogPath;
  w.Server.LogLevel = a.Log.LogLevel;
  w.Server.LogSave = a.Log.LogSave;
  w.Server.MaxCpus = a.Agent.MaxCpus;

  // The host comes from the worker section but the port from the agent section, because it is the
  // port the agent listens on. Host "agent" and port 9000 give "agent:9000".
  w.Worker.MigrationServer =
      util::Format("%s:%d", a.Worker.AgentServer, a.Agent.RPCServerListenPort);
  w.Worker.ShutdownTimeout = a.Worker.ShutdownTimeout;
  w.Worker.RenewTaskInterval = a.Worker.RenewTaskInterval;
  w.Worker.RPCRequestInterval = a.Worker.RPCRequestInterval;
  w.Worker.RPCFreeRequestInterval = a.Worker.RPCFreeRequestInterval;
  w.Worker.MaxConcurrency = a.Worker.MaxConcurrency;
  w.Worker.BandWidthType = "absolute";
  // Still in megabits per second here. MaxMemUsed and MemUsedThreshHold below are likewise still
  // in GiB, with 0 meaning not configured.
  w.Worker.MaxBandWidth = a.Worker.MaxBandWidth;
  w.Worker.MaxTasks = a.Worker.RPCRequestMaxTasks;
  w.Worker.MaxRetry = a.Worker.MigrateMaxRetryTimes;
  w.Worker.SecurityToken = a.Agent.SecurityToken;
  w.Worker.IsCheckInternalIP = a.Worker.IsCheckInternalIP;
  w.Worker.InternalAccessWhites = a.Worker.InternalAccessWhites;
  w.Worker.MaxMemUsed = a.Worker.MaxMemUsed;
  w.Worker.MemUsedThreshHold = a.Worker.MemUsedThreshHold;
  w.Worker.KodoManagementHost = a.Worker.KodoManagementHost;
  w.Worker.CopyUserMeta = a.Worker.CopyUserMeta;
  w.Worker.SkipContentProof = a.Worker.SkipContentProof;
  w.Worker.RPCCallTimeout = a.Worker.RPCCallTimeout;

  w.Migration.MultiMaxConcurrency = a.Worker.MultiMaxConcurrency;
  w.Migration.BlockSize = a.Worker.BlockSize;
  w.Migration.ResumeMultipartUploads = a.Worker.ResumeMultipartUploads;
  // A skew of 0 is a valid setting and is kept: -1 gives 900, 0 gives 0. StaleUploadAge on the
  // next line treats 0 as not configured as well, so 0 and -1 both give 604800.
  w.Migration.ResumeClockSkew = a.Worker.ResumeClockSkew < 0 ? kDefaultResumeClockSkew : a.Worker.ResumeClockSkew;
  w.Migration.StaleUploadAge = a.Worker.StaleUploadAge <= 0 ? kDefaultStaleUploadAge : a.Worker.StaleUploadAge;

  w.HTTP.ConnectTimeout = a.Worker.ConnectTimeout;
  w.HTTP.KeepAlive = a.Worker.KeepAlive;
  w.HTTP.IdleConnTimeout = a.Worker.IdleConnTimeout;
  w.HTTP.TLSHandshakeTimeout = a.Worker.TLSHandshakeTimeout;
  w.HTTP.ResponseHeaderTimeout = a.Worker.ResponseHeaderTimeout;
  w.HTTP.InsecureSkipVerify = a.Worker.InsecureSkipVerify;
  w.HTTP.GetValidAddrsMaxNum = a.Worker.GetValidAddrsMaxNum;
  w.HTTP.MaxIdleConns = a.Worker.MaxIdleConns;
  w.HTTP.MaxIdleConnsPerHost = a.Worker.MaxIdleConnsPerHost;
  return w;
}

Status WorkerConfigure::CheckValid() { return CheckValid(std::cout); }

// Call it once per derived record: the conversions overwrite their own input, so a second call
// would scale bytes as if they were megabits or GiB. If the directory check fails it returns
// before any correction or conversion, leaving the old units in place.
Status WorkerConfigure::CheckValid(std::ostream& out) {
  Status st = EnsureDirectory(Server.LogPath, "\"LogPath\" not correct, err: %s\n",
                              "\"LogPath\" not exit, create failed: %s\n", out);
  if (!st.ok()) return st;
  CorrectLogLevel(Server.LogLevel, out);
  CorrectMaxCpus(Server.MaxCpus, out);
  Worker.MaxBandWidth = MbpsToBytesPerSecond(Worker.MaxBandWidth);
  // Zero is tested before the conversion because the default is already in bytes: 0 gives
  // 16106127360, while 2 (GiB) gives 2147483648.
  Worker.MemUsedThreshHold = Worker.MemUsedThreshHold == 0 ? kDefaultMemUsedThreshHold : util::GiBToBytes(Worker.MemUsedThreshHold);
  Worker.MaxMemUsed = Worker.MaxMemUsed == 0 ? kDefaultMaxMemUsed : util::GiBToBytes(Worker.MaxMemUsed);
  return Ok();
}

std::string FormatValue(const WorkerServerConf& v, const util::FormatSpec& verbSpec) {
  return RecordPrinter("config.WorkerServerConf", verbSpec)
      .Field("LogPath", v.LogPath)
      .Field("LogLevel", v.LogLevel)
      .Field("LogSave", v.LogSave)
      .Field("MaxCpus", v.MaxCpus)
      .Done();
}

std::string FormatValue(const WorkerHTTPConf& v, const util::FormatSpec& verbSpec) {
  return RecordPrinter("config.WorkerHTTPConf", verbSpec)
      .Field("ConnectTimeout", v.ConnectTimeout)
      .Field("KeepAlive", v.KeepAlive)
      .Field("IdleConnTimeout", v.IdleConnTimeout)
      .Field("TLSHandshakeTimeout", v.TLSHandshakeTimeout)
      .Field("ResponseHeaderTimeout", v.ResponseHeaderTimeout)
      .Field("InsecureSkipVerify", v.InsecureSkipVerify)
      .Field("GetValidAddrsMaxNum", v.GetValidAddrsMaxNum)
      .Field("MaxIdleConns", v.MaxIdleConns)
      .Field("MaxIdleConnsPerHost", v.MaxIdleConnsPerHost)
      .Done();
}

// A credential added to this record must go through Secret, as SecurityToken does, and not through
// Field.
std::string FormatValue(const WorkerWorkerConf& v, const util::FormatSpec& verbSpec) {
  return RecordPrinter("config.WorkerWorkerConf", verbSpec)
      .Field("MigrationServer", v.MigrationServer)
      .Field("ShutdownTimeout", v.ShutdownTimeout)
      .Field("RenewTaskInterval", v.RenewTaskInterval)
      .Field("RPCRequestInterval", v.RPCRequestInterval)
      .Field("RPCFreeRequestInterval", v.RPCFreeRequestInterval)
      .Field("MaxConcurrency", v.MaxConcurrency)
      .Field("BandWidthType", v.BandWidthType)
      .Field("MemoryPercentage", v.MemoryPercentage)
      .Field("MaxBandWidth", v.MaxBandWidth)
      .Field("MaxTasks", v.MaxTasks)
      .Field("MaxRetry", v.MaxRetry)
      .Secret("SecurityToken", v.SecurityToken)
      .Field("ConfAutoLoadInterval", v.ConfAutoLoadInterval)
      .Field("IsCheckInternalIP", v.IsCheckInternalIP)
      .Strings("InternalAccessWhites", v.InternalAccessWhites)
      .Field("MemUsedThreshHold", v.MemUsedThreshHold)
      .Field("MaxMemUsed", v.MaxMemUsed)
      .Field("RPCCallTimeout", v.RPCCallTimeout)
      .Done();
}

std::string FormatValue(const WorkerMigrationConf& v, const util::FormatSpec& verbSpec) {
  return RecordPrinter("config.WorkerMigrationConf", verbSpec)
      .Field("MultiMaxConcurrency", v.MultiMaxConcurrency)
      .Field("BlockSize", v.BlockSize)
      .Field("ResumeMultipartUploads", v.ResumeMultipartUploads)
      .Field("ResumeClockSkew", v.ResumeClockSkew)
      .Field("StaleUploadAge", v.StaleUploadAge)
      .Done();
}

std::string FormatValue(const WorkerConfigure& v, const util::FormatSpec& verbSpec) {
  return RecordPrinter("config.WorkerConfigure", verbSpec)
      .Field("Server", v.Server)
      .Field("HTTP", v.HTTP)
      .Field("Worker", v.Worker)
      .Field("Migration", v.Migration)
      .Done();
}

}  // namespace tidemark::config
