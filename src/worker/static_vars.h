#pragma once
// The worker's process-wide state, built once by StaticVarInit when the worker role starts:
// rations, the concurrency queue, copies of the retry and part settings, the shared HTTP
// transport with its checking dialer, the plain and the safe HTTP client, and the worker's
// own address.
// Thread safety: written once before any worker thread starts, read-only afterwards (the
// rations change only through FlowControl's own locks).
#include <cstdint>
#include <memory>
#include <string>

#include "config/worker_config.h"
#include "dispatch/task.h"
#include "net/safe_client.h"
#include "worker/flow_control.h"
#include "worker/token_queue.h"
#include "util/md5_lanes.h"
#include "worker/upload_resume.h"

namespace tidemark::worker {

struct WorkerStatics {
  std::unique_ptr<FlowControl> DefaultFlowControl;
  std::unique_ptr<TokenQueue> MaxConcurrencyCh;
  int64_t MultiMaxConcurrency = 0;
  int64_t MaxRetry = 0;
  int64_t BlockSize = 0;
  ResumeSettings Resume;
  // The multipart uploads of running tasks (the shutdown aborts or leaves them).
  std::unique_ptr<UploadRegistry> Uploads;
  // Where the task threads reading whole objects of a mebibyte and more hash their MD5s
  // together (the parts of a multipart object have a group of their own).
  std::unique_ptr<util::Md5LaneGroup> WholeObjectLanes;
  int64_t MemUsedThreshHold = 0;
  // What checkMemUsed reads before every source read.
  std::unique_ptr<MemAvailableReader> AvailableMemory;
  bool IsCheckInternalIP = false;
  net::AddressGuard Guard;
  std::shared_ptr<net::Transport> DefaultTransport;  // its Client() is the plain HTTPClient
  std::shared_ptr<net::SafeClient> SafeHTTPClient;
  // With the check on: the store clients' pool, dialling only checked addresses; else null.
  std::shared_ptr<net::Transport> ServiceTransport;
  std::string ClientLocalIP;
  std::string KodoManagementHost;
  bool CopyUserMeta = false;
  bool SkipContentProof = false;
};

// Builds the state from a worker configuration (no process-wide effect; for tests and for
// StaticVarInit). `guard` routes the address checks (the system resolver by default).
std::unique_ptr<WorkerStatics> BuildWorkerStatics(const config::WorkerConfigure& cfg,
                                                  net::AddressGuard guard = net::DefaultAddressGuard());

// Builds the state from the configuration and installs it process-wide (DefaultFlowControl,
// the sources' settings). Runs once; later calls do nothing. Never fails.
void StaticVarInit(const config::WorkerConfigure& cfg);

// The installed state; null before StaticVarInit.
const WorkerStatics* Statics();
// The concurrency queue; null before StaticVarInit (the drain then reads 0 running tasks).
TokenQueue* MaxConcurrencyCh();
// The plain client over the shared transport; null before StaticVarInit.
net::HttpClient* HTTPClient();
// The shared safe client; null before StaticVarInit.
net::SafeClient* SafeHTTPClient();
// "0.0.0.0" before StaticVarInit or when the host has no usable address.
std::string ClientLocalIP();

// checkTaskInfo with the process setting IsCheckInternalIP.
Status checkTaskInfo(const dispatch::TaskInfo& t);
// checkMemUsed with the process setting MemUsedThreshHold.
void checkMemUsed(uint32_t logID);

}  // namespace tidemark::worker
