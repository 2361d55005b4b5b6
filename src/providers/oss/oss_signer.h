#pragma once
// The OSS header signature version 1 ("OSS AK:SIG"): HMAC-SHA1 over the verb, Content-MD5,
// Content-Type, Date, the x-oss-* headers and the canonical resource (the key raw, not
// encoded, and the OSS sub-resources); a pure function of the request as it will be sent.
// Thread safety: pure functions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidemark::providers::oss {

struct OssSignRequest {
  std::string method;
  std::string contentMd5;
  std::string contentType;
  std::string date;  // the Date header as sent
  // Every request header; only x-oss-* ones are signed.
  std::vector<std::pair<std::string, std::string>> headers;
  // The canonical resource (OssCanonicalResource).
  std::string resource;
};

// "/BUCKET/KEY" with the key raw ("/BUCKET/" for a bucket, "/" without one), then "?" and the
// query parameters that are OSS sub-resources, sorted, "name=value" or bare "name".
std::string OssCanonicalResource(std::string_view bucket, std::string_view key,
                                 const std::vector<std::pair<std::string, std::string>>& query);
// Whether a query parameter takes part in the signature.
bool IsOssSubResource(std::string_view name);

std::string OssStringToSign(const OssSignRequest& req);
// base64(HMAC-SHA1(sk, text)).
std::string OssSignature(std::string_view secretKey, std::string_view stringToSign);
// "OSS AK:signature".
std::string OssAuthorization(std::string_view accessKey, std::string_view secretKey, const OssSignRequest& req);

}  // namespace tidemark::providers::oss
