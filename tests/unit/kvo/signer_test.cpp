/*
 * Pins the request signer's output as exact strings, from percent-encoding and the canonical path,
 * query and headers up to the finished Authorization value. One fixed request and one fixed clock
 * feed the signing tests, so a signature can be written down as a literal. Sign puts its result
 * into the request it is given, so tests that compare signatures build a fresh request for each
 * variant. The remaining tests cover credential checks and printing, date formatting and the body
 * MD5.
 */
#include "kvo/signer.h"

#include <gtest/gtest.h>

#include "kvo/stream.h"
#include "util/crypto.h"

namespace tidemark::kvo {
namespace {

constexpr int64_t kWorkedTime = 1704164645;  // 2024-01-02T03:04:05Z

// The MD5 and the length 2 belong to the body "{}", the same digest that CalculateContentMD5 is
// checked against below. The request id and User-Agent are there to be left out of the signature.
Request WorkedExampleRequest() {
  Request r;
  r.method = "PUT";
  r.uri = "/v1/agent";
  r.params["update"] = "";
  r.headers["Host"] = "10.0.0.1:8080";
  r.headers["Content-Type"] = "application/json;charset=utf-8";
  r.headers["Content-Length"] = "2";
  r.headers["Content-Md5"] = "mZFLkyvTelC5g8XnyQrpOw==";
  r.headers["x-kvo-date"] = "2024-01-02T03:04:05Z";
  r.headers["x-kvo-request-id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  r.headers["User-Agent"] = "tidemark-test/1.0";
  return r;
}

// Pinning the timestamp makes signatures repeatable. The lifetime stays at its default, which
// appears as 1800 in the expected Authorization value.
SignOptions FixedOptions() {
  SignOptions o = DefaultSignOptions();
  o.Timestamp = kWorkedTime;
  return o;
}

TEST(Signer, WorkedExampleCanonicalRequest) {
  Request r = WorkedExampleRequest();
  std::string signedHeaders;
  std::string canon =
      BuildCanonicalRequest(r.method, r.uri, r.params, r.headers, DEFAULT_HEADERS_TO_SIGN(), &signedHeaders);
  // Header names are lower-cased and sorted, and values are percent-encoded, so the port separator
  // in the host becomes %3A. A parameter with an empty value keeps its "=", and the last header
  // line has no newline after it.
  EXPECT_EQ(canon,
            "PUT\n/v1/agent\nupdate=\ncontent-length:2\ncontent-md5:mZFLkyvTelC5g8XnyQrpOw%3D%3D\n"
            "content-type:application%2Fjson%3Bcharset%3Dutf-8\nhost:10.0.0.1%3A8080\n"
            "x-kvo-date:2024-01-02T03%3A04%3A05Z");
  EXPECT_EQ(signedHeaders, "content-length;content-md5;content-type;host;x-kvo-date");
}

TEST(Signer, WorkedExampleAuthorization) {
  Request r = WorkedExampleRequest();
  KvoCredentials cred = *NewKvoCredentials("AK", "SK");
  DefaultSigner().Sign(&r, &cred, FixedOptions());
  const std::string* auth = r.Header("Authorization");
  ASSERT_NE(auth, nullptr);
  // Signature computed independently (Python hmac) over the worked example's canonical request.
  EXPECT_EQ(*auth,
            "kvo-auth-v1/AK/2024-01-02T03:04:05Z/1800/content-length;content-md5;content-type;host;x-kvo-date/"
            "21135a81f42b54af05b90b328ae0f708c5000fb2f1d6616e522e15efd3d34d61");
  // The key of the second step is the hex text of the first HMAC.
  std::string key = util::HexEncode(util::HmacSha256("SK", "kvo-auth-v1/AK/2024-01-02T03:04:05Z/1800"));
  // Rebuilding from the signed request gives the same text although Sign has added an
  // Authorization header, because that header is left out of the canonical form.
  std::string canon = BuildCanonicalRequest(r.method, r.uri, r.params, r.headers, DEFAULT_HEADERS_TO_SIGN());
  // The signature is hex and holds no slash, so the last "/" marks where it starts.
  EXPECT_EQ(auth->substr(auth->rfind('/') + 1), util::HexEncode(util::HmacSha256(key, canon)));
  auto parsed = ParseAuthorization(*auth);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_EQ(parsed->AccessKeyId, "AK");
  EXPECT_EQ(parsed->SignDate, "2024-01-02T03:04:05Z");
  EXPECT_EQ(parsed->ExpireSeconds, 1800);
  EXPECT_EQ(parsed->SignedHeaders.size(), 5u);
}

TEST(Signer, HmacSha256HexRfc4231Case2) {
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The flag decides whether "/" is encoded: paths need it kept, values need it as %2F. Multi-byte
// characters are encoded byte by byte in upper-case hex, so one three-byte character gives three
// escapes.
TEST(Signer, UriEncodeTable) {
  struct Case {
    std::string in;
    bool slash;
    std::string out;
  } cases[] = {
      {"AZaz09-_.~", true, "AZaz09-_.~"},
      {"a b", false, "a%20b"},
      {"a/b", false, "a/b"},
      {"a/b", true, "a%2Fb"},
      {"a+b=c&d", true, "a%2Bb%3Dc%26d"},
      {"\xe4\xb8\xad", true, "%E4%B8%AD"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.slash), c.out) << c.in;
}

// An empty path becomes "/" and a missing leading slash is added, but a double slash is kept,
// since it can be part of an object's key.
TEST(Signer, CanonicalUriTable) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "/"}, {"/", "/"}, {"a/b", "/a/b"}, {"/a b/c", "/a%20b/c"}, {"//x", "//x"}};
  for (const auto& c : cases) EXPECT_EQ(getCanonicalURIPath(c.in), c.out) << c.in;
}

TEST(Signer, CanonicalQuerySortsEncodesAndDropsAuthorization) {
  // Both spellings of the authorization parameter must vanish, so the match ignores case. "acl"
  // has no value and still yields "acl=".
  ParamMap p{{"uploadId", "a b"}, {"acl", ""}, {"Authorization", "x"}, {"authorization", "y"}, {"partNumber", "2"}};
  EXPECT_EQ(getCanonicalQueryString(p), "acl=&partNumber=2&uploadId=a%20b");
  EXPECT_EQ(getCanonicalQueryString({}), "");
}

TEST(Signer, CanonicalHeadersRules) {
  // Outer spaces of a value are trimmed before encoding, so " a b " becomes "a%20b". The
  // x-kvo-meta headers are signed, while the request id, the old Authorization and the User-Agent
  // are not.
  HeaderMap h{{"X-Kvo-Meta-A", " a b "},
              {"x-kvo-request-id", "id"},
              {"Authorization", "old"},
              {"User-Agent", "ua"},
              {"Content-Type", "text/plain"},
              {"X-Kvo-Meta", "v"}};
  auto [text, names] = getCanonicalHeaders(h, DEFAULT_HEADERS_TO_SIGN());
  // Lines sort by whole line (":" after "-"), names by name alone.
  EXPECT_EQ(text, "content-type:text%2Fplain\nx-kvo-meta-a:a%20b\nx-kvo-meta:v");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "content-type");
  EXPECT_EQ(names[1], "x-kvo-meta");
  EXPECT_EQ(names[2], "x-kvo-meta-a");
}

TEST(Signer, EmptyQueryKeepsItsLine) {
  // The empty path turns into "/", the empty query leaves a blank line, and the empty header block
  // adds nothing after the last newline. Dropping a separator here would change the signed bytes.
  std::string canon = BuildCanonicalRequest("GET", "", {}, {}, DEFAULT_HEADERS_TO_SIGN());
  EXPECT_EQ(canon, "GET\n/\n\n");
}

TEST(Signer, OverwritesExistingAuthorizationAndIsDeterministic) {
  KvoCredentials cred = *NewKvoCredentials("AK", "SK");
  Request a = WorkedExampleRequest();
  // The lower-case name checks that the stale header is replaced whatever its case. Had it been
  // signed or kept, the signatures would differ or the count below would be 2.
  a.headers["authorization"] = "stale";
  Request b = WorkedExampleRequest();
  DefaultSigner().Sign(&a, &cred, FixedOptions());
  DefaultSigner().Sign(&b, &cred, FixedOptions());
  EXPECT_EQ(*a.Header("Authorization"), *b.Header("Authorization"));
  int count = 0;
  for (const auto& [k, v] : a.headers) count += ToLower(k) == "authorization";
  EXPECT_EQ(count, 1);
  // A different timestamp gives a different signature.
  SignOptions other = FixedOptions();
  // The date is part of the text from which the signing key is derived, so one second is enough to
  // change the signature.
  other.Timestamp = kWorkedTime + 1;
  Request c = WorkedExampleRequest();
  DefaultSigner().Sign(&c, &cred, other);
  EXPECT_NE(*a.Header("Authorization"), *c.Header("Authorization"));
  EXPECT_NE(c.Header("Authorization")->find("2024-01-02T03:04:06Z"), std::string::npos);
}

TEST(Signer, SessionTokenHeaderRule) {
  KvoCredentials cred = *NewSessionKvoCredentials("AK", "SK", "TOKEN");
  struct Case {
    const char* name;
    bool hasParam;
    std::string paramValue;
    bool expectHeader;
  } cases[] = {{"no param", false, "", true}, {"empty param", true, "", true}, {"param set", true, "T2", false}};
  for (const auto& c : cases) {
    Request r = WorkedExampleRequest();
    // A token parameter with a value suppresses the header; an empty one counts as absent, so the
    // header is still added.
    if (c.hasParam) r.params[SECURITY_TOKEN_HEADER] = c.paramValue;
    DefaultSigner().Sign(&r, &cred, FixedOptions());
    const std::string* tok = r.Header(SECURITY_TOKEN_HEADER);
    EXPECT_EQ(tok != nullptr, c.expectHeader) << c.name;
    if (c.expectHeader && tok) {
      EXPECT_EQ(*tok, "TOKEN");
      // The token header must also appear among the signed names, otherwise it could be changed
      // without breaking the signature.
      EXPECT_NE(r.Header("Authorization")->find("x-kvo-security-token"), std::string::npos) << c.name;
    }
  }
}

TEST(Signer, MissingCredentialsLeaveRequestUnsigned) {
  Request r = WorkedExampleRequest();
  DefaultSigner().Sign(&r, nullptr, FixedOptions());
  EXPECT_EQ(r.Header("Authorization"), nullptr);
  DefaultSigner().Sign(nullptr, nullptr, FixedOptions());  // must not crash
}

// The token is checked first, then the access key, then the secret, so a call with three empty
// values reports the token.
TEST(Signer, CredentialChecksInOrder) {
  struct Case {
    std::string ak, sk, token, err;
  } cases[] = {
      {"", "", "", "sessionToken should not be empty"},
      {"", "s", "t", "accessKeyId should not be empty"},
      {"a", "", "t", "secretKey should not be empty"},
  };
  for (const auto& c : cases) {
    auto r = NewSessionKvoCredentials(c.ak, c.sk, c.token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.err);
  }
  EXPECT_EQ(NewKvoCredentials("", "").error().text, "accessKeyId should not be empty");
  EXPECT_EQ(NewKvoCredentials("a", "").error().text, "secretKey should not be empty");
  EXPECT_TRUE(NewSessionKvoCredentials("a", "s", "t").ok());
}

TEST(Signer, CredentialsPrintMasked) {
  KvoCredentials cred = *NewSessionKvoCredentials("AKID", "SECRETXYZ", "TOKENXYZ");
  for (const char* f : {"%v", "%+v", "%#v", "%s"}) {
    std::string s = util::Format(f, cred);
    EXPECT_NE(s.find("AKID"), std::string::npos) << f;
    EXPECT_EQ(s.find("SECRETXYZ"), std::string::npos) << f;
    EXPECT_EQ(s.find("TOKENXYZ"), std::string::npos) << f;
  }
}

TEST(Signer, FormatISO8601DateTable) {
  // The last row is a leap day in a century year, which exists because 2000 is divisible by 400.
  struct Case {
    int64_t s;
    std::string out;
  } cases[] = {{0, "1970-01-01T00:00:00Z"}, {kWorkedTime, "2024-01-02T03:04:05Z"}, {951782400, "2000-02-29T00:00:00Z"}};
  for (const auto& c : cases) EXPECT_EQ(FormatISO8601Date(c.s), c.out);
}

// Fails on the first read, which separates a reader's own error from a body that ends early.
class FailingReader : public ReadCloser {
 public:
  Result<size_t> Read(char*, size_t) override { return Error("disk gone"); }
};

TEST(Signer, CalculateContentMD5) {
  BytesReader r(std::string("{}"));
  auto md5 = CalculateContentMD5(r, 2);
  ASSERT_TRUE(md5.ok());
  EXPECT_EQ(*md5, "mZFLkyvTelC5g8XnyQrpOw==");

  // Zero bytes is valid input and yields the MD5 of nothing, not an error.
  BytesReader empty(std::string(""));
  EXPECT_EQ(*CalculateContentMD5(empty, 0), "1B2M2Y8AsgTpgAmY7PhCfg==");

  // Two bytes are available and five are requested, so running out early is reported as EOF
  // instead of hashing the short input.
  BytesReader shortr(std::string("ab"));
  auto e = CalculateContentMD5(shortr, 5);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text, "calculate content-md5 occurs error: EOF");

  FailingReader f;
  auto e2 = CalculateContentMD5(f, 5);
  ASSERT_FALSE(e2.ok());
  EXPECT_EQ(e2.error().text, "calculate content-md5 occurs error: disk gone");
}

}  // namespace
}  // namespace tidemark::kvo
