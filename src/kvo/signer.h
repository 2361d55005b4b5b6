#pragma once
// Request signing of the KVO service API ("kvo-auth-v1") and the small encoding and digest helpers
// the client core uses. The canonical forms are part of the wire contract: the service recomputes
// them from the request it received, so the free functions below also serve the verifying side.
// Thread safety: all functions are pure; KvoV1Signer holds no state and serves every thread.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvo/headers.h"
#include "kvo/request.h"
#include "kvo/stream.h"
#include "util/format.h"
#include "util/result.h"

namespace tidemark::kvo {

inline constexpr const char* KVO_AUTH_VERSION = "kvo-auth-v1";
inline constexpr const char* SIGN_JOINER = "\n";
inline constexpr const char* SIGN_HEADER_JOINER = ";";
inline constexpr int DEFAULT_EXPIRE_SECONDS = 1800;
inline constexpr const char* SECURITY_TOKEN_HEADER = "x-kvo-security-token";

// {"host", "content-length", "content-type", "content-md5"}; built once, read-only afterwards.
const std::set<std::string>& DEFAULT_HEADERS_TO_SIGN();

// Immutable after construction. Prints with the secret and the token masked.
struct KvoCredentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
};
std::string FormatValue(const KvoCredentials& c, const util::FormatSpec& verbSpec);

// Long-term credentials: "accessKeyId should not be empty", then "secretKey should not be empty".
Result<KvoCredentials> NewKvoCredentials(std::string ak, std::string sk);
// Temporary credentials: the token is checked first ("sessionToken should not be empty").
Result<KvoCredentials> NewSessionKvoCredentials(std::string ak, std::string sk, std::string token);

struct SignOptions {
  std::set<std::string> HeadersToSign;  // lower-case names signed besides the x-kvo- family
  int64_t Timestamp = 0;                // seconds; 0 means "now" at signing time
  int ExpireSeconds = DEFAULT_EXPIRE_SECONDS;
};
// HeadersToSign = DEFAULT_HEADERS_TO_SIGN, Timestamp 0, ExpireSeconds 1800.
SignOptions DefaultSignOptions();

class Signer {
 public:
  virtual ~Signer() = default;
  // Changes the request's headers in place; absent request or credentials leave it unsigned.
  virtual void Sign(Request* request, const KvoCredentials* credentials, const SignOptions& options) const = 0;
};

// Thread-safe (stateless).
class KvoV1Signer : public Signer {
 public:
  void Sign(Request* request, const KvoCredentials* credentials, const SignOptions& options) const override;
};

// Shared stateless instance.
const KvoV1Signer& DefaultSigner();

// --- helpers (pure) ---
std::string HmacSha256Hex(std::string_view key, std::string_view text);
std::string UriEncode(std::string_view text, bool encodeSlash);
int64_t NowUTCSeconds();
std::string FormatISO8601Date(int64_t seconds);
// MD5 of exactly `size` bytes of `reader`, base64 (24 characters).
Result<std::string> CalculateContentMD5(ReadCloser& reader, int64_t size);

std::string getCanonicalURIPath(std::string_view path);
std::string getCanonicalQueryString(const ParamMap& params);
// Returns the canonical header lines and the sorted lower-case names of the signed headers.
std::pair<std::string, std::vector<std::string>> getCanonicalHeaders(const HeaderMap& headers,
                                                                     const std::set<std::string>& headersToSign);

// The canonical request of method, path, query and headers (method, URI, query and header lines
// joined with single line feeds); `signedHeaders` receives the ";"-joined signed names.
std::string BuildCanonicalRequest(std::string_view method, std::string_view uri, const ParamMap& params,
                                  const HeaderMap& headers, const std::set<std::string>& headersToSign,
                                  std::string* signedHeaders = nullptr);

// The whole authorization string for the given parts, without touching any request:
// "kvo-auth-v1/AK/DATE/EXPIRE/SIGNED-HEADERS/SIGNATURE". `signDate` is the ISO 8601 text.
std::string BuildAuthorization(const KvoCredentials& credentials, std::string_view signDate, int expireSeconds,
                               std::string_view method, std::string_view uri, const ParamMap& params,
                               const HeaderMap& headers, const std::set<std::string>& headersToSign);

// The parts of a received authorization string, for a verifying service.
struct ParsedAuthorization {
  std::string Version;
  std::string AccessKeyId;
  std::string SignDate;
  int64_t ExpireSeconds = 0;
  std::vector<std::string> SignedHeaders;
  std::string Signature;
};
Result<ParsedAuthorization> ParseAuthorization(std::string_view authorization);

}  // namespace tidemark::kvo
