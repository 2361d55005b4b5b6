/*
 * Parses credential text into a map keyed by access key and checks a request's authorization
 * string against that map. The check finds the credential, tests the time window and session
 * token, then rebuilds the authorization from the request's own method, path, parameters and
 * signed headers and compares the two whole strings. Each failed step returns at once with its own
 * code, so the order of the steps decides which error a client sees. Nothing is kept between
 * calls; the caller supplies the clock in AuthInput.
 */
#include "common/kvo_auth.h"

#include <openssl/crypto.h>

#include <fstream>
#include <set>
#include <sstream>

#include "kvo/signer.h"
#include "util/time_format.h"

namespace tidemark::devstack {

namespace {

constexpr int64_t kMaxExpireSeconds = 7 * 24 * 3600;

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much of
// a secret matched. It reads a.size() bytes from both sides, hence the length test first.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

Result<CredentialSet> ParseCredentials(const std::string& text) {
  CredentialSet out;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so the number in an error matches the line in the file.
    ++n;
    size_t hash = line.find('#');
    // The cut is at the first '#', even inside a field: "ak s#k" reads as the secret "s".
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::vector<std::string> parts;
    std::string f;
    while (fields >> f) parts.push_back(f);
    if (parts.empty()) continue;
    if (parts.size() < 2 || parts.size() > 3) {
      return Error("credentials line " + std::to_string(n) + ": want ACCESS_KEY SECRET_KEY [SESSION_TOKEN], got " +
                   std::to_string(parts.size()) + " fields");
    }
    if (out.count(parts[0])) return Error("credentials line " + std::to_string(n) + ": access key listed twice");
    StoreCredential c{parts[0], parts[1], parts.size() == 3 ? parts[2] : ""};
    out.emplace(c.accessKey, c);
  }
  if (out.empty()) return Error("credentials: no access keys");
  return out;
}

Result<CredentialSet> LoadCredentials(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error("cannot read credentials file " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  auto r = ParseCredentials(ss.str());
  if (!r) return Error(path + ": " + r.error().text);
  return r;
}

std::optional<AuthFailure> VerifyRequest(const AuthInput& in, const CredentialSet& creds, std::string* accessKey) {
  const HttpRequest& req = *in.request;
  std::optional<std::string> auth = req.headers.Get("Authorization");
  if (!auth) {
    // The presigned form carries the authorization string as a query parameter.
    for (const auto& [name, value] : in.params) {
      if (kvo::ToLower(name) == "authorization") auth = value;
    }
  }
  if (!auth || auth->empty()) return AuthFailure{403, "AccessDenied", "Anonymous access is forbidden."};
  auto parsed = kvo::ParseAuthorization(*auth);
  if (!parsed) return AuthFailure{403, "AccessDenied", "Malformed authorization string."};
  auto cred = creds.find(parsed->AccessKeyId);
  if (cred == creds.end()) {
    return AuthFailure{403, "InvalidAccessKeyId", "The access key id you provided does not exist in our records."};
  }

  auto signDate = util::ParseISO8601(parsed->SignDate);
  if (!signDate) return AuthFailure{403, "AccessDenied", "Malformed signing date."};
  // The sign date plus this bounded value gives the last accepted second: signed at 1000 with 1800
  // seconds, a request passes at 2800 and expires at 2801. The upper bound also makes the cast to
  // int below lossless.
  if (parsed->ExpireSeconds <= 0 || parsed->ExpireSeconds > kMaxExpireSeconds) {
    return AuthFailure{403, "AccessDenied", "Invalid expiration in the authorization string."};
  }
  if (in.now > *signDate + parsed->ExpireSeconds) return AuthFailure{403, "RequestExpired", "Request has expired."};
  if (*signDate > in.now + in.maxClockSkew) {
    return AuthFailure{403, "RequestTimeTooSkewed", "The signing date is too far in the future."};
  }

  if (!cred->second.sessionToken.empty()) {
    std::optional<std::string> token = req.headers.Get(kvo::SECURITY_TOKEN_HEADER);
    if (!token) {
      auto p = in.params.find(kvo::SECURITY_TOKEN_HEADER);
      if (p != in.params.end() && !p->second.empty()) token = p->second;
    }
    if (!token) return AuthFailure{403, "InvalidSecurityToken", "The request must carry a security token."};
    if (!SameSecret(TrimSpace(*token), cred->second.sessionToken)) {
      return AuthFailure{403, "InvalidSecurityToken", "The security token is not valid."};
    }
  }

  std::set<std::string> signedNames(parsed->SignedHeaders.begin(), parsed->SignedHeaders.end());
  if (!signedNames.count("host")) return AuthFailure{403, "AccessDenied", "The Host header must be signed."};
  // Collects just the headers the signature covers. An unsigned x-kvo- header is refused, not
  // skipped, because the recomputed signature would not reflect it; other unsigned headers are
  // left out.
  kvo::HeaderMap headers;
  for (const auto& f : req.headers.fields()) {
    std::string lower = kvo::ToLower(f.name);
    if (lower == "authorization") continue;
    bool isKvo = StartsWith(lower, "x-kvo-") && lower != "x-kvo-request-id";
    if (isKvo && !signedNames.count(lower)) {
      return AuthFailure{403, "AccessDenied", "Header " + lower + " must be signed."};
    }
    if (!signedNames.count(lower)) continue;
    auto joined = req.headers.GetJoined(f.name);
    headers[f.name] = joined ? *joined : f.value;
  }
  // A name listed as signed must have been collected above. Listing "authorization" therefore
  // fails here, as the loop skips that header.
  for (const auto& name : signedNames) {
    if (!headers.count(name)) {
      return AuthFailure{403, "SignatureDoesNotMatch", "Signed header " + name + " is missing."};
    }
  }

  kvo::KvoCredentials k{cred->second.accessKey, cred->second.secretKey, ""};
  // The date goes in as the client wrote it, not re-formatted from signDate, so a different
  // spelling of the same instant cannot cause a mismatch.
  std::string expected = kvo::BuildAuthorization(k, parsed->SignDate, static_cast<int>(parsed->ExpireSeconds),
                                                 req.method, in.uri, in.params, headers, signedNames);
  if (!SameSecret(expected, *auth)) {
    return AuthFailure{403, "SignatureDoesNotMatch",
                       "The request signature we calculated does not match the signature you provided."};
  }
  // Written on success alone; the pointer may be null.
  if (accessKey) *accessKey = cred->second.accessKey;
  return std::nullopt;
}

}  // namespace tidemark::devstack
