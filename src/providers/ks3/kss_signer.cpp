/*
 * Turns a KssRequest into its Authorization value: KssStringToSign lays out the text, KssSignature
 * hashes and encodes it, and KssAuthorization adds the access key. EncodeKey prepares object keys
 * for the path and the resource, and must have run before the resource is filled in, since the
 * signer copies that field unchanged.
 */
#include "providers/ks3/kss_signer.h"

#include <algorithm>
#include <cctype>

#include "providers/common/wire.h"
#include "util/crypto.h"

namespace tidemark::providers::ks3 {

std::string KssStringToSign(const KssRequest& req) {
  std::vector<std::pair<std::string, std::string>> kss;
  for (const auto& [name, value] : req.headers) {
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("x-kss-", 0) != 0) continue;
    // The first value of a repeated header is the one signed.
    if (std::none_of(kss.begin(), kss.end(), [&](const auto& e) { return e.first == lower; })) kss.emplace_back(lower, value);
  }
  // Names are unique by now, so this orders by name alone, whatever order the headers were added
  // in.
  std::sort(kss.begin(), kss.end());
  // Empty fields keep their newline: a plain GET starts "GET", two empty lines, then the date.
  std::string text = req.method + "\n" + req.contentMd5 + "\n" + req.contentType + "\n" + req.date + "\n";
  for (const auto& [name, value] : kss) text += name + ":" + value + "\n";
  return text + req.resource;
}

std::string KssSignature(std::string_view secretKey, std::string_view stringToSign) {
  return util::Base64Encode(util::HmacSha1(secretKey, stringToSign));
}

std::string KssAuthorization(std::string_view accessKey, std::string_view secretKey, const KssRequest& req) {
  return "KSS " + std::string(accessKey) + ":" + KssSignature(secretKey, KssStringToSign(req));
}

std::string EscapeEmptySegments(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') {
      out += "/%2F";
      // Skips the second slash, so "a///b" becomes "a/%2F/b".
      ++i;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::string EncodeKey(std::string_view key) {
  // UriEncode keeps "~" and "/" and writes a blank as %20 and "*" as %2A: the SDK's result.
  std::string out = UriEncode(key, true);
  // Done before the pairs are escaped: "//a" becomes "%2F/a", where the other order would give
  // "%2F%2Fa".
  if (!out.empty() && out.front() == '/') out = "%2F" + out.substr(1);
  return EscapeEmptySegments(out);
}

}  // namespace tidemark::providers::ks3
