/*
 * Builds the Authorization header of a request. Sign picks the date, adds a session token if
 * needed, and has BuildAuthorization hash a canonical text of method, path, query and chosen
 * headers, which the getCanonical functions produce. The key for that hash is derived from the
 * secret, the date and the lifetime. Because the text is built from the request as it stands, the
 * path, parameters and signed headers must not change after Sign. ParseAuthorization takes such a
 * header apart again without checking the signature.
 */
#include "kvo/signer.h"

#include <algorithm>

#include "util/crypto.h"
#include "util/split.h"
#include "util/time_format.h"

namespace tidemark::kvo {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A fixed run of stars hides the length as well; an empty secret stays empty, which shows that
// none was set.
std::string Mask(const std::string& s) { return s.empty() ? "" : "******"; }

}  // namespace

const std::set<std::string>& DEFAULT_HEADERS_TO_SIGN() {
  static const std::set<std::string> kSet = [] {
    std::set<std::string> s;
    // Lower case is required: getCanonicalHeaders looks lowered names up in this case-sensitive
    // set, so "Host" itself would never match.
    for (const char* h : {"Host", "Content-Length", "Content-Type", "Content-Md5"}) s.insert(ToLower(h));
    return s;
  }();
  return kSet;
}

std::string FormatValue(const KvoCredentials& c, const util::FormatSpec& verbSpec) {
  if (verbSpec.plus || verbSpec.sharp) {
    return "{AccessKeyId:" + c.AccessKeyId + " SecretAccessKey:" + Mask(c.SecretAccessKey) +
           " SessionToken:" + Mask(c.SessionToken) + "}";
  }
  return "{" + c.AccessKeyId + " " + Mask(c.SecretAccessKey) + " " + Mask(c.SessionToken) + "}";
}

Result<KvoCredentials> NewKvoCredentials(std::string ak, std::string sk) {
  if (ak.empty()) return Error("accessKeyId should not be empty");
  if (sk.empty()) return Error("secretKey should not be empty");
  return KvoCredentials{std::move(ak), std::move(sk), ""};
}

Result<KvoCredentials> NewSessionKvoCredentials(std::string ak, std::string sk, std::string token) {
  if (token.empty()) return Error("sessionToken should not be empty");
  if (ak.empty()) return Error("accessKeyId should not be empty");
  if (sk.empty()) return Error("secretKey should not be empty");
  return KvoCredentials{std::move(ak), std::move(sk), std::move(token)};
}

SignOptions DefaultSignOptions() {
  SignOptions o;
  o.HeadersToSign = DEFAULT_HEADERS_TO_SIGN();
  o.Timestamp = 0;
  o.ExpireSeconds = DEFAULT_EXPIRE_SECONDS;
  return o;
}

std::string HmacSha256Hex(std::string_view key, std::string_view text) {
  return util::HexEncode(util::HmacSha256(key, text));
}

std::string UriEncode(std::string_view text, bool encodeSlash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned bytes keep c >> 4 within 0 to 15; a UTF-8 "é" (C3 A9) becomes "%C3%A9".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved || (c == '/' && !encodeSlash)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int64_t NowUTCSeconds() { return util::NowUTCSeconds(); }

std::string FormatISO8601Date(int64_t seconds) { return util::FormatISO8601(seconds); }

// Reads size bytes from the current position and leaves the reader behind them, so a caller that
// sends the same stream next has to rewind it. For 100000 bytes the reads ask for 65536 and, if
// that was filled, 34464. A stream that ends early is an error, and so is a negative size, which
// skips the loop and fails the comparison after it.
Result<std::string> CalculateContentMD5(ReadCloser& reader, int64_t size) {
  util::Md5Hasher md5;
  std::string buf(64 * 1024, '\0');
  int64_t done = 0;
  while (done < size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - done));
    auto n = reader.Read(buf.data(), want);
    if (!n.ok()) return util::Errorf("calculate content-md5 occurs error: %v", n.error().text);
    if (*n == 0) return util::Errorf("calculate content-md5 occurs error: %v", "EOF");
    md5.Update(buf.data(), *n);
    done += static_cast<int64_t>(*n);
  }
  if (done != size) return util::Errorf("calculate content-md5 writing size %d != size %d", done, size);
  return util::Base64Encode(md5.Final());
}

std::string getCanonicalURIPath(std::string_view path) {
  if (path.empty()) return "/";
  // One leading slash is taken off and put back: "a b" and "/a b" both give "/a%20b", and "//a"
  // keeps both slashes, as BuildUrl sends them.
  if (path.front() == '/') path.remove_prefix(1);
  return "/" + UriEncode(path, false);
}

std::string getCanonicalQueryString(const ParamMap& params) {
  if (params.empty()) return "";
  std::vector<std::string> items;
  items.reserve(params.size());
  for (const auto& [k, v] : params) {
    if (ToLower(k) == "authorization") continue;
    items.push_back(UriEncode(k, true) + "=" + UriEncode(v, true));
  }
  // The map's order is not enough once "=" is attached: key "a" precedes "a-", yet "a-=" sorts
  // before "a=" because '-' is below '='.
  std::sort(items.begin(), items.end());
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += "&";
    out += items[i];
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> getCanonicalHeaders(const HeaderMap& headers,
                                                                     const std::set<std::string>& headersToSign) {
  std::vector<std::string> lines;
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    std::string lower = ToLower(name);
    if (lower == "authorization") continue;
    // x-kvo- headers are signed whether listed or not; the request id is left out unless
    // headersToSign names it.
    bool kvo = lower.rfind("x-kvo-", 0) == 0 && lower != "x-kvo-request-id";
    if (!kvo && headersToSign.count(lower) == 0) continue;
    // Encoding turns ':' and line breaks in a value into %3A and %0A, so a value cannot pass for
    // another header line.
    lines.push_back(UriEncode(lower, true) + ":" + UriEncode(TrimSpace(value), true));
    names.push_back(lower);
  }
  // The two lists are sorted apart and can differ in order: line "x-kvo-a-b:1" comes before
  // "x-kvo-a:1" since '-' is below ':', while name "x-kvo-a" comes before "x-kvo-a-b". An index
  // into one is therefore no index into the other.
  std::sort(lines.begin(), lines.end());
  std::sort(names.begin(), names.end());
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += SIGN_JOINER;
    text += lines[i];
  }
  return {text, names};
}

std::string BuildCanonicalRequest(std::string_view method, std::string_view uri, const ParamMap& params,
                                  const HeaderMap& headers, const std::set<std::string>& headersToSign,
                                  std::string* signedHeaders) {
  auto [canonicalHeaders, names] = getCanonicalHeaders(headers, headersToSign);
  if (signedHeaders) {
    signedHeaders->clear();
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) *signedHeaders += SIGN_HEADER_JOINER;
      *signedHeaders += names[i];
    }
  }
  std::string req(method);
  req += SIGN_JOINER;
  req += getCanonicalURIPath(uri);
  req += SIGN_JOINER;
  // An empty query still leaves its joiner, so each part keeps its place.
  req += getCanonicalQueryString(params);
  req += SIGN_JOINER;
  req += canonicalHeaders;
  return req;
}

std::string BuildAuthorization(const KvoCredentials& credentials, std::string_view signDate, int expireSeconds,
                               std::string_view method, std::string_view uri, const ParamMap& params,
                               const HeaderMap& headers, const std::set<std::string>& headersToSign) {
  // Date and lifetime enter the key, so a finished header with either one altered no longer
  // matches its signature. An access key id containing '/' would add a field and not parse back.
  std::string signKeyInfo = std::string(KVO_AUTH_VERSION) + "/" + credentials.AccessKeyId + "/" +
                            std::string(signDate) + "/" + std::to_string(expireSeconds);
  // The hex text of the first HMAC is the key of the second, not its raw bytes.
  std::string signKey = HmacSha256Hex(credentials.SecretAccessKey, signKeyInfo);
  std::string signedHeaders;
  std::string canonicalReq = BuildCanonicalRequest(method, uri, params, headers, headersToSign, &signedHeaders);
  std::string signature = HmacSha256Hex(signKey, canonicalReq);
  return signKeyInfo + "/" + signedHeaders + "/" + signature;
}

void KvoV1Signer::Sign(Request* request, const KvoCredentials* credentials, const SignOptions& options) const {
  if (request == nullptr || credentials == nullptr) return;
  std::string signDate = FormatISO8601Date(options.Timestamp != 0 ? options.Timestamp : NowUTCSeconds());
  if (!credentials->SessionToken.empty()) {
    auto it = request->params.find(SECURITY_TOKEN_HEADER);
    if (it == request->params.end() || it->second.empty()) {
      // Must happen before BuildAuthorization reads the headers. A non-empty token already among
      // the parameters makes the header unnecessary.
      request->SetHeader(SECURITY_TOKEN_HEADER, credentials->SessionToken);
    }
  }
  std::string auth = BuildAuthorization(*credentials, signDate, options.ExpireSeconds, request->method, request->uri,
                                        request->params, request->headers, options.HeadersToSign);
  // On a repeated Sign the old value is still in the headers while the text is built;
  // getCanonicalHeaders skips it, and it is replaced here.
  request->SetHeader("Authorization", std::move(auth));
}

const KvoV1Signer& DefaultSigner() {
  static const KvoV1Signer kSigner;
  return kSigner;
}

Result<ParsedAuthorization> ParseAuthorization(std::string_view authorization) {
  const std::vector<std::string_view> parts = util::Split(authorization, '/');
  if (parts.size() != 6) return Error("malformed authorization: expected 6 '/'-separated fields");
  ParsedAuthorization out;
  out.Version = std::string(parts[0]);
  out.AccessKeyId = std::string(parts[1]);
  out.SignDate = std::string(parts[2]);
  // Nine digits at most keep the value at 999999999 or less, within a 32-bit int.
  if (parts[3].empty() || parts[3].size() > 9) return Error("malformed authorization: bad expire seconds");
  for (char c : parts[3]) {
    if (c < '0' || c > '9') return Error("malformed authorization: bad expire seconds");
    out.ExpireSeconds = out.ExpireSeconds * 10 + (c - '0');
  }
  std::string_view names = parts[4];
  // "host;x-kvo-date" gives two names, and "host;" gives one, as the loop ends once the rest is
  // empty.
  while (!names.empty()) {
    auto pos = names.find(';');
    out.SignedHeaders.emplace_back(names.substr(0, pos));
    if (pos == std::string_view::npos) break;
    names.remove_prefix(pos + 1);
  }
  out.Signature = std::string(parts[5]);
  if (out.Version != KVO_AUTH_VERSION) return Error("malformed authorization: unknown version");
  if (out.AccessKeyId.empty()) return Error("malformed authorization: empty access key id");
  return out;
}

}  // namespace tidemark::kvo
