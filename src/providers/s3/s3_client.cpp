/*
 * Signs and sends object requests to S3 or a compatible host. Each operation builds a signed
 * request, passes it to the shared sender with the name of the request id header, and returns the
 * reply or its parsed form. Host and path are settled before signing because both are part of what
 * is signed. The configuration, endpoint and sender are const once the client is constructed.
 */
#include "providers/s3/s3_client.h"

#include <cctype>
#include <ctime>

#include "net/body_stream.h"
#include "util/format.h"

namespace tidemark::providers::s3 {
namespace {

constexpr std::string_view kRequestIdHeader = "x-amz-request-id";

// A bucket that can be the first label of a host name; with https a dotted name would not
// match the provider's wildcard certificate, so it goes path style too.
bool virtualHostable(const std::string& bucket, const std::string& scheme) {
  // This runs before front and back are read, so an empty name never reaches them.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (!std::isalnum(static_cast<unsigned char>(bucket.front())) || !std::isalnum(static_cast<unsigned char>(bucket.back()))) {
    return false;
  }
  for (char c : bucket) {
    // The check above also lets upper-case letters through at the ends; this one rejects them, so
    // "Abc" goes path style.
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.')) {
      return false;
    }
    // "a.bc" can be a host label pair over http but not over https.
    if (c == '.' && scheme == "https") return false;
  }
  // Two dots in a row would leave an empty host label.
  return bucket.find("..") == std::string::npos;
}

}  // namespace

S3Client::S3Client(S3ClientConfig config, Endpoint endpoint)
    : config_(std::move(config)), endpoint_(std::move(endpoint)), sender_(config_.transport) {}

Result<std::shared_ptr<S3Client>> S3Client::New(S3ClientConfig config) {
  // The region is required even with a custom endpoint, because it is also part of the signing
  // scope.
  if (config.region.empty()) return Error("MissingRegion: could not find region configuration");
  // With region "us-east-1" and no endpoint this gives "s3.us-east-1.amazonaws.com".
  std::string endpoint = config.endpoint.empty() ? "s3." + config.region + ".amazonaws.com" : config.endpoint;
  auto ep = ParseEndpoint(endpoint);
  if (!ep.ok()) return ep.error();
  return std::shared_ptr<S3Client>(new S3Client(std::move(config), std::move(*ep)));
}

net::HttpRequest S3Client::BuildRequest(const std::string& method, const std::string& bucket, const std::string& key,
                                        const std::vector<std::pair<std::string, std::string>>& query,
                                        const std::vector<std::pair<std::string, std::string>>& extraHeaders) const {
  std::string host = endpoint_.host;
  std::string path = "/" + UriEncode(key, true);
  // Bucket "abc" and key "k" give host "abc.HOST" and path "/k" here, or the plain host and
  // "/abc/k" in the other branch.
  if (!endpoint_.HostIsAddress() && virtualHostable(bucket, endpoint_.scheme)) {
    host = bucket + "." + host;
  } else {
    path = "/" + UriEncode(bucket, false) + path;
  }
  // One value serves the signed Host header and the URL, so the two cannot drift apart.
  const std::string hostHeader = endpoint_.HostHeader(host);
  SigV4Request sreq;
  sreq.method = method;
  sreq.encodedPath = path;
  sreq.query = query;
  // Requests built here carry no body. An operation that sends one would have to sign a different
  // hash.
  sreq.payloadHash = std::string(kEmptyPayloadHash);
  // The clock is read once; the same timestamp goes into the header, the string to sign and, by
  // its day, the scope.
  sreq.amzDate = AmzDate(config_.now ? config_.now() : static_cast<int64_t>(std::time(nullptr)));
  sreq.headers = {{"Host", hostHeader}, {"X-Amz-Date", sreq.amzDate}, {"X-Amz-Content-Sha256", sreq.payloadHash}};
  // Extra headers, Range included, are signed along with the rest, so changing one afterwards
  // would break the signature.
  for (const auto& h : extraHeaders) sreq.headers.push_back(h);
  const SigV4Result sig = SignV4(sreq, SigV4Credentials{config_.accessKey, config_.secretKey, config_.region, "s3"});

  net::HttpRequest req;
  req.method = method;
  std::string url = endpoint_.scheme + "://" + hostHeader + path;
  std::string q;
  for (const auto& [k, v] : query) {
    q += q.empty() ? "?" : "&";
    q += UriEncode(k, false);
    // A bare parameter goes out as "?acl" while the signer writes "acl=", the form the canonical
    // query calls for.
    if (!v.empty()) q += "=" + UriEncode(v, false);
  }
  req.url = url + q;
  // The signed headers are sent exactly as given to the signer. Authorization is added last, since
  // it holds the signature and cannot be covered by it.
  req.headers = sreq.headers;
  req.headers.emplace_back("Authorization", sig.authorization);
  return req;
}

Result<ObjectHead> S3Client::HeadObject(const std::string& bucket, const std::string& key) const {
  return sender_.Head(BuildRequest("HEAD", bucket, key, {}, {}), kRequestIdHeader, {"x-amz-"});
}

Result<net::HttpResponse> S3Client::GetObject(const std::string& bucket, const std::string& key,
                                              const std::string& range) const {
  std::vector<std::pair<std::string, std::string>> extra;
  if (!range.empty()) extra.emplace_back("Range", range);
  return sender_.DoChecked(BuildRequest("GET", bucket, key, {}, extra), kRequestIdHeader);
}

Result<std::vector<AclGrant>> S3Client::GetObjectAcl(const std::string& bucket, const std::string& key) const {
  auto resp = sender_.DoChecked(BuildRequest("GET", bucket, key, {{"acl", ""}}, {}), kRequestIdHeader);
  if (!resp.ok()) return resp.error();
  // The read is limited to 1048576 bytes, and the body is closed before the result is checked, so
  // both outcomes close it.
  auto body = net::ReadAll(resp->Body(), 1 << 20);
  (void)resp->Body().Close();
  if (!body.ok()) return body.error();
  return ParseAclGrants(*body);
}

}  // namespace tidemark::providers::s3
