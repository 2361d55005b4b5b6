#pragma once
// A small S3 client: HeadObject, ranged GetObject and GetObjectAcl, signed with Signature
// Version 4 and sent over the shared libcurl layer. Virtual-host addressing
// (BUCKET.ENDPOINT) for provider hosts; path style (/BUCKET/KEY) for IP and localhost
// endpoints and for bucket names that cannot be a host label.
// Thread safety: thread-safe; one client serves many tasks at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/safe_client.h"
#include "providers/common/wire.h"
#include "providers/s3/sigv4.h"
#include "util/result.h"

namespace tidemark::providers::s3 {

struct S3ClientConfig {
  std::string accessKey;
  std::string secretKey;
  std::string region;
  // Empty: s3.REGION.amazonaws.com. A custom S3-compatible host may carry a scheme and port.
  std::string endpoint;
  std::shared_ptr<net::Transport> transport;  // null: a pool of the client's own
  std::function<int64_t()> now;               // Unix seconds; null: the system clock
};

// The S3 all-users group: a READ grant to it makes an object public.
inline constexpr std::string_view kAllUsersURI = "http://acs.amazonaws.com/groups/global/AllUsers";

class S3Client {
 public:
  // Fails with "MissingRegion: could not find region configuration" without a region and
  // with the parse error for an endpoint that is not a host.
  static Result<std::shared_ptr<S3Client>> New(S3ClientConfig config);

  Result<ObjectHead> HeadObject(const std::string& bucket, const std::string& key) const;
  // A 2xx reply with its body open (the caller reads and closes it); error replies become
  // errors. `range` is the Range header value ("bytes=A-B") or empty for the whole object.
  Result<net::HttpResponse> GetObject(const std::string& bucket, const std::string& key, const std::string& range) const;
  Result<std::vector<AclGrant>> GetObjectAcl(const std::string& bucket, const std::string& key) const;

  // The signed request for one operation, as it will be sent (exposed for tests).
  net::HttpRequest BuildRequest(const std::string& method, const std::string& bucket, const std::string& key,
                                const std::vector<std::pair<std::string, std::string>>& query,
                                const std::vector<std::pair<std::string, std::string>>& extraHeaders) const;

 private:
  S3Client(S3ClientConfig config, Endpoint endpoint);

  const S3ClientConfig config_;
  const Endpoint endpoint_;
  const ProviderSender sender_;
};

}  // namespace tidemark::providers::s3
