/*
 * Computes the Authorization value for an OSS request from its parts. The caller first builds the
 * canonical resource and stores it in the request; the string to sign then joins it with the verb,
 * date and selected headers, and that text is hashed with the secret key. Nothing here reads a
 * clock or keeps state between calls apart from a constant name table. Whatever is signed must
 * match what is sent, or the service will compute a different signature.
 */
#include "providers/oss/oss_signer.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "util/crypto.h"

namespace tidemark::providers::oss {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  // For an empty or all-blank value, substr with npos as its start would throw.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

bool IsOssSubResource(std::string_view name) {
  // Built once on first use. The transparent std::less<> lets a string_view be looked up without
  // making a string, and matching is case-sensitive.
  static const std::set<std::string, std::less<>> kList = {
      "acl", "uploads", "location", "cors", "logging", "website", "referer", "lifecycle", "delete", "append", "tagging",
      "objectMeta", "uploadId", "partNumber", "security-token", "position", "img", "style", "styleName", "replication",
      "replicationProgress", "replicationLocation", "cname", "bucketInfo", "comp", "qos", "live", "status", "vod",
      "startTime", "endTime", "symlink", "x-oss-process", "response-content-type", "x-oss-traffic-limit",
      "response-content-language", "response-expires", "response-cache-control", "response-content-disposition",
      "response-content-encoding", "udf", "udfName", "udfImage", "udfId", "udfImageDesc", "udfApplication",
      "udfApplicationLog", "restore", "callback", "callback-var", "qosInfo", "policy", "stat", "encryption", "versions",
      "versioning", "versionId", "requestPayment", "x-oss-request-payer", "sequential", "inventory", "inventoryId",
      "continuation-token", "asyncFetch", "worm", "wormId", "wormExtend", "withHashContext", "x-oss-enable-md5",
      "x-oss-enable-sha1", "x-oss-enable-sha256", "x-oss-hash-ctx", "x-oss-md5-ctx", "transferAcceleration",
      "regionList", "cloudboxes", "x-oss-ac-source-ip", "x-oss-ac-subnet-mask", "x-oss-ac-vpc-id",
      "x-oss-ac-forward-allow", "metaQuery", "resourceGroup", "rtc", "x-oss-async-process", "responseHeader"};
  return kList.count(name) > 0;
}

std::string OssCanonicalResource(std::string_view bucket, std::string_view key,
                                 const std::vector<std::pair<std::string, std::string>>& query) {
  std::string resource = "/";
  // Without a bucket the key is ignored and the resource stays "/".
  if (!bucket.empty()) resource += std::string(bucket) + "/" + std::string(key);
  std::vector<std::pair<std::string, std::string>> subs;
  for (const auto& [k, v] : query) {
    // Other parameters still travel in the URL but are left out of the signature.
    if (IsOssSubResource(k)) subs.emplace_back(k, v);
  }
  // Sorting makes the result independent of the caller's order, and the stable sort keeps repeated
  // names in the order given.
  std::stable_sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < subs.size(); ++i) {
    // Values go in raw, unlike in the URL. For bucket "abc", key "k" and the query versionId=1,
    // prefix=x and a bare acl, the result is "/abc/k?acl&versionId=1".
    resource += (i == 0 ? "?" : "&") + subs[i].first + (subs[i].second.empty() ? "" : "=" + subs[i].second);
  }
  return resource;
}

std::string OssStringToSign(const OssSignRequest& req) {
  std::vector<std::pair<std::string, std::string>> oss;
  for (const auto& [name, value] : req.headers) {
    std::string n = lower(name);
    // An rfind limited to position 0 is a prefix test. It runs on the lower-cased name, so
    // "X-Oss-Meta-A" is signed as "x-oss-meta-a".
    if (n.rfind("x-oss-", 0) != 0) continue;
    // A repeated header signs its first value, as the OSS clients send only that one.
    if (std::none_of(oss.begin(), oss.end(), [&](const auto& e) { return e.first == n; })) oss.emplace_back(n, trim(value));
  }
  std::sort(oss.begin(), oss.end());
  // An absent Content-MD5 or Content-Type still keeps its empty line; a plain GET starts with
  // "GET", two empty lines and then the date.
  std::string text = req.method + "\n" + req.contentMd5 + "\n" + req.contentType + "\n" + req.date + "\n";
  for (const auto& [name, value] : oss) text += name + ":" + value + "\n";
  return text + req.resource;
}

std::string OssSignature(std::string_view secretKey, std::string_view stringToSign) {
  // The key is the first argument of the HMAC and the text the second; swapping them would still
  // compile but give a wrong signature.
  return util::Base64Encode(util::HmacSha1(secretKey, stringToSign));
}

std::string OssAuthorization(std::string_view accessKey, std::string_view secretKey, const OssSignRequest& req) {
  return "OSS " + std::string(accessKey) + ":" + OssSignature(secretKey, OssStringToSign(req));
}

}  // namespace tidemark::providers::oss
