/*
 * Decides whether a request carries a valid Galaxy-V2 signature by rebuilding the signed text and
 * comparing its HMAC-SHA1 in base64 with the one sent. Cheap checks run first: the header's form,
 * the app key, then the date. An empty result means the request is accepted; otherwise the first
 * failed check supplies the status, code and message of the refusal.
 */
#include "fds_store/galaxy_check.h"

#include <algorithm>
#include <set>
#include <vector>

#include "util/crypto.h"

namespace tidemark::devstack::fdsstore {
namespace {

// Only these query parameters enter the signed text, so the client has to sign the same set or the
// comparison fails.
const std::set<std::string> kSubResources = {"acl", "quota", "uploads", "partNumber", "uploadId", "storageAccessToken",
                                             "metadata"};

AuthRefusal fail(int status, std::string code, std::string message) { return AuthRefusal{status, std::move(code), std::move(message)}; }

}  // namespace

std::optional<AuthRefusal> CheckGalaxyV2(const GalaxyCheckInput& in) {
  const HttpRequest& req = *in.request;
  auto auth = req.headers.Get("Authorization");
  if (!auth) return fail(403, "AccessDenied", "Access Denied");
  if (auth->rfind("Galaxy-V2 ", 0) != 0) return fail(400, "InvalidArgument", "Unsupported Authorization Type");
  const std::string cred = auth->substr(10);
  const auto colon = cred.find(':');
  if (colon == std::string::npos) return fail(400, "InvalidArgument", "The authorization header is malformed");
  auto key = in.keys->find(cred.substr(0, colon));
  if (key == in.keys->end()) return fail(403, "InvalidAccessKeyId", "The app key you provided does not exist.");
  // x-xiaomi-date takes precedence over Date, both for the clock check and in the signed text.
  auto xiaomiDate = req.headers.Get("x-xiaomi-date");
  const std::string date = req.headers.GetOr("Date");
  const int64_t when = ParseHttpDate(xiaomiDate ? *xiaomiDate : date);
  if (when < 0) return fail(403, "AccessDenied", "a valid Date or x-xiaomi-date header is required");
  // Both ends of the window are accepted: with now 10000 and maxSkew 900, dates from 9100 to 10900
  // pass.
  if (when > in.now + in.maxSkew || when < in.now - in.maxSkew) {
    return fail(403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.");
  }
  std::vector<std::pair<std::string, std::string>> xiaomi;
  for (const auto& f : req.headers.fields()) {
    std::string name = ToLowerAscii(f.name);
    if (name.rfind("x-xiaomi-", 0) != 0) continue;
    // Repeated headers are merged before sorting, so their values stay in arrival order:
    // x-xiaomi-a sent with 1 and then 2 is signed as "x-xiaomi-a:1,2".
    auto same = std::find_if(xiaomi.begin(), xiaomi.end(), [&](const auto& e) { return e.first == name; });
    if (same == xiaomi.end()) {
      xiaomi.emplace_back(name, TrimSpace(f.value));
    } else {
      same->second += "," + TrimSpace(f.value);
    }
  }
  std::sort(xiaomi.begin(), xiaomi.end());
  auto path = PercentDecode(req.path);
  auto query = ParseQuery(req.rawQuery);
  if (!path || !query) return fail(400, "InvalidURI", "Couldn't parse the specified URI.");
  std::vector<std::pair<std::string, std::string>> subs;
  for (auto& [k, v] : *query) {
    if (kSubResources.count(k)) subs.emplace_back(k, v);
  }
  std::sort(subs.begin(), subs.end());
  // With x-xiaomi-date present the date line is left blank, but its newline remains; the date is
  // then signed as one of the x-xiaomi- lines.
  std::string text = req.method + "\n" + req.headers.GetOr("Content-MD5") + "\n" + req.headers.GetOr("Content-Type") + "\n" +
                     (xiaomiDate ? "" : date) + "\n";
  for (const auto& [k, v] : xiaomi) text += k + ":" + v + "\n";
  text += *path;
  for (size_t i = 0; i < subs.size(); ++i) {
    // A parameter without a value is written without "=": acl and uploadId=7 become
    // "?acl&uploadId=7".
    text += (i == 0 ? "?" : "&") + subs[i].first + (subs[i].second.empty() ? "" : "=" + subs[i].second);
  }
  if (util::Base64Encode(util::HmacSha1(key->second, text)) != cred.substr(colon + 1)) {
    return fail(403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.");
  }
  return std::nullopt;
}

}  // namespace tidemark::devstack::fdsstore
