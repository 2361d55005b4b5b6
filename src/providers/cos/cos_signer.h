#pragma once
// The COS request signature (q-sign-algorithm=sha1): HMAC-SHA1 of a key derived from the
// validity window over the SHA-1 of the method, the decoded path, the query parameters and the
// signed headers; a pure function of the request as it will be sent.
// Thread safety: pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidemark::providers::cos {

struct CosSignRequest {
  std::string method;
  // The request path, not URL-encoded (UTF-8), beginning with "/".
  std::string path;
  // Every query parameter, not encoded; a bare parameter ("acl") has an empty value.
  std::vector<std::pair<std::string, std::string>> query;
  // Every request header; the signable ones (IsCosSignedHeader) are signed.
  std::vector<std::pair<std::string, std::string>> headers;
  // "START;END" in Unix seconds; used as both q-sign-time and q-key-time.
  std::string keyTime;
};

struct CosSignature {
  std::string signKey;        // hex HMAC-SHA1(secret key, key time)
  std::string httpString;
  std::string stringToSign;
  std::string headerList;     // q-header-list
  std::string urlParamList;   // q-url-param-list
  std::string signature;      // q-signature
  std::string authorization;  // the Authorization header value
};

// The headers the COS clients sign when present: host, range, the content and cache headers,
// conditionals, CORS preflight headers and every x-cos-* / x-ci-* header.
bool IsCosSignedHeader(std::string_view lowerName);

// "START;END".
std::string CosKeyTime(int64_t start, int64_t end);

CosSignature SignCos(const CosSignRequest& req, std::string_view secretId, std::string_view secretKey);

}  // namespace tidemark::providers::cos
