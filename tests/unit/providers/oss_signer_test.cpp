// The OSS header signature V1: the providers.md vectors, the canonical resource, the client's
// requests reproducing the computed vector, and the bucket-name rule.
#include <gtest/gtest.h>

#include "providers/oss/oss_client.h"
#include "providers/oss/oss_signer.h"

namespace tidemark::providers::oss {
namespace {

// Follows an OSS V1 signature from its parts to a sent request. Ready-made resources give fixed
// signatures, OssCanonicalResource is checked on its own, and OssClient must then reach the OSS-2
// signature from bucket, key and query. The key is signed raw but escaped in the URL, so the two
// forms must not be mixed up. Two further tests cover bucket names and the parsing of an ACL
// reply.
constexpr const char* kDate = "Wed, 28 Dec 2022 10:27:41 GMT";

TEST(OssSigner, ProviderVectors) {
  // Shared by both OSS-1 rows. Content-MD5 and Content-Type are repeated as fields of the request
  // and show up only on their own lines, while the x-oss-* headers form the block before the
  // resource. Here x-oss-date does not empty the Date line.
  const std::vector<std::pair<std::string, std::string>> putHeaders = {
      {"Content-MD5", "eB5eJF1ptWaXm4bijSPyxw=="}, {"Content-Type", "text/html"}, {"x-oss-date", kDate},
      {"x-oss-meta-author", "alice"}, {"x-oss-meta-magic", "abracadabra"}};
  struct Case {
    const char* name;
    OssSignRequest req;
    const char* stringToSign;  // empty: not checked
    const char* authorization;
  } cases[] = {
      {"OSS-1", {"PUT", "eB5eJF1ptWaXm4bijSPyxw==", "text/html", kDate, putHeaders, "/examplebucket/nelson"},
       "PUT\neB5eJF1ptWaXm4bijSPyxw==\ntext/html\nWed, 28 Dec 2022 10:27:41 GMT\nx-oss-date:Wed, 28 Dec 2022 10:27:41 "
       "GMT\nx-oss-meta-author:alice\nx-oss-meta-magic:abracadabra\n/examplebucket/nelson",
       "OSS ak:kSHKmLxlyEAKtZPkJhG9bZb5k7M="},
      {"OSS-1 acl", {"PUT", "eB5eJF1ptWaXm4bijSPyxw==", "text/html", kDate, putHeaders, "/examplebucket/nelson?acl"}, "",
       "OSS ak:/afkugFbmWDQ967j1vr6zygBLQk="},
      {"OSS-2", {"GET", "", "", kDate, {{"x-oss-date", kDate}}, "/examplebucket/my dir/a b.txt?acl"},
       "GET\n\n\nWed, 28 Dec 2022 10:27:41 GMT\nx-oss-date:Wed, 28 Dec 2022 10:27:41 GMT\n/examplebucket/my dir/a b.txt?acl",
       "OSS ak:TVdqAmCqILGVPKzihhUk4K5YmUg="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tests the first character, so the field may be empty but not null. The signature below is
    // checked for each row either way.
    if (*c.stringToSign) {
      EXPECT_EQ(OssStringToSign(c.req), c.stringToSign);
    }
    EXPECT_EQ(OssAuthorization("ak", "sk", c.req), c.authorization);
  }
}

// Sub-resources are sorted by name whatever the query order, foo is dropped, and an empty value
// leaves the bare name without "=". A bucket without a key keeps its trailing slash, as in
// /b/?acl, and no bucket at all gives "/".
TEST(OssSigner, CanonicalResourceKeepsTheKeyRawAndOnlySubResources) {
  struct Case {
    const char* bucket;
    const char* key;
    std::vector<std::pair<std::string, std::string>> query;
    const char* want;
  } cases[] = {
      {"b", "my dir/a+b é.txt", {}, "/b/my dir/a+b é.txt"},
      {"b", "k", {{"restore", ""}}, "/b/k?restore"},
      {"b", "k", {{"uploadId", "9"}, {"foo", "x"}, {"partNumber", "2"}, {"acl", ""}}, "/b/k?acl&partNumber=2&uploadId=9"},
      {"b", "", {{"acl", ""}}, "/b/?acl"},
      {"", "", {}, "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(OssCanonicalResource(c.bucket, c.key, c.query), c.want) << c.want;
}

// Compares names exactly, case included; a missing header yields "" and fails the checks below.
std::string header(const net::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(OssSigner, ClientRequestsReproduceTheComputedVector) {
  auto client = OssClient::New({"oss-cn-hangzhou.aliyuncs.com", "ak", "sk", nullptr, nullptr});
  ASSERT_TRUE(client.ok());
  // The date goes in twice: as the x-oss-date header, which the OSS-2 text contains, and as the
  // last argument, which becomes the Date header. Leaving out either would change the signature.
  auto acl = (*client)->BuildRequest("GET", "examplebucket", "my dir/a b.txt", {{"acl", ""}}, {{"x-oss-date", kDate}}, kDate);
  EXPECT_EQ(acl.url, "https://examplebucket.oss-cn-hangzhou.aliyuncs.com/my%20dir/a%20b.txt?acl");
  EXPECT_EQ(header(acl, "Host"), "examplebucket.oss-cn-hangzhou.aliyuncs.com");
  EXPECT_EQ(header(acl, "Date"), kDate);
  EXPECT_EQ(header(acl, "Authorization"), "OSS ak:TVdqAmCqILGVPKzihhUk4K5YmUg=");
  // IP endpoints go path style; the signed resource stays /BUCKET/KEY.
  auto local = OssClient::New({"http://127.0.0.1:8080", "ak", "sk", nullptr, nullptr});
  auto req = (*local)->BuildRequest("GET", "examplebucket", "my dir/a b.txt", {{"acl", ""}}, {{"x-oss-date", kDate}}, kDate);
  EXPECT_EQ(req.url, "http://127.0.0.1:8080/examplebucket/my%20dir/a%20b.txt?acl");
  EXPECT_EQ(header(req, "Authorization"), "OSS ak:TVdqAmCqILGVPKzihhUk4K5YmUg=");
}

// Characters are checked before the ends of the name: Upper breaks both rules but gets the
// character message, while -abc has only valid characters and gets the start-and-end one.
TEST(OssSigner, BucketNameRule) {
  struct Case {
    const char* name;
    const char* error;  // empty: valid
  } cases[] = {
      {"abc", ""},
      {"my-bucket-01", ""},
      {"ab", "bucket name ab len is between [3-63],now is 2"},
      {"Upper", "bucket name Upper can only include lowercase letters, numbers, and -"},
      {"a_b", "bucket name a_b can only include lowercase letters, numbers, and -"},
      {"-abc", "bucket name -abc must start and end with a lowercase letter or number"},
      {"abc-", "bucket name abc- must start and end with a lowercase letter or number"},
  };
  for (const auto& c : cases) {
    Status st = CheckBucketName(c.name);
    // The error text is read only from a failed status; a valid name compares as "".
    EXPECT_EQ(st.ok() ? "" : st.error().text, c.error) << c.name;
  }
}

// The GetObjectACL reply names one canned ACL; namespace prefixes are read through, and a body
// that is not XML is an error.
TEST(OssAcl, ReadsTheCannedNameOfTheFirstGrant) {
  // A well-formed reply without a Grant succeeds with an empty name, so callers must tell that
  // case apart from a parse error. canned is not used when ok is false.
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    const char* canned;
  } cases[] = {
      {"public-read",
       "<?xml version=\"1.0\"?><AccessControlPolicy><Owner><ID>1</ID></Owner><AccessControlList><Grant>public-read"
       "</Grant></AccessControlList></AccessControlPolicy>",
       true, "public-read"},
      {"prefixed", "<o:AccessControlPolicy xmlns:o=\"u\"><o:AccessControlList><o:Grant>default</o:Grant>"
                   "</o:AccessControlList></o:AccessControlPolicy>",
       true, "default"},
      {"first grant only", "<AccessControlPolicy><AccessControlList><Grant>private</Grant><Grant>public-read-write"
                           "</Grant></AccessControlList></AccessControlPolicy>",
       true, "private"},
      {"no grant", "<AccessControlPolicy><Owner/></AccessControlPolicy>", true, ""},
      {"not XML", "<AccessControlPolicy><AccessControlList>", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseOssAcl(c.body);
    // Has to stop the test on a mismatch, since the branches below read the value or the error
    // according to the expected outcome.
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, c.canned) << c.name;
    } else {
      // Only this part of the message is pinned, leaving room for further detail around it.
      EXPECT_NE(r.error().text.find("decode acl document"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace tidemark::providers::oss
