/*
 * Computes the COS authorization value from a request description, keeping no state between calls.
 * The signable headers and the query are each turned into a sorted text and a list of names; the
 * texts go into the hashed request, the lists into the final value. A key derived from the
 * validity window then signs that hash together with the window.
 */
#include "providers/cos/cos_signer.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "providers/common/wire.h"
#include "util/crypto.h"

namespace tidemark::providers::cos {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because std::tolower is undefined for negative values, which bytes above
  // 0x7F give where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// key = lower(encode(name)), value = encode(value); sorted by key; "k=v" joined by "&", and the
// keys joined by ";".
std::pair<std::string, std::string> formatPairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(pairs.size());
  // Lower-casing follows encoding, so escapes in names change case too: the name "a/B" becomes
  // "a%2fb", while the value "a/B" stays "a%2FB".
  for (const auto& [k, v] : pairs) encoded.emplace_back(lower(UriEncode(k, false)), UriEncode(v, false));
  // Sorting compares encoded names only; pairs with equal names keep the order the caller gave.
  std::stable_sort(encoded.begin(), encoded.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string joined, list;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (i > 0) {
      joined += "&";
      list += ";";
    }
    joined += encoded[i].first + "=" + encoded[i].second;
    list += encoded[i].first;
  }
  return {joined, list};
}

}  // namespace

// The name must already be lower-case, since the comparisons are exact: "Host" would not be found.
bool IsCosSignedHeader(std::string_view name) {
  static const std::set<std::string, std::less<>> kNamed = {
      "host",          "range",          "content-type",        "content-length",      "content-md5",
      "content-disposition", "content-encoding", "cache-control", "expires",            "expect",
      "transfer-encoding", "if-match",     "if-none-match",       "if-modified-since",   "if-unmodified-since",
      "origin",        "access-control-request-method", "access-control-request-headers", "pic-operations"};
  return kNamed.count(name) > 0 || name.rfind("x-cos-", 0) == 0 || name.rfind("x-ci-", 0) == 0;
}

std::string CosKeyTime(int64_t start, int64_t end) { return std::to_string(start) + ";" + std::to_string(end); }

CosSignature SignCos(const CosSignRequest& req, std::string_view secretId, std::string_view secretKey) {
  CosSignature s;
  std::vector<std::pair<std::string, std::string>> signedHeaders;
  for (const auto& [name, value] : req.headers) {
    if (IsCosSignedHeader(lower(name))) signedHeaders.emplace_back(name, value);
  }
  // Text and name list come from one call, so both have the same order.
  auto [params, paramList] = formatPairs(req.query);
  auto [headers, headerList] = formatPairs(signedHeaders);
  s.headerList = headerList;
  s.urlParamList = paramList;
  // The key for the last step is this hex text of 40 characters, not the 20 raw digest bytes.
  s.signKey = util::HexEncode(util::HmacSha1(secretKey, req.keyTime));
  // Empty parts still keep their line: GET on "/a" with only Host "h" gives "get\n/a\n\nhost=h\n".
  s.httpString = lower(req.method) + "\n" + req.path + "\n" + params + "\n" + headers + "\n";
  s.stringToSign = "sha1\n" + req.keyTime + "\n" + util::HexEncode(util::Sha1(s.httpString)) + "\n";
  s.signature = util::HexEncode(util::HmacSha1(s.signKey, s.stringToSign));
  s.authorization = "q-sign-algorithm=sha1&q-ak=" + std::string(secretId) + "&q-sign-time=" + req.keyTime +
                    "&q-key-time=" + req.keyTime + "&q-header-list=" + s.headerList + "&q-url-param-list=" +
                    s.urlParamList + "&q-signature=" + s.signature;
  return s;
}

}  // namespace tidemark::providers::cos
