// Signature Version 4: the published and computed vectors, and the client's requests signed
// by it (addressing, encoding) reproducing the published example byte for byte.
#include <gtest/gtest.h>

#include "providers/common/wire.h"
#include "providers/s3/s3_client.h"
#include "providers/s3/sigv4.h"
#include "util/crypto.h"

namespace tidemark::providers::s3 {
namespace {

constexpr const char* kAk = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSk = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr int64_t k20130524 = 1369353600;  // 2013-05-24T00:00:00Z

struct Vector {
  const char* name;
  SigV4Request req;
  SigV4Credentials creds;
  const char* canonicalHash;
  const char* signature;
};

TEST(SigV4, ProviderVectors) {
  const std::string empty(kEmptyPayloadHash);
  const Vector vectors[] = {
      {"S3-1",
       {"GET", "/test.txt", {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", empty},
         {"x-amz-date", "20130524T000000Z"}},
        empty, "20130524T000000Z"},
       {kAk, kSk, "us-east-1", "s3"},
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"S3-2",
       {"GET", "/", {}, {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}}, empty, "20150830T123600Z"},
       {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"},
       "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"S3-3",
       {"GET", "/my%20key/x%2By.txt", {{"acl", ""}},
        {{"host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
         {"x-amz-date", "20130524T000000Z"}},
        "UNSIGNED-PAYLOAD", "20130524T000000Z"},
       {kAk, kSk, "us-east-1", "s3"},
       "40eb15157566fbb8cd7148076ad24c4eaef119880c6ce3c141182749d98258e6",
       "293ef3f40d8d75556fc66a4c631cb0836497f9fead50605f2b0d3cda50275787"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    SigV4Result r = SignV4(v.req, v.creds);
    EXPECT_EQ(util::HexEncode(util::Sha256(r.canonicalRequest)), v.canonicalHash) << r.canonicalRequest;
    EXPECT_EQ(r.signature, v.signature);
  }
}

TEST(SigV4, PublishedExampleInFull) {
  const std::string empty(kEmptyPayloadHash);
  SigV4Request req{"GET", "/test.txt", {},
                   {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", empty},
                    {"x-amz-date", "20130524T000000Z"}},
                   empty, "20130524T000000Z"};
  SigV4Result r = SignV4(req, {kAk, kSk, "us-east-1", "s3"});
  EXPECT_EQ(r.canonicalRequest,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\nx-amz-content-sha256:" + empty +
                "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n" + empty);
  EXPECT_EQ(r.stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(r.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(AmzDate(k20130524), "20130524T000000Z");
}

std::string header(const net::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(S3Client, RequestsReproduceThePublishedExample) {
  auto client = S3Client::New({kAk, kSk, "us-east-1", "s3.amazonaws.com", nullptr, [] { return k20130524; }});
  ASSERT_TRUE(client.ok()) << client.error().text;
  auto req = (*client)->BuildRequest("GET", "examplebucket", "test.txt", {}, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(req.url, "https://examplebucket.s3.amazonaws.com/test.txt");
  EXPECT_EQ(header(req, "Host"), "examplebucket.s3.amazonaws.com");
  EXPECT_EQ(header(req, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Client, AddressingByEndpoint) {
  struct Case {
    const char* endpoint;
    const char* bucket;
    const char* key;
    const char* url;
    const char* host;
  } cases[] = {
      {"", "photos", "a b/x+y.txt", "https://photos.s3.eu-west-1.amazonaws.com/a%20b/x%2By.txt",
       "photos.s3.eu-west-1.amazonaws.com"},
      {"http://127.0.0.1:9000", "photos", "dir/é.txt", "http://127.0.0.1:9000/photos/dir/%C3%A9.txt", "127.0.0.1:9000"},
      {"localhost:9000", "photos", "k", "https://localhost:9000/photos/k", "localhost:9000"},
      {"http://minio.example.com:80", "photos", "k", "http://photos.minio.example.com/k", "photos.minio.example.com"},
      {"https://s3.example.com", "my.bucket", "k", "https://s3.example.com/my.bucket/k", "s3.example.com"},
      {"https://s3.example.com", "Upper_Case", "k", "https://s3.example.com/Upper_Case/k", "s3.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto client = S3Client::New({"ak", "sk", "eu-west-1", c.endpoint, nullptr, [] { return k20130524; }});
    ASSERT_TRUE(client.ok()) << client.error().text;
    auto req = (*client)->BuildRequest("HEAD", c.bucket, c.key, {}, {});
    EXPECT_EQ(req.url, c.url);
    EXPECT_EQ(header(req, "Host"), c.host);
  }
  auto acl = S3Client::New({"ak", "sk", "eu-west-1", "", nullptr, [] { return k20130524; }});
  EXPECT_EQ((*acl)->BuildRequest("GET", "photos", "k", {{"acl", ""}}, {}).url, "https://photos.s3.eu-west-1.amazonaws.com/k?acl");
  auto noRegion = S3Client::New({"ak", "sk", "", "", nullptr, nullptr});
  ASSERT_FALSE(noRegion.ok());
  EXPECT_EQ(noRegion.error().text, "MissingRegion: could not find region configuration");
}

TEST(ProviderWire, AclDocumentsByNamespaceNotPrefix) {
  const char* doc =
      "<AccessControlPolicy xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>o</ID></Owner><AccessControlList>"
      "<Grant><Grantee xmlns:x=\"http://www.w3.org/2001/XMLSchema-instance\" x:type=\"Group\">"
      "<URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>READ</Permission></Grant>"
      "<Grant><Grantee xmlns:xsi=\"urn:other\" xsi:type=\"Group\"><URI>u</URI></Grantee><Permission>WRITE</Permission></Grant>"
      "</AccessControlList></AccessControlPolicy>";
  auto grants = ParseAclGrants(doc);
  ASSERT_TRUE(grants.ok());
  ASSERT_EQ(grants->size(), 2u);
  EXPECT_EQ((*grants)[0].GranteeType, "Group");
  EXPECT_EQ((*grants)[0].URI, "http://acs.amazonaws.com/groups/global/AllUsers");
  EXPECT_EQ((*grants)[0].Permission, "READ");
  EXPECT_EQ((*grants)[1].GranteeType, "");
  EXPECT_FALSE(ParseAclGrants("not xml <").ok());
}

TEST(ProviderWire, ErrorTexts) {
  EXPECT_EQ(ServiceError(403, "403 Forbidden", "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", "r1").text,
            "AccessDenied: Access Denied, status code: 403, request id: r1");
  EXPECT_EQ(ServiceError(404, "404 Not Found", "", "r2").text, "NotFound: Not Found, status code: 404, request id: r2");
}

TEST(ProviderWire, Encoders) {
  EXPECT_EQ(UriEncode("a b/+~*é", true), "a%20b/%2B~%2A%C3%A9");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(FormEscape("dir/a b+c"), "dir%2Fa+b%2Bc");
}

}  // namespace
}  // namespace tidemark::providers::s3
