// vex-store over real sockets: signatures, session tokens, objects, ranges, multipart uploads,
// ACLs, addressing and the containment of arbitrary keys inside the data directory.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "integration/vex_store/store_fixture.h"

namespace tidemark::testsupport {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class VexStoreTest : public StoreFixture {};

// ---------------------------------------------------------------- signatures

struct AuthCase {
  const char* name;
  std::function<void(SignedRequest&)> change;
  int status;
  const char* code;  // "" for success
};

// Each row starts from the same valid GET and changes one aspect of it. A success must also return
// the stored payload, and a refusal must name the expected error code, so a request refused for
// the wrong reason fails the test.
TEST_F(VexStoreTest, SignatureIsCheckedOnEveryRequest) {
  ASSERT_EQ(Put("/bkt/signed", "payload").status, 200);
  const int64_t now = kvo::NowUTCSeconds();
  // The time rows all count from one value of now. Signed 3600 seconds ago with a lifetime of
  // 1800, a request ran out 1800 seconds ago; with 7200 it has 3600 left. The row signed 7200
  // seconds ahead is refused with a different code from the expired one.
  std::vector<AuthCase> cases = {
      {"valid", [](SignedRequest&) {}, 200, ""},
      {"unsigned", [](SignedRequest& s) { s.sign = false; }, 403, "AccessDenied"},
      {"unknown access key", [](SignedRequest& s) { s.ak = "NOPE"; }, 403, "InvalidAccessKeyId"},
      {"wrong secret", [](SignedRequest& s) { s.sk = "WRONG"; }, 403, "SignatureDoesNotMatch"},
      {"expired", [now](SignedRequest& s) { s.timestamp = now - 3600; s.expire = 1800; }, 403, "RequestExpired"},
      {"old but inside its window", [now](SignedRequest& s) { s.timestamp = now - 3600; s.expire = 7200; }, 200, ""},
      {"signed in the future", [now](SignedRequest& s) { s.timestamp = now + 7200; }, 403, "RequestTimeTooSkewed"},
      {"path changed after signing",
       [](SignedRequest& s) { s.afterSign = [](kvo::Request& r) { r.uri = "/bkt/other"; }; s.rawTarget = "/bkt/other"; },
       403, "SignatureDoesNotMatch"},
      {"query added after signing", [](SignedRequest& s) { s.afterSign = [](kvo::Request& r) { r.params["x"] = "1"; }; },
       403, "SignatureDoesNotMatch"},
      {"signed header changed",
       [](SignedRequest& s) {
         // The header is in place before signing with value 1 and goes out with value 2, so the
         // signature covers a value the store never receives.
         s.headers.push_back({"x-kvo-meta-a", "1"});
         s.afterSign = [](kvo::Request& r) { r.SetHeader("x-kvo-meta-a", "2"); };
       },
       403, "SignatureDoesNotMatch"},
      {"unsigned x-kvo header added",
       [](SignedRequest& s) { s.afterSign = [](kvo::Request& r) { r.SetHeader("x-kvo-meta-sneaky", "1"); }; }, 403,
       "AccessDenied"},
      {"unsigned other header is fine",
       [](SignedRequest& s) { s.afterSign = [](kvo::Request& r) { r.SetHeader("User-Agent", "anything"); }; }, 200, ""},
      {"request id is never signed",
       [](SignedRequest& s) { s.afterSign = [](kvo::Request& r) { r.SetHeader("x-kvo-request-id", "rid-1"); }; }, 200,
       ""},
      {"presigned: authorization as query parameter",
       [](SignedRequest& s) {
         // Moves the finished signature from the header to the query. This works because
         // BuildRequest encodes r.params after afterSign has run, which also percent-encodes the
         // value. Erasing the header leaves the query as the sole place to find it.
         s.afterSign = [](kvo::Request& r) {
           r.params["authorization"] = *r.Header("Authorization");
           r.headers.erase("Authorization");
         };
       },
       200, ""},
      {"malformed authorization",
       [](SignedRequest& s) { s.afterSign = [](kvo::Request& r) { r.SetHeader("Authorization", "kvo-auth-v1/AK1"); }; },
       403, "AccessDenied"},
      {"signature bytes flipped",
       [](SignedRequest& s) {
         // Replacing one character keeps the length and layout of the header, so the refusal has
         // to come from comparing signatures and not from parsing. A final '0' becomes '1' and
         // anything else becomes '0', so the value is sure to differ.
         s.afterSign = [](kvo::Request& r) {
           std::string a = *r.Header("Authorization");
           a.back() = a.back() == '0' ? '1' : '0';
           r.SetHeader("Authorization", a);
         };
       },
       403, "SignatureDoesNotMatch"},
      {"host not signed",
       [](SignedRequest& s) {
         // Cuts the five characters "host;" out of the Authorization value. The expected code is
         // AccessDenied and not SignatureDoesNotMatch, so the absence of the host must be noticed
         // in its own right. If the text were not found, the header would go out intact and the
         // row would fail.
         s.afterSign = [](kvo::Request& r) {
           std::string a = *r.Header("Authorization");
           size_t pos = a.find("host;");
           if (pos != std::string::npos) a.erase(pos, 5);
           r.SetHeader("Authorization", a);
         };
       },
       403, "AccessDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedRequest s;
    s.uri = "/bkt/signed";
    c.change(s);
    auto r = Do(s);
    // Stops on a transport error first, since status and body mean nothing without an answer.
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "payload");
    } else {
      EXPECT_EQ(ErrorCode(r), c.code) << r.body;
      EXPECT_EQ(r.HeaderOr("Content-Type"), "application/json");
    }
  }
}

// The follow-up read is correctly signed, so its 404 shows that the refused body was not stored,
// rather than that the reader was refused as well.
TEST_F(VexStoreTest, RefusedWritesStoreNothing) {
  SignedRequest s;
  s.method = "PUT";
  s.uri = "/bkt/never";
  s.body = "data";
  s.sk = "WRONG";
  EXPECT_EQ(Do(s).status, 403);
  EXPECT_EQ(Get("/bkt/never").status, 404);
}

// The credentials file gives AK2 a session token and AK1 none. AK2 must therefore present exactly
// TOKEN2, in a header or in the query, while AK1 works without one.
TEST_F(VexStoreTest, SessionTokenRules) {
  ASSERT_EQ(Put("/bkt/tok", "t").status, 200);
  struct Case {
    const char* name;
    std::string ak, sk, token;
    bool tokenInQuery;
    int status;
    const char* code;
  };
  std::vector<Case> cases = {
      {"temporary key with its token", "AK2", "SK2", "TOKEN2", false, 200, ""},
      {"token as query parameter", "AK2", "SK2", "TOKEN2", true, 200, ""},
      {"temporary key without token", "AK2", "SK2", "", false, 403, "InvalidSecurityToken"},
      {"temporary key with a wrong token", "AK2", "SK2", "TOKEN3", false, 403, "InvalidSecurityToken"},
      {"long-term key needs none", "AK1", "SK1", "", false, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedRequest s;
    s.uri = "/bkt/tok";
    s.ak = c.ak;
    s.sk = c.sk;
    // The token is put in the parameters before signing, so the signature covers it there too.
    if (c.tokenInQuery) {
      s.params["x-kvo-security-token"] = c.token;  // the signer then adds no header
    }
    s.token = c.token;
    auto r = Do(s);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorCode(r), c.code);
  }
}

// The token is the right one for AK2 but is added after signing. The AccessDenied code, unlike the
// InvalidSecurityToken expected for a missing or wrong token, shows that the refusal is about the
// header not being signed.
TEST_F(VexStoreTest, TokenHeaderMustBeSigned) {
  SignedRequest s;
  s.uri = "/bkt/x";
  s.ak = "AK2";
  s.sk = "SK2";
  s.afterSign = [](kvo::Request& r) { r.SetHeader("x-kvo-security-token", "TOKEN2"); };
  auto r = Do(s);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorCode(r), "AccessDenied");
}

// ---------------------------------------------------------------- objects

TEST_F(VexStoreTest, PutKeepsHeadersAndHeadReturnsThem) {
  const std::string body = "hello, store";
  // One metadata name is sent in mixed case and looked up in lower case below, so its spelling
  // must not matter to a client. The fixture also adds a Content-Md5, which HEAD is expected to
  // return.
  auto put = Put("/bkt/dir/file.txt", body,
                 {{"Content-Type", "text/plain"},
                  {"Cache-Control", "no-cache"},
                  {"Content-Disposition", "attachment; filename=f.txt"},
                  {"Expires", "Wed, 21 Oct 2037 07:28:00 GMT"},
                  {"x-kvo-storage-class", "STANDARD_IA"},
                  {"x-kvo-acl", "public-read"},
                  {"x-kvo-tagging", "a=1&b=2"},
                  {"X-Kvo-Meta-Owner", "alice"},
                  {"x-kvo-meta-note", "two words"}});
  ASSERT_EQ(put.status, 200) << put.body;
  // For an object written by a single PUT, the ETag is the hex MD5 of the body inside double
  // quotes, and the quotes are part of the header value.
  EXPECT_EQ(put.HeaderOr("ETag"), "\"" + Md5Hex(body) + "\"");

  auto head = Head("/bkt/dir/file.txt");
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD reports the size of the object although its own body is empty.
  EXPECT_EQ(head.HeaderOr("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(head.HeaderOr("ETag"), "\"" + Md5Hex(body) + "\"");
  EXPECT_EQ(head.HeaderOr("Content-Type"), "text/plain");
  EXPECT_EQ(head.HeaderOr("Cache-Control"), "no-cache");
  EXPECT_EQ(head.HeaderOr("Content-Disposition"), "attachment; filename=f.txt");
  EXPECT_EQ(head.HeaderOr("Expires"), "Wed, 21 Oct 2037 07:28:00 GMT");
  EXPECT_EQ(head.HeaderOr("x-kvo-storage-class"), "STANDARD_IA");
  EXPECT_EQ(head.HeaderOr("x-kvo-meta-owner"), "alice");
  EXPECT_EQ(head.HeaderOr("x-kvo-meta-note"), "two words");
  EXPECT_EQ(head.HeaderOr("x-kvo-tagging"), "a=1&b=2");
  // The count comes from the tag string: "a=1&b=2" holds two pairs.
  EXPECT_EQ(head.HeaderOr("x-kvo-tagging-count"), "2");
  EXPECT_EQ(head.HeaderOr("Content-Md5"), util::Base64Encode(util::Md5(body)));
  // An object that never had a restore state set must not show the header at all, not even an
  // empty one.
  EXPECT_FALSE(head.Header("x-kvo-restore").has_value());
  auto lm = util::ParseRFC1123(head.HeaderOr("Last-Modified"));
  ASSERT_TRUE(lm.ok()) << head.HeaderOr("Last-Modified");
  // Two minutes of slack in either direction absorb a slow run while still catching a wrong time
  // zone or a wrong unit.
  EXPECT_LE(std::abs(*lm - kvo::NowUTCSeconds()), 120);

  auto get = Get("/bkt/dir/file.txt");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.body, body);
  EXPECT_EQ(get.HeaderOr("x-kvo-meta-owner"), "alice");
}

// No optional header is sent here, so the values read back are the ones the store fills in itself.
TEST_F(VexStoreTest, DefaultsForAPlainPut) {
  SignedRequest s;
  s.method = "PUT";
  s.uri = "/bkt/plain";
  s.body = "x";
  ASSERT_EQ(Do(s).status, 200);
  auto head = Head("/bkt/plain");
  EXPECT_EQ(head.HeaderOr("x-kvo-storage-class"), "STANDARD");
  EXPECT_EQ(head.HeaderOr("x-kvo-object-type"), "Normal");
  EXPECT_EQ(head.HeaderOr("Content-Type"), "application/octet-stream");
  EXPECT_EQ(head.HeaderOr("Content-Length"), "1");
}

// A key ending in a slash is an ordinary object with an empty body. BuildRequest sends no
// Content-Md5 for it and adds an unsigned Content-Length of 0.
TEST_F(VexStoreTest, EmptyObjectAndOverwrite) {
  ASSERT_EQ(Put("/bkt/folder/", "").status, 200);
  auto get = Get("/bkt/folder/");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.HeaderOr("Content-Length"), "0");

  ASSERT_EQ(Put("/bkt/over", "first version").status, 200);
  ASSERT_EQ(Put("/bkt/over", "second").status, 200);
  EXPECT_EQ(Get("/bkt/over").body, "second");
  // The first version's bytes are gone from disk: one data file per object.
  size_t dataFiles = 0;
  // Counts regular files whose direct parent is a directory called data. Two objects exist at this
  // point, "folder/" and "over", so the total is 2 and the empty object has a file as well. A
  // leftover first version of "over" would make it 3.
  for (auto& e : fs::recursive_directory_iterator(dataDir_ + "/buckets")) {
    if (e.is_regular_file() && e.path().parent_path().filename() == "data") ++dataFiles;
  }
  EXPECT_EQ(dataFiles, 2u);
}

// A digest that can be read but does not match gives BadDigest, while one that is no MD5 at all
// gives InvalidDigest.
TEST_F(VexStoreTest, ContentMd5IsVerified) {
  struct Case {
    const char* name;
    std::string md5;
    int status;
    const char* code;
  };
  const std::string body = "checked body";
  // The last row is valid Base64, but it decodes to the 5 bytes of "short" where an MD5 has 16.
  std::vector<Case> cases = {
      {"matching", util::Base64Encode(util::Md5(body)), 200, ""},
      {"other content's digest", util::Base64Encode(util::Md5("something else")), 400, "BadDigest"},
      {"not base64", "!!!notbase64!!!", 400, "InvalidDigest"},
      {"wrong length", util::Base64Encode("short"), 400, "InvalidDigest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedRequest s;
    s.method = "PUT";
    // Each row writes to its own key, so the read at the end tells whether this very body was
    // stored. The names contain spaces and an apostrophe, which BuildRequest encodes.
    s.uri = std::string("/bkt/md5-") + c.name;
    s.body = body;
    // The fixture would otherwise set the correct digest itself. The header under test goes in
    // through headers and is set before signing, so a refusal concerns the digest and not the
    // signature.
    s.contentMd5 = false;
    s.headers = {{"Content-Md5", c.md5}};
    auto r = Do(s);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorCode(r), c.code);
    EXPECT_EQ(Get(s.uri).status, c.status == 200 ? 200 : 404);
  }
}

// The accepted rows are there to show that the refusals depend on the value and not on the mere
// presence of the header.
TEST_F(VexStoreTest, InvalidStorageClassAndAclAreRefused) {
  struct Case {
    std::string header, value;
    int status;
    const char* code;
  };
  std::vector<Case> cases = {
      {"x-kvo-storage-class", "GLACIER", 400, "InvalidStorageClass"},
      {"x-kvo-storage-class", "ARCHIVE", 200, ""},
      {"x-kvo-storage-class", "MAZ_STANDARD_IA", 200, ""},
      {"x-kvo-acl", "everyone", 400, "InvalidArgument"},
      {"x-kvo-acl", "public-read-write", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + "=" + c.value);
    // The value is part of the key, so no row overwrites the object of another.
    auto r = Put("/bkt/opt-" + c.value, "b", {{c.header, c.value}});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorCode(r), c.code);
  }
}

TEST_F(VexStoreTest, MissingObjectGives404) {
  auto get = Get("/bkt/missing");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(ErrorCode(get), "NoSuchKey");
  auto head = Head("/bkt/missing");
  EXPECT_EQ(head.status, 404);
  // A 404 to a HEAD must still be a well-formed answer. An error here would mean that the client
  // could not read it to its end.
  EXPECT_TRUE(head.error.empty()) << head.error;
}

// Covers three outcomes: a satisfiable range gives 206, a range with no byte inside the object
// gives 416, and a header that is malformed, uses another unit or lists several ranges gives the
// whole object with 200.
TEST_F(VexStoreTest, RangedGet) {
  ASSERT_EQ(Put("/bkt/digits", "0123456789").status, 200);
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  std::vector<Case> cases = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=10-20", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=0-1,3-4", 200, "0123456789", ""},  // several ranges: the whole object
      {"bytes=5-2", 200, "0123456789", ""},      // invalid: ignored
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=abc", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = Get("/bkt/digits", {{"Range", c.range}});
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.status, c.status);
    // On 416 the body holds the JSON error, so it is checked by its code and not against the empty
    // string in the table.
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 416) {
      EXPECT_EQ(ErrorCode(r), "InvalidRange");
    }
    // The rows answered with 200 expect "", meaning that a full answer carries no Content-Range.
    EXPECT_EQ(r.HeaderOr("Content-Range"), c.contentRange);
  }
}

TEST_F(VexStoreTest, LargeBodyRoundTripsThroughTheSpool) {
  // The size is 3145745 bytes. The extra 17 keep it off a round block size, so a short last read
  // or write is exercised too.
  std::string body(3 * 1024 * 1024 + 17, '\0');
  // The first term repeats every 256 bytes and the second changes every 512, so the whole pattern
  // repeats only every 131072 bytes. Blocks that were swapped, lost or sent twice at smaller
  // distances therefore change the content and not just the length.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 9));
  auto put = Put("/bkt/large.bin", body);
  ASSERT_EQ(put.status, 200) << put.body;
  auto get = Get("/bkt/large.bin");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.body.size(), body.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data; the size
  // check above gives the readable hint.
  EXPECT_TRUE(get.body == body);
  auto mid = Get("/bkt/large.bin", {{"Range", "bytes=2000000-2000099"}});
  // Both ends of a byte range are inclusive, so 2000000-2000099 is 100 bytes.
  EXPECT_EQ(mid.body, body.substr(2000000, 100));
  // Nothing stays behind in the spool directory.
  EXPECT_TRUE(fs::is_empty(dataDir_ + "/.spool"));
}

TEST_F(VexStoreTest, DeleteRemovesTheObject) {
  ASSERT_EQ(Put("/bkt/gone", "x").status, 200);
  SignedRequest s;
  s.method = "DELETE";
  s.uri = "/bkt/gone";
  EXPECT_EQ(Do(s).status, 204);
  EXPECT_EQ(Get("/bkt/gone").status, 404);
}

// ---------------------------------------------------------------- multipart

class MultipartTest : public StoreFixture {
 protected:
  // Opens an upload and returns its id, or "" when the answer has none, so callers should check it
  // before going on. The empty "uploads" parameter is sent as a bare "?uploads".
  std::string Initiate(const std::string& uri, std::vector<std::pair<std::string, std::string>> headers = {}) {
    SignedRequest s;
    s.method = "POST";
    s.uri = uri;
    s.params["uploads"] = "";
    s.headers = std::move(headers);
    auto r = Do(s);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.contains("uploadId")) return "";
    // Searching from index 1 skips the leading slash and finds the one after the bucket. For
    // "/bkt/multi/object.bin" that is index 4, which leaves "multi/object.bin". This needs a
    // path-style uri.
    EXPECT_EQ(j["key"], uri.substr(uri.find('/', 1) + 1));
    return j["uploadId"].get<std::string>();
  }

  // The part number is a string so that tests can send values such as "1x". The ETag header of the
  // answer has to be kept, because Complete must list it.
  RawResponse UploadPart(const std::string& uri, const std::string& uploadId, const std::string& partNumber,
                         const std::string& body) {
    SignedRequest s;
    s.method = "PUT";
    s.uri = uri;
    s.params["uploadId"] = uploadId;
    s.params["partNumber"] = partNumber;
    s.body = body;
    return Do(s);
  }

  // The body is passed as plain text so that broken JSON can be sent as well. Headers given here
  // are signed along with the rest, like those of Initiate.
  RawResponse Complete(const std::string& uri, const std::string& uploadId, const std::string& body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    SignedRequest s;
    s.method = "POST";
    s.uri = uri;
    s.params["uploadId"] = uploadId;
    s.body = body;
    s.headers = std::move(headers);
    return Do(s);
  }

  // Keeps the parts in the order given, without sorting or removing duplicates, because the
  // refusal tests depend on sending bad lists. Setting the array first makes an empty list come
  // out as "parts":[] instead of leaving the field out.
  static std::string PartsJson(const std::vector<std::pair<int, std::string>>& parts) {
    json j;
    j["parts"] = json::array();
    for (const auto& [n, e] : parts) j["parts"].push_back({{"partNumber", n}, {"eTag", e}});
    return j.dump();
  }
};

TEST_F(MultipartTest, RoundTrip) {
  const std::string uri = "/bkt/multi/object.bin";
  std::string id = Initiate(uri, {{"Content-Type", "video/mp4"}, {"x-kvo-storage-class", "COLD"}});
  ASSERT_FALSE(id.empty());
  std::vector<std::string> parts = {std::string(70000, 'a'), std::string(1500000, 'b'), "tail"};
  // Sized before the threads start, so that each one writes to its own element. Appending from
  // several threads would need a lock and would lose the ascending order that completion requires.
  std::vector<std::pair<int, std::string>> done(parts.size());
  // Parts arrive in any order and in parallel.
  std::vector<std::thread> threads;
  for (int i = static_cast<int>(parts.size()) - 1; i >= 0; --i) {
    // The index is captured by value, since the loop goes on changing i while the threads run. The
    // rest is captured by reference, which holds because the threads are joined before those
    // variables go away.
    threads.emplace_back([&, i] {
      auto r = UploadPart(uri, id, std::to_string(i + 1), parts[i]);
      EXPECT_EQ(r.status, 200) << r.body;
      done[i] = {i + 1, r.HeaderOr("ETag")};
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(done[i].second, "\"" + Md5Hex(parts[i]) + "\"");

  // Object headers may come at either end of an upload: the content type and storage class were
  // given to Initiate and this metadata to Complete. The HEAD further down expects to see both
  // sets.
  auto c = Complete(uri, id, PartsJson(done), {{"x-kvo-meta-origin", "multipart"}, {"x-kvo-content-crc32", "12345"}});
  ASSERT_EQ(c.status, 200) << c.body;
  auto j = json::parse(c.body);
  std::string md5s;
  // The ETag of a multipart object is not the MD5 of its content. The digests of the parts are
  // joined as util::Md5 returns them, not as hex, then hashed again, and "-3" gives the number of
  // parts.
  for (const auto& p : parts) md5s += util::Md5(p);
  EXPECT_EQ(j["eTag"], util::HexEncode(util::Md5(md5s)) + "-3");
  EXPECT_EQ(j["bucket"], "bkt");
  EXPECT_EQ(j["key"], "multi/object.bin");
  EXPECT_EQ(c.HeaderOr("x-kvo-content-crc32"), "12345");

  // Part 1 fills offsets 0 to 69999, part 2 runs from 70000 to 1569999 and part 3 from 1570000 to
  // 1570003. So 69990-70009 takes 10 bytes from each side of a boundary, and 69999-1570001 takes
  // the last byte of part 1, the whole of part 2 and two bytes of part 3.
  const std::string whole = parts[0] + parts[1] + parts[2];
  auto get = Get(uri);
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.body.size(), whole.size());
  EXPECT_TRUE(get.body == whole);
  // Ranges inside one part and across part boundaries.
  for (std::pair<uint64_t, uint64_t> r : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, 9}, {69990, 70009}, {69999, 1570001}, {whole.size() - 6, whole.size() - 1}, {1570000, 1570003}}) {
    SCOPED_TRACE(std::to_string(r.first) + "-" + std::to_string(r.second));
    auto part = Get(uri, {{"Range", "bytes=" + std::to_string(r.first) + "-" + std::to_string(r.second)}});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == whole.substr(r.first, r.second - r.first + 1));
  }
  auto head = Head(uri);
  EXPECT_EQ(head.HeaderOr("Content-Type"), "video/mp4");
  EXPECT_EQ(head.HeaderOr("x-kvo-storage-class"), "COLD");
  EXPECT_EQ(head.HeaderOr("x-kvo-meta-origin"), "multipart");
  EXPECT_EQ(head.HeaderOr("x-kvo-object-type"), "Multipart");
  EXPECT_TRUE(fs::is_empty(dataDir_ + "/uploads"));

  // The parts became the object's files; replacing the object removes them all.
  auto dataFiles = [&] {
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(dataDir_ + "/buckets")) {
      n += e.is_regular_file() && e.path().parent_path().filename() == "data";
    }
    return n;
  };
  // Three parts make three files, which means that completion does not merge them into one. A
  // plain PUT over the same key then has to leave a single file.
  EXPECT_EQ(dataFiles(), 3u);
  ASSERT_EQ(Put(uri, "small now").status, 200);
  EXPECT_EQ(dataFiles(), 1u);
  EXPECT_EQ(Get(uri).body, "small now");
}

// The rows all use one upload id, so a refused completion must leave the upload and its parts
// untouched. The valid completion after the loop proves that it did.
TEST_F(MultipartTest, CompletionRefusals) {
  const std::string uri = "/bkt/refusals";
  std::string id = Initiate(uri);
  ASSERT_FALSE(id.empty());
  std::string e1 = UploadPart(uri, id, "1", "part one").HeaderOr("ETag");
  std::string e2 = UploadPart(uri, id, "2", "part two").HeaderOr("ETag");
  ASSERT_FALSE(e1.empty());
  ASSERT_FALSE(e2.empty());
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  };
  // Part numbers must rise strictly, so a repeated number counts as a wrong order. The wrong-etag
  // row lists the tag of part 2 for part 1. The last row is valid JSON whose partNumber is a
  // string, which is refused as malformed rather than converted.
  std::vector<Case> cases = {
      {"no parts", PartsJson({}), 400, "InvalidPart"},
      {"descending", PartsJson({{2, e2}, {1, e1}}), 400, "InvalidPartOrder"},
      {"repeated", PartsJson({{1, e1}, {1, e1}}), 400, "InvalidPartOrder"},
      {"unknown part", PartsJson({{1, e1}, {3, e2}}), 400, "InvalidPart"},
      {"wrong etag", PartsJson({{1, e2}, {2, e2}}), 400, "InvalidPart"},
      {"not json", "{parts:", 400, "MalformedRequestBody"},
      {"wrong shape", R"({"parts":[{"partNumber":"1","eTag":"x"}]})", 400, "MalformedRequestBody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Complete(uri, id, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorCode(r), c.code);
  }
  // Etags without quotes are accepted too; a subset of the parts makes the object.
  std::string bare = e1.substr(1, e1.size() - 2);
  // Only part 1 is listed, so the object is "part one" and the uploaded part 2 does not appear in
  // it.
  auto ok = Complete(uri, id, PartsJson({{1, bare}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Get(uri).body, "part one");
  // The upload is finished: it can be neither completed nor extended again.
  EXPECT_EQ(ErrorCode(Complete(uri, id, PartsJson({{1, e1}}))), "NoSuchUpload");
  EXPECT_EQ(UploadPart(uri, id, "3", "late").status, 404);
}

// Two workers holding one upload may send the same part and complete it at the same time: one
// completion builds the object, every other finds the upload gone; none sees half of it.
TEST_F(MultipartTest, CrossingCompletionsBuildOneObject) {
  const std::vector<std::string> parts = {std::string(300000, 'x'), std::string(200000, 'y'), "end"};
  const std::string whole = parts[0] + parts[1] + parts[2];
  // Whether the requests really cross depends on timing, so the race is run twelve times, each on
  // a new key.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::string uri = "/bkt/crossing-" + std::to_string(round);
    std::string id = Initiate(uri);
    ASSERT_FALSE(id.empty());
    std::vector<std::pair<int, std::string>> done;
    for (size_t i = 0; i < parts.size(); ++i) {
      done.emplace_back(static_cast<int>(i + 1), UploadPart(uri, id, std::to_string(i + 1), parts[i]).HeaderOr("ETag"));
    }
    const std::string list = PartsJson(done);
    // Sized up front so that each thread fills its own slot without a lock; the results are judged
    // after the joins.
    std::vector<int> statuses(6);
    std::vector<std::string> codes(6);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < statuses.size(); ++t) {
      threads.emplace_back([&, t] {
        // Odd threads send part 2 again before completing. The bytes are the same, so the ETag in
        // the shared list stays correct whichever copy is used. The upload may already have been
        // completed by then, so NoSuchUpload is as good an answer as 200.
        if (t % 2 == 1) {
          // A part sent again with the same bytes while the others complete.
          auto r = UploadPart(uri, id, "2", parts[1]);
          EXPECT_TRUE(r.status == 200 || ErrorCode(r) == "NoSuchUpload") << r.status << " " << r.body;
        }
        auto r = Complete(uri, id, list);
        statuses[t] = r.status;
        codes[t] = r.status == 200 ? "" : ErrorCode(r);
      });
    }
    for (auto& th : threads) th.join();
    int built = 0;
    for (size_t t = 0; t < statuses.size(); ++t) {
      if (statuses[t] == 200) {
        ++built;
      } else {
        // A losing completion must see the upload as gone. A code such as InvalidPart would mean
        // that it had looked at parts while the winner was taking them.
        EXPECT_EQ(codes[t], "NoSuchUpload") << statuses[t];
      }
    }
    EXPECT_EQ(built, 1);
    auto get = Get(uri);
    EXPECT_EQ(get.status, 200);
    // The status alone would not reveal a mixed or truncated object, so the content is compared
    // with the joined parts.
    EXPECT_TRUE(get.body == whole);
  }
  EXPECT_TRUE(fs::is_empty(dataDir_ + "/uploads"));
}

TEST_F(MultipartTest, AbortAndUnknownUploads) {
  const std::string uri = "/bkt/aborted";
  std::string id = Initiate(uri);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(UploadPart(uri, id, "1", "data").status, 200);
  SignedRequest abort;
  abort.method = "DELETE";
  abort.uri = uri;
  abort.params["uploadId"] = id;
  EXPECT_EQ(Do(abort).status, 204);
  // The same request again finds nothing to abort and gets 404, not a second 204.
  EXPECT_EQ(Do(abort).status, 404);
  EXPECT_EQ(Get(uri).status, 404);
  // Checked before the next Initiate, which opens a new upload.
  EXPECT_TRUE(fs::is_empty(dataDir_ + "/uploads"));

  std::string other = Initiate("/bkt/other-key");
  struct Case {
    const char* name;
    std::string uri, uploadId, partNumber;
    int status;
    const char* code;
  };
  // An upload id is bound to its key, so the id of other-key does not work for this uri. The part
  // number rows use a matching key and id, so that the number is the one thing left to refuse.
  // They pin the range down to 1 through 10000, and "1x" shows that trailing characters are not
  // ignored.
  std::vector<Case> cases = {
      {"traversal as upload id", uri, "../../../etc", "1", 404, "NoSuchUpload"},
      {"unknown hex id", uri, std::string(32, 'a'), "1", 404, "NoSuchUpload"},
      {"upload of another key", uri, other, "1", 404, "NoSuchUpload"},
      {"part number zero", "/bkt/other-key", other, "0", 400, "InvalidArgument"},
      {"part number too big", "/bkt/other-key", other, "10001", 400, "InvalidArgument"},
      {"part number not a number", "/bkt/other-key", other, "1x", 400, "InvalidArgument"},
      {"part number 10000", "/bkt/other-key", other, "10000", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UploadPart(c.uri, c.uploadId, c.partNumber, "bytes");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorCode(r), c.code);
  }
}

TEST_F(MultipartTest, MinimumPartSizeWhenConfigured) {
  // Restarts the store with a minimum of 100 bytes. The other multipart tests run without the
  // option and complete uploads with much smaller parts.
  StartStore({"--min-part-size", "100"});
  const std::string uri = "/bkt/small-parts";
  std::string id = Initiate(uri);
  std::string e1 = UploadPart(uri, id, "1", std::string(99, 'x')).HeaderOr("ETag");
  std::string e2 = UploadPart(uri, id, "2", "last may be small").HeaderOr("ETag");
  // Part 1 is one byte short at 99. Part 2 has 17 bytes but is the last one listed, and the last
  // part is exempt.
  auto r = Complete(uri, id, PartsJson({{1, e1}, {2, e2}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorCode(r), "EntityTooSmall");
  // Sending part 1 again replaces the earlier copy under the same id. Exactly 100 bytes is
  // accepted, so the limit is inclusive, and the upload has outlived the refused completion.
  std::string e1b = UploadPart(uri, id, "1", std::string(100, 'x')).HeaderOr("ETag");
  EXPECT_EQ(Complete(uri, id, PartsJson({{1, e1b}, {2, e2}})).status, 200);
}

// ---------------------------------------------------------------- ACL

TEST_F(VexStoreTest, AclAsJson) {
  struct Case {
    std::string acl;
    std::vector<std::string> publicPermissions;
  };
  // An empty acl means that the header is not sent at all, and the result must be the same as for
  // private.
  std::vector<Case> cases = {{"", {}}, {"private", {}}, {"public-read", {"READ"}}, {"public-read-write", {"READ", "WRITE"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("acl=" + c.acl);
    std::string uri = "/bkt/acl-" + (c.acl.empty() ? std::string("none") : c.acl);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.acl.empty()) h.push_back({"x-kvo-acl", c.acl});
    ASSERT_EQ(Put(uri, "x", h).status, 200);
    SignedRequest s;
    s.uri = uri;
    s.params["acl"] = "";
    auto r = Do(s);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    auto& list = j["accessControlList"];
    ASSERT_TRUE(list.is_array());
    // The first entry is the owner, here the key AK1 that signed the PUT. A second entry for
    // everyone, with the id "*", appears only when the ACL grants public access.
    ASSERT_EQ(list.size(), c.publicPermissions.empty() ? 1u : 2u);
    EXPECT_EQ(list[0]["grantee"][0]["id"], "AK1");
    EXPECT_EQ(list[0]["permission"], json::array({"FULL_CONTROL"}));
    EXPECT_EQ(list[0]["effect"], "Allow");
    if (!c.publicPermissions.empty()) {
      EXPECT_EQ(list[1]["grantee"][0]["id"], "*");
      // The vector becomes a JSON array, so the order of the permissions is compared too.
      EXPECT_EQ(list[1]["permission"], json(c.publicPermissions));
    }
  }
  // Asking for the ACL of a key that does not exist must give 404 and not a default list.
  SignedRequest missing;
  missing.uri = "/bkt/acl-missing";
  missing.params["acl"] = "";
  EXPECT_EQ(Do(missing).status, 404);
}

// ---------------------------------------------------------------- addressing and containment

TEST_F(VexStoreTest, VirtualHostAndPathStyleNameTheSameObject) {
  // The store listens on a port chosen at start, so the port in the Host header has to be read
  // from the running process.
  std::string port = std::to_string(store_->port());
  SignedRequest s;
  s.method = "PUT";
  s.uri = "/photos/cat.jpg";
  // Only the Host header changes; Do still connects to the local address, so the name is never
  // looked up. The bucket is the first label of the host, and the whole path after its leading
  // slash is the key.
  s.host = "bkt.bj.vexstore.com:" + port;
  s.body = "meow";
  ASSERT_EQ(Do(s).status, 200);
  EXPECT_EQ(Get("/bkt/photos/cat.jpg").body, "meow");

  struct Case {
    std::string host, uri;
    int status;
  };
  // The last row looks for the key "bkt/photos/cat.jpg" inside bucket bkt, which was never
  // written, hence 404. The first two rows show that the port and the letter case of the host make
  // no difference.
  std::vector<Case> cases = {
      {"bkt.bj.vexstore.com:" + port, "/photos/cat.jpg", 200},  // virtual host
      {"BKT.BJ.VEXSTORE.COM", "/photos/cat.jpg", 200},           // names are case-insensitive
      {"bj.vexstore.com:" + port, "/bkt/photos/cat.jpg", 200},   // regional host: path style
      {"127.0.0.1:" + port, "/bkt/photos/cat.jpg", 200},         // IP: path style
      {"example.org", "/bkt/photos/cat.jpg", 200},               // other host: path style
      {"bkt.bj.vexstore.com", "/bkt/photos/cat.jpg", 404},       // virtual host keeps the whole path as key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.uri);
    SignedRequest g;
    g.uri = c.uri;
    g.host = c.host;
    auto r = Do(g);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "meow");
    }
  }
}

TEST_F(VexStoreTest, CustomServiceDomain) {
  // The domain option replaces the suffix by which virtual hosts are recognised. In
  // b1.r1.store.test the bucket is b1, as the path-style read of "/b1/k" confirms.
  StartStore({"--domain", "store.test"});
  SignedRequest s;
  s.method = "PUT";
  s.uri = "/k";
  s.host = "b1.r1.store.test";
  s.body = "v";
  ASSERT_EQ(Do(s).status, 200);
  EXPECT_EQ(Get("/b1/k").body, "v");
}

TEST_F(VexStoreTest, ArbitraryKeysStayInsideTheDataDirectory) {
  // A sibling of the data directory that a traversal would reach.
  fs::create_directories(root_ + "/outside");
  // The keys are literal text and not paths to be resolved, so "/bkt/.." names an object called
  // "..". The explicit length of 8 keeps the zero byte that would otherwise end the string. "%25"
  // is part of a key and goes out as "%2525". Two rows use bucket names that look like
  // directories, ".." and ".spool".
  std::vector<std::pair<std::string, std::string>> objects = {
      {"/bkt/../../outside/escape", "1"},
      {"/bkt/..", "2"},
      {"/bkt/../x", "3"},
      {"/bkt/a/../../b", "4"},
      {"/bkt//double//slash", "5"},
      {"/../outside/k", "6"},
      {"/bkt/" + std::string("nul\0byte", 8), "7"},
      {"/bkt/\xff\xfe not utf-8", "8"},
      {"/bkt/spaces and %25 percent ?&=+", "9"},
      {"/.spool/k", "10"},
      {"/bkt/" + std::string(1000, 'k'), "11"},
  };
  for (const auto& [uri, body] : objects) {
    SCOPED_TRACE(uri);
    auto r = Put(uri, body);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Reading starts only after all the writes are done. The bodies differ, so two keys falling on
  // the same file would show up as one object returning the content of another.
  for (const auto& [uri, body] : objects) {
    SCOPED_TRACE(uri);
    auto r = Get(uri);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
  }
  EXPECT_TRUE(fs::is_empty(root_ + "/outside"));
  // Every file the store wrote is under the data directory, named by digests only.
  std::set<std::string> topLevel;
  for (auto& e : fs::directory_iterator(root_)) topLevel.insert(e.path().filename().string());
  // Comparing the whole set catches any stray entry beside the data directory, not only one inside
  // "outside".
  EXPECT_EQ(topLevel, (std::set<std::string>{"credentials", "data", "outside"}));
  for (auto& e : fs::recursive_directory_iterator(dataDir_)) {
    std::string name = e.path().filename().string();
    for (char ch : name) {
      // No part of a key may show up in a file name: slashes, spaces, percent signs and raw bytes
      // would all fail this check. The cast is needed because isalnum is undefined for negative
      // char values.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-') << name;
    }
  }
  // The key itself has 1025 characters, without the bucket, and is refused, while the 1000
  // characters above were accepted.
  auto tooLong = Put("/bkt/" + std::string(1025, 'k'), "x");
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(ErrorCode(tooLong), "KeyTooLongError");
}

TEST_F(VexStoreTest, ObjectsSurviveARestart) {
  ASSERT_EQ(Put("/bkt/persist", "still here", {{"x-kvo-meta-k", "v"}}).status, 200);
  // Starts a new process over the same data directory, so both the content and the metadata must
  // have come from disk.
  StartStore();
  auto r = Get("/bkt/persist");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "still here");
  EXPECT_EQ(r.HeaderOr("x-kvo-meta-k"), "v");
}

TEST_F(VexStoreTest, ManyConnectionsAtOnce) {
  // Makes 96 PUT and GET pairs in total. The threads only count their successes, and the single
  // check after the joins compares the sum.
  constexpr int kThreads = 12, kPerThread = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads keep one connection alive for all their requests.
      RawConn keep;
      // Even threads connect once and reuse the connection. Odd ones leave it closed, so the
      // open() test below sends them through Do, which connects anew for each request.
      if (t % 2 == 0) keep.Connect(store_->host(), store_->port());
      for (int i = 0; i < kPerThread; ++i) {
        std::string uri = "/bkt/c/" + std::to_string(t) + "/" + std::to_string(i);
        // The body contains the uri, so an answer meant for another thread or another request
        // would not match.
        std::string body = "body " + uri;
        SignedRequest put;
        put.method = "PUT";
        put.uri = uri;
        put.body = body;
        SignedRequest get;
        get.uri = uri;
        RawResponse p, g;
        if (keep.open()) {
          // Sending both requests over one connection also checks that the end of the first answer
          // is found exactly; leftover bytes would spoil the second.
          p = keep.RoundTrip(BuildRequest(put, Address()));
          g = keep.RoundTrip(BuildRequest(get, Address()));
        } else {
          p = Do(put);
          g = Do(get);
        }
        if (p.status == 200 && g.status == 200 && g.body == body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kPerThread);
}

// ---------------------------------------------------------------- archived objects (admin state)

TEST_F(VexStoreTest, ArchivedObjectsNeedARestoredCopy) {
  ASSERT_EQ(Put("/bkt/cold/file", "frozen").status, 200);
  // Admin sends its target unchanged, so the slash inside the key is written as %2F here.
  auto set = [&](const std::string& body) {
    return Admin("POST", "/_devstack/object?bucket=bkt&key=cold%2Ffile", body);
  };
  // The class is changed through the admin interface after a normal PUT, so the content is already
  // in place when the object becomes archived.
  ASSERT_EQ(set(R"({"storageClass":"ARCHIVE"})").status, 204);
  auto head = Head("/bkt/cold/file");
  EXPECT_EQ(head.HeaderOr("x-kvo-storage-class"), "ARCHIVE");
  auto get = Get("/bkt/cold/file");
  // Archiving blocks reading the content but not the metadata, as the HEAD just above still
  // succeeds.
  EXPECT_EQ(get.status, 403);
  EXPECT_EQ(ErrorCode(get), "InvalidObjectState");

  ASSERT_EQ(set(R"({"restore":"ongoing-request=\"true\""})").status, 204);
  EXPECT_EQ(Head("/bkt/cold/file").HeaderOr("x-kvo-restore"), "ongoing-request=\"true\"");
  // A restore that is still under way does not make the object readable yet.
  EXPECT_EQ(Get("/bkt/cold/file").status, 403);

  const std::string restored = "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2039 00:00:00 GMT\"";
  // Building the body with the JSON library escapes the quotes inside the value, which the raw
  // strings above do by hand.
  ASSERT_EQ(set(json{{"restore", restored}}.dump()).status, 204);
  EXPECT_EQ(Head("/bkt/cold/file").HeaderOr("x-kvo-restore"), restored);
  // The restore state now says that the request has finished and gives an expiry date in 2039, so
  // the original content is served again.
  auto after = Get("/bkt/cold/file");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "frozen");

  // The object must exist even for an empty change, and a body that is not JSON is refused with
  // 400 although its key is valid.
  EXPECT_EQ(Admin("POST", "/_devstack/object?bucket=bkt&key=nothing", "{}").status, 404);
  EXPECT_EQ(Admin("POST", "/_devstack/object?bucket=bkt&key=cold%2Ffile", "not json").status, 400);
}

}  // namespace
}  // namespace tidemark::testsupport
