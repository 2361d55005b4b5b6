/*
 * Produces the credentials for Kodo: signed download URLs and the QBox and Qiniu authorization
 * values. These differ in the text they sign, but all end in the same token, the access key
 * followed by a URL-safe Base64 HMAC-SHA1. The functions are pure, so callers must send exactly
 * the URL, headers and body they passed in.
 */
#include "providers/kodo/kodo_auth.h"

#include <algorithm>
#include <cctype>

#include "util/crypto.h"

namespace tidemark::providers::kodo {
namespace {

// "x-qiniu-date" -> "X-Qiniu-Date".
std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    // A hyphen makes the next character upper-case; everything else is lowered, so any spelling of
    // a name gives one form.
    upper = c == '-';
  }
  return out;
}

}  // namespace

std::string UrlSafeBase64(std::string_view bytes) {
  std::string s = util::Base64Encode(bytes);
  // Only the two characters with a meaning in URLs are replaced; any "=" padding stays.
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string Sign(std::string_view secretKey, std::string_view data) { return UrlSafeBase64(util::HmacSha1(secretKey, data)); }

std::string Token(std::string_view accessKey, std::string_view secretKey, std::string_view data) {
  return std::string(accessKey) + ":" + Sign(secretKey, data);
}

std::string EscapeKey(std::string_view key) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // A "%" is always escaped, even before two hex digits: the Kodo clients keep such a sequence,
  // and the service then decodes it and serves another object ("a%20b" would fetch "a b").
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (std::isalnum(c) || std::string_view("-_.~/+()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // The byte is written as two hex digits, high half first: "%" is 0x25 and becomes "%25", so
      // "a%20b" turns into "a%2520b".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PublicURL(std::string_view domain, std::string_view key) {
  while (!domain.empty() && domain.back() == '/') domain.remove_suffix(1);
  // Trailing slashes of the domain are gone by now, but a leading slash of the key is kept: "d/"
  // and "/k" give "d//k".
  return std::string(domain) + "/" + EscapeKey(key);
}

std::string PrivateDownloadURL(std::string_view accessKey, std::string_view secretKey, std::string_view domain,
                               std::string_view key, int64_t deadline) {
  std::string url = PublicURL(domain, key);
  // EscapeKey escapes "?", so one found here can only come from the domain.
  url += (url.find('?') == std::string::npos ? "?e=" : "&e=") + std::to_string(deadline);
  // The token signs the URL including its deadline, so it has to be appended last; changing the
  // deadline afterwards would invalidate it.
  return url + "&token=" + Token(accessKey, secretKey, url);
}

std::string EncodedEntryURI(std::string_view bucket, std::string_view key) {
  return UrlSafeBase64(std::string(bucket) + ":" + std::string(key));
}

std::string QBoxAuthorization(std::string_view accessKey, std::string_view secretKey, std::string_view pathAndQuery,
                              std::string_view contentType, std::string_view body) {
  std::string data = std::string(pathAndQuery) + "\n";
  // The type must match exactly; with a suffix such as "; charset=utf-8" the body is not signed.
  if (contentType == "application/x-www-form-urlencoded") data += body;
  return "QBox " + Token(accessKey, secretKey, data);
}

std::string QiniuStringToSign(const QiniuRequest& req) {
  std::string data = req.method + " " + req.pathAndQuery + "\nHost: " + req.host + "\n";
  if (!req.contentType.empty()) data += "Content-Type: " + req.contentType + "\n";
  std::vector<std::pair<std::string, std::string>> qiniu;
  for (const auto& [name, value] : req.headers) {
    std::string canon = canonicalName(name);
    // The length check drops a header named just "X-Qiniu-", which is exactly 8 characters long.
    if (canon.size() > 8 && canon.rfind("X-Qiniu-", 0) == 0) qiniu.emplace_back(canon, value);
  }
  // Repeated names are not merged; they stay separate lines, ordered by value.
  std::sort(qiniu.begin(), qiniu.end());
  for (const auto& [name, value] : qiniu) data += name + ": " + value + "\n";
  // This blank line is written even when no X-Qiniu-* header or body is signed.
  data += "\n";
  if (!req.body.empty() && (req.contentType == "application/x-www-form-urlencoded" || req.contentType == "application/json")) {
    data += req.body;
  }
  return data;
}

std::string QiniuAuthorization(std::string_view accessKey, std::string_view secretKey, const QiniuRequest& req) {
  return "Qiniu " + Token(accessKey, secretKey, QiniuStringToSign(req));
}

}  // namespace tidemark::providers::kodo
