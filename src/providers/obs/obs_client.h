#pragma once
// A small OBS client: object metadata (HEAD) and ranged GET, signed with the OBS header
// signature over the shared libcurl layer. Virtual-host addressing (BUCKET.ENDPOINT) for
// provider hosts; IP and localhost endpoints are addressed path style (/BUCKET/KEY). The signed
// resource is "/BUCKET/KEY" either way.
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
#include "providers/obs/obs_signer.h"
#include "util/result.h"

namespace tidemark::providers::obs {

struct ObsClientConfig {
  std::string accessKey;
  std::string secretKey;
  std::string endpoint;  // host, optionally with scheme and port; https without a scheme
  std::shared_ptr<net::Transport> transport;  // null: a pool of the client's own
  std::function<int64_t()> now;               // Unix seconds; null: the system clock
};

class ObsClient {
 public:
  static Result<std::shared_ptr<ObsClient>> New(ObsClientConfig config);

  // Headers are read under x-obs-* first, then x-amz-* (the S3-compatible dialect); the S3
  // class names of that dialect are given as OBS names (STANDARD_IA as WARM, GLACIER as COLD).
  Result<ObjectHead> GetObjectMetadata(const std::string& bucket, const std::string& key) const;
  // A 2xx reply with its body open; `range` is the Range header value or empty.
  Result<net::HttpResponse> GetObject(const std::string& bucket, const std::string& key, const std::string& range) const;

  // The signed request as it will be sent (exposed for tests); `date` is the Date header.
  net::HttpRequest BuildRequest(const std::string& method, const std::string& bucket, const std::string& key,
                                const std::vector<std::pair<std::string, std::string>>& query,
                                const std::vector<std::pair<std::string, std::string>>& extraHeaders,
                                const std::string& date) const;

 private:
  ObsClient(ObsClientConfig config, Endpoint endpoint);
  std::string now() const;

  const ObsClientConfig config_;
  const Endpoint endpoint_;
  const ProviderSender sender_;
};

}  // namespace tidemark::providers::obs
