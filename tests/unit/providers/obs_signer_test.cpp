// The OBS header signature: the providers.md vectors, the canonical resource and the client's
// requests reproducing them.
#include <gtest/gtest.h>

#include "providers/obs/obs_client.h"
#include "providers/obs/obs_signer.h"

namespace tidemark::providers::obs {
namespace {

constexpr const char* kDate = "Tue, 28 Jul 2020 06:29:47 GMT";

TEST(ObsSigner, ProviderVectors) {
  struct Case {
    const char* name;
    ObsSignRequest req;
    const char* stringToSign;
    const char* authorization;
  } cases[] = {
      {"OBS-1", {"GET", "", "", kDate, {}, ObsCanonicalResource("examplebucket", "dir/a b.txt", {{"acl", ""}})},
       "GET\n\n\nTue, 28 Jul 2020 06:29:47 GMT\n/examplebucket/dir/a%20b.txt?acl", "OBS AKEXAMPLE:s0p0EM2rL6EjQz6eAivtv0JVsOk="},
      {"OBS-2",
       {"HEAD", "", "", kDate, {{"x-obs-security-token", "TOKEN"}}, ObsCanonicalResource("examplebucket", "log.conf", {})},
       "HEAD\n\n\nTue, 28 Jul 2020 06:29:47 GMT\nx-obs-security-token:TOKEN\n/examplebucket/log.conf",
       "OBS AKEXAMPLE:suKT0YwzyjtbWpvIAGV0B6Hj3Qo="},
      {"OBS-3", {"GET", "", "", kDate, {{"Range", "bytes=0-9"}}, ObsCanonicalResource("examplebucket", "log.conf", {})},
       "GET\n\n\nTue, 28 Jul 2020 06:29:47 GMT\n/examplebucket/log.conf", "OBS AKEXAMPLE:1y17+e97+R6EbQpLjMi2z7ufGQ8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ObsStringToSign(c.req), c.stringToSign);
    EXPECT_EQ(ObsAuthorization("AKEXAMPLE", "SKEXAMPLE", c.req), c.authorization);
  }
}

TEST(ObsSigner, CanonicalHeadersAndResource) {
  // Repeated x-obs-* headers join with ","; meta values are trimmed; x-obs-date empties the
  // Date line; sub-resources match without regard to case and keep the name as sent.
  ObsSignRequest req{"PUT", "", "", kDate,
                     {{"X-Obs-Meta-A", "  v "}, {"x-obs-acl", "private"}, {"x-obs-acl", "x"}, {"x-obs-date", "D"}},
                     ObsCanonicalResource("b", "a+b é", {{"versionId", "7"}, {"x-obs-foo", ""}, {"other", "1"}})};
  EXPECT_EQ(ObsStringToSign(req), "PUT\n\n\n\nx-obs-acl:private,x\nx-obs-date:D\nx-obs-meta-a:v\n/b/a%2Bb%20%C3%A9?versionId=7&x-obs-foo");
}

std::string header(const net::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(ObsSigner, ClientRequestsReproduceTheVectors) {
  auto client = ObsClient::New({"AKEXAMPLE", "SKEXAMPLE", "obs.cn-north-4.myhuaweicloud.com", nullptr, nullptr});
  ASSERT_TRUE(client.ok());
  auto acl = (*client)->BuildRequest("GET", "examplebucket", "dir/a b.txt", {{"acl", ""}}, {}, kDate);
  EXPECT_EQ(acl.url, "https://examplebucket.obs.cn-north-4.myhuaweicloud.com/dir/a%20b.txt?acl");
  EXPECT_EQ(header(acl, "Authorization"), "OBS AKEXAMPLE:s0p0EM2rL6EjQz6eAivtv0JVsOk=");
  auto range = (*client)->BuildRequest("GET", "examplebucket", "log.conf", {}, {{"Range", "bytes=0-9"}}, kDate);
  EXPECT_EQ(header(range, "Authorization"), "OBS AKEXAMPLE:1y17+e97+R6EbQpLjMi2z7ufGQ8=");
  EXPECT_EQ(header(range, "Range"), "bytes=0-9");
  auto local = ObsClient::New({"AKEXAMPLE", "SKEXAMPLE", "http://127.0.0.1:7000", nullptr, nullptr});
  auto head = (*local)->BuildRequest("HEAD", "examplebucket", "log.conf", {}, {{"x-obs-security-token", "TOKEN"}}, kDate);
  EXPECT_EQ(head.url, "http://127.0.0.1:7000/examplebucket/log.conf");
  EXPECT_EQ(header(head, "Authorization"), "OBS AKEXAMPLE:suKT0YwzyjtbWpvIAGV0B6Hj3Qo=");
}

// A Content-MD5 or Content-Type header the request carries is signed on its own line, whatever
// the case of its name: the server signs the headers it receives.
TEST(ObsSigner, ClientSignsTheContentHeadersItSends) {
  auto client = ObsClient::New({"AKEXAMPLE", "SKEXAMPLE", "obs.cn-north-4.myhuaweicloud.com", nullptr, nullptr});
  ASSERT_TRUE(client.ok());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* md5;
    const char* type;
  } cases[] = {
      {{{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}, "1B2M2Y8AsgTpgAmY7PhCfg==", ""},
      {{{"content-type", "text/plain"}}, "", "text/plain"},
      {{{"Content-Type", "a/b"}, {"CONTENT-MD5", "m"}, {"Range", "bytes=0-9"}}, "m", "a/b"},
      // Only the whole name counts: neither a longer name (a NUL inside included) nor a shorter one.
      {{{std::string("Content-MD5\0x", 13), "not-md5"}, {"Content-MD", "no"}, {"Content-Types", "no"}}, "", ""},
  };
  for (const auto& c : cases) {
    auto req = (*client)->BuildRequest("POST", "examplebucket", "k", {{"restore", ""}}, c.headers, kDate);
    ObsSignRequest want{"POST", c.md5, c.type, kDate, c.headers,
                        ObsCanonicalResource("examplebucket", "k", {{"restore", ""}})};
    EXPECT_EQ(header(req, "Authorization"), ObsAuthorization("AKEXAMPLE", "SKEXAMPLE", want)) << c.md5 << c.type;
  }
}

}  // namespace
}  // namespace tidemark::providers::obs
