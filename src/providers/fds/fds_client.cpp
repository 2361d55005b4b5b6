/*
 * Reads object metadata and content from FDS by signing a path-style request and passing it to the
 * shared sender, which turns error replies into errors. The request builder fills a signing
 * description with decoded values, then writes the URL and headers from the same values, so what
 * is signed and what is sent must stay in step. Metadata replies are reduced to their headers,
 * which are searched on demand.
 */
#include "providers/fds/fds_client.h"

#include <ctime>

#include "net/body_stream.h"
#include "util/http_date.h"

namespace tidemark::providers::fds {
namespace {

constexpr std::string_view kRequestIdHeader = "x-xiaomi-request-id";

}  // namespace

std::optional<std::string> FdsMetadata::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (HeaderNameIs(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// A reply with x-xiaomi-meta-content-length "5000" and Content-Length "0" gives "5000". The first
// header wins even when its value is empty, and the text is not checked to be a number.
std::optional<std::string> FdsMetadata::ContentLengthText() const {
  if (auto v = Get("x-xiaomi-meta-content-length")) return v;
  return Get("Content-Length");
}

FdsClient::FdsClient(FdsClientConfig config, Endpoint endpoint)
    : config_(std::move(config)), endpoint_(std::move(endpoint)), sender_(config_.transport) {}

Result<std::shared_ptr<FdsClient>> FdsClient::New(FdsClientConfig config) {
  // The endpoint is parsed before config is moved into the client, and a parse error means no
  // client is created.
  auto ep = ParseEndpoint(config.endpoint);
  if (!ep.ok()) return ep.error();
  return std::shared_ptr<FdsClient>(new FdsClient(std::move(config), std::move(*ep)));
}

net::HttpRequest FdsClient::BuildRequest(const std::string& method, const std::string& bucket, const std::string& key,
                                         const std::vector<std::pair<std::string, std::string>>& query,
                                         const std::vector<std::pair<std::string, std::string>>& extraHeaders) const {
  const std::string host = endpoint_.HostHeader(endpoint_.host);
  GalaxyRequest sreq;
  sreq.method = method;
  // The clock is read once and the text reused for the Date header below; a second reading could
  // differ from the signed date.
  sreq.date = util::FormatGMT(config_.now ? config_.now() : static_cast<int64_t>(std::time(nullptr)));
  sreq.headers = extraHeaders;
  sreq.path = "/" + bucket + "/" + key;
  sreq.query = query;
  // The server signs the content headers it receives; they have lines of their own.
  for (const auto& [k, v] : extraHeaders) {
    // If a content header is given more than once, the last value is the one signed, though all of
    // them are sent.
    if (HeaderNameIs(k, "Content-Type")) sreq.contentType = v;
    if (HeaderNameIs(k, "Content-MD5")) sreq.contentMd5 = v;
  }
  net::HttpRequest req;
  req.method = method;
  std::string q;
  for (const auto& [k, v] : query) {
    q += q.empty() ? "?" : "&";
    q += UriEncode(k, false);
    if (!v.empty()) q += "=" + UriEncode(v, false);
  }
  // A slash in the bucket is escaped, one in the key is kept: key "d/a b" ends the path as
  // "d/a%20b".
  req.url = endpoint_.scheme + "://" + host + "/" + UriEncode(bucket, false) + "/" + UriEncode(key, true) + q;
  req.headers = {{"Host", host}, {"Date", sreq.date}};
  for (const auto& h : extraHeaders) req.headers.push_back(h);
  req.headers.emplace_back("Authorization", GalaxyAuthorization(config_.accessKey, config_.secretKey, sreq));
  return req;
}

Result<FdsMetadata> FdsClient::GetObjectMetadata(const std::string& bucket, const std::string& key) const {
  auto resp = sender_.DoChecked(BuildRequest("GET", bucket, key, {{"metadata", ""}}, {}), kRequestIdHeader);
  if (!resp.ok()) return resp.error();
  // The metadata travels in the headers; whatever body there is stays unread.
  (void)resp->Body().Close();
  return FdsMetadata{resp->headers};
}

Result<net::HttpResponse> FdsClient::GetObject(const std::string& bucket, const std::string& key,
                                               const std::string& range) const {
  std::vector<std::pair<std::string, std::string>> extra;
  // Range is sent but does not enter the signature, which takes only the content headers and
  // x-xiaomi-* names from this list.
  if (!range.empty()) extra.emplace_back("Range", range);
  return sender_.DoChecked(BuildRequest("GET", bucket, key, {}, extra), kRequestIdHeader);
}

}  // namespace tidemark::providers::fds
