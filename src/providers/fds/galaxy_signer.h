#pragma once
// The Xiaomi Galaxy FDS "Galaxy-V2" header signature: HMAC-SHA1 over the verb, Content-MD5,
// Content-Type, the date (empty when x-xiaomi-date is sent), the sorted x-xiaomi-* headers and
// the decoded path with the FDS sub-resources; a pure function of the request as it will be sent.
// Thread safety: pure functions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidemark::providers::fds {

struct GalaxyRequest {
  std::string method;
  std::string contentMd5;
  std::string contentType;
  std::string date;  // the Date header as sent
  // Every request header, any case; x-xiaomi-* ones are signed (x-xiaomi-date replaces the date).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string path;  // decoded: "/BUCKET/KEY"
  // Query parameters, decoded; only the FDS sub-resources are signed.
  std::vector<std::pair<std::string, std::string>> query;
};

std::string GalaxyStringToSign(const GalaxyRequest& req);
// base64(HMAC-SHA1(secret, text)).
std::string GalaxySignature(std::string_view secret, std::string_view stringToSign);
// "Galaxy-V2 AK:signature".
std::string GalaxyAuthorization(std::string_view accessKey, std::string_view secret, const GalaxyRequest& req);

}  // namespace tidemark::providers::fds
