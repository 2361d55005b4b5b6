/*
 * Builds the table that ties the section and key names of the configuration file to the addresses
 * of the fields they fill. The reader finds a section first, then a key inside it, and stores
 * through the pointer, with the conversion chosen by the pointer's type. A field's C++ type
 * therefore decides how its text is parsed, and a key without a row here is refused as an invalid
 * variable. The rows point into the record passed in, which must outlive the schema and stay at
 * its address.
 */
#include "config/configure_schema.h"

namespace tidemark::config {

// Only addresses are taken, so a key the file leaves out keeps whatever the record held before.
// Lists are appended to, so reading one file twice into the same record doubles them unless a bare
// key clears them first.
Schema ConfigureSchema(Configure& c) {
  Schema s;
  // Names are compared without regard to ASCII case, so "accesskeyid" in the file also reaches
  // AccessKeyID. Both fields are strings, for which a bare key without a value is an error.
  s.push_back({"Account", {{"AccessKeyID", &c.Account.AccessKeyID}, {"SecretAccessKey", &c.Account.SecretAccessKey}}});
  s.push_back({"Log", {{"LogPath", &c.Log.LogPath}, {"LogLevel", &c.Log.LogLevel}, {"LogSave", &c.Log.LogSave}}});
  s.push_back({"Server", {{"Host", &c.Server.Host}, {"Path", &c.Server.Path}}});
  // DispatchMaxRetryTimes is the one 32-bit integer of this section and is parsed with that width;
  // the others use 64 bits. The two atomic fields are written through store().
  AgentConf& a = c.Agent;
  s.push_back({"Agent",
               {{"Type", &a.Type},
                {"MixWoker", &a.MixWoker},
                {"MaxCpus", &a.MaxCpus},
                {"RPCServerListenPort", &a.RPCServerListenPort},
                {"RequestTaskInterval", &a.RequestTaskInterval},
                {"UpdateTaskInterval", &a.UpdateTaskInterval},
                {"DispatchConcurrency", &a.DispatchConcurrency},
                {"MigrationTaskList", &a.MigrationTaskList},
                {"LocalBufferTaskSize", &a.LocalBufferTaskSize},
                {"OnlineTaskMaxNum", &a.OnlineTaskMaxNum},
                {"TaskExpireTime", &a.TaskExpireTime},
                {"DispatchMaxRetryTimes", &a.DispatchMaxRetryTimes},
                {"SecurityToken", &a.SecurityToken},
                {"DataPath", &a.DataPath},
                {"SrcInternalEndpoint", &a.SrcInternalEndpoint},
                {"DstInternalEndpoint", &a.DstInternalEndpoint},
                {"TaskUpdateMaxFailedNum", &a.TaskUpdateMaxFailedNum},
                {"StopGenWhenMaxRetry", &a.StopGenWhenMaxRetry},
                {"ConfAutoLoadInterval", &a.ConfAutoLoadInterval},
                {"FileSystemMaxCountPerfile", &a.FileSystemMaxCountPerfile},
                {"AgentTempBucketEndpoint", &a.AgentTempBucketEndpoint},
                {"RsaPrivateKeyFile", &a.RsaPrivateKeyFile},
                {"DispatchPassIntervalMs", &a.DispatchPassIntervalMs},
                {"ReportIntervalMs", &a.ReportIntervalMs},
                {"RPCReadTimeout", &a.RPCReadTimeout},
                {"RPCMaxConnections", &a.RPCMaxConnections}}});
  // Values are stored in the file's units, without conversion. A bare key turns a bool on, so
  // ResumeMultipartUploads, which starts as true, needs an explicit false to be switched off.
  WorkerConf& w = c.Worker;
  s.push_back({"Worker",
               {{"AgentServer", &w.AgentServer},
                {"ShutdownTimeout", &w.ShutdownTimeout},
                {"RenewTaskInterval", &w.RenewTaskInterval},
                {"RPCRequestInterval", &w.RPCRequestInterval},
                {"RPCFreeRequestInterval", &w.RPCFreeRequestInterval},
                {"MaxConcurrency", &w.MaxConcurrency},
                {"MaxBandWidth", &w.MaxBandWidth},
                {"RPCRequestMaxTasks", &w.RPCRequestMaxTasks},
                {"MigrateMaxRetryTimes", &w.MigrateMaxRetryTimes},
                {"MultiMaxConcurrency", &w.MultiMaxConcurrency},
                {"BlockSize", &w.BlockSize},
                {"ConnectTimeout", &w.ConnectTimeout},
                {"KeepAlive", &w.KeepAlive},
                {"IdleConnTimeout", &w.IdleConnTimeout},
                {"TLSHandshakeTimeout", &w.TLSHandshakeTimeout},
                {"ResponseHeaderTimeout", &w.ResponseHeaderTimeout},
                {"InsecureSkipVerify", &w.InsecureSkipVerify},
                {"GetValidAddrsMaxNum", &w.GetValidAddrsMaxNum},
                {"MaxIdleConns", &w.MaxIdleConns},
                {"MaxIdleConnsPerHost", &w.MaxIdleConnsPerHost},
                {"MaxMemUsed", &w.MaxMemUsed},
                {"MemUsedThreshHold", &w.MemUsedThreshHold},
                {"KodoManagementHost", &w.KodoManagementHost},
                {"CopyUserMeta", &w.CopyUserMeta},
                {"SkipContentProof", &w.SkipContentProof},
                {"RPCCallTimeout", &w.RPCCallTimeout},
                {"ResumeMultipartUploads", &w.ResumeMultipartUploads},
                {"ResumeClockSkew", &w.ResumeClockSkew},
                {"StaleUploadAge", &w.StaleUploadAge},
                {"IsCheckInternalIP", &w.IsCheckInternalIP},
                {"InternalAccessWhites", &w.InternalAccessWhites}}});
  // BandWidth still holds megabits per second after reading; the change to bytes per second
  // happens in CheckValid, so a record that has not been through it must not be used as bytes.
  FlowControlConf& f = c.FlowControl;
  s.push_back({"FlowControl",
               {{"QPS", &f.QPS},
                {"BandWidth", &f.BandWidth},
                {"FlowControlInterval", &f.FlowControlInterval},
                {"BucketFlowControl", &f.BucketFlowControl}}});
  s.push_back({"Metrics", {{"ListenAddress", &c.Metrics.ListenAddress}}});
  return s;
}

}  // namespace tidemark::config
