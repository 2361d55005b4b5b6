/*
 * Turns a worker configuration into one state object and publishes it to the whole process.
 * BuildWorkerStatics assembles the object; StaticVarInit runs it once, hands parts of it to the
 * flow control and the source settings, and then stores the pointer in gStatics. The functions
 * below load that pointer on each call, and while it is null they fall back to null, a placeholder
 * address or default check settings.
 */
#include "worker/static_vars.h"

#include <atomic>
#include <mutex>

#include "kvo/kvo_client.h"
#include "log/log.h"
#include "sources/data_source.h"
#include "worker/task_prepare.h"

namespace tidemark::worker {
namespace {

std::once_flag gInitOnce;
// A raw pointer has no destructor to run at process exit, so threads still running then can go on
// using the state.
std::atomic<WorkerStatics*> gStatics{nullptr};  // created once, never destroyed

}  // namespace

std::unique_ptr<WorkerStatics> BuildWorkerStatics(const config::WorkerConfigure& cfg, net::AddressGuard guard) {
  auto s = std::make_unique<WorkerStatics>();
  const auto& w = cfg.Worker;
  const auto& h = cfg.HTTP;
  const auto& m = cfg.Migration;
  s->DefaultFlowControl = std::make_unique<FlowControl>(w.MaxBandWidth, PartShape{m.BlockSize, m.MultiMaxConcurrency},
                                                        w.MaxMemUsed);
  // Zero or a negative limit gives a queue of 1, which also keeps a negative number from turning
  // into a huge size_t.
  s->MaxConcurrencyCh = std::make_unique<TokenQueue>(w.MaxConcurrency > 0 ? static_cast<size_t>(w.MaxConcurrency) : 1);
  s->MultiMaxConcurrency = m.MultiMaxConcurrency;
  s->MaxRetry = w.MaxRetry;
  s->BlockSize = m.BlockSize;
  s->Resume.enabled = m.ResumeMultipartUploads;
  s->Resume.clockSkew = m.ResumeClockSkew;
  s->Resume.staleAge = m.StaleUploadAge;
  s->Uploads = std::make_unique<UploadRegistry>();
  s->WholeObjectLanes = std::make_unique<util::Md5LaneGroup>();
  s->MemUsedThreshHold = w.MemUsedThreshHold;
  s->AvailableMemory = std::make_unique<MemAvailableReader>();
  s->IsCheckInternalIP = w.IsCheckInternalIP;
  s->Guard = guard;
  s->KodoManagementHost = w.KodoManagementHost;
  s->CopyUserMeta = w.CopyUserMeta;
  s->SkipContentProof = w.SkipContentProof;

  net::HttpClientOptions o;
  o.connectTimeoutMs = h.ConnectTimeout * 1000;
  // Zero and negative settings both end as 0; a setting of 30 becomes 30000 milliseconds.
  o.responseHeaderTimeoutMs = h.ResponseHeaderTimeout > 0 ? h.ResponseHeaderTimeout * 1000 : 0;
  o.stallTimeoutSeconds = h.IdleConnTimeout > 0 ? h.IdleConnTimeout : 0;
  o.verifyPeer = !h.InsecureSkipVerify;
  // Only a negative value turns keep-alive off; 0 leaves it on.
  o.tcpKeepAlive = h.KeepAlive >= 0;
  // Zero or less keeps the default of HttpClientOptions.
  if (h.MaxIdleConns > 0) o.maxIdleConnections = h.MaxIdleConns;
  // With no address at all nothing could be dialled; at least one is examined.
  const int64_t maxAddrs = h.GetValidAddrsMaxNum < 1 ? 1 : h.GetValidAddrsMaxNum;
  s->DefaultTransport = std::make_shared<net::Transport>(
      std::move(o), net::CheckingDialer(w.IsCheckInternalIP, maxAddrs, guard), guard.resolve);

  if (w.IsCheckInternalIP) {
    s->ServiceTransport = std::make_shared<net::Transport>(kvo::ServiceHttpOptions(true),
                                                           net::CheckingDialer(true, maxAddrs, guard), guard.resolve);
  }

  s->SafeHTTPClient = std::make_shared<net::SafeClient>();
  s->SafeHTTPClient->transport = s->DefaultTransport;
  s->SafeHTTPClient->resolve = guard.resolve;
  if (w.IsCheckInternalIP) {
    s->SafeHTTPClient->mode = net::ModeCheck;
    for (const auto& host : w.InternalAccessWhites) s->SafeHTTPClient->SetWhitelist({host});
  } else {
    s->SafeHTTPClient->mode = net::ModeOff;
  }
  (void)s->SafeHTTPClient->Prepare();

  auto ip = ExternalIP();
  // A failed lookup is not passed on, so a host without a usable address still gets its state
  // built.
  s->ClientLocalIP = ip.ok() ? *ip : "0.0.0.0";
  return s;
}

void StaticVarInit(const config::WorkerConfigure& cfg) {
  // A caller arriving while the first call runs waits for it to end, so the state is installed
  // whenever StaticVarInit returns. The reference to cfg cannot dangle, as the lambda runs inside
  // this call.
  std::call_once(gInitOnce, [&cfg] {
    WorkerStatics* s = BuildWorkerStatics(cfg).release();
    SetDefaultFlowControl(s->DefaultFlowControl.get());
    sources::SourceSettings settings;
    settings.IsCheckInternalIP = s->IsCheckInternalIP;
    settings.Guard = s->Guard;
    settings.SafeHTTPClient = s->SafeHTTPClient;
    settings.Transport = s->DefaultTransport;
    settings.KodoManagementHost = s->KodoManagementHost;
    settings.CopyUserMeta = s->CopyUserMeta;
    // The sense is reversed here: the worker's flag says skip, the sources' flag says prove.
    settings.ContentProof = !s->SkipContentProof;
    settings.ServiceTransport = s->ServiceTransport;
    sources::SetSourceSettings(std::move(settings));
    // Stored last, so whoever loads a non-null pointer also finds the flow control and the source
    // settings installed.
    gStatics.store(s);
    log::WorkerLogger().Info("worker static vars ready, local ip: %s", s->ClientLocalIP);
  });
}

const WorkerStatics* Statics() { return gStatics.load(); }

TokenQueue* MaxConcurrencyCh() {
  auto* s = gStatics.load();
  return s ? s->MaxConcurrencyCh.get() : nullptr;
}

net::HttpClient* HTTPClient() {
  auto* s = gStatics.load();
  return s ? &s->DefaultTransport->Client() : nullptr;
}

net::SafeClient* SafeHTTPClient() {
  auto* s = gStatics.load();
  return s ? s->SafeHTTPClient.get() : nullptr;
}

std::string ClientLocalIP() {
  auto* s = gStatics.load();
  return s ? s->ClientLocalIP : "0.0.0.0";
}

Status checkTaskInfo(const dispatch::TaskInfo& t) {
  auto* s = gStatics.load();
  if (!s) return checkTaskInfo(t, false);
  return checkTaskInfo(t, s->IsCheckInternalIP, s->Guard);
}

void checkMemUsed(uint32_t logID) {
  auto* s = gStatics.load();
  if (!s) {
    checkMemUsed(0, logID);
    return;
  }
  // The lambda keeps a bare pointer, which stays valid because the installed state is never freed.
  MemAvailableReader* reader = s->AvailableMemory.get();
  checkMemUsed(s->MemUsedThreshHold, logID, [reader] { return reader->Read(); });
}

}  // namespace tidemark::worker
