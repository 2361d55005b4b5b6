#pragma once
// Pieces every provider client shares: endpoint parsing and addressing, the RFC 3986 encoder
// the signers are defined over, the sender over the worker's shared transport, S3-layout error
// and ACL documents, and response-header look-ups.
// Thread safety: pure functions, except ProviderSender, which is thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/safe_client.h"
#include "util/result.h"

namespace tidemark::providers {

// Error kind of an error reply of a provider (as opposed to a transport failure).
inline constexpr int kProviderServiceError = 0x7001;

// An endpoint as configured: "host", "host:port", "http://host[:port]" or "https://...".
// Without a scheme https is meant (the providers' own clients default to it).
struct Endpoint {
  std::string scheme = "https";
  std::string host;  // without brackets or port
  int port = 0;      // 0: the scheme's default

  // "host" or "host:port" when the port is not the scheme's default, as the Host header wants.
  std::string HostHeader(std::string_view hostName) const;
  // True for IP literals and "localhost": these cannot carry a bucket label.
  bool HostIsAddress() const;
};
Result<Endpoint> ParseEndpoint(std::string_view endpoint);

// Every byte outside A-Z a-z 0-9 - _ . ~ as %XX with upper-case hex; '/' kept when keepSlash.
std::string UriEncode(std::string_view text, bool keepSlash);
// Go's url.QueryEscape: as UriEncode but a blank becomes '+'.
std::string FormEscape(std::string_view text);
// Whether a header name is `want`, ASCII case aside; the whole name counts (a NUL in it too).
bool HeaderNameIs(std::string_view name, std::string_view want);

struct ObjectHead;

// Sends provider requests through the worker's shared transport (its dial function holds the
// address check and pins connections when the check is on), or through a pool of its own when
// none is given. Thread-safe.
class ProviderSender {
 public:
  explicit ProviderSender(std::shared_ptr<net::Transport> transport);
  Result<net::HttpResponse> Do(const net::HttpRequest& req) const;
  // A 2xx reply with its body open; error replies become errors (ErrorFromResponse).
  Result<net::HttpResponse> DoChecked(const net::HttpRequest& req, std::string_view requestIdHeader) const;
  // A checked HEAD whose headers are read under `prefixes` (ReadObjectHead).
  Result<ObjectHead> Head(const net::HttpRequest& req, std::string_view requestIdHeader,
                                 const std::vector<std::string>& prefixes) const;

 private:
  std::shared_ptr<net::Transport> transport_;
  std::shared_ptr<net::HttpClient> own_;
};

// A provider's error reply, read from an S3-layout XML body (<Error><Code>...): the text reads
// "CODE: MESSAGE, status code: N, request id: ID" (code and message from the status line when
// the body has none, as for HEAD).
Error ServiceError(int status, std::string_view statusText, std::string_view body, std::string_view requestId);
// Reads the body (at most 64 KiB) of a failed response and builds the error above.
Error ErrorFromResponse(net::HttpResponse& resp, std::string_view requestIdHeader);

// One grant of an S3-layout ACL document.
struct AclGrant {
  std::string GranteeType;  // the xsi:type attribute ("CanonicalUser", "Group", ...)
  std::string ID;
  std::string DisplayName;
  std::string URI;
  std::string Permission;
};
// Decodes an ACL document with any root element; grants under AccessControlList/Grant.
Result<std::vector<AclGrant>> ParseAclGrants(std::string_view xml);

// Headers of a HEAD/GET reply that a source reads.
struct ObjectHead {
  std::optional<int64_t> ContentLength;
  std::optional<std::string> ContentType;
  std::optional<std::string> CacheControl;
  std::optional<std::string> ContentDisposition;
  std::optional<std::string> ContentMD5;
  std::optional<int64_t> LastModified;  // Unix seconds
  std::string StorageClass;
  std::string Restore;
  std::map<std::string, std::string> Metadata;  // user metadata, name without its prefix
  // What the head says of the bytes (the worker's content proof): the entity tag as sent, the
  // provider's CRC-64 ("<prefix>hash-crc64ecma", decimal) and the server-side encryption
  // ("<prefix>server-side-encryption", or "customer" for a customer-key object).
  std::optional<std::string> ETag;
  std::optional<std::string> HashCrc64ecma;
  std::string ServerSideEncryption;
};
// Reads the headers; `prefixes` are the provider's header prefixes in order of preference
// (e.g. {"x-kss-", "x-amz-"}): storage class, restore and meta-* are looked up under each.
ObjectHead ReadObjectHead(const net::HttpResponse& resp, const std::vector<std::string>& prefixes);

// A header present (possibly empty) or not.
std::optional<std::string> OptionalHeader(const net::HttpResponse& resp, std::string_view name);

}  // namespace tidemark::providers
