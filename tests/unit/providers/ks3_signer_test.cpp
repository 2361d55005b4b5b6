// The KS3 "KSS" signature: the providers.md vectors, the key encoding and the client's
// requests reproducing the computed vectors.
#include <gtest/gtest.h>

#include "providers/ks3/ks3_client.h"
#include "providers/ks3/kss_signer.h"

namespace tidemark::providers::ks3 {
namespace {

// Checks the KSS text and signature against fixed values, then has Ks3Client build requests for
// the same date that must carry fixed signatures too. If the table passes and the client test
// fails, the fault lies in how the client assembles the resource or headers. The signed resource
// holds the encoded key, so callers run EncodeKey before BuildRequest; the last test pins that
// encoding.
constexpr const char* kSk = "dWSmyMmVcpahaZphUdyVz11myMIoCAsOKeZ6wi4T";
constexpr const char* kAk = "WRHLHOZQD3OY3VTROMGQ";
constexpr const char* kDate = "Fri, 17 Oct 2014 10:08:22 GMT";

TEST(KssSigner, ProviderVectors) {
  struct Case {
    const char* name;
    // The resource comes ready-made, sub-resource included. Of the headers, x-kss-security-token
    // gets a line in the text while Content-Length does not.
    KssRequest req;
    const char* stringToSign;
    const char* signature;
  } cases[] = {
      {"KS3-1", {"GET", "", "", kDate, {}, "/"}, "GET\n\n\nFri, 17 Oct 2014 10:08:22 GMT\n/", "2lxTJjvP1ndsKASapBxLeIUzhkQ="},
      {"KS3-2",
       {"PUT", "", "", "Fri, 17 Oct 2014 10:00:18 GMT", {{"Content-Length", "0"}}, "/guoliang11/?acl"},
       "PUT\n\n\nFri, 17 Oct 2014 10:00:18 GMT\n/guoliang11/?acl",
       "+V7+A8ib9uLqix87F8BRfTbcHSg="},
      {"KS3-4",
       {"HEAD", "", "", kDate, {{"x-kss-security-token", "TOKEN"}}, "/examplebucket/dir/a%20b.txt"},
       "HEAD\n\n\nFri, 17 Oct 2014 10:08:22 GMT\nx-kss-security-token:TOKEN\n/examplebucket/dir/a%20b.txt",
       "Bcq0VHMDYOnwmIe1Yh4o8wQVTSA="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KssStringToSign(c.req), c.stringToSign);
    // Signs the text the function itself produced, so a wrong text fails both expectations; a
    // failure here alone points to the signature step.
    EXPECT_EQ(KssSignature(kSk, KssStringToSign(c.req)), c.signature);
  }
}

// Exact, case-sensitive lookup; a missing header reads as "" and so fails the comparisons below.
std::string header(const net::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(KssSigner, ClientRequestsReproduceTheComputedVectors) {
  auto client = Ks3Client::New({kAk, kSk, "BEIJING", "ks3-cn-beijing.ksyuncs.com", nullptr, nullptr});
  ASSERT_TRUE(client.ok());
  // KS3-3: the object ACL read.
  auto acl = (*client)->BuildRequest("GET", "examplebucket", EncodeKey("dir/a b.txt"), "acl", kDate, {});
  EXPECT_EQ(acl.url, "https://examplebucket.ks3-cn-beijing.ksyuncs.com/dir/a%20b.txt?acl");
  EXPECT_EQ(header(acl, "Authorization"), "KSS WRHLHOZQD3OY3VTROMGQ:ubE2GthzB0Ccow85NeEy+JeGcSQ=");
  // KS3-4: a HEAD carrying a security token.
  auto head = (*client)->BuildRequest("HEAD", "examplebucket", EncodeKey("dir/a b.txt"), "", kDate,
                                      {{"x-kss-security-token", "TOKEN"}});
  // The same signature as row KS3-4, so the client signed the token header and the encoded key
  // just as the table does.
  EXPECT_EQ(header(head, "Authorization"), "KSS WRHLHOZQD3OY3VTROMGQ:Bcq0VHMDYOnwmIe1Yh4o8wQVTSA=");
  // IP endpoints are addressed path style; the signed resource stays /BUCKET/KEY.
  auto local = Ks3Client::New({kAk, kSk, "", "http://127.0.0.1:8080", nullptr, nullptr});
  auto req = (*local)->BuildRequest("GET", "examplebucket", EncodeKey("dir/a b.txt"), "acl", kDate, {});
  EXPECT_EQ(req.url, "http://127.0.0.1:8080/examplebucket/dir/a%20b.txt?acl");
  EXPECT_EQ(header(req, "Authorization"), "KSS WRHLHOZQD3OY3VTROMGQ:ubE2GthzB0Ccow85NeEy+JeGcSQ=");
}

// A slash stays a separator unless it leads the key or follows a slash that was kept; then it
// becomes %2F. In a///b the first is kept, the second encoded and the third kept again, giving
// a/%2F/b. Unlike ~, both + and * are escaped.
TEST(KssSigner, KeyEncoding) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"dir/a b.txt", "dir/a%20b.txt"}, {"x+y*z~", "x%2By%2Az~"}, {"/lead", "%2Flead"},
      {"a//b", "a/%2Fb"},               {"é", "%C3%A9"},         {"a///b", "a/%2F/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeKey(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace tidemark::providers::ks3
