#pragma once
// The KS3 "KSS" header signature (S3 version 2 style): HMAC-SHA1 over the verb, Content-MD5,
// Content-Type, Date, the x-kss-* headers and the canonical resource; a pure function of the
// request as it will be sent.
// Thread safety: pure functions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidemark::providers::ks3 {

struct KssRequest {
  std::string method;
  std::string contentMd5;
  std::string contentType;
  std::string date;  // the Date header as sent
  // Every request header; only x-kss-* ones are signed.
  std::vector<std::pair<std::string, std::string>> headers;
  // "/BUCKET/ENCODED-KEY" followed by "?sub-resources" when there are any.
  std::string resource;
};

// The text to sign.
std::string KssStringToSign(const KssRequest& req);
// base64(HMAC-SHA1(sk, text)).
std::string KssSignature(std::string_view secretKey, std::string_view stringToSign);
// "KSS AK:signature".
std::string KssAuthorization(std::string_view accessKey, std::string_view secretKey, const KssRequest& req);

// Every "//" (left to right, not overlapping) becomes "/%2F": an empty path segment survives.
std::string EscapeEmptySegments(std::string_view path);

// The key as the KS3 clients encode it in the path and the signed resource: form-escaped,
// then "+" as %20, "*" as %2A, "~" and "/" literal; a leading "/" and each "//" keep one
// escaped slash.
std::string EncodeKey(std::string_view key);

}  // namespace tidemark::providers::ks3
