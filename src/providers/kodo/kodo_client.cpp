/*
 * Looks up one object's metadata with a signed GET. New parses the management host and builds the
 * client; Stat has BuildStatRequest sign the call, sends it, reads the reply whole and turns its
 * JSON into a FileInfo or an Error. What is signed and what is sent come from the same
 * QiniuRequest, so the two cannot drift apart.
 */
#include "providers/kodo/kodo_client.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "net/body_stream.h"
#include "providers/kodo/kodo_auth.h"
#include "providers/s3/sigv4.h"
#include "util/format.h"

namespace tidemark::providers::kodo {

BucketManager::BucketManager(BucketManagerConfig config, Endpoint endpoint)
    : config_(std::move(config)), endpoint_(std::move(endpoint)), sender_(config_.transport) {}

Result<std::shared_ptr<BucketManager>> BucketManager::New(BucketManagerConfig config) {
  // Parsed before config is moved from below; a host that does not parse ends here, so no client
  // exists without an endpoint.
  auto ep = ParseEndpoint(config.managementHost.empty() ? kDefaultManagementHost : config.managementHost);
  if (!ep.ok()) return ep.error();
  return std::shared_ptr<BucketManager>(new BucketManager(std::move(config), std::move(*ep)));
}

net::HttpRequest BucketManager::BuildStatRequest(const std::string& bucket, const std::string& key) const {
  const int64_t now = config_.now ? config_.now() : static_cast<int64_t>(std::time(nullptr));
  QiniuRequest q;
  q.method = "GET";
  q.pathAndQuery = "/stat/" + EncodedEntryURI(bucket, key);
  q.host = endpoint_.HostHeader(endpoint_.host);
  q.contentType = "application/x-www-form-urlencoded";
  q.headers = {{"X-Qiniu-Date", s3::AmzDate(now)}};
  net::HttpRequest req;
  req.method = "GET";
  req.url = endpoint_.scheme + "://" + q.host + q.pathAndQuery;
  // q.headers[0] is the very X-Qiniu-Date that was signed; reading the clock again here could send
  // a different second and break the signature.
  req.headers = {{"Host", q.host}, {"Content-Type", q.contentType}, q.headers[0],
                 {"Authorization", QiniuAuthorization(config_.accessKey, config_.secretKey, q)}};
  return req;
}

Result<FileInfo> BucketManager::Stat(const std::string& bucket, const std::string& key) const {
  auto resp = sender_.Do(BuildStatRequest(bucket, key));
  if (!resp.ok()) return resp.error();
  // Read before the status is looked at, because a failed call carries its error text in the body;
  // 1 << 20 sets the limit at 1 MiB.
  auto body = net::ReadAll(resp->Body(), 1 << 20);
  (void)resp->Body().Close();
  if (!body.ok()) return body.error();
  // With exceptions off, bad JSON gives a discarded value that is not an object, so an error reply
  // in plain text falls back to statusText.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (resp->statusCode != 200) {
    std::string text = j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>()
                                                                                       : resp->statusText;
    return Error(util::Format("stat: %s, status code: %d", text, resp->statusCode), kProviderServiceError);
  }
  if (!j.is_object()) return Error("stat: the reply is not a JSON object");
  FileInfo info;
  // A field absent from the reply takes the default given here.
  info.Fsize = j.value("fsize", int64_t{0});
  info.Hash = j.value("hash", "");
  info.MimeType = j.value("mimeType", "");
  info.PutTime = j.value("putTime", int64_t{0});
  info.Type = j.value("type", int64_t{0});
  return info;
}

}  // namespace tidemark::providers::kodo
