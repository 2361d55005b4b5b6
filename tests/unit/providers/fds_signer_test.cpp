// Galaxy-V2: the providers.md vectors and string-to-sign fixtures, and the client's requests
// reproducing them (decoded path signed, encoded path sent).
#include <gtest/gtest.h>

#include "providers/fds/fds_client.h"
#include "providers/fds/galaxy_signer.h"

namespace tidemark::providers::fds {
namespace {

// Checks Galaxy-V2 signing at two levels that share one key pair, date and set of signatures. The
// signer functions first run on hand-written GalaxyRequest values; then FdsClient builds whole
// requests, whose Authorization must equal a literal from that table or a signature recomputed
// from a GalaxyRequest spelled out in the test. The client takes its time from an injected clock,
// which keeps its Date header and signatures fixed. The last test covers how FdsMetadata picks an
// object's length.
constexpr const char* kDate = "Tue, 27 Mar 2007 21:20:26 GMT";
// The same instant as kDate in Unix seconds. The clients' clock returns it and the Date header
// must come out as kDate, so the two constants have to change together.
constexpr int64_t kUnix = 1175030426;

TEST(GalaxySigner, ProviderVectors) {
  struct Case {
    const char* name;
    // Filled by position: method, MD5, content type, date, headers, decoded resource, query. An
    // empty MD5 or type still leaves its empty line in the text.
    GalaxyRequest req;
    const char* stringToSign;
    const char* authorization;  // empty: the fixture asserts the text only
  } cases[] = {
      {"FDS-1",
       {"GET", "", "", kDate, {}, "/examplebucket/dir/a b.txt", {{"metadata", ""}}},
       "GET\n\n\nTue, 27 Mar 2007 21:20:26 GMT\n/examplebucket/dir/a b.txt?metadata",
       "Galaxy-V2 AKEXAMPLE:O8rmgS/nPGb0P8imqi3yAYIPHxA="},
      {"FDS-2",
       {"GET", "", "", kDate, {{"Range", "bytes=0-9"}}, "/examplebucket/dir/a b.txt", {}},
       "GET\n\n\nTue, 27 Mar 2007 21:20:26 GMT\n/examplebucket/dir/a b.txt",
       "Galaxy-V2 AKEXAMPLE:36+SWEJ0Kc7WFvek1JbEavTrth0="},
      {"sub-resources sorted, others dropped",
       {"GET", "", "", "", {}, "/fds/bucket/test.txt", {{"uploads", ""}, {"uploadId", "xx"}, {"partNumber", "1"}, {"x", "y"}}},
       "GET\n\n\n\n/fds/bucket/test.txt?partNumber=1&uploadId=xx&uploads",
       ""},
      {"x-xiaomi-date empties the date line",
       {"GET", "", "", kDate, {{"X-Xiaomi-Date", kDate}, {"x-xiaomi-b", " 1 "}, {"x-xiaomi-b", "2"}}, "/b/k", {}},
       "GET\n\n\n\nx-xiaomi-b:1,2\nx-xiaomi-date:Tue, 27 Mar 2007 21:20:26 GMT\n/b/k",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is compared before the signature because its diff shows the wrong line, while a
    // wrong signature only shows that something differs.
    EXPECT_EQ(GalaxyStringToSign(c.req), c.stringToSign);
    if (*c.authorization) {
      EXPECT_EQ(GalaxyAuthorization("AKEXAMPLE", "SKEXAMPLE", c.req), c.authorization);
    }
  }
}

// Matches the name exactly, case included, and returns the first hit. A missing header gives "",
// which fails against the non-empty values expected here.
std::string header(const net::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(FdsClientRequests, ReproduceTheVectors) {
  auto client = FdsClient::New({"AKEXAMPLE", "SKEXAMPLE", "cnbj1.fds.api.xiaomi.com", nullptr, [] { return kUnix; }});
  ASSERT_TRUE(client.ok()) << client.error().text;
  auto meta = (*client)->BuildRequest("GET", "examplebucket", "dir/a b.txt", {{"metadata", ""}}, {});
  EXPECT_EQ(meta.url, "https://cnbj1.fds.api.xiaomi.com/examplebucket/dir/a%20b.txt?metadata");
  EXPECT_EQ(header(meta, "Date"), kDate);
  EXPECT_EQ(header(meta, "Authorization"), "Galaxy-V2 AKEXAMPLE:O8rmgS/nPGb0P8imqi3yAYIPHxA=");
  // Range is sent but not signed, so the result equals FDS-2, whose text has no Range line.
  auto get = (*client)->BuildRequest("GET", "examplebucket", "dir/a b.txt", {}, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(header(get, "Authorization"), "Galaxy-V2 AKEXAMPLE:36+SWEJ0Kc7WFvek1JbEavTrth0=");
  // A '+' travels encoded and is signed decoded; the port stays in the Host header.
  auto local = FdsClient::New({"AKEXAMPLE", "SKEXAMPLE", "http://127.0.0.1:8080", nullptr, [] { return kUnix; }});
  auto plus = (*local)->BuildRequest("GET", "b", "x+y é.txt", {}, {});
  EXPECT_EQ(plus.url, "http://127.0.0.1:8080/b/x%2By%20%C3%A9.txt");
  EXPECT_EQ(header(plus, "Host"), "127.0.0.1:8080");
  // No literal exists for this key, so the signature is recomputed over the decoded path; signing
  // the %2B form would give another value.
  GalaxyRequest want{"GET", "", "", kDate, {}, "/b/x+y é.txt", {}};
  EXPECT_EQ(header(plus, "Authorization"), GalaxyAuthorization("AKEXAMPLE", "SKEXAMPLE", want));
}

// A Content-MD5 or Content-Type header the request carries is signed on its own line, whatever
// the case of its name: the server signs the headers it receives.
TEST(FdsClientRequests, SignTheContentHeadersTheySend) {
  auto client = FdsClient::New({"AKEXAMPLE", "SKEXAMPLE", "cnbj1.fds.api.xiaomi.com", nullptr, [] { return kUnix; }});
  ASSERT_TRUE(client.ok()) << client.error().text;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* md5;
    const char* type;
  } cases[] = {
      {{{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}, "1B2M2Y8AsgTpgAmY7PhCfg==", ""},
      {{{"content-type", "text/plain"}}, "", "text/plain"},
      {{{"Content-Type", "a/b"}, {"CONTENT-MD5", "m"}, {"Range", "bytes=0-9"}}, "m", "a/b"},
  };
  for (const auto& c : cases) {
    auto req = (*client)->BuildRequest("PUT", "examplebucket", "k", {{"uploads", ""}}, c.headers);
    GalaxyRequest want{"PUT", c.md5, c.type, kDate, c.headers, "/examplebucket/k", {{"uploads", ""}}};
    EXPECT_EQ(header(req, "Authorization"), GalaxyAuthorization("AKEXAMPLE", "SKEXAMPLE", want)) << c.md5 << c.type;
  }
}

// The X-Xiaomi-Meta-Content-Length value wins even when listed second: 42 is returned, not 0.
// Names match in any case, and without either header the result is an empty optional rather than a
// zero.
TEST(FdsMetadataTest, ObjectSizeHeaderFirst) {
  FdsMetadata both{{{"Content-Length", "0"}, {"X-Xiaomi-Meta-Content-Length", "42"}}};
  EXPECT_EQ(both.ContentLengthText().value_or(""), "42");
  FdsMetadata plain{{{"content-length", "7"}}};
  EXPECT_EQ(plain.ContentLengthText().value_or(""), "7");
  EXPECT_FALSE(FdsMetadata{}.ContentLengthText().has_value());
}

}  // namespace
}  // namespace tidemark::providers::fds
