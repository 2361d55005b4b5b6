#pragma once
// A small TOS client: HeadObject, ranged GetObject, the JSON object ACL and RestoreObject,
// signed with "TOS4-HMAC-SHA256" and sent over the shared libcurl layer. A session holds the
// credentials, region and transport; a client is derived from it for one endpoint.
// Virtual-host addressing (BUCKET.ENDPOINT) for provider hosts, path style (/BUCKET/KEY) for
// IP and localhost endpoints.
// Thread safety: TosSession and TosClient are immutable and thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/safe_client.h"
#include "providers/common/wire.h"
#include "providers/tos/tos_signer.h"
#include "util/result.h"

namespace tidemark::providers::tos {

struct TosSession {
  std::string accessKey;
  std::string secretKey;
  std::string region;
  std::shared_ptr<net::Transport> transport;  // null: each client keeps a pool of its own
  std::function<int64_t()> now;               // Unix seconds; null: the system clock
};

// One grant of the JSON object ACL.
struct TosGrant {
  std::string GranteeType;  // "CanonicalUser" or "Group"
  std::string ID;
  std::string DisplayName;
  std::string Canned;  // for groups: "AllUsers", "AuthenticatedUsers"
  std::string Permission;
};

struct TosObjectAcl {
  std::string OwnerID;
  std::vector<TosGrant> Grants;
  bool IsDefault = false;  // no ACL of its own: the bucket's applies
};
// Decodes the JSON ACL document.
Result<TosObjectAcl> ParseTosAcl(std::string_view json);

// A TOS error reply: JSON {"Code", "Message", "RequestId"} (HEAD replies have no body: the
// status line names it), as "CODE: MESSAGE, status code: N, request id: ID".
Error TosServiceError(int status, std::string_view statusText, std::string_view body, std::string_view requestId);

class TosClient {
 public:
  // Fails for an endpoint that is not a host and for the S3-compatible "tos-s3-" hosts, which
  // do not speak this signature.
  static Result<std::shared_ptr<TosClient>> New(std::shared_ptr<const TosSession> session, const std::string& endpoint);

  // Headers are read under x-tos-*; Content-Disposition is percent-decoded (TOS stores
  // non-ASCII dispositions encoded).
  Result<ObjectHead> HeadObject(const std::string& bucket, const std::string& key) const;
  // A 2xx reply with its body open; `range` is "bytes=A-B" or empty for the whole object.
  Result<net::HttpResponse> GetObject(const std::string& bucket, const std::string& key, const std::string& range) const;
  Result<TosObjectAcl> GetObjectAcl(const std::string& bucket, const std::string& key) const;
  // POST ?restore with the body {"Days":0}: no duration or tier of our own, the service's
  // defaults apply. 200 and 202 both succeed.
  Status RestoreObject(const std::string& bucket, const std::string& key) const;

  // The signed request for one operation, as it will be sent (exposed for tests).
  net::HttpRequest BuildRequest(const std::string& method, const std::string& bucket, const std::string& key,
                                const std::vector<std::pair<std::string, std::string>>& query,
                                const std::vector<std::pair<std::string, std::string>>& extraHeaders) const;

 private:
  TosClient(std::shared_ptr<const TosSession> session, Endpoint endpoint);
  Result<net::HttpResponse> checked(const net::HttpRequest& req) const;

  const std::shared_ptr<const TosSession> session_;
  const Endpoint endpoint_;
  const ProviderSender sender_;
};

// ISO 8601 basic form of a Unix time.
std::string TosDate(int64_t unixSeconds);

}  // namespace tidemark::providers::tos
