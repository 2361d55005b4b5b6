/*
 * Recomputes the signature of a request from what arrived and compares it with the one the client
 * sent. The checks run from cheap to costly: the form of the Authorization header, the key, region
 * and date, the set of signed headers, the body hash, and last the canonical request and its HMAC.
 * The first failing check decides the refusal, so their order fixes which error a client with
 * several mistakes sees. No state is kept between calls.
 */
#include "tos_store/tos_check.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <vector>

#include "util/crypto.h"

namespace tidemark::devstack::tosstore {
namespace {

// Stands in the canonical request when there is no X-Tos-Content-Sha256 header.
const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Upper-case digits are refused, because the value is compared with HexEncode output and also
// enters the canonical request as it is.
bool isHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

AuthRefusal fail(int status, std::string code, std::string message) { return AuthRefusal{status, std::move(code), std::move(message)}; }

}  // namespace

std::optional<AuthRefusal> CheckTos4(const TosCheckInput& in) {
  const HttpRequest& req = *in.request;
  auto auth = req.headers.Get("Authorization");
  if (!auth) return fail(403, "AccessDenied", "Access Denied");
  const std::string prefix = "TOS4-HMAC-SHA256 ";
  if (auth->rfind(prefix, 0) != 0) return fail(400, "InvalidArgument", "Unsupported Authorization Type");
  std::map<std::string, std::string> parts;
  for (auto& piece : SplitOn(auth->substr(prefix.size()), ',')) {
    std::string p = TrimSpace(piece);
    // Splits at the first '=', so a value may itself contain one.
    auto eq = p.find('=');
    if (eq == std::string::npos) return fail(400, "InvalidArgument", "The authorization header is malformed");
    parts[p.substr(0, eq)] = p.substr(eq + 1);
  }
  if (!parts.count("Credential") || !parts.count("SignedHeaders") || !parts.count("Signature")) {
    return fail(400, "InvalidArgument", "The authorization header is malformed");
  }
  auto cred = SplitOn(parts["Credential"], '/');
  // The form is KEY/DATE/REGION/tos/request, which gives exactly five pieces; an access key
  // containing '/' would not fit.
  if (cred.size() != 5 || cred[3] != "tos" || cred[4] != "request") {
    return fail(400, "InvalidArgument", "The Credential of the authorization header is malformed");
  }
  auto key = in.keys->find(cred[0]);
  if (key == in.keys->end()) return fail(403, "InvalidAccessKeyId", "The access key id you provided does not exist.");
  if (cred[2] != in.region) {
    return fail(400, "InvalidRegion", "The region '" + cred[2] + "' is wrong; expecting '" + in.region + "'");
  }
  auto date = req.headers.Get("X-Tos-Date");
  const int64_t when = date ? ParseIsoBasicTime(*date) : -1;
  // A missing header gives when = -1, so the first test ends the expression before date is
  // dereferenced. The day in the credential must equal the first eight characters of the header.
  if (when < 0 || date->substr(0, 8) != cred[1]) return fail(403, "AccessDenied", "a valid X-Tos-Date header is required");
  // The limits are inclusive: with maxSkew 900 a request 900 seconds off passes and one 901 off is
  // refused.
  if (when > in.now + in.maxSkew || when < in.now - in.maxSkew) {
    return fail(403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.");
  }
  const auto signedNames = SplitOn(parts["SignedHeaders"], ';');
  const std::set<std::string> signedSet(signedNames.begin(), signedNames.end());
  if (!signedSet.count("host")) return fail(403, "AccessDenied", "host must be a signed header");
  // An x-tos- header outside the signature could be changed without the signature noticing, so
  // each one must be listed.
  for (const auto& f : req.headers.fields()) {
    std::string name = ToLowerAscii(f.name);
    if (name.rfind("x-tos-", 0) == 0 && !signedSet.count(name)) {
      return fail(403, "AccessDenied", "There were headers present in the request which were not signed");
    }
  }
  std::string payload = kEmptyHash;
  if (auto sha = req.headers.Get("X-Tos-Content-Sha256")) {
    payload = TrimSpace(*sha);
    // With this literal the body is not read, and the literal itself takes the place of the hash.
    if (payload != "UNSIGNED-PAYLOAD") {
      auto body = req.body.ReadAll();
      if (!isHex64(payload) || !body.ok() || util::HexEncode(util::Sha256(*body)) != payload) {
        return fail(400, "ContentSHA256Mismatch", "The provided x-tos-content-sha256 does not match the body");
      }
    }
  }
  auto path = PercentDecode(req.path);
  auto query = ParseQuery(req.rawQuery);
  if (!path || !query) return fail(400, "InvalidURI", "Couldn't parse the specified URI.");
  std::vector<std::pair<std::string, std::string>> q;
  for (auto& [k, v] : *query) {
    if (k != "X-Tos-Signature") q.emplace_back(PercentEncode(k, false), PercentEncode(v, false));
  }
  // Sorted after encoding, since the canonical order is that of the encoded names, with the value
  // deciding between equal names.
  std::sort(q.begin(), q.end());
  std::string canonicalQuery;
  for (auto& [k, v] : q) canonicalQuery += (canonicalQuery.empty() ? "" : "&") + k + "=" + v;
  std::string headers;
  // Follows the client's own order, because the SignedHeaders text enters the canonical request
  // unchanged.
  for (const auto& name : signedNames) {
    auto value = req.headers.GetJoined(name);
    if (!value) return fail(403, "SignatureDoesNotMatch", "a signed header is missing: " + name);
    headers += name + ":" + CollapseBlanks(*value) + "\n";
  }
  const std::string canonical = req.method + "\n" + (path->empty() ? "/" : PercentEncode(*path, true)) + "\n" + canonicalQuery +
                                "\n" + headers + "\n" + parts["SignedHeaders"] + "\n" + payload;
  const std::string scope = cred[1] + "/" + cred[2] + "/tos/request";
  const std::string toSign = "TOS4-HMAC-SHA256\n" + *date + "\n" + scope + "\n" + util::HexEncode(util::Sha256(canonical));
  // Each HMAC result is the key of the next: secret key, day, region, "tos", "request". The last
  // one signs toSign, so the signing key holds for one day and region.
  std::string k = util::HmacSha256(key->second, cred[1]);
  k = util::HmacSha256(k, cred[2]);
  k = util::HmacSha256(k, "tos");
  k = util::HmacSha256(k, "request");
  if (util::HexEncode(util::HmacSha256(k, toSign)) != parts["Signature"]) {
    return fail(403, "SignatureDoesNotMatch",
                "The request signature we calculated does not match the signature you provided. Check your key and signing method.");
  }
  return std::nullopt;
}

}  // namespace tidemark::devstack::tosstore
