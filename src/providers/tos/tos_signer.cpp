/*
 * Computes the TOS4-HMAC-SHA256 signature of a request, either as an Authorization header value or
 * as query parameters for a presigned URL. Both forms reduce the request to one canonical text,
 * then share finish(), which hashes that text into the string to sign and signs it with a key
 * derived from the secret, day, region and service. The canonical text has to match what is sent,
 * so names, values, order and encoding are normalised here. No state is kept between calls.
 */
#include "providers/tos/tos_signer.h"

#include <algorithm>
#include <cctype>

#include "providers/common/wire.h"
#include "util/crypto.h"

namespace tidemark::providers::tos {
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
      // Only remembers that a blank was seen; it is written when another character follows, so
      // leading and trailing blanks vanish. For example, "  a \t b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Expects a name already in lower case, since the comparison is exact.
bool signedName(const std::string& name) {
  return name == "host" || name == "content-type" || name.rfind("x-tos-", 0) == 0;
}

std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : params) {
    // The signature cannot cover itself, so a query that already carries one gives the same
    // canonical text.
    if (k == "X-Tos-Signature") continue;
    q.emplace_back(UriEncode(k, false), UriEncode(v, false));
  }
  // Sorting comes after encoding because the order is that of the encoded bytes; equal names are
  // then ordered by value.
  std::sort(q.begin(), q.end());
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;  // a bare parameter still carries "="
  }
  return out;
}

void finish(TosSignResult& r, const std::string& date, const TosCredentials& creds) {
  // The day is the first eight characters of the date: "20240102T030405Z" gives "20240102".
  const std::string day = date.substr(0, 8);
  const std::string scope = day + "/" + creds.region + "/tos/request";
  r.stringToSign = "TOS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + util::HexEncode(util::Sha256(r.canonicalRequest));
  // Each HMAC result is the key of the next step, so the order of the four inputs is part of the
  // signature.
  std::string key = util::HmacSha256(creds.secretKey, day);
  key = util::HmacSha256(key, creds.region);
  key = util::HmacSha256(key, "tos");
  key = util::HmacSha256(key, "request");
  r.signature = util::HexEncode(util::HmacSha256(key, r.stringToSign));
  r.authorization = "TOS4-HMAC-SHA256 Credential=" + creds.accessKey + "/" + scope + ",SignedHeaders=" + r.signedHeaders +
                    ",Signature=" + r.signature;
}

}  // namespace

std::string CanonicalURI(std::string_view path) { return path.empty() ? "/" : UriEncode(path, true); }

TosSignResult SignTos4(const TosSignRequest& req, const TosCredentials& creds) {
  TosSignResult r;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload(kEmptyPayloadHash);
  for (const auto& [k, v] : req.headers) {
    std::string name = lower(k);
    if (!signedName(name)) continue;
    if (name == "x-tos-content-sha256") payload = canonicalValue(v);
    headers.emplace_back(name, canonicalValue(v));
  }
  // Stable, so repeated headers keep their request order when their values are joined below.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonicalHeaders;
  for (size_t i = 0; i < headers.size(); ++i) {
    // A repeated header signs as one line with its values joined by commas.
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // Drops the newline of the previous line so the value can join it: "x-tos-a:1\n" followed by
      // a second value 2 becomes "x-tos-a:1,2\n".
      canonicalHeaders.pop_back();
      canonicalHeaders += "," + headers[i].second + "\n";
      continue;
    }
    if (!r.signedHeaders.empty()) r.signedHeaders += ';';
    r.signedHeaders += headers[i].first;
    canonicalHeaders += headers[i].first + ":" + headers[i].second + "\n";
  }
  // canonicalHeaders already ends in a newline, so the one added here leaves the blank line that
  // separates headers from their names.
  r.canonicalRequest = req.method + "\n" + CanonicalURI(req.path) + "\n" + canonicalQuery(req.query) + "\n" +
                       canonicalHeaders + "\n" + r.signedHeaders + "\n" + payload;
  finish(r, req.date, creds);
  return r;
}

std::vector<std::pair<std::string, std::string>> PresignTos4(const TosSignRequest& req, const TosCredentials& creds,
                                                             int64_t expiresSeconds, TosSignResult* result) {
  TosSignResult r;
  std::string host;
  for (const auto& [k, v] : req.headers) {
    if (lower(k) == "host") host = canonicalValue(v);
  }
  const std::string scope = req.date.substr(0, 8) + "/" + creds.region + "/tos/request";
  std::vector<std::pair<std::string, std::string>> added = {
      {"X-Tos-Algorithm", "TOS4-HMAC-SHA256"},
      {"X-Tos-Credential", creds.accessKey + "/" + scope},
      {"X-Tos-Date", req.date},
      {"X-Tos-Expires", std::to_string(expiresSeconds)},
      {"X-Tos-SignedHeaders", "host"},
  };
  std::vector<std::pair<std::string, std::string>> params = req.query;
  // The added parameters are part of what is signed, so changing the expiry afterwards invalidates
  // the signature.
  params.insert(params.end(), added.begin(), added.end());
  r.signedHeaders = "host";
  r.canonicalRequest = req.method + "\n" + CanonicalURI(req.path) + "\n" + canonicalQuery(params) + "\nhost:" + host +
                       "\n\nhost\n" + std::string(kUnsignedPayload);
  finish(r, req.date, creds);
  // Appended after finish(), as the value exists only then.
  added.emplace_back("X-Tos-Signature", r.signature);
  if (result) *result = r;
  return added;
}

}  // namespace tidemark::providers::tos
