/*
 * Each provider check runs the same sequence: SigningInput is turned into query pairs and headers,
 * the client's BuildRequest runs twice, ReadRequest takes the result apart into a Received, and
 * the provider's own signing function is run over those received parts. Recomputing from the
 * received form instead of the original input means a mismatch in escaping shows up as a differing
 * signature or a path that names another key. Results travel as strings: an empty one means the
 * check held, anything else describes the first fault, prefixed with the provider. Nothing is kept
 * between calls, so an input gives the same verdict in the fuzzer and in a replay.
 */
#pragma once
// Checks of the COS, OSS, OBS, TOS and FDS clients' signed requests for hostile methods, keys,
// query parameters and headers, shared by the signers fuzz target and the unit test that
// replays its corpus. A request is built twice (same clock) and then read back as the
// receiving server reads it: the URL's path and query percent-decoded, the headers as sent.
// The signature the server computes from that must be the one sent, the URL must carry only
// printable ASCII after the host, and the Authorization value is header text (no CR, LF or
// NUL) whenever the credentials and header names given are.
// Thread safety: pure functions.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "providers/cos/cos_client.h"
#include "providers/cos/cos_signer.h"
#include "providers/fds/fds_client.h"
#include "providers/fds/galaxy_signer.h"
#include "providers/obs/obs_client.h"
#include "providers/obs/obs_signer.h"
#include "providers/oss/oss_client.h"
#include "providers/oss/oss_signer.h"
#include "providers/tos/tos_client.h"
#include "providers/tos/tos_signer.h"
#include "util/http_date.h"

namespace tidemark::fuzzcheck {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One case for all five providers. The strings may hold arbitrary bytes; only the header name is
// adjusted later, by UsableHeaderName, and a query value is dropped when its name is empty.
struct SigningInput {
  std::string method;
  std::string key;
  std::string queryName;  // empty: no parameter of its own besides the client's "acl"
  std::string queryValue;
  std::string headerName;
  std::string headerValue;
  std::string accessKey;
  std::string secretKey;
};

// Unix seconds. Every check signs at this fixed time, either through the client's `now` hook or as
// a formatted date argument, so building twice cannot differ because the clock moved on.
inline constexpr int64_t kSigningNow = 1700000000;
inline constexpr std::string_view kSigningBucket = "bkt";

// The explicit length 3 is needed: built from the bare literal, the view would end before the NUL
// and NUL bytes would go unnoticed.
inline bool HeaderText(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Returns -1 for a character that is no hex digit, so callers must test for >= 0 before doing
// arithmetic with the result.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decoding as a server does it; in a query '+' is a blank.
inline std::string Decode(std::string_view s, bool query) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape counts only when two hex digits follow: "%2F" gives 2 * 16 + 15 = 47, a slash. A
    // '%' that is cut short, as in "%4" at the end, or followed by other characters is copied
    // unchanged, and the text after it is read normally.
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Folds ASCII letters only and ignores the locale; bytes above 0x7f must match exactly.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// The request as the server receives it.
struct Received {
  std::string path;  // decoded
  Pairs query;       // decoded, in order
  Pairs headers;     // as sent, Authorization left out
  std::string authorization;

  // Returns the first header of that name in the order sent. An absent header and one with an
  // empty value both give "", which is what the signing requests below receive for a missing
  // Content-MD5 or Content-Type.
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (EqualFold(n, name)) return v;
    }
    return "";
  }
};

// Empty when the URL is sound, else what is wrong with it.
inline std::string ReadRequest(const net::HttpRequest& req, Received* out) {
  // The search for the path starts three characters further on, past "://", so the slashes of the
  // scheme are not taken for the start of the path.
  const size_t scheme = req.url.find("://");
  if (scheme == std::string::npos) return "no scheme in " + req.url;
  const size_t slash = req.url.find('/', scheme + 3);
  if (slash == std::string::npos) return "no path in " + req.url;
  const std::string_view rest = std::string_view(req.url).substr(slash);
  for (char c : rest) {
    // Both bounds are needed because the signedness of char depends on the platform: a byte of
    // 0x80 or more is negative and caught by the first test where char is signed, and caught by
    // the second where it is unsigned. A '#' is refused because what follows it would be a
    // fragment and not reach the server.
    if (c <= 0x20 || c >= 0x7f || c == '#') return "URL byte outside printable ASCII or a fragment: " + req.url;
  }
  const size_t q = rest.find('?');
  out->path = Decode(rest.substr(0, q), false);
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    while (true) {
      // Splitting comes before decoding, so an encoded '&' or '=' stays inside its name or value.
      // For example "a=1%262&acl" gives ("a", "1&2") and ("acl", ""). A parameter without '='
      // reads as one with an empty value, which is why the client may write "acl" either way.
      const size_t amp = query.find('&');
      const std::string_view item = query.substr(0, amp);
      const size_t eq = item.find('=');
      out->query.emplace_back(Decode(item.substr(0, eq), true),
                              eq == std::string_view::npos ? "" : Decode(item.substr(eq + 1), true));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  for (const auto& [n, v] : req.headers) {
    // Authorization is kept apart because the signature cannot cover itself; left among the
    // headers, it would enter the recomputation. If the header occurs more than once, the last
    // value is kept.
    if (EqualFold(n, "Authorization")) {
      out->authorization = v;
    } else {
      out->headers.emplace_back(n, v);
    }
  }
  return "";
}

// Compares header order as well as content; the body is not compared.
inline bool SameRequest(const net::HttpRequest& a, const net::HttpRequest& b) {
  return a.method == b.method && a.url == b.url && a.headers == b.headers;
}

// ASCII letters and digits always pass, and `alphabet` lists what else may; an empty alphabet
// therefore admits letters and digits alone.
inline bool OnlyOf(std::string_view s, std::string_view alphabet) {
  for (char c : s) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && alphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The headers the transport owns (derived from the body); a client never passes them.
inline std::string UsableHeaderName(const std::string& name) {
  // Renames instead of dropping, so the input's header value is still exercised: "Content-Length"
  // becomes "X-Fuzz-Content-Length".
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ? "X-Fuzz-" + name : name;
}

inline Pairs QueryOf(const SigningInput& in) {
  Pairs q;
  if (!in.queryName.empty()) q.emplace_back(in.queryName, in.queryValue);
  // "acl" goes last, and the order matters because CheckReceived compares the pairs in sequence.
  // An input parameter that is itself called "acl" gives two entries, and both must survive.
  q.emplace_back("acl", "");
  return q;
}

inline Pairs ExtraHeadersOf(const SigningInput& in) {
  return {{UsableHeaderName(in.headerName), in.headerValue}, {"Range", "bytes=0-9"}};
}

// What the received request must show for the parts the client encoded.
inline std::string CheckReceived(const char* who, const Received& r, const std::string& wantPath, const Pairs& wantQuery) {
  if (r.path != wantPath) return std::string(who) + ": path reads back as another key";
  if (r.query != wantQuery) return std::string(who) + ": query reads back as other parameters";
  return "";
}

// The header name counts here, unlike in the other checks, which ask only about the access key.
// CheckCos can leave it out because it requires the name lists to be escaped.
inline bool CleanInputs(const SigningInput& in) { return HeaderText(in.accessKey) && HeaderText(in.headerName); }

inline std::string CheckCos(const SigningInput& in) {
  providers::cos::CosClientConfig cfg;
  cfg.secretId = in.accessKey;
  cfg.secretKey = in.secretKey;
  // The bucket is part of the host here, so the expected path is "/" plus the key and
  // kSigningBucket is not used.
  cfg.baseURL = "https://bkt-1250000000.cos.ap-guangzhou.myqcloud.com";
  cfg.now = [] { return kSigningNow; };
  auto client = providers::cos::CosClient::New(cfg);
  if (!client.ok()) return "cos: client: " + client.error().text;
  const Pairs query = QueryOf(in);
  const net::HttpRequest req = (*client)->BuildRequest(in.method, in.key, query, ExtraHeadersOf(in));
  if (!SameRequest(req, (*client)->BuildRequest(in.method, in.key, query, ExtraHeadersOf(in)))) {
    return "cos: same input, another request";
  }
  Received r;
  if (auto e = ReadRequest(req, &r); !e.empty()) return "cos: " + e;
  if (auto e = CheckReceived("cos", r, "/" + in.key, query); !e.empty()) return e;
  // The window must equal the one the client signs with, 1700000000 to 1700003600, since it enters
  // the signature; a changed validity period in the client has to be changed here too.
  providers::cos::CosSignRequest sreq{in.method, r.path, r.query, r.headers,
                                      providers::cos::CosKeyTime(kSigningNow, kSigningNow + 3600)};
  const auto sig = providers::cos::SignCos(sreq, in.accessKey, in.secretKey);
  if (sig.authorization != r.authorization) return "cos: the server's signature differs";
  // 40 characters are 20 bytes in hex, the length of a SHA-1 digest.
  if (sig.signature.size() != 40 || !OnlyOf(sig.signature, "")) return "cos: signature not 40 hex digits";
  if (!OnlyOf(sig.headerList, "-_.~%;") || !OnlyOf(sig.urlParamList, "-_.~%;")) return "cos: unescaped name list";
  if (HeaderText(in.accessKey) && !HeaderText(r.authorization)) return "cos: authorization is not header text";
  return "";
}

inline std::string CheckOss(const SigningInput& in) {
  providers::oss::OssClientConfig cfg;
  cfg.endpoint = "oss-cn-hangzhou.aliyuncs.com";
  cfg.accessKeyId = in.accessKey;
  cfg.accessKeySecret = in.secretKey;
  auto client = providers::oss::OssClient::New(cfg);
  if (!client.ok()) return "oss: client: " + client.error().text;
  const std::string date = util::FormatGMT(kSigningNow);
  const Pairs query = QueryOf(in);
  const auto build = [&] {
    return (*client)->BuildRequest(in.method, std::string(kSigningBucket), in.key, query, ExtraHeadersOf(in), date);
  };
  const net::HttpRequest req = build();
  if (!SameRequest(req, build())) return "oss: same input, another request";
  Received r;
  if (auto e = ReadRequest(req, &r); !e.empty()) return "oss: " + e;
  if (auto e = CheckReceived("oss", r, "/" + in.key, query); !e.empty()) return e;
  // The date is taken from the received headers, not from the local `date`, so a client that signs
  // one date and sends another fails. `substr(1)` drops the leading slash to give back the bare
  // key.
  providers::oss::OssSignRequest sreq{in.method, r.Header("Content-MD5"), r.Header("Content-Type"), r.Header("Date"),
                                      r.headers, providers::oss::OssCanonicalResource(kSigningBucket, r.path.substr(1), r.query)};
  const std::string auth = providers::oss::OssAuthorization(in.accessKey, in.secretKey, sreq);
  if (auth != r.authorization) return "oss: the server's signature differs";
  // Four leading characters, the access key, one separator and 28 characters of base64: a key
  // "abc" must give 4 + 3 + 1 + 28 = 36.
  if (auth.size() != 4 + in.accessKey.size() + 1 + 28) return "oss: signature not base64 of 20 bytes";
  if (HeaderText(in.accessKey) && !HeaderText(r.authorization)) return "oss: authorization is not header text";
  return "";
}

inline std::string CheckObs(const SigningInput& in) {
  providers::obs::ObsClientConfig cfg;
  cfg.accessKey = in.accessKey;
  cfg.secretKey = in.secretKey;
  cfg.endpoint = "http://127.0.0.1:9000";  // path style: "/BUCKET/KEY"
  auto client = providers::obs::ObsClient::New(cfg);
  if (!client.ok()) return "obs: client: " + client.error().text;
  const std::string date = util::FormatGMT(kSigningNow);
  const Pairs query = QueryOf(in);
  const auto build = [&] {
    return (*client)->BuildRequest(in.method, std::string(kSigningBucket), in.key, query, ExtraHeadersOf(in), date);
  };
  const net::HttpRequest req = build();
  if (!SameRequest(req, build())) return "obs: same input, another request";
  Received r;
  if (auto e = ReadRequest(req, &r); !e.empty()) return "obs: " + e;
  if (auto e = CheckReceived("obs", r, "/" + std::string(kSigningBucket) + "/" + in.key, query); !e.empty()) return e;
  // Skips the two slashes and the bucket: for "bkt" the offset is 5, so "/bkt/a" gives "a". An
  // empty key leaves "/bkt/", whose length is exactly 5, so the result is empty and the offset is
  // still valid.
  const std::string key = r.path.substr(kSigningBucket.size() + 2);
  providers::obs::ObsSignRequest sreq{in.method, r.Header("Content-MD5"), r.Header("Content-Type"), r.Header("Date"),
                                      r.headers, providers::obs::ObsCanonicalResource(kSigningBucket, key, r.query)};
  const std::string auth = providers::obs::ObsAuthorization(in.accessKey, in.secretKey, sreq);
  if (auth != r.authorization) return "obs: the server's signature differs";
  if (auth.size() != 4 + in.accessKey.size() + 1 + 28) return "obs: signature not base64 of 20 bytes";
  if (HeaderText(in.accessKey) && !HeaderText(r.authorization)) return "obs: authorization is not header text";
  return "";
}

inline std::string CheckTos(const SigningInput& in) {
  auto session = std::make_shared<providers::tos::TosSession>();
  session->accessKey = in.accessKey;
  session->secretKey = in.secretKey;
  session->region = "cn-beijing";
  session->now = [] { return kSigningNow; };
  auto client = providers::tos::TosClient::New(session, "tos-cn-beijing.volces.com");
  if (!client.ok()) return "tos: client: " + client.error().text;
  const Pairs query = QueryOf(in);
  const auto build = [&] {
    return (*client)->BuildRequest(in.method, std::string(kSigningBucket), in.key, query, ExtraHeadersOf(in));
  };
  const net::HttpRequest req = build();
  if (!SameRequest(req, build())) return "tos: same input, another request";
  Received r;
  if (auto e = ReadRequest(req, &r); !e.empty()) return "tos: " + e;
  if (auto e = CheckReceived("tos", r, "/" + in.key, query); !e.empty()) return e;
  // The region comes from the same session the client holds, so both signatures are made for one
  // region.
  const providers::tos::TosCredentials creds{in.accessKey, in.secretKey, session->region};
  providers::tos::TosSignRequest sreq{in.method, r.path, r.query, r.headers, r.Header("X-Tos-Date")};
  const auto sig = providers::tos::SignTos4(sreq, creds);
  if (sig.authorization != r.authorization) return "tos: the server's signature differs";
  if (sig.signature.size() != 64 || !OnlyOf(sig.signature, "")) return "tos: signature not 64 hex digits";
  if (CleanInputs(in) && !HeaderText(r.authorization)) return "tos: authorization is not header text";
  // The query form over the same request: its parameters end with the signature it computed.
  providers::tos::TosSignResult pre, pre2;
  const auto params = providers::tos::PresignTos4(sreq, creds, 3600, &pre);
  // Parameters and signature are compared separately, because the signature is also handed back
  // through the result argument.
  if (params != providers::tos::PresignTos4(sreq, creds, 3600, &pre2) || pre.signature != pre2.signature) {
    return "tos: presigning is not deterministic";
  }
  // The size test comes first, so `back()` is never reached on an empty list. Adding a presigned
  // parameter means changing the 6.
  if (params.size() != 6 || params.back().first != "X-Tos-Signature" || params.back().second != pre.signature) {
    return "tos: presigned parameters do not end with the signature";
  }
  return "";
}

inline std::string CheckFds(const SigningInput& in) {
  providers::fds::FdsClientConfig cfg;
  cfg.accessKey = in.accessKey;
  cfg.secretKey = in.secretKey;
  cfg.endpoint = "cnbj1-fds.api.xiaomi.net";
  cfg.now = [] { return kSigningNow; };
  auto client = providers::fds::FdsClient::New(cfg);
  if (!client.ok()) return "fds: client: " + client.error().text;
  const Pairs query = QueryOf(in);
  const auto build = [&] {
    return (*client)->BuildRequest(in.method, std::string(kSigningBucket), in.key, query, ExtraHeadersOf(in));
  };
  const net::HttpRequest req = build();
  if (!SameRequest(req, build())) return "fds: same input, another request";
  Received r;
  if (auto e = ReadRequest(req, &r); !e.empty()) return "fds: " + e;
  if (auto e = CheckReceived("fds", r, "/" + std::string(kSigningBucket) + "/" + in.key, query); !e.empty()) return e;
  // Takes the whole received path, bucket included, so no separate resource string or bare key is
  // derived as for OSS and OBS.
  providers::fds::GalaxyRequest sreq{in.method, r.Header("Content-MD5"), r.Header("Content-Type"), r.Header("Date"),
                                     r.headers, r.path, r.query};
  const std::string auth = providers::fds::GalaxyAuthorization(in.accessKey, in.secretKey, sreq);
  if (auth != r.authorization) return "fds: the server's signature differs";
  // Same reckoning as for OSS but with ten leading characters: a key "abc" gives 10 + 3 + 1 + 28 =
  // 42.
  if (auth.size() != 10 + in.accessKey.size() + 1 + 28) return "fds: signature not base64 of 20 bytes";
  if (HeaderText(in.accessKey) && !HeaderText(r.authorization)) return "fds: authorization is not header text";
  return "";
}

// The fuzz input cut at NUL bytes: key, query name, query value, header value, access key,
// secret key, method ("GET" when empty), header name ("x-fuzz-note" when empty); the last
// field runs to the end.
inline SigningInput SigningInputOf(std::string_view bytes) {
  std::vector<std::string> f;
  size_t start = 0;
  // Stops after seven cuts, so further NUL bytes stay inside the eighth field, the header name.
  while (f.size() < 7) {
    const size_t z = bytes.find('\0', start);
    if (z == std::string_view::npos) break;
    f.emplace_back(bytes.substr(start, z - start));
    start = z + 1;
  }
  f.emplace_back(bytes.substr(std::min(start, bytes.size())));
  // Fills absent fields with empty strings, so the indexing below is valid for any input. For
  // example "a", NUL, "b" gives key "a" and query name "b", with everything else empty apart from
  // the defaults "GET" and "x-fuzz-note". Changing the field order alters the meaning of existing
  // corpus entries.
  f.resize(8);
  return SigningInput{f[6].empty() ? "GET" : f[6], f[0], f[1], f[2], f[7].empty() ? "x-fuzz-note" : f[7], f[3], f[4], f[5]};
}

// Empty when every provider's request holds, else the first fault.
inline std::string CheckProviderSigning(const SigningInput& in) {
  // The list deduces a single function pointer type, so a new provider's check must have the same
  // signature as the others. Later providers are not run once one reports a fault.
  for (auto check : {CheckCos, CheckOss, CheckObs, CheckTos, CheckFds}) {
    if (std::string e = check(in); !e.empty()) return e;
  }
  return "";
}

}  // namespace tidemark::fuzzcheck
