#pragma once
// Reply pieces of the stand-ins whose providers follow the S3 layout (s3-store, ks3-store):
// XML error documents, ACL documents, bucket addressing by host or path, and the rule that an
// archived object is readable only while its restored copy has not expired.
// Thread safety: pure functions.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/fault_plan.h"
#include "common/http_message.h"
#include "common/object_catalog.h"
#include "common/stand_in_main.h"

namespace tidemark::devstack {

HttpResponse XmlError(int status, const std::string& code, const std::string& message, const std::string& requestId);

// Owner FULL_CONTROL, plus READ (and WRITE) grants to the all-users group for public objects.
std::string AclDocument(const CatalogObject& obj, const std::string& allUsersURI);

// BUCKET.DOMAIN hosts are virtual-host style (the path is the key), any other host path style.
struct BucketAndKey {
  std::string bucket;
  std::string key;
  bool virtualHost = false;
};
BucketAndKey AddressOf(const HttpRequest& req, const std::string& decodedPath, const std::string& domain);

// False for an object of one of `archived` classes without an unexpired restored copy.
bool Readable(const CatalogObject& obj, const std::set<std::string>& archived, int64_t now);
// Whether a restore text names a restored copy that has not expired.
bool RestoredCopyReadable(const std::string& restore, int64_t now);

class RestoreLedger;

// A refused signature check.
struct AuthRefusal {
  int status = 403;
  std::string code;
  std::string message;
};

// The read-only object service of an S3-layout stand-in: faults first (as a failing front end
// would), then the provider's signature check, then HEAD, GET (ranges, archived objects
// refused with 403 InvalidObjectState) and GET ?acl. Thread-safe once configured.
struct S3LayoutService {
  const ObjectCatalog* catalog = nullptr;
  FaultPlan* faults = nullptr;
  std::string domain;        // BUCKET.DOMAIN hosts are virtual-host style
  std::string headerPrefix;  // "x-amz-" or "x-kss-": storage class, restore, meta-*, request-id
  std::string serverName;
  std::string allUsersURI;
  std::set<std::string> archived;
  std::function<std::optional<AuthRefusal>(const HttpRequest&, const BucketAndKey&, int64_t now)> check;
  // The bucket of hosts outside DOMAIN, whose path is then the key (COS names the bucket only
  // in the host); empty: such hosts are path style.
  std::string defaultBucket;
  // The ACL document of an object; null: AclDocument with allUsersURI.
  std::function<std::string(const CatalogObject&)> aclDocument;
  // Restore state that POST ?restore changes (OSS); null: the described state, no POST.
  RestoreLedger* restores = nullptr;

  HttpResponse Handle(HttpRequest& req) const;
};

// A service over the catalogue and faults of `ctx`, its domain from "--domain" (else
// defaultDomain); "--clock-skew" goes to *skew (default 900), a bad value to *err.
std::shared_ptr<S3LayoutService> NewS3LayoutService(StandInContext& ctx, const std::string& defaultDomain, int64_t* skew,
                                                    std::string* err);

// Seconds of an HTTP date in RFC 1123 form, with or without the weekday; -1 when unparsable.
int64_t ParseHttpDate(const std::string& text);

}  // namespace tidemark::devstack
