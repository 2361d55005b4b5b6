#pragma once
// A small COS client over one bucket: object HEAD, ranged GET and the object ACL read, signed
// with the q-sign-algorithm=sha1 signature over the shared libcurl layer. The bucket is part of
// the base URL (the endpoint is the bucket's own host), so requests are "/KEY".
// Thread safety: thread-safe; one client serves many tasks at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/safe_client.h"
#include "providers/common/wire.h"
#include "providers/cos/cos_signer.h"
#include "util/result.h"

namespace tidemark::providers::cos {

struct CosClientConfig {
  std::string secretId;
  std::string secretKey;
  std::string baseURL;  // the bucket's host, optionally with scheme and port; https without one
  std::shared_ptr<net::Transport> transport;  // null: a pool of the client's own
  std::function<int64_t()> now;               // Unix seconds; null: the system clock
  int64_t signLifetime = 3600;                // seconds a signature stays valid
};

// The COS all-users group: a READ grant to it makes an object public.
inline constexpr std::string_view kAllUsersURI = "http://cam.qcloud.com/groups/global/AllUsers";

class CosClient {
 public:
  // Fails with the parse error for a base URL that is not a host.
  static Result<std::shared_ptr<CosClient>> New(CosClientConfig config);

  // The HEAD reply (body closed) for its headers; error replies become errors.
  Result<net::HttpResponse> HeadObject(const std::string& key) const;
  // A 2xx reply with its body open; `range` is the Range header value or empty.
  Result<net::HttpResponse> GetObject(const std::string& key, const std::string& range) const;
  Result<std::vector<AclGrant>> GetObjectACL(const std::string& key) const;

  // The signed request as it will be sent (exposed for tests).
  net::HttpRequest BuildRequest(const std::string& method, const std::string& key,
                                const std::vector<std::pair<std::string, std::string>>& query,
                                const std::vector<std::pair<std::string, std::string>>& extraHeaders) const;

 private:
  CosClient(CosClientConfig config, Endpoint endpoint);

  const CosClientConfig config_;
  const Endpoint endpoint_;
  const ProviderSender sender_;
};

}  // namespace tidemark::providers::cos
