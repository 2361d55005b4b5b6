#pragma once
// The Kodo bucket manager's stat operation: GET /stat/<EncodedEntryURI> on the management host
// with a "Qiniu" management token, over the shared libcurl layer.
// Thread safety: thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/safe_client.h"
#include "providers/common/wire.h"
#include "util/result.h"

namespace tidemark::providers::kodo {

// The management host of the first region, over plain HTTP: the Kodo clients' default.
inline constexpr std::string_view kDefaultManagementHost = "http://rs.qbox.me";

struct FileInfo {
  int64_t Fsize = 0;
  std::string Hash;
  std::string MimeType;
  int64_t PutTime = 0;  // 100-nanosecond units
  int64_t Type = 0;     // 0 standard, 1 IA, 2 archive, 3 deep archive, ...
};

struct BucketManagerConfig {
  std::string accessKey;
  std::string secretKey;
  std::string managementHost;                 // "scheme://host[:port]"; empty: the default
  std::shared_ptr<net::Transport> transport;  // null: a pool of the manager's own
  std::function<int64_t()> now;               // Unix seconds; null: the system clock
};

class BucketManager {
 public:
  static Result<std::shared_ptr<BucketManager>> New(BucketManagerConfig config);
  // Errors read "stat: <service error text>, status code: N" (the token never appears).
  Result<FileInfo> Stat(const std::string& bucket, const std::string& key) const;
  net::HttpRequest BuildStatRequest(const std::string& bucket, const std::string& key) const;

 private:
  BucketManager(BucketManagerConfig config, Endpoint endpoint);
  const BucketManagerConfig config_;
  const Endpoint endpoint_;
  const ProviderSender sender_;
};

}  // namespace tidemark::providers::kodo
