#pragma once
// Request routing of vex-store: addressing (path style and virtual-host style), signature
// checks, the object operations, fault injection and the test-only admin endpoints.
// Thread safety: thread-safe; Handle is called from many server threads at once.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "common/fault_plan.h"
#include "common/http_message.h"
#include "common/kvo_auth.h"
#include "vex_store/object_store.h"

namespace tidemark::devstack::vexstore {

struct StoreOptions {
  CredentialSet credentials;
  // Service domain of virtual-host addressing: BUCKET.REGION.<domain> names a bucket.
  std::string domain = "vexstore.com";
  // Empty: the /_devstack/ admin endpoints are off. Else requests to them must carry the
  // header "X-Devstack-Admin-Token" with this value.
  std::string adminToken;
  uint64_t minPartSize = 0;  // smallest part allowed before the last one at completion
  int64_t maxClockSkew = 900;
};

class StoreService {
 public:
  StoreService(StoreOptions options, ObjectStore& store, FaultPlan& faults);

  HttpResponse Handle(HttpRequest& req);
  // The JSON error reply for requests the HTTP server refuses itself.
  HttpResponse ServerRefusal(int status, const std::string& message);

 private:
  struct Record {
    std::string method, path, query, fault, requestId, bodyMd5;
    int status = 0;
    uint64_t bodyBytes = 0;
  };

  HttpResponse HandleStore(HttpRequest& req, const std::string& requestId, std::string* faultText);
  HttpResponse HandleAdmin(HttpRequest& req, const std::string& requestId);
  void Remember(Record r);

  StoreOptions opts_;
  ObjectStore& store_;
  FaultPlan& faults_;
  std::mutex statsMu_;
  uint64_t requests_ = 0;
  std::deque<Record> recent_;
  // Part uploads stored per upload id, kept after the upload ends (tests count parts sent).
  struct UploadCount {
    std::string bucket, key;
    uint64_t partUploads = 0;
  };
  std::map<std::string, UploadCount> uploadCounts_;
};

// Splits the Host header and the decoded path into bucket and key. `domain` as in StoreOptions.
struct Addressed {
  std::string bucket;
  std::string key;
  bool virtualHost = false;
};
Addressed ResolveAddress(const std::string& hostHeader, const std::string& decodedPath, const std::string& domain);

}  // namespace tidemark::devstack::vexstore
