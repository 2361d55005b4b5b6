/*
 * Checks an "OSS" header signature by building again the text the client should have signed and
 * comparing the Base64 HMAC-SHA1 of it. The key id and the time are tested first, so an unknown
 * key or a stale request is refused before any text is built. Headers and query parameters are
 * each collected and sorted, which makes the result independent of the order they were sent in.
 * Every refusal returns at once, and an empty optional means acceptance.
 */
#include "oss_store/oss_check.h"

#include <algorithm>
#include <set>
#include <vector>

#include "util/crypto.h"

namespace tidemark::devstack::ossstore {
namespace {

// The sub-resources the worker's requests can carry (a part of the OSS list).
const std::set<std::string> kSubResources = {"acl",      "restore",   "uploads",   "uploadId", "partNumber",
                                             "objectMeta", "versionId", "tagging", "symlink",  "security-token"};

AuthRefusal fail(int status, std::string code, std::string message) { return AuthRefusal{status, std::move(code), std::move(message)}; }

}  // namespace

std::optional<AuthRefusal> CheckOss(const OssCheckInput& in) {
  const HttpRequest& req = *in.request;
  auto auth = req.headers.Get("Authorization");
  if (!auth) return fail(403, "AccessDenied", "You have no right to access this object.");
  if (auth->rfind("OSS ", 0) != 0) return fail(400, "InvalidArgument", "Authorization header is invalid.");
  const std::string cred = auth->substr(4);
  const auto colon = cred.find(':');
  if (colon == std::string::npos) return fail(400, "InvalidArgument", "Authorization header is invalid.");
  auto key = in.keys->find(cred.substr(0, colon));
  if (key == in.keys->end()) return fail(403, "InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist in our records.");
  // One variable serves both the time test and the Date line of the signed text, so both use the
  // same source. A Date header wins over x-oss-date; if x-oss-date is sent too, it is still signed
  // among the x-oss- lines.
  std::string date = req.headers.GetOr("Date");
  if (date.empty()) date = req.headers.GetOr("x-oss-date");
  const int64_t when = ParseHttpDate(date);
  if (when < 0) return fail(403, "AccessDenied", "OSS authentication requires a valid Date.");
  // With now at 1000 and maxSkew at 900, times from 100 to 1900 pass, both ends included.
  if (when > in.now + in.maxSkew || when < in.now - in.maxSkew) {
    return fail(403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.");
  }
  std::vector<std::pair<std::string, std::string>> oss;
  for (const auto& f : req.headers.fields()) {
    std::string name = ToLowerAscii(f.name);
    // The first header of a name counts and later ones are dropped: x-oss-meta-a sent as 1 and
    // then 2 is signed as "x-oss-meta-a:1".
    if (name.rfind("x-oss-", 0) == 0 && std::none_of(oss.begin(), oss.end(), [&](const auto& e) { return e.first == name; })) {
      oss.emplace_back(name, TrimSpace(f.value));
    }
  }
  std::sort(oss.begin(), oss.end());
  auto query = ParseQuery(req.rawQuery);
  if (!query) return fail(400, "InvalidURI", "Couldn't parse the specified URI.");
  std::vector<std::pair<std::string, std::string>> subs;
  for (auto& [k, v] : *query) {
    // The match is exact, so "uploadId" is signed while "uploadid" is left out.
    if (kSubResources.count(k)) subs.emplace_back(k, v);
  }
  std::sort(subs.begin(), subs.end());
  std::string resource = "/" + in.bucket + "/" + in.key;
  for (size_t i = 0; i < subs.size(); ++i) {
    // For bucket b and key k this gives, for example, "/b/k?partNumber=2&uploadId=X"; a parameter
    // with an empty value adds only its name.
    resource += (i == 0 ? "?" : "&") + subs[i].first + (subs[i].second.empty() ? "" : "=" + subs[i].second);
  }
  // Absent Content-MD5 and Content-Type headers still take up their lines, so a plain GET starts
  // with "GET", two blank lines and the date.
  std::string text = req.method + "\n" + req.headers.GetOr("Content-MD5") + "\n" + req.headers.GetOr("Content-Type") + "\n" +
                     date + "\n";
  for (const auto& [k, v] : oss) text += k + ":" + v + "\n";
  text += resource;
  if (util::Base64Encode(util::HmacSha1(key->second, text)) != cred.substr(colon + 1)) {
    return fail(403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.");
  }
  return std::nullopt;
}

}  // namespace tidemark::devstack::ossstore
