#pragma once
// The source contract: an object that has inspected the one source object a task names,
// prepared the destination put arguments from it, and hands out the object's bytes, whole or
// by inclusive byte range, as in-memory bodies ready to upload.
// Thread safety: implementations do not change their fields after construction, so
// getBodyStream may be called from several part threads at once; getMeta hands out the
// shared put-argument record, which only the task thread changes.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "dispatch/task.h"
#include "kvo/body.h"
#include "kvo/vex_model.h"
#include "net/address_guard.h"
#include "net/safe_client.h"
#include "sources/content_claims.h"
#include "sources/source_rules.h"
#include "util/result.h"

namespace tidemark::sources {

using kvo::vex::PutObjectArgs;

class DataSource {
 public:
  virtual ~DataSource() = default;
  // The whole object (empty uploadID) or the range rangeStart..rangeEnd, in memory.
  virtual Result<kvo::Body> getBodyStream(const VexUploadInfo& info) = 0;
  // The last-modified time captured by the constructor, RFC 1123 with the zone GMT.
  virtual std::string getLastModified() = 0;
  // A storage-class text for the log line, and the source's put arguments (the same record
  // on every call; the caller may change its StorageClass).
  virtual std::pair<std::string, std::shared_ptr<PutObjectArgs>> getMeta() = 0;

  // Checksums the source states for the whole object, set once by the source's factory before
  // the source is shared; the worker proves the bytes it read against them.
  const ContentClaims& contentClaims() const { return claims_; }
  void setContentClaims(ContentClaims claims) { claims_ = std::move(claims); }

 private:
  ContentClaims claims_;
};

using DataSourcePtr = std::shared_ptr<DataSource>;

// Settings the sources take from the worker configuration; written by the worker's start-up
// before any task runs, read-only afterwards.
struct SourceSettings {
  bool IsCheckInternalIP = false;
  net::AddressGuard Guard;
  // The worker's shared safe HTTP client (URL sources); null until the worker starts.
  std::shared_ptr<net::SafeClient> SafeHTTPClient;
  // The worker's shared transport (its dial function holds the address check); provider
  // clients send through it. Null: each provider client keeps a pool of its own.
  std::shared_ptr<net::Transport> Transport;
  // The Kodo management host ("scheme://host[:port]") for stat; empty: the clients' default.
  std::string KodoManagementHost;
  // With the check on: the pool of the store clients, whose connections are pinned to checked
  // addresses. Null: the process-wide pool of the service client.
  std::shared_ptr<net::Transport> ServiceTransport;
  // Take CRC-64 values of every body read (the worker's content proof); off only to measure
  // what the proof costs.
  bool ContentProof = true;
  // Carry user metadata over (CarryUserMeta); off: read and dropped.
  bool CopyUserMeta = false;
};
// The digests a source body is read with under the current settings.
kvo::BodyDigests SourceBodyDigests();
const SourceSettings& CurrentSourceSettings();
// The transport a new provider client sends through: the worker's shared one, or, before the
// worker has set one, a pool of its own dialling through the same address check.
std::shared_ptr<net::Transport> ProviderTransport();
void SetSourceSettings(SourceSettings settings);

// The worker's shared safe HTTP client; without one (before the worker starts) the error
// "no safe http client", logged as "[logid:%d] new http request error: %s".
Result<std::shared_ptr<net::SafeClient>> sharedSafeClient(uint32_t logID);

// Builds the source for the task's SrcType. The task record is shared with the caller (some
// sources write the size they found into ObjectSize). Unknown types fail with
// "taskType: %d not suppost"; types whose sources are not built yet fail with a text that
// says so.
Result<DataSourcePtr> newDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);

}  // namespace tidemark::sources
