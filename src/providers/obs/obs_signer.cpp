/*
 * Produces the OBS Authorization value from a request description. ObsCanonicalResource must run
 * first to fill the resource field; ObsStringToSign then combines it with the verb, the content
 * fields, the date and the x-obs-* headers, and ObsSignature and ObsAuthorization finish the
 * value. Header and parameter names are matched in lower case, but only header names are also
 * signed that way.
 */
#include "providers/obs/obs_signer.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "providers/common/wire.h"
#include "util/crypto.h"

namespace tidemark::providers::obs {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // may have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  // Blank or empty input has no first character to keep, and the length computed below would be
  // meaningless.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// The "true" keeps "/" literal. Doubled slashes stay as they are, so the path and the resource
// must both come from this function to agree.
std::string EncodeKey(std::string_view key) { return UriEncode(key, true); }

bool IsObsSubResource(std::string_view name) {
  // Entries must be in lower case, because the name is lowered before the lookup; an entry with a
  // capital would not match.
  static const std::set<std::string, std::less<>> kList = {
      "acl", "backtosource", "metadata", "policy", "torrent", "logging", "location", "storageinfo", "quota",
      "storageclass", "storagepolicy", "requestpayment", "versions", "versioning", "versionid", "uploads", "uploadid",
      "partnumber", "website", "notification", "lifecycle", "deletebucket", "delete", "cors", "restore", "encryption",
      "tagging", "append", "modify", "position", "replication", "response-content-type", "response-content-language",
      "response-expires", "response-cache-control", "response-content-disposition", "response-content-encoding",
      "x-image-process", "x-oss-process", "x-image-save-bucket", "x-image-save-object", "ignore-sign-in-query", "name",
      "rename", "customdomain", "mirrorbacktosource", "x-obs-accesslabel", "object-lock", "retention",
      "x-obs-security-token", "truncate", "length", "inventory", "directcoldaccess", "attname",
      "cdnnotifyconfiguration", "publicaccessblock", "bucketstatus", "policystatus"};
  const std::string n = lower(name);
  return kList.count(n) > 0 || n.rfind("x-obs-", 0) == 0;
}

std::string ObsCanonicalResource(std::string_view bucket, std::string_view key,
                                 const std::vector<std::pair<std::string, std::string>>& query) {
  std::string resource = "/";
  // Without a bucket the key is ignored and the resource starts as "/"; with a bucket and an empty
  // key it is "/BUCKET/".
  if (!bucket.empty()) resource += std::string(bucket) + "/" + EncodeKey(key);
  std::vector<std::pair<std::string, std::string>> subs;
  for (const auto& [k, v] : query) {
    if (IsObsSubResource(k)) subs.emplace_back(k, v);
  }
  // Sorts by the name as sent, and equal names keep their request order. For uploadId=5, prefix=x
  // and a bare acl, prefix is dropped and the result ends in "?acl&uploadId=5".
  std::stable_sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < subs.size(); ++i) {
    // Values go in as given, without percent-escaping.
    resource += (i == 0 ? "?" : "&") + subs[i].first + (subs[i].second.empty() ? "" : "=" + subs[i].second);
  }
  return resource;
}

std::string ObsStringToSign(const ObsSignRequest& req) {
  // Repeated x-obs-* headers are joined with ","; user metadata values are trimmed.
  std::vector<std::pair<std::string, std::string>> obs;
  bool hasObsDate = false;
  for (const auto& [name, value] : req.headers) {
    std::string n = lower(name);
    if (n.rfind("x-obs-", 0) != 0) continue;
    // Once this header is present the Date line is left empty, though its newline stays; the
    // x-obs-date value is still signed among the header lines.
    if (n == "x-obs-date") hasObsDate = true;
    std::string v = n.rfind("x-obs-meta-", 0) == 0 ? trim(value) : value;
    auto it = std::find_if(obs.begin(), obs.end(), [&](const auto& e) { return e.first == n; });
    if (it == obs.end()) {
      obs.emplace_back(n, v);
    } else {
      // Values join in the order they were sent: x-obs-meta-a with " 1 " and then "2" gives
      // "x-obs-meta-a:1,2".
      it->second += "," + v;
    }
  }
  // Runs after joining, when each name occurs once, so the order depends on names alone.
  std::sort(obs.begin(), obs.end());
  std::string text = req.method + "\n" + req.contentMd5 + "\n" + req.contentType + "\n" + (hasObsDate ? "" : req.date) + "\n";
  for (const auto& [name, value] : obs) text += name + ":" + value + "\n";
  return text + req.resource;
}

std::string ObsSignature(std::string_view secretKey, std::string_view stringToSign) {
  return util::Base64Encode(util::HmacSha1(secretKey, stringToSign));
}

// The signature is computed over req as it stands, so a signed field changed afterwards needs a
// new call.
std::string ObsAuthorization(std::string_view accessKey, std::string_view secretKey, const ObsSignRequest& req) {
  return "OBS " + std::string(accessKey) + ":" + ObsSignature(secretKey, ObsStringToSign(req));
}

}  // namespace tidemark::providers::obs
