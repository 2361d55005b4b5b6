#pragma once
// Credentials of a local stand-in and the check of a request's "kvo-auth-v1" signature.
// Thread safety: CredentialSet is read-only after loading; VerifyRequest is a pure function.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/http_message.h"
#include "kvo/headers.h"
#include "util/result.h"

namespace tidemark::devstack {

struct StoreCredential {
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;  // non-empty: requests with this key must carry it
};

using CredentialSet = std::map<std::string, StoreCredential>;

// One "ACCESS_KEY SECRET_KEY [SESSION_TOKEN]" per line; '#' starts a comment. Errors name the
// line but never quote a secret.
Result<CredentialSet> ParseCredentials(const std::string& text);
Result<CredentialSet> LoadCredentials(const std::string& path);

struct AuthFailure {
  int status = 403;
  std::string code;
  std::string message;
};

struct AuthInput {
  const HttpRequest* request = nullptr;
  std::string uri;          // the decoded request path
  kvo::ParamMap params;     // the decoded query parameters
  int64_t now = 0;          // seconds since the epoch
  int64_t maxClockSkew = 900;
};

// nullopt when the request is signed correctly by a known key; the accepted access key goes
// to *accessKey.
std::optional<AuthFailure> VerifyRequest(const AuthInput& in, const CredentialSet& creds, std::string* accessKey);

}  // namespace tidemark::devstack
