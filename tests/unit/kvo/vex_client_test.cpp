/*
 * Runs the object-store client against small HTTP servers started inside the tests, and checks
 * both the returned result and the request that arrived. A handler function builds each reply, and
 * the server records requests, so requests().back() is the latest one and an empty list proves
 * that nothing was sent. MakeClient supplies a client whose retry waits take no time. Addressing,
 * content types, tagging and the completion body are checked directly, without a server. The last
 * tests cover connection reuse, concurrent use and the free SendRequest function on a core client.
 */
#include "kvo/vex_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "kvo/mime_table.h"
#include "support/mini_http_server.h"

namespace tidemark::kvo::vex {
namespace {

using testsupport::MiniHttpServer;
using testsupport::MiniReply;
using testsupport::MiniRequest;

// Server addresses passed as the endpoint get path-style requests even with pathStyle false, which
// is why the tests expect paths such as "/bkt/o".
std::shared_ptr<Client> MakeClient(const std::string& endpoint, bool pathStyle = false,
                                   const std::string& backup = "") {
  VexClientConfiguration c;
  c.Ak = "AK";
  c.Sk = "SK";
  c.Endpoint = endpoint;
  c.PathStyleEnable = pathStyle;
  c.BackupEndpoint = backup;
  auto r = NewClientWithConfig(c);
  EXPECT_TRUE(r.ok());
  // Retries would otherwise wait between attempts; the empty sleeper keeps the failure tests fast
  // without changing how many attempts are made.
  r.value()->Core().SetSleeper([](std::chrono::milliseconds) {});
  return *r;
}

// Virtual-host addressing moves the bucket from the path into the host, and path style leaves it
// in the path. IP addresses and foreign domains use path style, while CDN hosts and CNAMEs drop
// the bucket from the path and keep the host as given. A host that already starts with a bucket
// gets that label replaced, so "other." becomes "bkt." and "bkt." is not doubled.
TEST(VexClient, AddressingTable) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string bucket;
    bool pathStyle;
    bool cname;
    std::string expectProtocol, expectHost, expectUri;
  } cases[] = {
      {"regional virtual host", "bj.vexstore.com", "bkt", false, false, "http", "bkt.bj.vexstore.com", "/photo.jpg"},
      {"regional path style", "bj.vexstore.com", "bkt", true, false, "http", "bj.vexstore.com", "/bkt/photo.jpg"},
      {"https with port", "https://bj.vexstore.com:8443", "bkt", false, false, "https", "bkt.bj.vexstore.com:8443",
       "/photo.jpg"},
      {"ip is path style", "http://10.1.2.3:9000", "bkt", false, false, "http", "10.1.2.3:9000", "/bkt/photo.jpg"},
      {"foreign host path style", "store.example.org", "bkt", false, false, "http", "store.example.org",
       "/bkt/photo.jpg"},
      {"suffix without dot boundary", "bj.xvexstore.com", "bkt", false, false, "http", "bj.xvexstore.com",
       "/bkt/photo.jpg"},
      {"virtual host of another bucket", "other.bj.vexstore.com", "bkt", false, false, "http", "bkt.bj.vexstore.com",
       "/photo.jpg"},
      {"virtual host same bucket", "bkt.bj.vexstore.com", "bkt", false, false, "http", "bkt.bj.vexstore.com",
       "/photo.jpg"},
      {"cdn host", "img.vexcdn.com", "bkt", false, false, "http", "img.vexcdn.com", "/photo.jpg"},
      {"cname", "files.example.org", "bkt", false, true, "http", "files.example.org", "/photo.jpg"},
      {"empty bucket", "bj.vexstore.com", "", false, false, "http", "bj.vexstore.com", "//photo.jpg"},
  };
  for (const auto& c : cases) {
    VexClientConfiguration cfg;
    cfg.Endpoint = c.endpoint;
    cfg.PathStyleEnable = c.pathStyle;
    cfg.CnameEnabled = c.cname;
    auto client = *NewClientWithConfig(cfg);
    KvoRequest req;
    // The URI goes in with the bucket in front, and setUriAndEndpoint rewrites it in place. With
    // an empty bucket this gives "//photo.jpg", which must come out unchanged.
    req.uri = "/" + c.bucket + "/photo.jpg";
    client->setUriAndEndpoint(req, VexContext{c.bucket, c.pathStyle}, c.endpoint);
    EXPECT_EQ(req.protocol, c.expectProtocol) << c.name;
    EXPECT_EQ(req.host, c.expectHost) << c.name;
    EXPECT_EQ(req.uri, c.expectUri) << c.name;
  }
}

// Half a key pair is refused, but leaving out both halves is allowed and gives an anonymous client
// without credentials.
TEST(VexClient, ConstructionChecks) {
  struct Case {
    std::string ak, sk, err;
  } cases[] = {{"", "s", "accessKeyId should not be empty"}, {"a", "", "secretKey should not be empty"}};
  for (const auto& c : cases) {
    VexClientConfiguration cfg;
    cfg.Ak = c.ak;
    cfg.Sk = c.sk;
    auto r = NewClientWithConfig(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.err);
  }
  // An empty configuration also shows the defaults. The connection timeout is in milliseconds, so
  // 1200000 is 20 minutes.
  auto anon = NewClientWithConfig(VexClientConfiguration{});
  ASSERT_TRUE(anon.ok());
  EXPECT_FALSE((*anon)->Core().Config.Credentials.has_value());
  EXPECT_EQ((*anon)->Core().Config.Endpoint, "bj.vexstore.com");
  EXPECT_EQ((*anon)->Core().Config.Region, "bj");
  EXPECT_EQ((*anon)->Core().Config.ConnectionTimeoutInMillis, 1200000);
}

// The last extension decides, so "a.tar.gz" is gzip, and the lookup is case-sensitive, so "a.JPG"
// misses. Names without a match fall back to application/octet-stream.
TEST(VexClient, DefaultContentTypeTable) {
  struct Case {
    std::string name, type;
  } cases[] = {{"a.jpg", "image/jpeg"},        {"a.JPG", "application/octet-stream"},
               {"dir.v2/file", "application/octet-stream"}, {"noext", "application/octet-stream"},
               {"x.json", "text/json"},        {"x.js", "text/javascript"},
               {"x.xml", "text/xml"},          {"x.exe", "application/x-msdownload"},
               {"x.apk", "application/vnd.android.package-archive"}, {"folder/", "application/octet-stream"},
               {"x.ez", "application/andrew-inset"}, {"a.tar.gz", "application/gzip"}};
  for (const auto& c : cases) EXPECT_EQ(DefaultContentType(c.name), c.type) << c.name;
  // The rows above would not notice if a large part of the table went missing; this lower bound
  // does.
  EXPECT_GT(DefaultMimeMap().size(), 600u);
}

// Valid tags come back form-encoded, with a space as "+" instead of the "%20" used in signing. No
// value means the tagging is refused, for example for a pair without "=", one with two, a key of
// 129 characters or a value of 257.
TEST(VexClient, ObjectTaggingTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"a=1&b=2", "a=1&b=2"},
      {"k y=v/1", "k+y=v%2F1"},
      {"novalue", std::nullopt},
      {"a=1=2", std::nullopt},
      {std::string(129, 'k') + "=v", std::nullopt},
      {"k=" + std::string(257, 'v'), std::nullopt},
      {std::string(4001, 'a'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validObjectTagging(c.in), c.out) << c.in.substr(0, 20);
}

// The ETag carries the size of the received body, so a caller that sees "etag-10" knows that ten
// bytes arrived. The quotes are part of the header and are stripped by the client.
MiniReply PutReply(const MiniRequest& r) {
  MiniReply rep;
  rep.headers = {{"Etag", "\"etag-" + std::to_string(r.body.size()) + "\""}};
  return rep;
}

TEST(VexClient, PutObjectHeaderRules) {
  MiniHttpServer server(PutReply);
  auto client = MakeClient(server.address());
  PutObjectArgs full;
  full.CacheControl = "no-cache";
  full.ContentDisposition = "attachment";
  full.Expires = "Thu, 01 Jan 2026 00:00:00 GMT";
  full.ContentSha256 = "sha";
  full.ContentCrc32 = "123";
  full.StorageClass = "COLD";
  full.CannedAcl = "public-read";
  // The entry with an empty name must not make the upload fail.
  full.UserMeta = {{"Color", "blue"}, {"", "skipped"}};
  full.ObjectTagging = "a=1&b c=2";
  full.TrafficLimit = 819200;
  full.Process = "resize";
  // A plain upload drops an unknown ACL and still succeeds, whereas InitiateMultipartUpload
  // returns an error for the same value.
  PutObjectArgs badAcl;
  badAcl.CannedAcl = "everyone";
  PutObjectArgs md5;
  // This is not the MD5 of the body that is sent, so finding it on the wire proves that the
  // caller's value replaces the computed one.
  md5.ContentMD5 = "AAAAAAAAAAAAAAAAAAAAAA==";
  PutObjectArgs ctype;
  ctype.ContentType = "text/custom";
  // A null args pointer means that no options are given. The two "big" rows sit on either side of
  // 1 MiB, where the client starts to ask for 100-continue before sending the body.
  struct Case {
    const char* name;
    std::string object;
    size_t size;
    const PutObjectArgs* args;
    std::vector<std::pair<std::string, std::string>> expect;  // "" value: must be absent
  } cases[] = {
      {"folder marker", "dir/", 0, nullptr,
       {{"Content-Type", "application/octet-stream"}, {"x-kvo-storage-class", ""}, {"x-kvo-acl", ""},
        {"Expect", ""}}},
      {"full options", "p.png", 10, &full,
       {{"Cache-Control", "no-cache"}, {"Content-Disposition", "attachment"},
        {"Expires", "Thu, 01 Jan 2026 00:00:00 GMT"}, {"x-kvo-content-sha256", "sha"},
        {"x-kvo-content-crc32", "123"}, {"x-kvo-storage-class", "COLD"}, {"x-kvo-acl", "public-read"},
        {"x-kvo-meta-Color", "blue"}, {"x-kvo-tagging", "a=1&b+c=2"}, {"x-kvo-traffic-limit", "819200"},
        {"x-kvo-process", "resize"}, {"Content-Type", "image/png"}, {"Content-Length", "10"}}},
      {"invalid acl dropped", "a.txt", 3, &badAcl, {{"x-kvo-acl", ""}, {"Content-Type", "text/plain"}}},
      {"md5 replaces computed", "a.bin", 3, &md5, {{"Content-Md5", "AAAAAAAAAAAAAAAAAAAAAA=="}}},
      {"caller content type", "a.jpg", 3, &ctype, {{"Content-Type", "text/custom"}}},
      {"1 MiB - 1 no expect", "big", 1048575, nullptr, {{"Expect", ""}}},
      {"1 MiB expects", "big", 1048576, nullptr, {{"Expect", "100-continue"}}},
  };
  for (const auto& c : cases) {
    std::string data(c.size, 'd');
    auto r = client->PutObjectFromString("bkt", c.object, data, c.args);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->ETag, "etag-" + std::to_string(c.size)) << c.name;
    MiniRequest got = server.requests().back();
    EXPECT_EQ(got.path, "/bkt/" + c.object) << c.name;
    EXPECT_EQ(got.body.size(), c.size) << c.name;
    for (const auto& [name, value] : c.expect) {
      if (value.empty()) {
        EXPECT_FALSE(got.HasHeader(name)) << c.name << " " << name;
      } else {
        EXPECT_EQ(got.Header(name), value) << c.name << " " << name;
      }
    }
  }
}

// These arguments are rejected inside the client, so the error is a client error and the server's
// request list stays empty. The limits are probed one step outside the permitted range.
TEST(VexClient, PutObjectRefusalsSendNothing) {
  MiniHttpServer server(PutReply);
  auto client = MakeClient(server.address());
  PutObjectArgs glacier;
  glacier.StorageClass = "GLACIER";
  PutObjectArgs bigMeta;
  bigMeta.UserMeta = {{"k", std::string(32768, 'v')}};  // one byte over with the key
  PutObjectArgs lowTraffic;
  lowTraffic.TrafficLimit = 819199;
  PutObjectArgs highTraffic;
  highTraffic.TrafficLimit = 838860801;
  PutObjectArgs tooLong;
  tooLong.ContentLength = 10;
  struct Case {
    const PutObjectArgs* args;
    bool body;
    std::string err;
  } cases[] = {
      {nullptr, false, "PutObject body should not be emtpy"},
      {&glacier, true, "invalid storage class value: GLACIER"},
      {&bigMeta, true, "MetadataTooLarge"},
      {&lowTraffic, true, "TrafficLimit must between 819200 ~ 838860800, current value:819199"},
      {&highTraffic, true, "TrafficLimit must between 819200 ~ 838860800, current value:838860801"},
      {&tooLong, true, "ContentLength 10 is bigger than body size 5"},
  };
  for (const auto& c : cases) {
    std::optional<Body> body;
    // The row without a body leaves the optional empty, which is what triggers the missing-body
    // error. The other rows send "hello", five bytes, so a ContentLength of 10 is too long.
    if (c.body) body = *NewBodyFromString("hello");
    auto r = client->PutObject("bkt", "o", body, c.args);
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_TRUE(r.error().IsClientError());
    EXPECT_EQ(r.error().text(), c.err);
  }
  EXPECT_TRUE(server.requests().empty());
  PutObjectArgs exactMeta;
  // Names count towards the metadata size: 1 + 32767 = 32768 bytes is just allowed, while the 1 +
  // 32768 above is refused.
  exactMeta.UserMeta = {{"k", std::string(32767, 'v')}};
  EXPECT_TRUE(client->PutObjectFromString("bkt", "o", "x", &exactMeta).ok());
}

// A ContentLength below the body size is valid and cuts the body. The length and the MD5 must both
// describe the four bytes sent, not the eight supplied.
TEST(VexClient, PutObjectContentLengthSendsThePrefix) {
  MiniHttpServer server(PutReply);
  auto client = MakeClient(server.address());
  PutObjectArgs args;
  args.ContentLength = 4;
  auto r = client->PutObjectFromString("bkt", "o", "abcdefgh", &args);
  ASSERT_TRUE(r.ok()) << r.error().text();
  MiniRequest got = server.requests().back();
  EXPECT_EQ(got.body, "abcd");
  EXPECT_EQ(got.Header("Content-Length"), "4");
  EXPECT_EQ(got.Header("Content-Md5"), "4vxxTEcn7pOV8yTNLn8zHw==");  // MD5 of "abcd"
}

TEST(VexClient, InitiateRulesAndRefusals) {
  MiniHttpServer server([](const MiniRequest&) {
    MiniReply r;
    r.body = R"({"bucket":"bkt","key":"o","uploadId":"up-1"})";
    return r;
  });
  auto client = MakeClient(server.address());
  InitiateMultipartUploadArgs ok;
  ok.StorageClass = "STANDARD_IA";
  ok.CannedAcl = "private";
  ok.TaggingDirective = "copy";
  auto r = client->InitiateMultipartUpload("bkt", "o", "", &ok);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->UploadId, "up-1");
  MiniRequest got = server.requests().back();
  EXPECT_EQ(got.method, "POST");
  // A parameter with an empty value is sent as a bare "uploads", although the canonical query used
  // for signing writes such a parameter with "=".
  EXPECT_EQ(got.target, "/bkt/o?uploads");
  EXPECT_EQ(got.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.Header("x-kvo-storage-class"), "STANDARD_IA");
  EXPECT_EQ(got.Header("x-kvo-acl"), "private");
  EXPECT_EQ(got.Header("x-kvo-tagging-directive"), "copy");
  // Here a bad ACL stops the call, as a bad storage class does.
  InitiateMultipartUploadArgs badAcl;
  badAcl.CannedAcl = "everyone";
  EXPECT_EQ(client->InitiateMultipartUpload("bkt", "o", "", &badAcl).error().text(), "invalid canned acl value: everyone");
  InitiateMultipartUploadArgs badClass;
  badClass.StorageClass = "GLACIER";
  EXPECT_EQ(client->InitiateMultipartUpload("bkt", "o", "", &badClass).error().text(),
            "invalid storage class value: GLACIER");
  // The count is still 1 from the successful call, so neither refused call reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(client->UploadPart("bkt", "o", "u", 1, std::nullopt, nullptr).error().text(),
            "upload part content should not be empty");
  EXPECT_EQ(client->CompleteMultipartUpload("bkt", "o", "u", std::nullopt, nullptr).error().text(),
            "upload body info should not be emtpy");
}

TEST(VexClient, CompleteBodyKeepsPartOrderAndCarriesMeta) {
  MiniHttpServer server([](const MiniRequest&) {
    MiniReply r;
    r.headers = {{"x-kvo-content-crc32", "777"}};
    r.body = R"({"Location":"/bkt/o","bucket":"bkt","key":"o","eTag":"final"})";
    return r;
  });
  auto client = MakeClient(server.address());
  CompleteMultipartUploadArgs args;
  // The parts are deliberately out of order, since the client must send them as given and not sort
  // them.
  args.Parts = {{2, "e2"}, {1, "e1"}};
  args.UserMeta = {{"Owner", "me"}};
  auto r = client->CompleteMultipartUploadFromStruct("bkt", "o", "up 1", args);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->ETag, "final");
  EXPECT_EQ(r->Location, "/bkt/o");
  // The checksum is taken from a response header, while the ETag and location come from the JSON
  // body.
  EXPECT_EQ(r->ContentCrc32, "777");
  MiniRequest got = server.requests().back();
  EXPECT_EQ(got.target, "/bkt/o?uploadId=up%201");
  EXPECT_EQ(got.Header("x-kvo-meta-Owner"), "me");
  auto j = nlohmann::json::parse(got.body);
  ASSERT_EQ(j["parts"].size(), 2u);
  EXPECT_EQ(j["parts"][0]["partNumber"], 2);
  EXPECT_EQ(j["parts"][0]["eTag"], "e2");
  // "parts" must be the sole key: the user metadata travels as headers and must not leak into the
  // body.
  EXPECT_EQ(j.size(), 1u);
}

TEST(VexClient, CompleteBodyWithATagThatIsNotUtf8IsStillJson) {
  // Such a tag comes from a peer; writing the body must not throw (the worker refuses the
  // part before it gets here, the body stays well-formed whatever it is given).
  CompleteMultipartUploadArgs args;
  // The literal is split so that "ab" is not read as part of the hex escape before it.
  args.Parts = {{1, "\xff\xfe" "ab"}, {2, "e2"}};
  std::string body;
  ASSERT_NO_THROW(body = CompleteMultipartUploadBody(args));
  // With exceptions turned off, malformed text gives a discarded value, so the next check can
  // print the body instead of the test ending in a throw.
  auto j = nlohmann::json::parse(body, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << body;
  // Each invalid byte becomes one U+FFFD, which is EF BF BD in UTF-8, and the valid "ab" after
  // them is kept.
  EXPECT_EQ(j["parts"][0]["eTag"], "\xef\xbf\xbd\xef\xbf\xbd" "ab");
  EXPECT_EQ(j["parts"][1]["eTag"], "e2");
}

// The backup is tried when the primary is unavailable or unreachable, or when a 400 carries the
// code "Http400". Other refusals are the primary's real answer and must be returned without asking
// the backup.
TEST(VexClient, BackupEndpointFallOverTable) {
  struct Case {
    const char* name;
    int primaryStatus;  // 0: connection reset
    std::string primaryBody;
    bool expectBackup;
  } cases[] = {
      {"503 goes to backup", 503, "", true},
      {"Http400 goes to backup", 400, R"({"code":"Http400"})", true},
      {"transport error goes to backup", 0, "", true},
      {"404 stays", 404, "", false},
      {"403 stays", 403, "", false},
      {"other 400 stays", 400, R"({"code":"InvalidArgument"})", false},
  };
  for (const auto& c : cases) {
    MiniHttpServer primary([&](const MiniRequest&) {
      MiniReply r;
      if (c.primaryStatus == 0) {
        // The connection is dropped without an HTTP response, so the client sees a transport error
        // instead of a status.
        r.action = MiniReply::Action::Reset;
      } else {
        r.status = c.primaryStatus;
        r.reason = "Failed";
        r.body = c.primaryBody;
      }
      return r;
    });
    MiniHttpServer backup(PutReply);
    auto client = MakeClient(primary.address(), false, backup.address());
    auto r = client->PutObjectFromString("bkt", "o.txt", "payload", nullptr);
    EXPECT_EQ(r.ok(), c.expectBackup) << c.name;
    EXPECT_EQ(backup.requests().empty(), !c.expectBackup) << c.name;
    if (c.expectBackup && !backup.requests().empty()) {
      MiniRequest got = backup.requests().back();
      // The primary may already have consumed the body, so the client has to send it again from
      // the start; a body that was not rewound would arrive empty or cut.
      EXPECT_EQ(got.body, "payload") << c.name;
      EXPECT_EQ(got.path, "/bkt/o.txt") << c.name;
      // The host is a signed header, so it must name the server that is actually contacted.
      EXPECT_EQ(got.Header("Host"), backup.address()) << c.name;
      EXPECT_EQ(backup.requests().size(), 1u) << c.name;
      // The request id stays the same across endpoints, so both attempts can be traced as one
      // operation.
      EXPECT_EQ(got.Header("x-kvo-request-id"), primary.requests().front().Header("x-kvo-request-id")) << c.name;
    }
  }
}

TEST(VexClient, GetObjectRangesAndMeta) {
  const std::string content = "0123456789abcdef";
  MiniHttpServer server([&](const MiniRequest& r) {
    MiniReply rep;
    // The metadata prefix is matched without regard to case and the name is normalised, so both
    // spellings mean "Project-Name" and the first value wins. "x-kvo-metadata" lacks the dash
    // after "meta" and must not be taken for user metadata.
    rep.headers = {{"Etag", "\"e1\""},
                   {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"},
                   {"x-kvo-storage-class", "ARCHIVE"},
                   {"x-kvo-restore", "ongoing-request=\"true\""},
                   {"X-KVO-META-project-name", "tide"},
                   {"x-kvo-meta-PROJECT-NAME", "repeated: the first one counts"},
                   {"x-kvo-metadata", "not user metadata"},
                   {"Content-Language", "en"},
                   {"x-kvo-version-id", "v1"}};
    std::string range = r.Header("Range");
    if (range.empty()) {
      rep.body = content;
    } else {
      rep.status = 206;
      rep.reason = "Partial Content";
      auto dash = range.find('-');
      // "bytes=" is six characters long, so the first number starts at index 6. For "bytes=2-5"
      // this gives 2 and 5, hence "2345"; for "bytes=10-" nothing follows the dash, so the end is
      // 15, the last index.
      size_t a = std::stoul(range.substr(6, dash - 6));
      size_t b = dash + 1 < range.size() ? std::stoul(range.substr(dash + 1)) : content.size() - 1;
      rep.body = content.substr(a, b - a + 1);
      rep.headers.push_back({"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/16"});
    }
    return rep;
  });
  auto client = MakeClient(server.address());
  // No numbers means the whole object, one means from that offset to the end, and two are an
  // inclusive range.
  struct Case {
    std::vector<int64_t> ranges;
    std::string header, body;
  } cases[] = {{{}, "", content}, {{10}, "bytes=10-", "abcdef"}, {{2, 5}, "bytes=2-5", "2345"}};
  for (const auto& c : cases) {
    auto r = client->GetObject("bkt", "o", c.ranges);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*ReadAll(*r->Body), c.body);
    (void)r->Body->Close();
    EXPECT_EQ(server.requests().back().Header("Range"), c.header);
    EXPECT_EQ(r->ContentLength, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(r->ETag, "e1");
    EXPECT_EQ(r->UserMeta.at("Project-Name"), "tide");
    EXPECT_EQ(r->UserMeta.size(), 1u);
    EXPECT_EQ(r->ContentLanguage, "en");
    EXPECT_EQ(r->VersionId, "v1");
    // The server sends a restore header on each reply, but GetObject does not fill this field;
    // GetObjectMeta below does.
    EXPECT_EQ(r->KvoRestore, "");
  }
  EXPECT_EQ(client->GetObject("bkt", "").error().text(), "Get Object don't accept \"\" as a parameter");
  auto meta = client->GetObjectMeta("bkt", "o");
  ASSERT_TRUE(meta.ok()) << meta.error().text();
  EXPECT_EQ(server.requests().back().method, "HEAD");
  EXPECT_EQ(meta->StorageClass, "ARCHIVE");
  EXPECT_EQ(meta->KvoRestore, "ongoing-request=\"true\"");
  EXPECT_EQ(meta->LastModified, "Tue, 02 Jan 2024 03:04:05 GMT");
  // The reverse holds for the version id, which GetObject reports and GetObjectMeta leaves empty.
  EXPECT_EQ(meta->VersionId, "");
  // A HEAD reply has no body, so the 16 has to come from the Content-Length header.
  EXPECT_EQ(meta->ContentLength, 16);
}

// Grantee and permission are arrays in the JSON despite their singular names, so both are read
// through an index.
TEST(VexClient, GetObjectAclParsesGrants) {
  MiniHttpServer server([](const MiniRequest& r) {
    MiniReply rep;
    rep.body = R"({"accessControlList":[{"grantee":[{"id":"*"}],"permission":["READ"],
                   "condition":{"referer":{"stringLike":["*.example.org"]}},"effect":"Allow"}]})";
    return rep;
  });
  auto client = MakeClient(server.address());
  auto acl = client->GetObjectAcl("bkt", "o");
  ASSERT_TRUE(acl.ok()) << acl.error().text();
  EXPECT_EQ(server.requests().back().target, "/bkt/o?acl");
  ASSERT_EQ(acl->AccessControlList.size(), 1u);
  EXPECT_EQ(acl->AccessControlList[0].Grantee[0].Id, "*");
  EXPECT_EQ(acl->AccessControlList[0].Permission[0], "READ");
  EXPECT_EQ(acl->AccessControlList[0].Condition.Referer.StringLike[0], "*.example.org");
  EXPECT_EQ(acl->AccessControlList[0].Effect, "Allow");
}

// A download replaces the target only when it is complete. In the short row the reply stops after
// "file", 4 of 12 bytes, and must count as a failure although its status is 200.
TEST(VexClient, DownloadToFileTable) {
  struct Case {
    const char* name;
    MiniReply reply;
    bool ok;
  } cases[] = {
      {"complete", MiniReply{200, "OK", {}, "file-content", MiniReply::Action::Normal, -1}, true},
      {"short body", MiniReply{200, "OK", {}, "file", MiniReply::Action::Truncate, 12}, false},
      {"missing", MiniReply{404, "Not Found", {}, "", MiniReply::Action::Normal, -1}, false},
  };
  for (const auto& c : cases) {
    MiniHttpServer server([&](const MiniRequest&) { return c.reply; });
    auto client = MakeClient(server.address());
    std::string path = ::testing::TempDir() + "/kvo_download.txt";
    {
      // The inner scope closes the file, so the old content is on disk before the download starts.
      std::ofstream f(path);
      f << "previous good copy";
    }
    auto st = client->BasicGetObjectToFile("bkt", "o", path);
    EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << (st.ok() ? "" : st.error().text());
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    // After a failure the old copy must be intact, so the client must not truncate or write to the
    // target before the whole body has arrived.
    EXPECT_EQ(ss.str(), c.ok ? "file-content" : "previous good copy") << c.name;
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace tidemark::kvo::vex

namespace tidemark::kvo::vex {
namespace {

// Fifteen requests of three kinds must share one connection. That works only if each response is
// read to its end, including a HEAD reply that has a length but no body; leftover bytes would
// force a new connection.
TEST(VexClient, SequentialOperationsReuseOneConnection) {
  MiniHttpServer server(PutReply);
  auto client = MakeClient(server.address());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client->PutObjectFromString("bkt", "o" + std::to_string(i), "data", nullptr).ok());
    ASSERT_TRUE(client->UploadPart("bkt", "o", "u", i + 1, *NewBodyFromString("part"), nullptr).ok());
    ASSERT_TRUE(client->GetObjectMeta("bkt", "o").ok());
  }
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace tidemark::kvo::vex

namespace tidemark::kvo::vex {
namespace {

TEST(VexClient, ConcurrentRequestsKeepTheirOwnBucket) {
  MiniHttpServer server(PutReply);
  net::HttpClientOptions o;
  // The hook resolves any host name to the loopback address, so virtual hosts such as
  // "b3.bj.vexstore.com" reach the test server without DNS.
  o.dial = net::DialHook{[](const std::string&, int) -> Result<std::vector<std::string>> {
                           return std::vector<std::string>{"127.0.0.1"};
                         },
                         nullptr};
  // Declared before the client that points to it, so it is destroyed after the client.
  net::HttpClient http(o);
  VexClientConfiguration c;
  c.Ak = "AK";
  c.Sk = "SK";
  c.Endpoint = "bj.vexstore.com:" + std::to_string(server.port());
  c.Http = &http;
  auto client = *NewClientWithConfig(c);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while threads are
    // running. The other captures are references, valid because the threads are joined before the
    // test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string bucket = "b" + std::to_string(t);
        // The bucket name doubles as the body, so each recorded request carries the host it should
        // have been sent to.
        if (!client->PutObjectFromString(bucket, "k", bucket, nullptr).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto reqs = server.requests();
  // Eight threads with ten uploads each give 80, so a lost or repeated request would also show
  // here.
  ASSERT_EQ(reqs.size(), 80u);
  for (const auto& r : reqs) {
    // A bucket kept in shared client state instead of per request would let one thread's host
    // appear with another thread's body.
    EXPECT_EQ(r.Header("Host"), r.body + ".bj.vexstore.com:" + std::to_string(server.port()));
    EXPECT_EQ(r.path, "/k");
  }
}

}  // namespace
}  // namespace tidemark::kvo::vex

namespace tidemark::kvo::vex {
namespace {

// The free function gives a core client the same retry and fall-over handling without an
// object-store client around it. The context is left at its default, with no bucket, so the URI
// must reach the server unchanged.
TEST(VexClient, FreeSendRequestServesACoreClient) {
  MiniHttpServer primary([](const MiniRequest&) {
    MiniReply r;
    r.status = 502;
    r.reason = "Bad Gateway";
    return r;
  });
  MiniHttpServer backup([](const MiniRequest&) {
    MiniReply r;
    r.body = R"({"ok":true})";
    return r;
  });
  KvoClientConfiguration cfg;
  cfg.Endpoint = primary.address();
  cfg.BackupEndpoint = backup.address();
  cfg.UserAgent = "control-plane-test";
  cfg.Credentials = *NewKvoCredentials("AK", "SK");
  cfg.SignOption = DefaultSignOptions();
  KvoClient core(cfg);
  core.SetSleeper([](std::chrono::milliseconds) {});
  KvoRequest req;
  req.method = "PUT";
  req.uri = "/v1/agent";
  req.params["update"] = "";
  // This body is sent five times in total, so it has to be readable again from the start for each
  // attempt.
  req.SetBody(*NewBodyFromString("{}"));
  KvoResponse resp;
  auto st = SendRequest(core, VexServiceSettings{}, req, resp, VexContext{});
  ASSERT_TRUE(st.ok()) << st.error().text();
  // The primary gets four attempts, all answered with 502, before the backup is asked once.
  EXPECT_EQ(primary.requests().size(), 4u);
  ASSERT_EQ(backup.requests().size(), 1u);
  EXPECT_EQ(backup.requests()[0].target, "/v1/agent?update");
  EXPECT_EQ(backup.requests()[0].body, "{}");
  EXPECT_EQ(backup.requests()[0].Header("User-Agent"), "control-plane-test");
}

}  // namespace
}  // namespace tidemark::kvo::vex
