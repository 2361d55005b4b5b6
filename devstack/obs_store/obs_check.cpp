/*
 * Recomputes the HMAC-SHA1 signature of an OBS or S3-style request and compares it with the one in
 * the Authorization header. A single pass picks the dialect, looks up the secret and tests the
 * time, then gathers the prefixed headers and the signed query parameters and joins them with the
 * method and resource into the text to sign. The first step that fails ends the check with its own
 * refusal, so the order of the steps decides which error a client sees. An empty optional means
 * that the signature matched.
 */
#include "obs_store/obs_check.h"

#include <algorithm>
#include <set>
#include <vector>

#include "util/crypto.h"

namespace tidemark::devstack::obsstore {
namespace {

// The sub-resources the worker's requests can carry (a part of the OBS list), lower case.
const std::set<std::string> kSubResources = {"acl",      "restore",  "metadata", "uploads",   "uploadid",
                                             "partnumber", "versionid", "tagging", "append", "position"};

AuthRefusal fail(int status, std::string code, std::string message) { return AuthRefusal{status, std::move(code), std::move(message)}; }

std::string trim(const std::string& s) { return TrimSpace(s); }

}  // namespace

std::optional<AuthRefusal> CheckObs(const ObsCheckInput& in) {
  const HttpRequest& req = *in.request;
  auto auth = req.headers.Get("Authorization");
  if (!auth) return fail(403, "AccessDenied", "Access Denied");
  std::string prefix;
  std::string cred;
  // The scheme word fixes the prefix for all that follows: under "AWS" the x-obs- headers are left
  // out of the signed text, and the other way round.
  if (auth->rfind("OBS ", 0) == 0) {
    prefix = "x-obs-";
    cred = auth->substr(4);
  } else if (auth->rfind("AWS ", 0) == 0) {
    prefix = "x-amz-";
    cred = auth->substr(4);
  } else {
    return fail(400, "InvalidArgument", "Unsupported Authorization Type");
  }
  // The split is at the first colon, so "OBS AK1:abc=" gives the key id "AK1" and the signature
  // "abc=".
  const auto colon = cred.find(':');
  if (colon == std::string::npos) return fail(400, "InvalidArgument", "The authorization header is malformed");
  auto key = in.keys->find(cred.substr(0, colon));
  if (key == in.keys->end()) return fail(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.");
  // With PREFIX-date sent, the Date line is empty and that header carries the time.
  auto prefixedDate = req.headers.Get(prefix + "date");
  const std::string date = req.headers.GetOr("Date");
  const int64_t when = ParseHttpDate(prefixedDate ? *prefixedDate : date);
  if (when < 0) return fail(403, "AccessDenied", "a valid Date header is required");
  // Both ends are inclusive: with maxSkew 900, a time exactly 900 seconds away passes and 901 is
  // refused.
  if (when > in.now + in.maxSkew || when < in.now - in.maxSkew) {
    return fail(403, "RequestTimeTooSkewed", "The difference between the request time and the server's time is too large.");
  }
  std::vector<std::pair<std::string, std::string>> canon;
  for (const auto& f : req.headers.fields()) {
    std::string name = ToLowerAscii(f.name);
    if (name.rfind(prefix, 0) != 0) continue;
    // Only the metadata values are trimmed; other prefixed values enter the signed text as the
    // request holds them.
    std::string value = name.rfind(prefix + "meta-", 0) == 0 ? trim(f.value) : f.value;
    auto it = std::find_if(canon.begin(), canon.end(), [&](const auto& e) { return e.first == name; });
    if (it == canon.end()) {
      canon.emplace_back(name, value);
    } else {
      // Repeated headers become one entry in order of arrival: x-obs-meta-a sent as 1 and then 2
      // is signed as "x-obs-meta-a:1,2".
      it->second += "," + value;
    }
  }
  std::sort(canon.begin(), canon.end());
  auto query = ParseQuery(req.rawQuery);
  if (!query) return fail(400, "InvalidURI", "Couldn't parse the specified URI.");
  std::vector<std::pair<std::string, std::string>> subs;
  for (auto& [k, v] : *query) {
    const std::string lk = ToLowerAscii(k);
    // The match ignores case, but the name is kept as sent: "uploadId" matches the entry
    // "uploadid" and is signed as "uploadId".
    if (kSubResources.count(lk) || lk.rfind(prefix, 0) == 0) subs.emplace_back(k, v);
  }
  std::sort(subs.begin(), subs.end());
  std::string resource = in.virtualHost ? "/" + in.bucket + req.path : req.path;
  for (size_t i = 0; i < subs.size(); ++i) {
    // A parameter with an empty value adds its bare name, as in "?acl"; otherwise the result looks
    // like "?partNumber=2&uploadId=X".
    resource += (i == 0 ? "?" : "&") + subs[i].first + (subs[i].second.empty() ? "" : "=" + subs[i].second);
  }
  // The Date line stays in place even when blank. The time is then still signed, through the
  // prefixed header's own line below.
  std::string text = req.method + "\n" + req.headers.GetOr("Content-MD5") + "\n" + req.headers.GetOr("Content-Type") + "\n" +
                     (prefixedDate ? "" : date) + "\n";
  for (const auto& [k, v] : canon) text += k + ":" + v + "\n";
  text += resource;
  if (util::Base64Encode(util::HmacSha1(key->second, text)) != cred.substr(colon + 1)) {
    return fail(403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.");
  }
  return std::nullopt;
}

}  // namespace tidemark::devstack::obsstore
