// The FDS source (type 5) against the fds-store stand-in, which checks every Galaxy-V2
// signature itself: the ?metadata reply (object size from x-xiaomi-meta-content-length, not the
// reply's own length), the hex Content-Md5 converted, the one class, no ACL step, whole and
// ranged reads with the size checks.
#include <gtest/gtest.h>

#include "sources/data_source.h"
#include "sources/fds_data_source.h"
#include "support/provider_store_process.h"
#include "util/crypto.h"
#include "util/http_date.h"

namespace tidemark::sources {
namespace fds_source_test {

using nlohmann::json;

const char* kSecret = "fds/secret+x";

// Byte i depends only on i and the seed, so a test can rebuild an object's content with the same
// arguments, as the 5000 bytes with seed 4 are rebuilt below. The i >> 8 term keeps blocks of 256
// bytes from being identical.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return s;
}

class FdsSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string data = Bytes(5000, 4);
    json objects = json::array({
        {{"bucket", "fsrc"}, {"key", "dir/a b+é.bin"}, {"contentBase64", util::Base64Encode(data)},
         {"contentType", "application/x-test"}, {"cacheControl", "no-cache"}, {"contentDisposition", "inline"},
         {"contentMd5", util::HexEncode(util::Md5(data))}, {"lastModified", 1600000000}, {"meta", {{"k", "v"}}}},
        {{"bucket", "fsrc"}, {"key", "b64"}, {"content", "abc"}, {"contentMd5", util::Base64Encode(util::Md5("abc"))}},
        {{"bucket", "fsrc"}, {"key", "odd-md5"}, {"content", "abc"}, {"contentMd5", "md5-of-nothing"}},
        {{"bucket", "fsrc"}, {"key", "pub"}, {"content", "p"}, {"acl", "public-read"}, {"storageClass", "ARCHIVE"}},
        {{"bucket", "fsrc"}, {"key", "empty"}, {"content", ""}},
        {{"bucket", "fsrc"}, {"key", "flaky"}, {"content", "f"}},
        {{"bucket", "fsrc"}, {"key", "short"}, {"contentBase64", util::Base64Encode(Bytes(4000, 3))}},
        {{"bucket", "fsrc"}, {"key", "whole"}, {"contentBase64", util::Base64Encode(Bytes(1000, 2))}, {"ignoreRange", true}},
    });
    std::string err;
    // Both faults fire once per process, so their keys belong to a single test. For "short" the
    // first GET, the metadata request, is skipped, the second is cut off and the third is whole.
    // For "flaky" the first metadata request gets a 503 and later ones succeed.
    store_ = testsupport::ProviderStoreProcess::Start(
                 "fds-store", "fdsak", kSecret, objects,
                 {"--fault", "mode=truncate,count=1,skip=1,method=GET,path=/fsrc/short", "--fault", "mode=503,count=1,param=metadata,path=/fsrc/flaky"},
                 &err)
                 .release();
    ASSERT_NE(store_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  // The class TASKCLASS is a marker: it must not appear in any result, since this source reports
  // STANDARD whatever the task says.
  dispatch::TaskInfo Task(const std::string& key) const {
    dispatch::TaskInfo t;
    t.SrcType = 5;
    t.SrcAk = "fdsak";
    t.SrcSk = kSecret;
    t.SrcEndpoint = store_->url();
    t.SrcBucketName = "fsrc";
    t.SrcObjectName = key;
    t.SrcStorageClass = "TASKCLASS";
    return t;
  }
  static testsupport::ProviderStoreProcess* store_;
};
testsupport::ProviderStoreProcess* FdsSourceTest::store_ = nullptr;

TEST_F(FdsSourceTest, MetadataFillsTheArgumentsAndReadsAreByteExact) {
  const std::string data = Bytes(5000, 4);
  auto task = Task("dir/a b+é.bin");
  auto src = newDataSource(task, 3);
  ASSERT_TRUE(src.ok()) << src.error().text;
  auto [cls, args] = (*src)->getMeta();
  EXPECT_EQ(cls, "STANDARD");
  EXPECT_EQ(args->StorageClass, "STANDARD");
  EXPECT_EQ(args->ContentLength, 5000);
  EXPECT_EQ(args->ContentType, "application/x-test");
  EXPECT_EQ(args->CacheControl, "no-cache");
  // The object is stored with the disposition "inline", but this source does not carry it over.
  EXPECT_EQ(args->ContentDisposition, "");
  // The store holds the digest in hex; the arguments must hold the same 16 bytes in Base64.
  EXPECT_EQ(args->ContentMD5, util::Base64Encode(util::Md5(data)));
  EXPECT_EQ((*src)->getLastModified(), util::FormatGMT(1600000000));
  auto whole = (*src)->getBodyStream(VexUploadInfo{"", 0, 0, 0, 5000});
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  EXPECT_EQ(net::ReadAll(*whole->stream).value_or(""), data);
  // Both ends of the range are inclusive: 4096 to 4999 is 904 bytes, the tail of the 5000-byte
  // object.
  auto part = (*src)->getBodyStream(VexUploadInfo{"u", 3, 4096, 4999, 904});
  ASSERT_TRUE(part.ok()) << part.error().text;
  EXPECT_EQ(net::ReadAll(*part->stream).value_or(""), data.substr(4096));
}

// A digest already in Base64 is kept, a text that is no digest is dropped without failing the
// construction, and a missing one stays empty. "pub" is stored as public-read and ARCHIVE, yet
// must give no ACL and the class STANDARD. A length of 0 is a valid result.
TEST_F(FdsSourceTest, ContentMd5FormsAndNoAclStep) {
  struct Case {
    const char* key;
    std::string wantMd5;
    int64_t wantLength;
  } cases[] = {
      {"b64", util::Base64Encode(util::Md5("abc")), 3},
      {"odd-md5", "", 3},
      {"pub", "", 1},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto task = Task(c.key);
    task.DstACL = "SAME_AS_SOURCE";  // FDS has no ACL step: nothing is asked, nothing is set
    auto src = newDataSource(task, 1);
    ASSERT_TRUE(src.ok()) << src.error().text;
    auto args = (*src)->getMeta().second;
    EXPECT_EQ(args->ContentMD5, c.wantMd5);
    EXPECT_EQ(args->ContentLength, c.wantLength);
    EXPECT_EQ(args->CannedAcl, "");
    EXPECT_EQ(args->StorageClass, "STANDARD");
  }
}

TEST_F(FdsSourceTest, RefusalsAndSizeChecks) {
  auto task = Task("b64");
  task.SrcSk = "not-the-secret";
  auto refused = newDataSource(task, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text.rfind("Forbidden: Forbidden, status code: 403", 0), 0u) << refused.error().text;
  // The rejected key must not leak into the error text.
  EXPECT_EQ(refused.error().text.find("not-the-secret"), std::string::npos);

  auto missing = Task("nope");
  auto gone = newDataSource(missing, 1);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text.rfind("NotFound: Not Found, status code: 404", 0), 0u) << gone.error().text;

  // A range answered with the whole object fails the size check instead of passing cut short.
  auto whole = Task("whole");
  auto src = newDataSource(whole, 1);
  ASSERT_TRUE(src.ok()) << src.error().text;
  auto part = (*src)->getBodyStream(VexUploadInfo{"u", 1, 0, 99, 100});
  ASSERT_FALSE(part.ok());
  // The 101 is one byte more than the 100 asked for: that already proves the body too long,
  // although the object holds 1000.
  EXPECT_EQ(part.error().text, "get body stream size: 101 not match the actual content length: 100");

  // A body shorter than announced (the connection closes half-way), then a sound one; the
  // fault skips the metadata request, which is a GET of the same path.
  auto shortTask = Task("short");
  auto shortSrc = newDataSource(shortTask, 1);
  ASSERT_TRUE(shortSrc.ok()) << shortSrc.error().text;
  // The cut is reported by getBodyStream itself, before the caller is given a stream, so no
  // partial data can be taken for the object.
  auto cut = (*shortSrc)->getBodyStream(VexUploadInfo{"", 0, 0, 0, 4000});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text.rfind("init bodyStream error: ", 0), 0u) << cut.error().text;
  // The same source is asked again, so a failed read must leave it usable. The fault is used up by
  // now and all 4000 bytes arrive.
  auto again = (*shortSrc)->getBodyStream(VexUploadInfo{"", 0, 0, 0, 4000});
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(net::ReadAll(*again->stream).value_or(""), Bytes(4000, 3));

  // A failing metadata request fails the construction with the provider's error; the next one works.
  auto flaky = Task("flaky");
  // Uses up the single 503. The error must begin with the provider's own code and also name the
  // status, and no source is created.
  auto failed = newDataSource(flaky, 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text.rfind("ServiceUnavailable: ", 0), 0u) << failed.error().text;
  EXPECT_NE(failed.error().text.find("status code: 503"), std::string::npos) << failed.error().text;
  // Built from the same task, so the failed attempt must not have left it unusable.
  EXPECT_TRUE(newDataSource(flaky, 1).ok());
}

}  // namespace fds_source_test
}  // namespace tidemark::sources
