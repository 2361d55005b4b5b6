// TOS4-HMAC-SHA256: the providers.md vectors in header and query form, the client's requests
// reproducing them, the path and query encoding, and the JSON ACL and error readers.
#include <gtest/gtest.h>

#include "providers/tos/tos_client.h"
#include "providers/tos/tos_signer.h"
#include "support/mini_http_server.h"
#include "util/crypto.h"

namespace tidemark::providers::tos {
namespace {

constexpr const char* kAk = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSk = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kDate = "20210721T104454Z";
constexpr int64_t kUnix = 1626864294;  // 2021-07-21T10:44:54Z
const TosCredentials kCreds{kAk, kSk, "cn-north-1"};

TEST(TosSigner, ProviderVectors) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* signedHeaders;
    const char* signature;
  } cases[] = {
      {"TOS-1", {{"Host", "test.tos.com:8080"}, {"X-Tos-Date", kDate}}, "host;x-tos-date",
       "3453b54ecfc50e6ed3fc15cbdb82f8a18d644063302080fb18ee10daa4f1a23f"},
      {"TOS-2",
       {{"Host", "test.tos.com:8080"}, {"X-Tos-Date", kDate}, {"x-tos-content-sha256", "UNSIGNED-PAYLOAD"}},
       "host;x-tos-content-sha256;x-tos-date",
       "b81b90f4115d57d945c436beeecbe671850bf93a6c15ea851a5ed488156119a1"},
      // Headers outside host, content-type and x-tos-* are not signed.
      {"TOS-1 with Range", {{"Host", "test.tos.com:8080"}, {"Range", "bytes=0-9"}, {"X-Tos-Date", kDate}}, "host;x-tos-date",
       "3453b54ecfc50e6ed3fc15cbdb82f8a18d644063302080fb18ee10daa4f1a23f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TosSignResult r = SignTos4({"GET", "/test.txt", {}, c.headers, kDate}, kCreds);
    EXPECT_EQ(r.signedHeaders, c.signedHeaders);
    EXPECT_EQ(r.signature, c.signature);
  }
}

TEST(TosSigner, Tos1InFull) {
  TosSignResult r = SignTos4({"GET", "/test.txt", {}, {{"Host", "test.tos.com:8080"}, {"X-Tos-Date", kDate}}, kDate}, kCreds);
  EXPECT_EQ(r.canonicalRequest,
            "GET\n/test.txt\n\nhost:test.tos.com:8080\nx-tos-date:20210721T104454Z\n\nhost;x-tos-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::HexEncode(util::Sha256(r.canonicalRequest)),
            "f605e4ae9b95c569ec5a4ebf90ad694c9040702460683f74d368b0dca5906feb");
  EXPECT_EQ(r.authorization,
            "TOS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20210721/cn-north-1/tos/request,"
            "SignedHeaders=host;x-tos-date,Signature=3453b54ecfc50e6ed3fc15cbdb82f8a18d644063302080fb18ee10daa4f1a23f");
  EXPECT_EQ(TosDate(kUnix), kDate);
}

TEST(TosSigner, QueryFormVector) {
  TosSignResult r;
  auto params = PresignTos4({"GET", "/test.txt", {}, {{"Host", "test.tos.com:8080"}}, kDate}, kCreds, 3600, &r);
  ASSERT_EQ(params.size(), 6u);
  EXPECT_EQ(params.back().first, "X-Tos-Signature");
  EXPECT_EQ(params.back().second, "decc75e2b2d453117f81e53954eb2cd3a2f56db2951e9b2257863db4c4921111") << r.canonicalRequest;
  EXPECT_EQ(params[1].second, "AKIAIOSFODNN7EXAMPLE/20210721/cn-north-1/tos/request");
}

TEST(TosSigner, PathAndQueryEncoding) {
  TosSignResult r = SignTos4({"GET", "/dir/a b+c/データ~.txt", {{"acl", ""}, {"versionId", "a/b"}},
                              {{"Host", "h"}, {"X-Tos-Date", kDate}, {"Content-Type", "  text/plain   x "}}, kDate},
                             kCreds);
  EXPECT_EQ(r.canonicalRequest.substr(0, r.canonicalRequest.find("\ncontent-type:")),
            "GET\n/dir/a%20b%2Bc/%E3%83%87%E3%83%BC%E3%82%BF~.txt\nacl=&versionId=a%2Fb");
  EXPECT_NE(r.canonicalRequest.find("content-type:text/plain x\n"), std::string::npos);
  EXPECT_EQ(r.signedHeaders, "content-type;host;x-tos-date");
  EXPECT_EQ(CanonicalURI(""), "/");
}

std::string header(const net::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(TosClientRequests, ReproduceTheVectorAndAddressing) {
  auto session = std::make_shared<TosSession>(TosSession{kAk, kSk, "cn-north-1", nullptr, [] { return kUnix; }});
  auto client = TosClient::New(session, "http://tos.com:8080");
  ASSERT_TRUE(client.ok()) << client.error().text;
  auto req = (*client)->BuildRequest("GET", "test", "test.txt", {}, {});
  EXPECT_EQ(req.url, "http://test.tos.com:8080/test.txt");
  EXPECT_EQ(header(req, "Authorization"),
            "TOS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20210721/cn-north-1/tos/request,"
            "SignedHeaders=host;x-tos-date,Signature=3453b54ecfc50e6ed3fc15cbdb82f8a18d644063302080fb18ee10daa4f1a23f");
  // IP endpoints go path style; the key is encoded byte-wise in URL and canonical URI alike.
  auto local = TosClient::New(session, "http://127.0.0.1:9000");
  ASSERT_TRUE(local.ok());
  auto acl = (*local)->BuildRequest("GET", "bk", "a b+c.txt", {{"acl", ""}}, {});
  EXPECT_EQ(acl.url, "http://127.0.0.1:9000/bk/a%20b%2Bc.txt?acl");
  TosSignResult expect = SignTos4({"GET", "/bk/a b+c.txt", {{"acl", ""}},
                                   {{"Host", "127.0.0.1:9000"}, {"X-Tos-Date", kDate}}, kDate}, kCreds);
  EXPECT_EQ(header(acl, "Authorization"), expect.authorization);
  // The S3-compatible hosts speak another signature.
  EXPECT_FALSE(TosClient::New(session, "tos-s3-cn-beijing.volces.com").ok());
  EXPECT_TRUE(TosClient::New(session, "tos-cn-beijing.volces.com").ok());
}

// The restore request carries a body: its SHA-256 is sent and signed, so that a check taking
// the payload line from the header and one hashing the body it received sign the same text.
TEST(TosClientRequests, RestoreSignsTheHashOfItsBody) {
  testsupport::MiniHttpServer server([](const testsupport::MiniRequest&) {
    testsupport::MiniReply r;
    r.status = 202;
    r.reason = "Accepted";
    return r;
  });
  auto session = std::make_shared<TosSession>(TosSession{kAk, kSk, "cn-north-1", nullptr, [] { return kUnix; }});
  auto client = TosClient::New(session, server.url());
  ASSERT_TRUE(client.ok()) << client.error().text;
  ASSERT_TRUE((*client)->RestoreObject("bk", "frozen obj").ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const testsupport::MiniRequest& got = reqs[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, R"({"Days":0})");
  EXPECT_EQ(got.Header("X-Tos-Content-Sha256"), util::HexEncode(util::Sha256(got.body)));
  const std::string auth = got.Header("Authorization");
  EXPECT_NE(auth.find("SignedHeaders=host;x-tos-content-sha256;x-tos-date,"), std::string::npos) << auth;
  // Signed over the request as it arrived, the payload line being the body's hash.
  TosSignResult expect = SignTos4({"POST", "/bk/frozen obj", {{"restore", ""}},
                                   {{"Host", got.Header("Host")}, {"X-Tos-Date", kDate},
                                    {"X-Tos-Content-Sha256", util::HexEncode(util::Sha256(got.body))}},
                                   kDate},
                                  kCreds);
  EXPECT_EQ(expect.canonicalRequest.substr(expect.canonicalRequest.rfind('\n') + 1),
            util::HexEncode(util::Sha256(got.body)));
  EXPECT_EQ(auth, expect.authorization);
}

TEST(TosWire, AclDocumentAndErrors) {
  auto acl = ParseTosAcl(R"({"Owner":{"ID":"o"},"Grants":[
      {"Grantee":{"ID":"o","Type":"CanonicalUser"},"Permission":"FULL_CONTROL"},
      {"Grantee":{"Type":"Group","Canned":"AllUsers"},"Permission":"READ"}],"IsDefault":false})");
  ASSERT_TRUE(acl.ok()) << acl.error().text;
  EXPECT_EQ(acl->OwnerID, "o");
  ASSERT_EQ(acl->Grants.size(), 2u);
  EXPECT_EQ(acl->Grants[1].GranteeType, "Group");
  EXPECT_EQ(acl->Grants[1].Canned, "AllUsers");
  EXPECT_EQ(acl->Grants[1].Permission, "READ");
  EXPECT_FALSE(ParseTosAcl("<xml/>").ok());

  EXPECT_EQ(TosServiceError(404, "404 Not Found", R"({"Code":"NoSuchKey","Message":"gone","RequestId":"r1"})", "").text,
            "NoSuchKey: gone, status code: 404, request id: r1");
  EXPECT_EQ(TosServiceError(403, "403 Forbidden", "", "r2").text, "Forbidden: Forbidden, status code: 403, request id: r2");
}

}  // namespace
}  // namespace tidemark::providers::tos
