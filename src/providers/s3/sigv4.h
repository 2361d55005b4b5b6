#pragma once
// AWS Signature Version 4 for S3, header form, payload hash given by the caller: a pure
// function of the request exactly as it will be sent.
// Thread safety: pure functions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidemark::providers::s3 {

inline constexpr std::string_view kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigV4Request {
  std::string method;
  // The path as sent, already URI-encoded once (S3 does not encode it a second time).
  std::string encodedPath;
  // Query parameters, not encoded; a bare parameter ("acl") has an empty value.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign (host and every x-amz-* header at least), any case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadHash;
  std::string amzDate;  // ISO 8601 basic, e.g. 20130524T000000Z
};

struct SigV4Credentials {
  std::string accessKey;
  std::string secretKey;
  std::string region;
  std::string service = "s3";
};

struct SigV4Result {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaders;
  std::string signature;      // lower-case hex
  std::string authorization;  // the Authorization header value
};

SigV4Result SignV4(const SigV4Request& req, const SigV4Credentials& creds);

// ISO 8601 basic form of a Unix time.
std::string AmzDate(int64_t unixSeconds);

}  // namespace tidemark::providers::s3
