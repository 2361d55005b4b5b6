/*
 * Derives a Signature Version 4 Authorization value from a request and credentials. It normalises
 * query and headers into a canonical request, hashes that into the string to sign, and signs it
 * with a key derived from the secret, day, region and service. The intermediate texts are returned
 * beside the signature, so a mismatch can be traced to its step. The timestamp formatter supplies
 * the date form that the signer slices.
 */
#include "providers/s3/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "providers/common/wire.h"
#include "util/crypto.h"

namespace tidemark::providers::s3 {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims the value and collapses inner runs of blanks to one.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next character. Leading blanks are
      // dropped as out is still empty, and trailing ones are never written: "  a   b " becomes "a
      // b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

SigV4Result SignV4(const SigV4Request& req, const SigV4Credentials& creds) {
  SigV4Result r;
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, v] : req.query) query.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // Sorting comes after encoding because the canonical order is that of the encoded names, with
  // values deciding between equal names.
  std::sort(query.begin(), query.end());
  std::string canonicalQuery;
  for (const auto& [k, v] : query) {
    if (!canonicalQuery.empty()) canonicalQuery += '&';
    canonicalQuery += k + "=" + v;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : req.headers) headers.emplace_back(lower(k), canonicalValue(v));
  // The stable sort brings repeated names together but keeps their values in the order given,
  // which the joining below depends on.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonicalHeaders;
  for (size_t i = 0; i < headers.size(); ++i) {
    // A repeated header signs as one line with its values joined by commas.
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // Removes the newline that ended the previous line, so values "1" and "2" of one header
      // become "name:1,2".
      canonicalHeaders.pop_back();
      canonicalHeaders += "," + headers[i].second + "\n";
      continue;
    }
    if (!r.signedHeaders.empty()) r.signedHeaders += ';';
    r.signedHeaders += headers[i].first;
    canonicalHeaders += headers[i].first + ":" + headers[i].second + "\n";
  }
  // The header block already ends in a newline, so the one added after it produces the required
  // empty line before the signed header names.
  r.canonicalRequest = req.method + "\n" + (req.encodedPath.empty() ? "/" : req.encodedPath) + "\n" + canonicalQuery +
                       "\n" + canonicalHeaders + "\n" + r.signedHeaders + "\n" + req.payloadHash;
  // The day is the first eight characters: "20130524T000000Z" gives "20130524".
  const std::string day = req.amzDate.substr(0, 8);
  const std::string scope = day + "/" + creds.region + "/" + creds.service + "/aws4_request";
  r.stringToSign = "AWS4-HMAC-SHA256\n" + req.amzDate + "\n" + scope + "\n" + util::HexEncode(util::Sha256(r.canonicalRequest));
  // Each step's output is the key of the next. Day, region and service must be the same as in
  // scope, and only the final signature is hex encoded.
  std::string key = util::HmacSha256("AWS4" + creds.secretKey, day);
  key = util::HmacSha256(key, creds.region);
  key = util::HmacSha256(key, creds.service);
  key = util::HmacSha256(key, "aws4_request");
  r.signature = util::HexEncode(util::HmacSha256(key, r.stringToSign));
  r.authorization = "AWS4-HMAC-SHA256 Credential=" + creds.accessKey + "/" + scope + ",SignedHeaders=" + r.signedHeaders +
                    ",Signature=" + r.signature;
  return r;
}

std::string AmzDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r gives UTC, as the literal Z promises, and writes to the caller's tm rather than a
  // shared buffer.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace tidemark::providers::s3
