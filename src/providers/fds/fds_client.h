#pragma once
// A small Galaxy FDS client: the object metadata (GET ?metadata, answered in response headers)
// and ranged GetObject, signed with "Galaxy-V2" over the shared libcurl layer. FDS is
// addressed path style only: ENDPOINT/BUCKET/KEY.
// Thread safety: thread-safe.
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
#include "providers/fds/galaxy_signer.h"
#include "util/result.h"

namespace tidemark::providers::fds {

struct FdsClientConfig {
  std::string accessKey;
  std::string secretKey;
  std::string endpoint;  // host, optionally with scheme and port; https without a scheme
  std::shared_ptr<net::Transport> transport;  // null: a pool of the client's own
  std::function<int64_t()> now;               // Unix seconds; null: the system clock
};

// The metadata of an object: the headers of the ?metadata reply.
struct FdsMetadata {
  std::vector<net::HttpHeader> headers;
  // First value of a header, matched without regard to case.
  std::optional<std::string> Get(std::string_view name) const;
  // The object's size as text: x-xiaomi-meta-content-length (the reply's own Content-Length
  // describes the reply), else Content-Length; nullopt when neither is sent.
  std::optional<std::string> ContentLengthText() const;
};

class FdsClient {
 public:
  static Result<std::shared_ptr<FdsClient>> New(FdsClientConfig config);

  Result<FdsMetadata> GetObjectMetadata(const std::string& bucket, const std::string& key) const;
  // A 2xx reply with its body open; `range` is "bytes=A-B" or empty for the whole object.
  Result<net::HttpResponse> GetObject(const std::string& bucket, const std::string& key, const std::string& range) const;

  // The signed request (exposed for tests); `query` decoded, bare parameters with empty values.
  net::HttpRequest BuildRequest(const std::string& method, const std::string& bucket, const std::string& key,
                                const std::vector<std::pair<std::string, std::string>>& query,
                                const std::vector<std::pair<std::string, std::string>>& extraHeaders) const;

 private:
  FdsClient(FdsClientConfig config, Endpoint endpoint);

  const FdsClientConfig config_;
  const Endpoint endpoint_;
  const ProviderSender sender_;
};

}  // namespace tidemark::providers::fds
