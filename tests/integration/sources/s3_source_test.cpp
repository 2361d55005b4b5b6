// The S3 source (type 6) against the s3-store stand-in, which checks every Signature Version 4
// itself: head, content headers, storage classes, ACL, whole and ranged reads, and the size
// checks against short bodies and ranges answered with the whole object.
#include <gtest/gtest.h>

#include "net/safe_client.h"
#include "sources/data_source.h"
#include "sources/s3_data_source.h"
#include "integration/sources/read_body.h"
#include "support/provider_store_process.h"
#include "util/crypto.h"
#include "util/http_date.h"

namespace tidemark::sources {
namespace {

using nlohmann::json;

// The factor 131 is odd, so i * 131 alone takes 256 different values and then repeats; adding i >>
// 8 moves each further 256-byte block on by one. With seed 1, byte 0 is 7 and byte 256 is 8, so a
// range read from an offset wrong by a whole block still differs from the expected bytes.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return s;
}

// Both texts say the restore has finished and differ only in the expiry date, so the GLACIER rows
// below turn on that date alone.
const char* kFuture = "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2039 00:00:00 GMT\"";
const char* kPast = "ongoing-request=\"false\", expiry-date=\"Fri, 21 Dec 2012 00:00:00 GMT\"";

// One store process serves the whole suite, started before the first test and held in a static
// pointer that Task() reads for the endpoint. The seeded objects are only read here, but the
// store's single injected fault is shared state: the first GET of "short" uses it up.
class S3SourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each object sets up one case. "plain.txt" names no storage class while "std.txt" names
    // STANDARD explicitly, and the tests expect different outcomes for the two. The key with a
    // space, a plus and a non-ASCII letter exercises escaping in both the URL and the signed path.
    json objects = json::array({
        {{"bucket", "src"}, {"key", "plain.txt"}, {"content", "hello world"}, {"contentType", "text/plain"},
         {"cacheControl", "max-age=60"}, {"contentDisposition", "inline"}, {"lastModified", 1700000000},
         {"meta", {{"owner", "me"}}}},
        {{"bucket", "src"}, {"key", "dir/a b+é.bin"}, {"contentBase64", util::Base64Encode(Bytes(3000, 1))}},
        {{"bucket", "src"}, {"key", "public.txt"}, {"content", "p"}, {"acl", "public-read"}},
        {{"bucket", "src"}, {"key", "std.txt"}, {"content", "s"}, {"storageClass", "STANDARD"}},
        {{"bucket", "src"}, {"key", "ia.txt"}, {"content", "i"}, {"storageClass", "ONEZONE_IA"}},
        {{"bucket", "src"}, {"key", "thawed"}, {"content", "t"}, {"storageClass", "GLACIER"}, {"restore", kFuture}},
        {{"bucket", "src"}, {"key", "expired"}, {"content", "e"}, {"storageClass", "GLACIER"}, {"restore", kPast}},
        {{"bucket", "src"}, {"key", "deep"}, {"content", "d"}, {"storageClass", "DEEP_ARCHIVE"}},
        {{"bucket", "src"}, {"key", "whole"}, {"contentBase64", util::Base64Encode(Bytes(1000, 2))}, {"ignoreRange", true}},
        {{"bucket", "src"}, {"key", "short"}, {"contentBase64", util::Base64Encode(Bytes(4000, 3))}},
    });
    std::string err;
    // release() hands the process to the static pointer, so TearDownTestSuite has to delete it.
    // The fault cuts off one GET of /src/short; HEAD requests do not match it, and a second GET
    // gets the full body.
    store_ = testsupport::ProviderStoreProcess::Start(
                 "s3-store", "s3ak", "s3/sk+secret", objects,
                 {"--region", "eu-west-1", "--domain", "s3.test", "--fault", "mode=truncate,count=1,method=GET,path=/src/short"},
                 &err)
                 .release();
    ASSERT_NE(store_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  // Builds a task the store accepts; tests then spoil or add one field. The key pair and region
  // must match the arguments given to Start, or the requests are refused. TASKCLASS is no class of
  // any seeded object, so finding it in an error shows that the text was taken from the task and
  // not from the store's reply.
  dispatch::TaskInfo Task(const std::string& key) const {
    dispatch::TaskInfo t;
    t.SrcType = 6;
    t.SrcAk = "s3ak";
    t.SrcSk = "s3/sk+secret";
    t.SrcRegion = "eu-west-1";
    t.SrcEndpoint = store_->url();
    t.SrcBucketName = "src";
    t.SrcObjectName = key;
    t.SrcStorageClass = "TASKCLASS";
    return t;
  }

  static testsupport::ProviderStoreProcess* store_;
};
testsupport::ProviderStoreProcess* S3SourceTest::store_ = nullptr;

TEST_F(S3SourceTest, HeadFillsTheArgumentsAndReadsAreByteExact) {
  auto task = Task("plain.txt");
  auto src = newDataSource(task, 7);
  ASSERT_TRUE(src.ok()) << src.error().text;
  auto [cls, args] = (*src)->getMeta();
  // The first value is empty although the task carries TASKCLASS; the class to use is in the
  // arguments, where an object seeded without one counts as STANDARD.
  EXPECT_EQ(cls, "");
  EXPECT_EQ(args->StorageClass, "STANDARD");
  EXPECT_EQ(args->ContentLength, 11);
  EXPECT_EQ(args->ContentType, "text/plain");
  EXPECT_EQ(args->CacheControl, "max-age=60");
  EXPECT_EQ(args->ContentDisposition, "inline");
  EXPECT_EQ(args->ContentMD5, "");
  // The task leaves DstACL unset, so no ACL is taken over.
  EXPECT_EQ(args->CannedAcl, "");
  EXPECT_EQ((*src)->getLastModified(), util::FormatGMT(1700000000));
  VexUploadInfo whole;
  whole.contentLength = 11;
  EXPECT_EQ(ReadAllOf(**src, whole).value_or("<error>"), "hello world");

  auto odd = Task("dir/a b+é.bin");
  auto src2 = newDataSource(odd, 8);
  ASSERT_TRUE(src2.ok()) << src2.error().text;
  // Both range ends are inclusive: 2499 - 1000 + 1 = 1500 bytes, which has to equal the last
  // field. The bytes are compared with substr(1000, 1500) of the seeded content.
  VexUploadInfo part{"upload", 2, 1000, 2499, 1500};
  EXPECT_EQ(ReadAllOf(**src2, part).value_or("<error>"), Bytes(3000, 1).substr(1000, 1500));
}

TEST_F(S3SourceTest, StorageClassesOnTheWire) {
  struct Case {
    const char* key;
    const char* want;  // class or error text
    bool ok;
  } cases[] = {
      {"std.txt", "source storage class: TASKCLASS not support", false},
      {"ia.txt", "STANDARD_IA", true},
      {"thawed", "COLD", true},
      {"expired", "source storage class: GLACIER not allow download, it must be retrieved after thawing", false},
      {"deep", "source storage class: DEEP_ARCHIVE not allow download, it must be retrieved after thawing", false},
  };
  // An explicit STANDARD is refused, with the task's class in the message; ONEZONE_IA becomes
  // STANDARD_IA. GLACIER passes as COLD only while its restored copy has not expired, and
  // DEEP_ARCHIVE without a restore is refused like an expired copy.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto task = Task(c.key);
    auto src = newDataSource(task, 1);
    ASSERT_EQ(src.ok(), c.ok) << (src.ok() ? "" : src.error().text);
    if (c.ok) {
      EXPECT_EQ((*src)->getMeta().second->StorageClass, c.want);
    } else {
      EXPECT_EQ(src.error().text, c.want);
    }
  }
  // A thawed copy is readable.
  auto task = Task("thawed");
  auto src = newDataSource(task, 1);
  ASSERT_TRUE(src.ok());
  EXPECT_EQ(ReadAllOf(**src, VexUploadInfo{"", 0, 0, 0, 1}).value_or("<error>"), "t");
}

// The DstACL match is exact: a lower-case spelling or a leading space leaves CannedAcl empty, even
// for a public object. With the exact word, an object seeded without an ACL gives "private".
TEST_F(S3SourceTest, AclOnlyWhenAskedAndOnlyAllUsersReadIsPublic) {
  struct Case {
    const char* key;
    const char* dstAcl;
    const char* want;
  } cases[] = {
      {"public.txt", "SAME_AS_SOURCE", "public-read"},
      {"plain.txt", "SAME_AS_SOURCE", "private"},
      {"public.txt", "same_as_source", ""},
      {"public.txt", " SAME_AS_SOURCE", ""},
  };
  for (const auto& c : cases) {
    // "public.txt" fills three rows, so the key alone would not tell which one failed.
    SCOPED_TRACE(std::string(c.key) + "/" + c.dstAcl);
    auto task = Task(c.key);
    task.DstACL = c.dstAcl;
    auto src = newDataSource(task, 1);
    ASSERT_TRUE(src.ok()) << src.error().text;
    EXPECT_EQ((*src)->getMeta().second->CannedAcl, c.want);
  }
}

TEST_F(S3SourceTest, RefusalsAndSizeChecks) {
  auto wrong = Task("plain.txt");
  wrong.SrcSk = "other";
  auto bad = newDataSource(wrong, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text.find("status code: 403"), std::string::npos) << bad.error().text;
  // The secret used for signing must not show up in the error. The check is a plain substring
  // search, so a message with the word "other" in it for another reason would fail too.
  EXPECT_EQ(bad.error().text.find("other"), std::string::npos);

  auto wrongRegion = Task("plain.txt");
  // The region is part of the signature's credential scope; the store answers a foreign one with
  // 400, where a wrong secret gives 403.
  wrongRegion.SrcRegion = "us-east-1";
  auto badRegion = newDataSource(wrongRegion, 1);
  ASSERT_FALSE(badRegion.ok());
  EXPECT_NE(badRegion.error().text.find("status code: 400"), std::string::npos) << badRegion.error().text;

  auto missing = Task("nope");
  auto none = newDataSource(missing, 1);
  ASSERT_FALSE(none.ok());
  // rfind(prefix, 0) can match only at position 0, so this is a starts-with test that leaves the
  // rest of the message open.
  EXPECT_EQ(none.error().text.rfind("NotFound: Not Found, status code: 404", 0), 0u) << none.error().text;

  // A range answered with the whole object.
  auto whole = Task("whole");
  auto src = newDataSource(whole, 1);
  ASSERT_TRUE(src.ok()) << src.error().text;
  // Bytes 0 to 99 are asked for and the store sends all 1000. The first two numbers in the error
  // agree at 100, so only the announced length gives the mismatch away. Without that check, a
  // later part would be filled with bytes from the start of the object.
  auto body = (*src)->getBodyStream(VexUploadInfo{"u", 1, 0, 99, 100});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text, "get body stream size: 100 not match the actual content length: 100, or content_length: 1000");
  // A whole read expecting another size than the head's.
  auto sized = (*src)->getBodyStream(VexUploadInfo{"", 0, 0, 0, 999});
  ASSERT_FALSE(sized.ok());
  EXPECT_EQ(sized.error().text, "get body stream size: 999 not match the actual content length: 999, or content_length: 1000");

  // A body shorter than announced (the connection closes half-way).
  auto shortTask = Task("short");
  // Building the source succeeds because the fault matches GET only.
  auto shortSrc = newDataSource(shortTask, 1);
  ASSERT_TRUE(shortSrc.ok()) << shortSrc.error().text;
  auto cut = (*shortSrc)->getBodyStream(VexUploadInfo{"", 0, 0, 0, 4000});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text.rfind("init bodyStream error: ", 0), 0u) << cut.error().text;
  // The same source reads all 4000 bytes on the next try, since the fault's count of one is spent.
  // This read therefore has to follow the failing one.
  EXPECT_EQ(ReadAllOf(**shortSrc, VexUploadInfo{"", 0, 0, 0, 4000}).value_or("<error>"), Bytes(4000, 3));
}

TEST_F(S3SourceTest, VirtualHostAddressingThroughTheSharedTransport) {
  // Names under s3.test resolve to the stand-in; the bucket travels as the first host label.
  net::Resolver resolver = [](const std::string& host) -> Result<std::vector<std::string>> {
    // The dot in the suffix keeps names such as "xs3.test" out, and every other host fails instead
    // of reaching a real DNS lookup.
    if (host == "s3.test" || host.ends_with(".s3.test")) return std::vector<std::string>{"127.0.0.1"};
    return Error("lookup " + host + ": no such host");
  };
  auto transport = std::make_shared<net::Transport>(net::HttpClientOptions{}, net::PlainDial(), resolver);
  providers::s3::S3ClientConfig cfg{"s3ak", "s3/sk+secret", "eu-west-1",
                                    "http://s3.test:" + std::to_string(store_->port()), transport, nullptr};
  auto client = providers::s3::S3Client::New(cfg);
  ASSERT_TRUE(client.ok());
  // Nothing is sent here; only the URL is checked. The bucket has moved into the host, so the path
  // holds just the key.
  EXPECT_EQ((*client)->BuildRequest("HEAD", "src", "plain.txt", {}, {}).url,
            "http://src.s3.test:" + std::to_string(store_->port()) + "/plain.txt");
  // The host is part of what Signature Version 4 signs, so success shows that client and store
  // agree on the bucket-prefixed name as well as on the escaped key.
  auto head = (*client)->HeadObject("src", "dir/a b+é.bin");
  ASSERT_TRUE(head.ok()) << head.error().text;
  EXPECT_EQ(head->ContentLength.value_or(-1), 3000);
  auto acl = (*client)->GetObjectAcl("src", "public.txt");
  ASSERT_TRUE(acl.ok()) << acl.error().text;
  EXPECT_EQ(cannedAclFromGroupGrants(*acl, providers::s3::kAllUsersURI), "public-read");
}

}  // namespace
}  // namespace tidemark::sources
