#pragma once
// A small KS3 client: HeadObject, ranged GetObject and the object ACL read, signed with the
// "KSS" header signature over the shared libcurl layer. Virtual-host addressing
// (BUCKET.ENDPOINT) for provider hosts, path style for IP and localhost endpoints; the signed
// resource is "/BUCKET/KEY" either way.
// Thread safety: thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/safe_client.h"
#include "providers/common/wire.h"
#include "providers/ks3/kss_signer.h"
#include "util/result.h"

namespace tidemark::providers::ks3 {

struct Ks3ClientConfig {
  std::string accessKey;
  std::string secretKey;
  std::string region;    // from the endpoint's first label; informative
  std::string endpoint;  // host, optionally with scheme and port; https without a scheme
  std::shared_ptr<net::Transport> transport;  // null: a pool of the client's own
  std::function<int64_t()> now;               // Unix seconds; null: the system clock
};

class Ks3Client {
 public:
  static Result<std::shared_ptr<Ks3Client>> New(Ks3ClientConfig config);

  // Response headers are read under x-kss-* first, then x-amz-*.
  Result<ObjectHead> HeadObject(const std::string& bucket, const std::string& key) const;
  Result<net::HttpResponse> GetObject(const std::string& bucket, const std::string& key, const std::string& range) const;

  // The signed request (exposed for tests). `encodedKey` is the key as it goes into the path
  // and the signed resource; `subResource` e.g. "acl" or empty; `date` the Date header.
  net::HttpRequest BuildRequest(const std::string& method, const std::string& bucket, const std::string& encodedKey,
                                const std::string& subResource, const std::string& date,
                                const std::vector<std::pair<std::string, std::string>>& extraHeaders) const;

  const Endpoint& endpoint() const { return endpoint_; }
  const Ks3ClientConfig& config() const { return config_; }
  Result<net::HttpResponse> Send(const net::HttpRequest& req) const { return sender_.Do(req); }

 private:
  Ks3Client(Ks3ClientConfig config, Endpoint endpoint);

  const Ks3ClientConfig config_;
  const Endpoint endpoint_;
  const ProviderSender sender_;
};

// The RFC 1123 date of a Unix time ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(int64_t unixSeconds);

}  // namespace tidemark::providers::ks3
