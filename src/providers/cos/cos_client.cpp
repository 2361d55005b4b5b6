/*
 * Turns object reads in one bucket into signed HTTP requests and hands them to the shared sender,
 * which makes error replies into errors. The path and query are signed in decoded form and then
 * encoded into the URL from the same values, so signing and URL building must change together.
 * Configuration, endpoint and sender are const after construction, which lets concurrent calls
 * share one client.
 */
#include "providers/cos/cos_client.h"

#include <ctime>

#include "net/body_stream.h"

namespace tidemark::providers::cos {
namespace {

constexpr std::string_view kRequestIdHeader = "x-cos-request-id";

}  // namespace

// The sender reads its transport from config_, as the parameter has been moved from by then;
// config_ must therefore stay declared before sender_.
CosClient::CosClient(CosClientConfig config, Endpoint endpoint)
    : config_(std::move(config)), endpoint_(std::move(endpoint)), sender_(config_.transport) {}

Result<std::shared_ptr<CosClient>> CosClient::New(CosClientConfig config) {
  auto ep = ParseEndpoint(config.baseURL);
  if (!ep.ok()) return ep.error();
  return std::shared_ptr<CosClient>(new CosClient(std::move(config), std::move(*ep)));
}

net::HttpRequest CosClient::BuildRequest(const std::string& method, const std::string& key,
                                         const std::vector<std::pair<std::string, std::string>>& query,
                                         const std::vector<std::pair<std::string, std::string>>& extraHeaders) const {
  const int64_t now = config_.now ? config_.now() : static_cast<int64_t>(std::time(nullptr));
  const std::string host = endpoint_.HostHeader(endpoint_.host);
  CosSignRequest sreq;
  sreq.method = method;
  sreq.path = "/" + key;
  sreq.query = query;
  sreq.headers = {{"Host", host}};
  for (const auto& h : extraHeaders) sreq.headers.push_back(h);
  // With a clock at 1000 and the default lifetime of 3600 the window reads "1000;4600".
  sreq.keyTime = CosKeyTime(now, now + config_.signLifetime);
  const CosSignature sig = SignCos(sreq, config_.secretId, config_.secretKey);

  net::HttpRequest req;
  req.method = method;
  std::string q;
  for (const auto& [k, v] : query) {
    q += q.empty() ? "?" : "&";
    q += UriEncode(k, false);
    // A bare parameter goes out as "?acl", while the signer writes the same pair as "acl=".
    if (!v.empty()) q += "=" + UriEncode(v, false);
  }
  req.url = endpoint_.scheme + "://" + host + "/" + UriEncode(key, true) + q;
  req.headers = sreq.headers;
  // Added after signing, so the signature never covers its own header.
  req.headers.emplace_back("Authorization", sig.authorization);
  return req;
}

Result<net::HttpResponse> CosClient::HeadObject(const std::string& key) const {
  auto resp = sender_.DoChecked(BuildRequest("HEAD", key, {}, {}), kRequestIdHeader);
  if (!resp.ok()) return resp.error();
  (void)resp->Body().Close();
  return resp;
}

Result<net::HttpResponse> CosClient::GetObject(const std::string& key, const std::string& range) const {
  std::vector<std::pair<std::string, std::string>> extra;
  if (!range.empty()) extra.emplace_back("Range", range);
  return sender_.DoChecked(BuildRequest("GET", key, {}, extra), kRequestIdHeader);
}

Result<std::vector<AclGrant>> CosClient::GetObjectACL(const std::string& key) const {
  auto resp = sender_.DoChecked(BuildRequest("GET", key, {{"acl", ""}}, {}), kRequestIdHeader);
  if (!resp.ok()) return resp.error();
  // The read is limited to 1 MiB, and the body is closed before the result is checked, so a failed
  // read closes it too.
  auto body = net::ReadAll(resp->Body(), 1 << 20);
  (void)resp->Body().Close();
  if (!body.ok()) return body.error();
  return ParseAclGrants(*body);
}

}  // namespace tidemark::providers::cos
