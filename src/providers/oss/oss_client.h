#pragma once
// A small OSS client: the detailed object metadata (a HEAD with all its headers), ranged GET,
// the object ACL and the restore request, signed with the OSS header signature V1 over the
// shared libcurl layer. Virtual-host addressing (BUCKET.ENDPOINT), as OSS requires; IP and
// localhost endpoints are addressed path style (/BUCKET/KEY). The signed resource is
// "/BUCKET/KEY" either way.
// Thread safety: OssClient and OssBucket are thread-safe; one serves many tasks at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/safe_client.h"
#include "providers/common/wire.h"
#include "providers/oss/oss_signer.h"
#include "util/result.h"

namespace tidemark::providers::oss {

struct OssClientConfig {
  std::string endpoint;  // host, optionally with scheme and port; https without a scheme
  std::string accessKeyId;
  std::string accessKeySecret;
  std::shared_ptr<net::Transport> transport;  // null: a pool of the client's own
  std::function<int64_t()> now;               // Unix seconds; null: the system clock
};

class OssClient {
 public:
  static Result<std::shared_ptr<OssClient>> New(OssClientConfig config);

  // The signed request as it will be sent (exposed for tests); `date` is the Date header.
  net::HttpRequest BuildRequest(const std::string& method, const std::string& bucket, const std::string& key,
                                const std::vector<std::pair<std::string, std::string>>& query,
                                const std::vector<std::pair<std::string, std::string>>& extraHeaders,
                                const std::string& date) const;
  net::HttpRequest BuildRequest(const std::string& method, const std::string& bucket, const std::string& key,
                                const std::vector<std::pair<std::string, std::string>>& query,
                                const std::vector<std::pair<std::string, std::string>>& extraHeaders) const;

  const ProviderSender& sender() const { return sender_; }

 private:
  OssClient(OssClientConfig config, Endpoint endpoint);

  const OssClientConfig config_;
  const Endpoint endpoint_;
  const ProviderSender sender_;
};

// The OSS clients' bucket-name rule: 3 to 63 characters of a-z, 0-9 and "-", not beginning or
// ending with "-".
Status CheckBucketName(const std::string& bucket);

// The canned ACL a GetObjectACL reply names: the text of the first Grant of its
// AccessControlList ("" when it has none); an error for a body that is not XML.
Result<std::string> ParseOssAcl(std::string_view body);

class OssBucket {
 public:
  // Fails with CheckBucketName's error.
  static Result<std::shared_ptr<OssBucket>> New(std::shared_ptr<OssClient> client, std::string bucket);

  // The HEAD reply (body closed) with all its headers; error replies become errors.
  Result<net::HttpResponse> GetObjectDetailedMeta(const std::string& key) const;
  // A 2xx reply with its body open; `range` is the Range header value or empty.
  Result<net::HttpResponse> GetObject(const std::string& key, const std::string& range) const;
  // The object's canned ACL: "private", "public-read", "public-read-write" or "default".
  Result<std::string> GetObjectACL(const std::string& key) const;
  // POST ?restore without a body: the service's default duration and tier.
  Status RestoreObject(const std::string& key) const;

  const std::string& name() const { return bucket_; }

 private:
  OssBucket(std::shared_ptr<OssClient> client, std::string bucket) : client_(std::move(client)), bucket_(std::move(bucket)) {}

  const std::shared_ptr<OssClient> client_;
  const std::string bucket_;
};

}  // namespace tidemark::providers::oss
