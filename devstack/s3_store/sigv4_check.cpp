/*
 * Verifies a Signature Version 4 request by deriving the signing key and the canonical request
 * from what arrived. The Authorization header is first taken apart and its credential scope tested
 * against the key map, the region and the x-amz-date header. Next come the rules on which headers
 * must be signed, and only then are the canonical request, the string to sign and the signature
 * computed. Each failure returns its own refusal at once, so later steps rely on what earlier ones
 * established. An empty optional means acceptance.
 */
#include "s3_store/sigv4_check.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <vector>

#include "util/crypto.h"

namespace tidemark::devstack::s3store {
namespace {

AuthRefusal fail(int status, std::string code, std::string message) { return AuthRefusal{status, std::move(code), std::move(message)}; }

}  // namespace

std::optional<AuthRefusal> CheckSigV4(const SigV4CheckInput& in) {
  const HttpRequest& req = *in.request;
  auto auth = req.headers.Get("Authorization");
  if (!auth) return fail(403, "AccessDenied", "Access Denied");
  const std::string prefix = "AWS4-HMAC-SHA256 ";
  if (auth->rfind(prefix, 0) != 0) return fail(400, "InvalidArgument", "Unsupported Authorization Type");
  std::map<std::string, std::string> parts;
  for (auto& piece : SplitOn(auth->substr(prefix.size()), ',')) {
    std::string p = TrimSpace(piece);
    auto eq = p.find('=');
    if (eq == std::string::npos) return fail(400, "AuthorizationHeaderMalformed", "The authorization header is malformed");
    // The piece is cut at its first '=', so a value may itself contain that sign. If a name is
    // repeated, the last value stays.
    parts[p.substr(0, eq)] = p.substr(eq + 1);
  }
  if (!parts.count("Credential") || !parts.count("SignedHeaders") || !parts.count("Signature")) {
    return fail(400, "AuthorizationHeaderMalformed", "The authorization header is malformed");
  }
  auto cred = SplitOn(parts["Credential"], '/');
  // The form is KEY/DAY/REGION/s3/aws4_request. The size is tested first, which makes the indexing
  // here and below valid; a key id containing a slash would give six pieces and be refused.
  if (cred.size() != 5 || cred[3] != "s3" || cred[4] != "aws4_request") {
    return fail(400, "AuthorizationHeaderMalformed", "The authorization header is malformed; the Credential is mal-formed");
  }
  auto key = in.keys->find(cred[0]);
  if (key == in.keys->end()) {
    return fail(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.");
  }
  if (cred[2] != in.region) {
    return fail(400, "AuthorizationHeaderMalformed", "The authorization header is malformed; the region '" + cred[2] +
                                                         "' is wrong; expecting '" + in.region + "'");
  }
  // The header's value goes unchanged into the last line of the canonical request, so a literal
  // such as UNSIGNED-PAYLOAD works as well as a hash.
  auto payload = req.headers.Get("x-amz-content-sha256");
  if (!payload) return fail(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256");
  auto amzDate = req.headers.Get("x-amz-date");
  // A missing header becomes -1 and so joins the failed-parse case. In the test below that stops
  // the evaluation before amzDate is dereferenced. The first eight characters of the time must
  // also equal the day in the credential.
  const int64_t when = amzDate ? ParseIsoBasicTime(*amzDate) : -1;
  if (when < 0 || amzDate->substr(0, 8) != cred[1]) {
    return fail(403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header");
  }
  if (when > in.now + in.maxSkew || when < in.now - in.maxSkew) {
    return fail(403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.");
  }
  // The list keeps the client's order, in which the canonical headers are written below; the set
  // is only for lookups.
  const auto signedNames = SplitOn(parts["SignedHeaders"], ';');
  const std::set<std::string> signedSet(signedNames.begin(), signedNames.end());
  if (!signedSet.count("host")) return fail(403, "AccessDenied", "host must be a signed header");
  // Every x-amz- header that arrived must be named in SignedHeaders. Other headers, apart from
  // host, may stay unsigned.
  for (const auto& f : req.headers.fields()) {
    std::string name = ToLowerAscii(f.name);
    if (name.rfind("x-amz-", 0) == 0 && !signedSet.count(name)) {
      return fail(403, "AccessDenied", "There were headers present in the request which were not signed");
    }
  }
  // Canonical request from what arrived.
  auto path = PercentDecode(req.path);
  // Decoding here and encoding again below brings different spellings of the same text, such as
  // "%7e" and "%7E", to one form.
  auto query = ParseQuery(req.rawQuery);
  if (!path || !query) return fail(400, "InvalidURI", "Couldn't parse the specified URI.");
  std::vector<std::pair<std::string, std::string>> q;
  for (auto& [k, v] : *query) q.emplace_back(PercentEncode(k, false), PercentEncode(v, false));
  // The sort comes after the encoding because Signature Version 4 orders the parameters by their
  // encoded names.
  std::sort(q.begin(), q.end());
  std::string canonicalQuery;
  // The equals sign is written even for an empty value, so "acl" becomes "acl=". It also means the
  // string is no longer empty after the first pair, which makes the separator test work.
  for (auto& [k, v] : q) canonicalQuery += (canonicalQuery.empty() ? "" : "&") + k + "=" + v;
  std::string headers;
  for (const auto& name : signedNames) {
    auto value = req.headers.GetJoined(name);
    if (!value) return fail(403, "SignatureDoesNotMatch", "a signed header is missing: " + name);
    headers += name + ":" + CollapseBlanks(*value) + "\n";
  }
  // Each header line already ends in a newline, so the extra one gives the blank line required
  // before the list of signed names.
  const std::string canonical = req.method + "\n" + PercentEncode(*path, true) + "\n" + canonicalQuery + "\n" + headers + "\n" +
                                parts["SignedHeaders"] + "\n" + *payload;
  const std::string scope = cred[1] + "/" + cred[2] + "/s3/aws4_request";
  const std::string toSign = "AWS4-HMAC-SHA256\n" + *amzDate + "\n" + scope + "\n" + util::HexEncode(util::Sha256(canonical));
  // Each result is the key of the next step, in the order day, region, service, terminator. The
  // intermediate keys are passed on as they are; only the final signature is hex-encoded.
  std::string k = util::HmacSha256("AWS4" + key->second, cred[1]);
  k = util::HmacSha256(k, cred[2]);
  k = util::HmacSha256(k, "s3");
  k = util::HmacSha256(k, "aws4_request");
  if (util::HexEncode(util::HmacSha256(k, toSign)) != parts["Signature"]) {
    return fail(403, "SignatureDoesNotMatch",
                "The request signature we calculated does not match the signature you provided. Check your key and signing method.");
  }
  return std::nullopt;
}

}  // namespace tidemark::devstack::s3store
