// Feeds hostile object keys, query parameters, methods and headers to the request signers of
// the source providers (S3 SigV4, KS3 "KSS", Qiniu Kodo, and the COS, OSS, OBS, TOS and FDS
// clients' signed requests) and of the store ("kvo-auth-v1"). The input is cut at NUL bytes
// into key, query name, query value, header value, access key, secret key, method and header
// name. Signing is deterministic, and the parts each scheme escapes cannot shape the text that
// is signed: an encoded key or query holds only its escape alphabet and decodes back to the
// input, and no line break of the input reaches a signed line that the scheme escapes. The
// COS, OSS, OBS, TOS and FDS requests are read back as their server reads them, which must
// compute the signature sent (provider_signing.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kvo/headers.h"
#include "kvo/signer.h"
#include "providers/common/wire.h"
#include "providers/kodo/kodo_auth.h"
#include "providers/ks3/kss_signer.h"
#include "providers/s3/sigv4.h"
#include "provider_signing.h"

namespace {

using namespace tidemark;

void Check(bool cond) {
  if (!cond) std::abort();
}

bool OnlyOf(std::string_view s, std::string_view alphabet) {
  for (char c : s) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && alphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decoding as the receiving server does it for a path.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> Fields(std::string_view in, size_t n) {
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < n) {
    size_t z = in.find('\0', start);
    if (z == std::string_view::npos) break;
    out.emplace_back(in.substr(start, z - start));
    start = z + 1;
  }
  out.emplace_back(in.substr(std::min(start, in.size())));
  out.resize(n);
  return out;
}

std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl = s.find('\n'); nl != std::string_view::npos; nl = s.find('\n', start)) {
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  out.emplace_back(s.substr(start));
  return out;
}

void S3(const std::string& key, const std::string& qk, const std::string& qv, const std::string& hv,
        const std::string& ak, const std::string& sk) {
  providers::s3::SigV4Request req;
  req.method = "GET";
  req.encodedPath = "/bkt/" + providers::UriEncode(key, true);
  req.query = {{qk, qv}, {"acl", ""}};
  req.headers = {{"Host", "s3.example.com"}, {"x-amz-date", "20240102T030405Z"}, {"X-Amz-Meta-Note", hv},
                 {"x-amz-content-sha256", std::string(providers::s3::kEmptyPayloadHash)}};
  req.payloadHash = providers::s3::kEmptyPayloadHash;
  req.amzDate = "20240102T030405Z";
  const providers::s3::SigV4Credentials creds{ak, sk, "us-east-1", "s3"};
  const auto a = providers::s3::SignV4(req, creds);
  const auto b = providers::s3::SignV4(req, creds);
  Check(a.canonicalRequest == b.canonicalRequest && a.signature == b.signature && a.authorization == b.authorization);
  Check(a.signature.size() == 64 && OnlyOf(a.signature, ""));
  const auto lines = Lines(a.canonicalRequest);
  Check(lines.size() >= 3 && lines[0] == "GET");
  Check(OnlyOf(lines[1], "-_.~/%") && Unescape(lines[1]) == "/bkt/" + key);
  Check(OnlyOf(lines[2], "-_.~%=&"));
  Check(lines.back() == providers::s3::kEmptyPayloadHash);
}

void Ks3(const std::string& key, const std::string& hv, const std::string& ak, const std::string& sk) {
  const std::string encoded = providers::ks3::EncodeKey(key);
  Check(OnlyOf(encoded, "-_.~/%"));
  Check(encoded.find("//") == std::string::npos && (encoded.empty() || encoded.front() != '/'));
  Check(Unescape(encoded) == key);
  providers::ks3::KssRequest req;
  req.method = "GET";
  req.date = "Tue, 02 Jan 2024 03:04:05 GMT";
  req.headers = {{"X-Kss-Meta-Note", hv}, {"Range", "bytes=0-1"}};
  req.resource = "/bkt/" + encoded + "?acl";
  const std::string text = providers::ks3::KssStringToSign(req);
  Check(text == providers::ks3::KssStringToSign(req));
  Check(Lines(text).back() == req.resource);
  Check(providers::ks3::KssAuthorization(ak, sk, req) == providers::ks3::KssAuthorization(ak, sk, req));
}

void Kodo(const std::string& key, const std::string& qv, const std::string& ak, const std::string& sk) {
  const std::string escaped = providers::kodo::EscapeKey(key);
  Check(OnlyOf(escaped, "-_.~/+()%"));
  Check(Unescape(escaped) == key);  // every key, a "%" in it included
  const std::string url = providers::kodo::PrivateDownloadURL(ak, sk, "http://cdn.example.com/", key, 1700000000);
  Check(url == providers::kodo::PrivateDownloadURL(ak, sk, "http://cdn.example.com/", key, 1700000000));
  Check(url.rfind("http://cdn.example.com/" + escaped + "?e=1700000000&token=" + ak + ":", 0) == 0);
  Check(url.find('\n') == std::string::npos || ak.find('\n') != std::string::npos);
  providers::kodo::QiniuRequest req;
  req.method = "POST";
  req.pathAndQuery = "/stat/" + providers::kodo::EncodedEntryURI("bkt", key) + "?q=" + providers::FormEscape(qv);
  req.host = "rs.example.com";
  req.contentType = "application/x-www-form-urlencoded";
  const std::string text = providers::kodo::QiniuStringToSign(req);
  Check(text == providers::kodo::QiniuStringToSign(req));
  Check(Lines(text)[0] == "POST " + req.pathAndQuery);
}

void Kvo(const std::string& key, const std::string& qk, const std::string& qv, const std::string& hv,
         const std::string& ak, const std::string& sk) {
  kvo::ParamMap params{{qk, qv}, {"uploads", ""}};
  kvo::HeaderMap headers{{"Host", "store.example.com"}, {"Content-Type", "application/octet-stream"},
                         {"x-kvo-meta-note", hv}};
  const auto toSign = kvo::DEFAULT_HEADERS_TO_SIGN();
  std::string signedHeaders;
  const std::string canon = kvo::BuildCanonicalRequest("PUT", "/bkt/" + key, params, headers, toSign, &signedHeaders);
  // Method, path, query and then one line per signed header: every part is escaped.
  Check(std::count(canon.begin(), canon.end(), '\n') == 3 + 2);
  Check(canon.find('\r') == std::string::npos);
  const auto lines = Lines(canon);
  Check(Unescape(lines[1]) == "/bkt/" + key);
  Check(signedHeaders == "content-type;host;x-kvo-meta-note");
  const kvo::KvoCredentials creds{ak, sk, ""};
  const std::string auth =
      kvo::BuildAuthorization(creds, "2024-01-02T03:04:05Z", 1800, "PUT", "/bkt/" + key, params, headers, toSign);
  Check(auth == kvo::BuildAuthorization(creds, "2024-01-02T03:04:05Z", 1800, "PUT", "/bkt/" + key, params, headers, toSign));
  auto parsed = kvo::ParseAuthorization(auth);
  if (!ak.empty() && ak.find('/') == std::string::npos) {
    Check(parsed.ok() && parsed->AccessKeyId == ak && parsed->ExpireSeconds == 1800 &&
          parsed->SignedHeaders.size() == 3 && parsed->Signature.size() == 64);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto f = Fields(in, 8);
  const std::string &key = f[0], &qk = f[1], &qv = f[2], &hv = f[3], &ak = f[4], &sk = f[5];
  S3(key, qk, qv, hv, ak, sk);
  Ks3(key, hv, ak, sk);
  Kodo(key, qv, ak, sk);
  Kvo(key, qk, qv, hv, ak, sk);
  if (const std::string fault = fuzzcheck::CheckProviderSigning(fuzzcheck::SigningInputOf(in)); !fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    std::abort();
  }
  // A received authorization value of any shape parses or is refused.
  (void)kvo::ParseAuthorization(in);
  return 0;
}
