/*
 * Builds the agent role from the configuration, starts and stops it, and feeds reloaded quotas
 * into it. StartAgentRole sets up the logger, then StaticVarInit creates the objects, then come
 * the metrics, the background loops and last the task server. The objects are shared through
 * Objects(), whose pointers stay null until StaticVarInit fills them, so the stop and reload
 * functions test them first. Bucket quotas take the same route through ToDispatch at start-up and
 * on a reload.
 */
#include "agent_role.h"

#include <chrono>
#include <memory>
#include <ostream>

#include "agent/task_generator.h"
#include "dispatch/agent_dispatch_role.h"
#include "metrics/metrics.h"
#include "dispatch/agent_flow_config.h"
#include "dispatch/quota_metrics.h"
#include "log/log.h"
#include "net/http_client.h"
#include "util/format.h"

namespace tidemark::app {
namespace {

// The agent role's process-wide objects; created once by StartAgentRole and never destroyed
// (threads that use them run until the process ends).
struct AgentObjects {
  std::unique_ptr<net::HttpClient> defaultHTTPClient;  // list-file downloads
  std::unique_ptr<dispatch::AgentDispatchRole> dispatch;
  std::shared_ptr<agent::AgentGenerator> generator;
};

// The first call allocates the struct, and C++ makes that initialisation thread-safe; later calls
// return the same one. Only the pointer is static, so no destructor runs at process exit.
AgentObjects& Objects() {
  static AgentObjects* objects = new AgentObjects();
  return *objects;
}

// QuotaCfg is filled by position, so the order QPS, bandwidth, interval must match its
// declaration. An empty map gives an empty map.
dispatch::BucketQuotaMap ToDispatch(const config::BucketQuotaMap& in) {
  dispatch::BucketQuotaMap out;
  for (const auto& [bucket, q] : in) out[bucket] = dispatch::QuotaCfg{q.QPS, q.Bandwidth, q.FlowcontrolInterval};
  return out;
}

// Zero and negative values select the fallback: MillisOr(0, 10000) gives 10 seconds, MillisOr(250,
// 10000) gives 250 ms.
std::chrono::milliseconds MillisOr(int64_t ms, int64_t fallback) {
  return std::chrono::milliseconds(ms > 0 ? ms : fallback);
}

// Plain fields are copied once, but two callbacks keep the address of `cfg`, so the configuration
// must outlive the generator that gets these settings.
agent::GeneratorSettings GeneratorSettingsFrom(const config::Configure& cfg) {
  agent::GeneratorSettings g;
  g.AccessKeyID = cfg.Account.AccessKeyID;
  g.SecretAccessKey = cfg.Account.SecretAccessKey;
  g.ServerHost = cfg.Server.Host;
  g.ServerPath = cfg.Server.Path;
  g.MigrationTaskList = cfg.Agent.MigrationTaskList;
  g.DataPath = cfg.Agent.DataPath;
  g.LocalBufferTaskSize = cfg.Agent.LocalBufferTaskSize;
  g.DispatchConcurrency = cfg.Agent.DispatchConcurrency;
  g.TaskExpireTime = cfg.Agent.TaskExpireTime;
  g.DispatchMaxRetryTimes = cfg.Agent.DispatchMaxRetryTimes;
  // Loaded once, unlike the callbacks below: a later store to the configuration does not change
  // this copy.
  g.BandWidth = cfg.FlowControl.BandWidth.load();
  g.SrcInternalEndpoint = cfg.Agent.SrcInternalEndpoint;
  g.DstInternalEndpoint = cfg.Agent.DstInternalEndpoint;
  g.FileSystemMaxCountPerfile = cfg.Agent.FileSystemMaxCountPerfile;
  // Read at every use, so a reload takes effect at the next report.
  const config::Configure* c = &cfg;
  g.TaskUpdateMaxFailedNum = [c] { return c->Agent.TaskUpdateMaxFailedNum.load(); };
  g.StopGenWhenMaxRetry = [c] { return c->Agent.StopGenWhenMaxRetry.load(); };
  // Both pauses are in milliseconds; one that is not set above zero becomes 10 seconds.
  g.Pace = agent::GeneratorPace::FromIntervals(MillisOr(cfg.Agent.DispatchPassIntervalMs, 10000),
                                               MillisOr(cfg.Agent.ReportIntervalMs, 10000));
  return g;
}

// StaticVarInit of the agent: the list-file client, the task manager with the total quota
// and a quota record of its own for every bucket.
Status StaticVarInit(const config::Configure& cfg) {
  net::HttpClientOptions http;
  http.connectTimeoutMs = 2000;        // dial time-out
  http.maxIdleConnections = 0;         // no connection reuse
  http.tcpKeepAlive = false;
  http.proxyFromEnvironment = false;   // no proxy
  http.responseHeaderTimeoutMs = 0;    // no overall time-out
  http.stallTimeoutSeconds = 0;
  Objects().defaultHTTPClient = std::make_unique<net::HttpClient>(http);

  dispatch::AgentDispatchSettings s;
  s.OnlineTaskMaxNum = cfg.Agent.OnlineTaskMaxNum;
  s.TotalQuota = dispatch::QuotaCfg{cfg.FlowControl.QPS.load(), cfg.FlowControl.BandWidth.load(),
                                    cfg.FlowControl.FlowControlInterval.load()};
  // The bucket quotas come from the config module's own map, not from `cfg`; the reload's
  // loadBuckets hook reads the same map.
  s.Buckets = ToDispatch(config::BucketFlowControlMap());
  s.RPCServerListenPort = cfg.Agent.RPCServerListenPort;
  s.RPCReadTimeout = cfg.Agent.RPCReadTimeout;
  s.RPCMaxConnections = cfg.Agent.RPCMaxConnections;
  s.SecurityToken = cfg.Agent.SecurityToken;
  Objects().dispatch = std::make_unique<dispatch::AgentDispatchRole>(std::move(s));

  // The generator is given the dispatch role's task manager and the HTTP client, so both must have
  // been created by this point.
  auto generator = std::make_shared<agent::AgentGenerator>(GeneratorSettingsFrom(cfg),
                                                           Objects().dispatch->taskManager(),
                                                           *Objects().defaultHTTPClient);
  Objects().generator = generator;
  // Registration comes before init(), so the default generator is already set while init() runs,
  // and also when it fails. The status returned is that of init().
  agent::SetDefaultAgentGenerator(generator);
  return generator->init();
}

}  // namespace

bool StartAgentRole(config::Configure& cfg, std::ostream& out) {
  // Bound by reference, so the changes below land in the logger's own settings, before
  // InitAgentLogger is called.
  log::Settings& settings = log::AgentSettings();
  settings.LogBufferLength = 10240;
  settings.LogWithBlocking = false;
  settings.SetLogFormat("[%t %d] [%L] %M");
  Status st = log::InitAgentLogger("agent", cfg.Log.LogLevel, cfg.Log.LogPath, false, "H",
                                   cfg.Log.LogSave);
  if (!st.ok()) {
    out << util::Format("agent-master: err in log.Init():%s\n", st.error()) << std::flush;
    return false;
  }
  // Needs the logger step done first; a failure here or later returns at once without undoing the
  // steps before it.
  st = StaticVarInit(cfg);
  if (!st.ok()) {
    out << util::Format("agent static variable init err: %s\n", st.error()) << std::flush;
    return false;
  }
  st = metrics::Serve(cfg.Metrics.ListenAddress);
  if (!st.ok()) {
    out << util::Format("agent-master: %s\n", st.error()) << std::flush;
    return false;
  }
  (void)metrics::DefaultAgentMetrics();
  {
    // Each gauge callback holds its own shared_ptr copy, which keeps the task manager alive for as
    // long as the callback exists. Sizes() is called afresh whenever a gauge is read: first is the
    // queued count, second the online count.
    std::shared_ptr<dispatch::TaskManager> tm = Objects().dispatch->taskManager();
    metrics::AddScrapeGauge("tidemark_agent_tasks_queued", "Transfer tasks waiting in the task manager", {},
                            [tm] { return tm ? static_cast<double>(tm->Sizes().first) : 0.0; });
    metrics::AddScrapeGauge("tidemark_agent_tasks_online", "Transfer tasks in the online map: sent to workers, until the check after they finish", {},
                            [tm] { return tm ? static_cast<double>(tm->Sizes().second) : 0.0; });
    dispatch::RegisterQuotaUseMetrics(tm);
  }
  // The loops use the objects made by StaticVarInit, so they can start only after it has
  // succeeded.
  Objects().dispatch->StartCheckLoop();
  Objects().generator->StartLoops();
  log::AgentLogger().Info("agent start success");
  // By now both sets of loops are running. A failure leaves them so, because the caller then ends
  // the process.
  st = Objects().dispatch->StartTaskServer();
  if (!st.ok()) {
    out << util::Format("start task serve failed: %s", st.error()) << std::flush;
    return false;
  }
  return true;
}

// The generator is stopped before the task manager it works with. A null pointer skips its step,
// and the objects themselves stay allocated.
void StopAgentRole() {
  // The quit request's failure is logged by Stop; shutdown goes on either way.
  if (Objects().generator) (void)Objects().generator->Stop();
  if (Objects().dispatch) Objects().dispatch->StopTaskManager();
  log::AgentLogger().Info("agent shutdown success");
}

// `fresh` is the newly read configuration and `cfg` the running one. Without a dispatch role there
// is nothing to update, and the result is false.
bool AgentReloadStep(config::Configure& cfg, const config::Configure& fresh) {
  if (!Objects().dispatch) return false;
  dispatch::FlowControlSettings f;
  f.QPS = fresh.FlowControl.QPS.load();
  f.BandWidth = fresh.FlowControl.BandWidth.load();
  f.FlowControlInterval = fresh.FlowControl.FlowControlInterval.load();
  f.BucketFlowControl = fresh.FlowControl.BucketFlowControl;
  dispatch::FlowControlReloadHooks hooks;
  // Captures `cfg` by reference, so this hook must not be used after the running configuration is
  // gone.
  hooks.storeTotal = [&cfg](const dispatch::QuotaCfg& total) {
    cfg.FlowControl.QPS.store(total.QPS);
    cfg.FlowControl.BandWidth.store(total.Bandwidth);
    cfg.FlowControl.FlowControlInterval.store(total.FlowcontrolInterval);
  };
  // Loads the entries into the config module's map, then converts that whole map. The load's own
  // result is dropped, so the quotas returned are whatever the map holds afterwards.
  hooks.loadBuckets = [](const std::vector<std::string>& entries) {
    (void)config::LoadBucketFowControl(entries);
    return ToDispatch(config::BucketFlowControlMap());
  };
  return dispatch::loadFlowControl(*Objects().dispatch->taskManager(), f, hooks);
}

}  // namespace tidemark::app
