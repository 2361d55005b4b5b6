/*
 * Verifies a KSS signature by rebuilding the signed text from the request and comparing its base64
 * HMAC-SHA1 with the one sent. The credential and the date are checked first, then headers and
 * sub-resources are collected and sorted, since the text depends on their order. An empty result
 * accepts the request; otherwise the first failed check supplies the refusal.
 */
#include "ks3_store/kss_check.h"

#include <algorithm>
#include <set>
#include <vector>

#include "common/s3_layout.h"
#include "util/crypto.h"

namespace tidemark::devstack::ks3store {
namespace {

// The sub-resources the worker's requests can carry (a part of the KS3 list).
const std::set<std::string> kSubResources = {"acl", "restore", "uploads", "uploadId", "partNumber", "tagging", "versionId"};

AuthRefusal fail(int status, std::string code, std::string message) { return AuthRefusal{status, std::move(code), std::move(message)}; }

}  // namespace

std::optional<AuthRefusal> CheckKss(const KssCheckInput& in) {
  const HttpRequest& req = *in.request;
  auto auth = req.headers.Get("Authorization");
  if (!auth) return fail(403, "AccessDenied", "Access Denied");
  if (auth->rfind("KSS ", 0) != 0) return fail(400, "InvalidArgument", "Unsupported Authorization Type");
  const std::string cred = auth->substr(4);
  const auto colon = cred.find(':');
  if (colon == std::string::npos) return fail(400, "InvalidArgument", "The authorization header is malformed");
  auto key = in.keys->find(cred.substr(0, colon));
  if (key == in.keys->end()) return fail(403, "InvalidAccessKeyId", "The access key Id you provided does not exist.");
  // The header text is kept as sent because that exact string is signed; the parsed time serves
  // only the clock check.
  const std::string date = req.headers.GetOr("Date");
  const int64_t when = ParseHttpDate(date);
  if (when < 0) return fail(403, "AccessDenied", "a valid Date header is required");
  // With now 10000 and maxSkew 900, dates from 9100 to 10900 pass, both ends included.
  if (when > in.now + in.maxSkew || when < in.now - in.maxSkew) {
    return fail(403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.");
  }
  std::vector<std::pair<std::string, std::string>> kss;
  for (const auto& f : req.headers.fields()) {
    std::string name = ToLowerAscii(f.name);
    // Only the first of several headers with the same name counts, and its value is signed as
    // stored, without trimming or joining.
    if (name.rfind("x-kss-", 0) == 0 && std::none_of(kss.begin(), kss.end(), [&](const auto& e) { return e.first == name; })) {
      kss.emplace_back(name, f.value);
    }
  }
  std::sort(kss.begin(), kss.end());
  // Both addressing styles give the same resource: path "/k" on the virtual host of bucket "b" and
  // path "/b/k" both become "/b/k". The path is not decoded, so "%20" stays as it is.
  std::string resource = in.virtualHost ? "/" + in.bucket + req.path : req.path;
  auto query = ParseQuery(req.rawQuery);
  if (!query) return fail(400, "InvalidURI", "Couldn't parse the specified URI.");
  std::vector<std::pair<std::string, std::string>> subs;
  for (auto& [k, v] : *query) {
    if (kSubResources.count(k)) subs.emplace_back(k, v);
  }
  std::sort(subs.begin(), subs.end());
  for (size_t i = 0; i < subs.size(); ++i) {
    // Empty values drop the "=": acl and uploadId=7 are appended as "?acl&uploadId=7".
    resource += (i == 0 ? "?" : "&") + subs[i].first + (subs[i].second.empty() ? "" : "=" + subs[i].second);
  }
  std::string text = req.method + "\n" + req.headers.GetOr("Content-MD5") + "\n" + req.headers.GetOr("Content-Type") + "\n" +
                     date + "\n";
  for (const auto& [k, v] : kss) text += k + ":" + v + "\n";
  text += resource;
  if (util::Base64Encode(util::HmacSha1(key->second, text)) != cred.substr(colon + 1)) {
    return fail(403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.");
  }
  return std::nullopt;
}

}  // namespace tidemark::devstack::ks3store
