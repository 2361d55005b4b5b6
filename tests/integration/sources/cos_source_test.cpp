// The COS source (type 1) against the cos-store stand-in, which checks every
// q-sign-algorithm=sha1 signature itself: head, content headers, storage classes, the size
// write-back, ACL, whole and ranged reads, and the bucket's own host as endpoint.
#include <gtest/gtest.h>

#include "net/safe_client.h"
#include "sources/cos_data_source.h"
#include "sources/data_source.h"
#include "integration/sources/read_body.h"
#include "support/provider_store_process.h"
#include "util/crypto.h"
#include "util/http_date.h"

namespace tidemark::sources {
namespace cos_source_test {

using nlohmann::json;

// A repeatable pattern, so tests can rebuild the expected bytes instead of storing them. i * 131
// alone would repeat every 256 bytes; adding i >> 8 shifts each block, so with seed 1 byte 0 is 7
// and byte 256 is 8. A range read that is off by a multiple of 256 therefore shows up.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return s;
}

// Restore states for archived objects: both say the restore has finished, and they differ in
// whether the restored copy is still available or has expired.
const char* kFuture = "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2039 00:00:00 GMT\"";
const char* kPast = "ongoing-request=\"false\", expiry-date=\"Fri, 21 Dec 2012 00:00:00 GMT\"";

class CosSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    json objects = json::array({
        {{"bucket", "cb-1250000000"}, {"key", "plain.txt"}, {"content", "hello world"}, {"contentType", "text/plain"},
         {"cacheControl", "max-age=60"}, {"contentDisposition", "inline"}, {"lastModified", 1700000000},
         {"meta", {{"owner", "me"}}}},
        {{"bucket", "cb-1250000000"}, {"key", "dir/a b+é.bin"}, {"contentBase64", util::Base64Encode(Bytes(3000, 1))}},
        {{"bucket", "cb-1250000000"}, {"key", "public.txt"}, {"content", "p"}, {"acl", "public-read"}},
        {{"bucket", "cb-1250000000"}, {"key", "ia"}, {"content", "i"}, {"storageClass", "MAZ_STANDARD_IA"}},
        {{"bucket", "cb-1250000000"}, {"key", "thawed"}, {"content", "t"}, {"storageClass", "ARCHIVE"}, {"restore", kFuture}},
        {{"bucket", "cb-1250000000"}, {"key", "deep"}, {"content", "d"}, {"storageClass", "DEEP_ARCHIVE"}, {"restore", kFuture}},
        {{"bucket", "cb-1250000000"}, {"key", "expired"}, {"content", "e"}, {"storageClass", "ARCHIVE"}, {"restore", kPast}},
        {{"bucket", "cb-1250000000"}, {"key", "tiered"}, {"content", "x"}, {"storageClass", "INTELLIGENT_TIERING"}},
        {{"bucket", "cb-1250000000"}, {"key", "whole"}, {"contentBase64", util::Base64Encode(Bytes(1000, 2))}, {"ignoreRange", true}},
    });
    std::string err;
    // release() hands the process to the raw static pointer, which TearDownTestSuite deletes. If
    // the start fails the pointer is null and err holds the reason.
    store_ = testsupport::ProviderStoreProcess::Start("cos-store", "AKIDcos", "cos/secret+key", objects,
                                                      {"--bucket", "cb-1250000000", "--domain", "cos.test"}, &err)
                 .release();
    ASSERT_NE(store_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  // A task that works for plain objects; tests change single fields. The listed size of 5 differs
  // from the 11 bytes of plain.txt, so a ContentLength of 11 must have come from the store.
  dispatch::TaskInfo Task(const std::string& key) const {
    dispatch::TaskInfo t;
    t.SrcType = 1;
    t.SrcAk = "AKIDcos";
    t.SrcSk = "cos/secret+key";
    t.SrcEndpoint = store_->url();  // an IP endpoint: the stand-in's --bucket
    t.SrcBucketName = "cb-1250000000";
    t.SrcObjectName = key;
    t.SrcStorageClass = "STANDARD";
    t.ObjectSize = 5;
    return t;
  }

  static testsupport::ProviderStoreProcess* store_;
};
testsupport::ProviderStoreProcess* CosSourceTest::store_ = nullptr;

TEST_F(CosSourceTest, HeadFillsTheArgumentsAndReadsAreByteExact) {
  auto task = Task("plain.txt");
  auto src = newDataSource(task, 7);
  ASSERT_TRUE(src.ok()) << src.error().text;
  auto [cls, args] = (*src)->getMeta();
  EXPECT_EQ(cls, "STANDARD");  // the task's class
  EXPECT_EQ(args->StorageClass, "STANDARD");
  EXPECT_EQ(args->ContentLength, 11);
  EXPECT_EQ(args->ContentType, "text/plain");
  EXPECT_EQ(args->CacheControl, "max-age=60");
  EXPECT_EQ(args->ContentDisposition, "inline");
  EXPECT_EQ(args->ContentMD5, "");
  EXPECT_EQ(args->CannedAcl, "");
  EXPECT_EQ((*src)->getLastModified(), util::FormatGMT(1700000000));
  // Empty upload id and part 0 ask for the whole object; the last number is the expected size.
  EXPECT_EQ(ReadAllOf(**src, VexUploadInfo{"", 0, 0, 0, 11}).value_or("<error>"), "hello world");

  auto odd = Task("dir/a b+é.bin");
  auto src2 = newDataSource(odd, 8);
  ASSERT_TRUE(src2.ok()) << src2.error().text;
  // The range is inclusive: 1000 to 2499 is 2499 - 1000 + 1 = 1500 bytes, the same piece that
  // substr cuts from the pattern.
  EXPECT_EQ(ReadAllOf(**src2, VexUploadInfo{"upload", 2, 1000, 2499, 1500}).value_or("<error>"), Bytes(3000, 1).substr(1000, 1500));
}

// newDataSource takes the task by reference and may change its size. A listed 1 becomes the real
// 11, while 0 and 5 stay although they are wrong too. The arguments carry 11 in every case.
TEST_F(CosSourceTest, SizeIsWrittenBackOnlyForAListedSizeOfOne) {
  struct Case {
    int64_t listed;
    int64_t want;
  } cases[] = {{1, 11}, {5, 5}, {0, 0}, {11, 11}};
  for (const auto& c : cases) {
    auto task = Task("plain.txt");
    task.ObjectSize = c.listed;
    auto src = newDataSource(task, 1);
    ASSERT_TRUE(src.ok()) << src.error().text;
    EXPECT_EQ(task.ObjectSize, c.want) << c.listed;
    EXPECT_EQ((*src)->getMeta().second->ContentLength, 11);
  }
}

// An archived object is usable only while its restored copy lasts, and is then reported one step
// warmer: ARCHIVE as COLD, DEEP_ARCHIVE as ARCHIVE. An expired copy and an unmapped class fail the
// construction.
TEST_F(CosSourceTest, StorageClassesOnTheWire) {
  struct Case {
    const char* key;
    const char* taskClass;
    const char* want;  // class or error text
    bool ok;
  } cases[] = {
      {"ia", "STANDARD", "STANDARD_IA", true},
      {"thawed", "STANDARD", "COLD", true},
      {"deep", "STANDARD", "ARCHIVE", true},
      {"expired", "STANDARD", "source storage class: ARCHIVE not allow download, it must be retrieved after thawing", false},
      {"tiered", "STANDARD", "source storage class: INTELLIGENT_TIERING not support", false},
      // Listed as archived: refused before the head, even though a restored copy exists.
      {"deep", "DEEP_ARCHIVE", "no need head, source storage class: DEEP_ARCHIVE not support", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto task = Task(c.key);
    task.SrcStorageClass = c.taskClass;
    auto src = newDataSource(task, 1);
    // An assertion rather than an expectation, because the next line reads either the value or the
    // error according to c.ok.
    ASSERT_EQ(src.ok(), c.ok) << (src.ok() ? "" : src.error().text);
    EXPECT_EQ(c.ok ? (*src)->getMeta().second->StorageClass : src.error().text, c.want);
  }
  auto task = Task("thawed");
  auto src = newDataSource(task, 1);
  ASSERT_TRUE(src.ok());
  // Reporting the class is not enough: the restored copy must also be readable.
  EXPECT_EQ(ReadAllOf(**src, VexUploadInfo{"", 0, 0, 0, 1}).value_or("<error>"), "t");
}

// The source ACL is looked up only for the exact text SAME_AS_SOURCE; another value or another
// letter case leaves CannedAcl empty even for a public object. An object stored without an ACL
// comes back as private.
TEST_F(CosSourceTest, AclBothWaysAndOnlyWhenAsked) {
  struct Case {
    const char* key;
    const char* dstAcl;
    const char* want;
  } cases[] = {
      {"public.txt", "SAME_AS_SOURCE", "public-read"},
      {"plain.txt", "SAME_AS_SOURCE", "private"},
      {"public.txt", "PUBLIC_READ", ""},
      {"public.txt", "same_as_source", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + c.dstAcl);
    auto task = Task(c.key);
    task.DstACL = c.dstAcl;
    auto src = newDataSource(task, 1);
    ASSERT_TRUE(src.ok()) << src.error().text;
    EXPECT_EQ((*src)->getMeta().second->CannedAcl, c.want);
  }
}

TEST_F(CosSourceTest, RefusalsAndSizeChecks) {
  auto wrong = Task("plain.txt");
  wrong.SrcSk = "not-the-secret";
  auto bad = newDataSource(wrong, 1);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 checks the beginning of the text, so whatever follows the status code is
  // free to vary.
  EXPECT_EQ(bad.error().text.rfind("Forbidden: Forbidden, status code: 403", 0), 0u) << bad.error().text;
  // The error text ends up in messages, so the secret key must not appear in it.
  EXPECT_EQ(bad.error().text.find("not-the-secret"), std::string::npos);

  auto missing = Task("nope");
  auto none = newDataSource(missing, 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text.rfind("NotFound: Not Found, status code: 404", 0), 0u) << none.error().text;

  auto whole = Task("whole");
  auto src = newDataSource(whole, 1);
  ASSERT_TRUE(src.ok()) << src.error().text;
  // This object ignores Range and answers with all 1000 bytes when 0 to 99 is asked for. The 100
  // bytes counted match the request, yet the reply's length of 1000 does not, and that alone
  // refuses the body.
  auto body = (*src)->getBodyStream(VexUploadInfo{"u", 1, 0, 99, 100});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text, "get body stream size: 100 not match the actual content length: 100, or content_length: 1000");
}

TEST_F(CosSourceTest, TheBucketsOwnHostThroughTheSharedTransport) {
  // Names under cos.test resolve to the stand-in; the bucket travels only in the host.
  net::Resolver resolver = [](const std::string& host) -> Result<std::vector<std::string>> {
    // Every host under cos.test leads to the same loopback process, so the Host header alone tells
    // it which bucket is meant.
    if (host.ends_with(".cos.test")) return std::vector<std::string>{"127.0.0.1"};
    return Error("lookup " + host + ": no such host");
  };
  auto transport = std::make_shared<net::Transport>(net::HttpClientOptions{}, net::PlainDial(), resolver);
  const std::string endpoint = "http://cb-1250000000.cos.test:" + std::to_string(store_->port());
  providers::cos::CosClientConfig cfg;
  cfg.secretId = "AKIDcos";
  cfg.secretKey = "cos/secret+key";
  cfg.baseURL = endpoint;
  cfg.transport = transport;
  auto client = providers::cos::CosClient::New(cfg);
  ASSERT_TRUE(client.ok());
  // Slashes stay as path separators while the other special characters are percent-encoded: the
  // space as %20, the plus as %2B, and é as its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ((*client)->BuildRequest("HEAD", "dir/a b+é.bin", {}, {}).url, endpoint + "/dir/a%20b%2B%C3%A9.bin");
  auto head = (*client)->HeadObject("dir/a b+é.bin");
  ASSERT_TRUE(head.ok()) << head.error().text;
  EXPECT_EQ(head->Header("Content-Length"), "3000");
  auto acl = (*client)->GetObjectACL("public.txt");
  ASSERT_TRUE(acl.ok()) << acl.error().text;
  EXPECT_EQ(cosCannedAcl(*acl), "public-read");
  // Another bucket's host reaches another (here: no) bucket.
  cfg.baseURL = "http://other-1250000000.cos.test:" + std::to_string(store_->port());
  auto other = providers::cos::CosClient::New(cfg);
  // Address, port and keys are unchanged and plain.txt exists in the first bucket, so the failure
  // comes from the bucket name in the host.
  EXPECT_FALSE((*other)->HeadObject("plain.txt").ok());
}

}  // namespace cos_source_test
}  // namespace tidemark::sources
