/*
 * Checks the Authorization header of a COS request against the known keys and returns a refusal,
 * or nullopt when the signature holds. CheckCos first splits the header into fields and tests the
 * key and the time window, then compares the signed name lists with the request, and last rebuilds
 * the signature and compares it. Later steps rely on the earlier ones having passed, and the first
 * failure decides the status and code of the reply.
 */
#include "cos_store/cos_check.h"

#include <algorithm>
#include <set>
#include <vector>

#include "util/crypto.h"

namespace tidemark::devstack::cosstore {
namespace {

AuthRefusal fail(int status, std::string code, std::string message) { return AuthRefusal{status, std::move(code), std::move(message)}; }

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  // An empty string gives no parts, so an empty q-url-param-list lists no names; "a;" gives "a"
  // and an empty part.
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// "k=v&..." over the listed names, each looked up in `values` (lower-cased names).
std::optional<std::string> formatListed(const std::vector<std::string>& listed,
                                        const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& name : listed) {
    auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
    if (it == values.end()) return std::nullopt;
    pairs.emplace_back(name, PercentEncode(it->second));
  }
  // Sorted by name, so the order of the client's list does not matter: b;a over a=1 and b=2 gives
  // a=1&b=2.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

}  // namespace

std::optional<AuthRefusal> CheckCos(const CosCheckInput& in) {
  const HttpRequest& req = *in.request;
  auto auth = req.headers.Get("Authorization");
  if (!auth) return fail(403, "AccessDenied", "Access Denied.");
  std::map<std::string, std::string> fields;
  for (const auto& part : split(*auth, '&')) {
    auto eq = part.find('=');
    if (eq == std::string::npos) return fail(400, "InvalidArgument", "The authorization is malformed.");
    fields[part.substr(0, eq)] = part.substr(eq + 1);
  }
  // Once this passes, the fields[...] lookups below cannot create an empty entry for a missing
  // field.
  for (const char* f : {"q-sign-algorithm", "q-ak", "q-sign-time", "q-key-time", "q-header-list", "q-url-param-list",
                        "q-signature"}) {
    if (!fields.count(f)) return fail(400, "InvalidArgument", std::string("Missing ") + f + " in the authorization.");
  }
  if (fields["q-sign-algorithm"] != "sha1") return fail(400, "InvalidArgument", "Unsupported q-sign-algorithm.");
  auto key = in.keys->find(fields["q-ak"]);
  if (key == in.keys->end()) return fail(403, "InvalidAccessKeyId", "The access key Id you provided does not exist.");
  const std::string keyTime = fields["q-key-time"];
  if (fields["q-sign-time"] != keyTime) return fail(403, "AccessDenied", "q-sign-time and q-key-time differ.");
  auto window = split(keyTime, ';');
  int64_t start = 0, end = 0;
  try {
    // The throw sends a wrong number of parts to the same reply as a part that stoll cannot read
    // or that overflows.
    if (window.size() != 2) throw 0;
    start = std::stoll(window[0]);
    end = std::stoll(window[1]);
  } catch (...) {
    return fail(400, "InvalidArgument", "q-key-time is malformed.");
  }
  // Only the start gets the skew allowance: with now 1000 and maxSkew 900, a start of 1900 passes
  // and 1901 does not, while an end of 1000 is still valid and 999 has expired.
  if (start > in.now + in.maxSkew) return fail(403, "AccessDenied", "Request has not yet become valid.");
  if (end < in.now) return fail(403, "AccessDenied", "Request has expired.");

  auto query = ParseQuery(req.rawQuery);
  auto path = PercentDecode(req.path);
  if (!query || !path) return fail(400, "InvalidURI", "Couldn't parse the specified URI.");
  std::vector<std::pair<std::string, std::string>> params, headers;
  // Names take the encoded, lower-case form in which they are compared with the lists; values stay
  // as they are because formatListed encodes them.
  for (const auto& [k, v] : *query) params.emplace_back(ToLowerAscii(PercentEncode(k)), v);
  for (const auto& f : req.headers.fields()) headers.emplace_back(ToLowerAscii(PercentEncode(f.name)), f.value);
  const auto headerList = split(fields["q-header-list"], ';');
  const auto paramList = split(fields["q-url-param-list"], ';');
  if (std::find(headerList.begin(), headerList.end(), "host") == headerList.end()) {
    return fail(403, "AccessDenied", "The host header must be signed.");
  }
  // Every parameter of the request and every x-cos-* header must be covered.
  for (const auto& [k, v] : params) {
    if (std::find(paramList.begin(), paramList.end(), k) == paramList.end()) {
      return fail(403, "SignatureDoesNotMatch", "The query parameter " + k + " is not signed.");
    }
  }
  for (const auto& [k, v] : headers) {
    // rfind at position 0 is a prefix test. Headers other than these and host may stay unsigned.
    if (k.rfind("x-cos-", 0) == 0 && std::find(headerList.begin(), headerList.end(), k) == headerList.end()) {
      return fail(403, "SignatureDoesNotMatch", "The header " + k + " is not signed.");
    }
  }
  // The reverse of the loops above: each listed name must occur in the request.
  auto formattedParams = formatListed(paramList, params);
  auto formattedHeaders = formatListed(headerList, headers);
  if (!formattedParams || !formattedHeaders) return fail(403, "SignatureDoesNotMatch", "A signed header or parameter is missing.");
  std::string method = ToLowerAscii(req.method);
  // A GET of /a with no listed parameters and only host h signed gives "get\n/a\n\nhost=h\n"; the
  // empty parameter line stays in place.
  const std::string httpString = method + "\n" + *path + "\n" + *formattedParams + "\n" + *formattedHeaders + "\n";
  const std::string stringToSign = "sha1\n" + keyTime + "\n" + util::HexEncode(util::Sha1(httpString)) + "\n";
  // The hex text of this digest, not its raw bytes, is the key of the second HMAC.
  const std::string signKey = util::HexEncode(util::HmacSha1(key->second, keyTime));
  if (util::HexEncode(util::HmacSha1(signKey, stringToSign)) != fields["q-signature"]) {
    return fail(403, "SignatureDoesNotMatch", "The Signature you specified does not match.");
  }
  return std::nullopt;
}

}  // namespace tidemark::devstack::cosstore
