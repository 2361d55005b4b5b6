#pragma once
// The Volcengine TOS "TOS4-HMAC-SHA256" signature, header and query (presigned) forms: a pure
// function of the request exactly as it will be sent.
// Thread safety: pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidemark::providers::tos {

inline constexpr std::string_view kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct TosSignRequest {
  std::string method;
  // The object path, not encoded ("/key" or "/bucket/key"); the signer encodes it byte-wise
  // with "/" kept, as it must appear in the URL.
  std::string path;
  // Query parameters, not encoded; a bare parameter ("acl") has an empty value.
  std::vector<std::pair<std::string, std::string>> query;
  // Every request header, any case: host, x-tos-* and content-type are signed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string date;  // the X-Tos-Date value, ISO 8601 basic
};

struct TosCredentials {
  std::string accessKey;
  std::string secretKey;
  std::string region;
};

struct TosSignResult {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaders;
  std::string signature;      // lower-case hex
  std::string authorization;  // the Authorization header value
};

// Header form: the payload line is the x-tos-content-sha256 value when the request carries
// one, else the SHA-256 of the empty body.
TosSignResult SignTos4(const TosSignRequest& req, const TosCredentials& creds);

// Query form: X-Tos-Algorithm, X-Tos-Credential, X-Tos-Date, X-Tos-Expires and
// X-Tos-SignedHeaders=host join req.query; the payload line is UNSIGNED-PAYLOAD. Returns the
// parameters to append (X-Tos-Signature last), not encoded, and the signature in `result`.
std::vector<std::pair<std::string, std::string>> PresignTos4(const TosSignRequest& req, const TosCredentials& creds,
                                                             int64_t expiresSeconds, TosSignResult* result);

// The canonical URI of a path: every byte outside the unreserved set as %XX, "/" kept; "/"
// when empty.
std::string CanonicalURI(std::string_view path);

}  // namespace tidemark::providers::tos
