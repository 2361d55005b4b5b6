/*
 * Builds, signs and sends OBS metadata and download requests. Both public calls get a formatted
 * date from now(), let BuildRequest produce the signed request and leave sending and status checks
 * to ProviderSender. BuildRequest fills a signing record and the HTTP request side by side from
 * the same arguments, so a change to one of them usually needs the matching change in the other.
 */
#include "providers/obs/obs_client.h"

#include <ctime>

#include "util/http_date.h"

namespace tidemark::providers::obs {
namespace {

constexpr std::string_view kRequestIdHeader = "x-obs-request-id";

}  // namespace

ObsClient::ObsClient(ObsClientConfig config, Endpoint endpoint)
    : config_(std::move(config)), endpoint_(std::move(endpoint)), sender_(config_.transport) {}

Result<std::shared_ptr<ObsClient>> ObsClient::New(ObsClientConfig config) {
  // Must come before the move below, which empties config; a parse error is returned and no client
  // is made.
  auto ep = ParseEndpoint(config.endpoint);
  if (!ep.ok()) return ep.error();
  return std::shared_ptr<ObsClient>(new ObsClient(std::move(config), std::move(*ep)));
}

// Called once per request, because the resulting text serves as both the Date header and the
// signed date.
std::string ObsClient::now() const {
  return util::FormatGMT(config_.now ? config_.now() : static_cast<int64_t>(std::time(nullptr)));
}

net::HttpRequest ObsClient::BuildRequest(const std::string& method, const std::string& bucket, const std::string& key,
                                         const std::vector<std::pair<std::string, std::string>>& query,
                                         const std::vector<std::pair<std::string, std::string>>& extraHeaders,
                                         const std::string& date) const {
  std::string host = endpoint_.host;
  std::string path = "/" + EncodeKey(key);
  // With an address as the endpoint the bucket becomes the first path segment; otherwise it
  // becomes the first host label. The signed resource is the same in both cases.
  if (endpoint_.HostIsAddress()) {
    path = "/" + bucket + path;
  } else {
    host = bucket + "." + host;
  }
  ObsSignRequest sreq;
  sreq.method = method;
  sreq.date = date;
  sreq.headers = extraHeaders;
  // Takes the raw key and encodes it with the same EncodeKey as the path above; passing an encoded
  // key would escape it twice.
  sreq.resource = ObsCanonicalResource(bucket, key, query);
  // The server signs the content headers it receives; they have lines of their own.
  for (const auto& [k, v] : extraHeaders) {
    // If a header is repeated, the last value is the one signed.
    if (HeaderNameIs(k, "Content-Type")) sreq.contentType = v;
    if (HeaderNameIs(k, "Content-MD5")) sreq.contentMd5 = v;
  }
  net::HttpRequest req;
  req.method = method;
  std::string q;
  for (const auto& [k, v] : query) {
    // q is empty only for the first parameter, which gets "?"; the rest get "&". Parameters go out
    // in the caller's order, while the signer sorts its own selection.
    q += q.empty() ? "?" : "&";
    q += UriEncode(k, false);
    // An empty value is sent as a bare name, matching the canonical resource: {"acl", ""} is
    // "?acl" in both.
    if (!v.empty()) q += "=" + UriEncode(v, false);
  }
  req.url = endpoint_.scheme + "://" + endpoint_.HostHeader(host) + path + q;
  req.headers = {{"Host", endpoint_.HostHeader(host)}, {"Date", date}};
  for (const auto& h : extraHeaders) req.headers.push_back(h);
  req.headers.emplace_back("Authorization", ObsAuthorization(config_.accessKey, config_.secretKey, sreq));
  return req;
}

Result<ObjectHead> ObsClient::GetObjectMetadata(const std::string& bucket, const std::string& key) const {
  auto head = sender_.Head(BuildRequest("HEAD", bucket, key, {}, {}, now()), kRequestIdHeader, {"x-obs-", "x-amz-"});
  if (!head.ok()) return head.error();
  // Only these two names are translated; other classes, an empty one included, pass through
  // unchanged.
  if (head->StorageClass == "STANDARD_IA") head->StorageClass = "WARM";
  if (head->StorageClass == "GLACIER") head->StorageClass = "COLD";
  return head;
}

Result<net::HttpResponse> ObsClient::GetObject(const std::string& bucket, const std::string& key,
                                               const std::string& range) const {
  std::vector<std::pair<std::string, std::string>> extra;
  // Without a range no header is sent, and the whole object is requested.
  if (!range.empty()) extra.emplace_back("Range", range);
  return sender_.DoChecked(BuildRequest("GET", bucket, key, {}, extra, now()), kRequestIdHeader);
}

}  // namespace tidemark::providers::obs
