#pragma once
// The OBS header signature ("OBS AK:SIG"): HMAC-SHA1 over the verb, Content-MD5, Content-Type,
// Date, the x-obs-* headers and the canonical resource (the key encoded as in the request URL,
// and the OBS sub-resources); a pure function of the request as it will be sent.
// Thread safety: pure functions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidemark::providers::obs {

struct ObsSignRequest {
  std::string method;
  std::string contentMd5;
  std::string contentType;
  std::string date;  // the Date header as sent; the Date line is empty when x-obs-date is sent
  // Every request header; only x-obs-* ones are signed.
  std::vector<std::pair<std::string, std::string>> headers;
  // The canonical resource (ObsCanonicalResource).
  std::string resource;
};

// The key as the OBS clients put it into the path and the signed resource: every byte but
// A-Z a-z 0-9 - _ . ~ and "/" percent-escaped, a blank as %20.
std::string EncodeKey(std::string_view key);

// "/BUCKET/ENCODED-KEY" ("/BUCKET/" for a bucket), then "?" and the query parameters whose
// lower-cased name is an OBS sub-resource or begins with "x-obs-", sorted, "name=value" or
// bare "name" (names as sent).
std::string ObsCanonicalResource(std::string_view bucket, std::string_view key,
                                 const std::vector<std::pair<std::string, std::string>>& query);
bool IsObsSubResource(std::string_view name);

std::string ObsStringToSign(const ObsSignRequest& req);
// base64(HMAC-SHA1(sk, text)).
std::string ObsSignature(std::string_view secretKey, std::string_view stringToSign);
// "OBS AK:signature".
std::string ObsAuthorization(std::string_view accessKey, std::string_view secretKey, const ObsSignRequest& req);

}  // namespace tidemark::providers::obs
