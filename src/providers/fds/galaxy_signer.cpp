/*
 * Builds the Galaxy-V2 authorization value by laying the request out as text, signing it with
 * HMAC-SHA1 and putting the access key in front. The text depends only on the request passed in,
 * with headers and sub-resources sorted so that the caller's order of distinct names does not
 * matter.
 */
#include "providers/fds/galaxy_signer.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "util/crypto.h"

namespace tidemark::providers::fds {
namespace {

// Matched exactly, case included; a query parameter outside this set is left out of the signed
// text.
const std::set<std::string> kSubResources = {"acl", "quota", "uploads", "partNumber", "uploadId", "storageAccessToken",
                                             "metadata"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

std::string GalaxyStringToSign(const GalaxyRequest& req) {
  std::vector<std::pair<std::string, std::string>> xiaomi;
  bool xiaomiDate = false;
  for (const auto& [name, value] : req.headers) {
    std::string n = lower(name);
    if (n.rfind("x-xiaomi-", 0) != 0) continue;
    xiaomiDate = xiaomiDate || n == "x-xiaomi-date";
    // Repeated names are merged in order of arrival: "X-Xiaomi-Meta-A: 1" and "x-xiaomi-meta-a: 2"
    // become "x-xiaomi-meta-a:1,2".
    auto same = std::find_if(xiaomi.begin(), xiaomi.end(), [&](const auto& e) { return e.first == n; });
    if (same == xiaomi.end()) {
      xiaomi.emplace_back(n, trim(value));
    } else {
      same->second += "," + trim(value);
    }
  }
  std::sort(xiaomi.begin(), xiaomi.end());
  // The date line stays in place, empty, when x-xiaomi-date is present; that date is then signed
  // among the headers.
  std::string text = req.method + "\n" + req.contentMd5 + "\n" + req.contentType + "\n" + (xiaomiDate ? "" : req.date) + "\n";
  for (const auto& [n, v] : xiaomi) text += n + ":" + v + "\n";
  std::vector<std::pair<std::string, std::string>> subs;
  for (const auto& q : req.query) {
    if (kSubResources.count(q.first)) subs.push_back(q);
  }
  std::sort(subs.begin(), subs.end());
  text += req.path;
  for (size_t i = 0; i < subs.size(); ++i) {
    // Values are joined without encoding, and a bare parameter has no "=": "/b/k" with "metadata"
    // gives "/b/k?metadata".
    text += (i == 0 ? "?" : "&") + subs[i].first + (subs[i].second.empty() ? "" : "=" + subs[i].second);
  }
  return text;
}

std::string GalaxySignature(std::string_view secret, std::string_view stringToSign) {
  return util::Base64Encode(util::HmacSha1(secret, stringToSign));
}

std::string GalaxyAuthorization(std::string_view accessKey, std::string_view secret, const GalaxyRequest& req) {
  return "Galaxy-V2 " + std::string(accessKey) + ":" + GalaxySignature(secret, GalaxyStringToSign(req));
}

}  // namespace tidemark::providers::fds
