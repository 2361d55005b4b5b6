/*
 * Builds, signs and sends KS3 object requests. HeadObject and GetObject take the time, encode the
 * key and pass both to BuildRequest, which derives the URL and the signed text from the same
 * values before ProviderSender sends the result. The client's members are const, so each request
 * is assembled in local variables.
 */
#include "providers/ks3/ks3_client.h"

#include <ctime>

#include "util/http_date.h"

namespace tidemark::providers::ks3 {

std::string HttpDate(int64_t unixSeconds) { return util::FormatGMT(unixSeconds); }

// sender_ is built from config_, not from the moved-from parameter; this relies on config_ being
// declared before sender_.
Ks3Client::Ks3Client(Ks3ClientConfig config, Endpoint endpoint)
    : config_(std::move(config)), endpoint_(std::move(endpoint)), sender_(config_.transport) {}

Result<std::shared_ptr<Ks3Client>> Ks3Client::New(Ks3ClientConfig config) {
  auto ep = ParseEndpoint(config.endpoint);
  if (!ep.ok()) return ep.error();
  return std::shared_ptr<Ks3Client>(new Ks3Client(std::move(config), std::move(*ep)));
}

net::HttpRequest Ks3Client::BuildRequest(const std::string& method, const std::string& bucket, const std::string& encodedKey,
                                         const std::string& subResource, const std::string& date,
                                         const std::vector<std::pair<std::string, std::string>>& extraHeaders) const {
  std::string host = endpoint_.host;
  std::string path = "/" + encodedKey;
  // An address cannot take a bucket label in front, so the bucket moves into the path. For bucket
  // b and key a/c the URL ends in /b/a/c there, and is b.HOST/a/c otherwise.
  if (endpoint_.HostIsAddress()) {
    path = "/" + bucket + path;
  } else {
    host = bucket + "." + host;
  }
  KssRequest sreq;
  sreq.method = method;
  sreq.date = date;
  sreq.headers = extraHeaders;
  // The bucket is named here even when the URL has it in the host, and the key is the already
  // encoded one; encoding it again would turn "%" into "%25".
  sreq.resource = "/" + bucket + "/" + encodedKey + (subResource.empty() ? "" : "?" + subResource);
  net::HttpRequest req;
  req.method = method;
  req.url = endpoint_.scheme + "://" + endpoint_.HostHeader(host) + path + (subResource.empty() ? "" : "?" + subResource);
  // The same date string goes into the signature and the header, so callers format it once.
  req.headers = {{"Host", endpoint_.HostHeader(host)}, {"Date", date}};
  for (const auto& h : extraHeaders) req.headers.push_back(h);
  // Added last: the signature covers x-kss-* headers from extraHeaders, and its own header is not
  // part of the signed text.
  req.headers.emplace_back("Authorization", KssAuthorization(config_.accessKey, config_.secretKey, sreq));
  return req;
}

Result<ObjectHead> Ks3Client::HeadObject(const std::string& bucket, const std::string& key) const {
  const int64_t now = config_.now ? config_.now() : static_cast<int64_t>(std::time(nullptr));
  return sender_.Head(BuildRequest("HEAD", bucket, EncodeKey(key), "", HttpDate(now), {}), "x-kss-request-id",
                      {"x-kss-", "x-amz-"});
}

Result<net::HttpResponse> Ks3Client::GetObject(const std::string& bucket, const std::string& key,
                                               const std::string& range) const {
  const int64_t now = config_.now ? config_.now() : static_cast<int64_t>(std::time(nullptr));
  std::vector<std::pair<std::string, std::string>> extra;
  // An empty range sends no Range header and so asks for the whole object. Range is sent but not
  // signed, as its name lacks the x-kss- prefix.
  if (!range.empty()) extra.emplace_back("Range", range);
  return sender_.DoChecked(BuildRequest("GET", bucket, EncodeKey(key), "", HttpDate(now), extra), "x-kss-request-id");
}

}  // namespace tidemark::providers::ks3
