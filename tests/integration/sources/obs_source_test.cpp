// The OBS source (type 3) against the obs-store stand-in, which checks every "OBS" signature
// itself: metadata, the storage classes with the one-digit-day restore dates, no ACL step,
// whole and ranged reads.
#include <gtest/gtest.h>

#include "sources/data_source.h"
#include "sources/obs_data_source.h"
#include "integration/sources/read_body.h"
#include "support/provider_store_process.h"
#include "util/crypto.h"
#include "util/http_date.h"

namespace tidemark::sources {
namespace obs_source_test {

using nlohmann::json;

// Repeatable test data. i * 131 alone repeats every 256 bytes, so the (i >> 8) part shifts each
// block: with seed 4, offset 0 gives 28 and offset 1024 gives 32. A read that ignored its start
// offset would therefore not match. Expected values must be built with the same size and seed as
// the stored object.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return s;
}

// One store serves the whole suite. Its objects are only read, but the fault on "faulty" works
// once, so a second test that relied on it would find it spent.
class ObsSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The three COLD objects cover the states of a restore: finished and still valid, finished but
    // expired, and still running. "plain.txt" has no class at all, while "std" names one and has
    // an empty cache-control.
    json objects = json::array({
        {{"bucket", "obsb"}, {"key", "plain.txt"}, {"content", "hello obs"}, {"contentType", "text/plain"},
         {"cacheControl", "max-age=5"}, {"contentDisposition", "inline"}, {"lastModified", 1650000000},
         {"meta", {{"owner", "me"}}}, {"acl", "public-read"}},
        {{"bucket", "obsb"}, {"key", "std"}, {"content", "s"}, {"storageClass", "STANDARD"}, {"cacheControl", ""}},
        {{"bucket", "obsb"}, {"key", "dir/a b+é.bin"}, {"contentBase64", util::Base64Encode(Bytes(2048, 4))},
         {"storageClass", "WARM"}},
        // OBS writes one-digit days in its restore dates.
        {{"bucket", "obsb"}, {"key", "thawed"}, {"content", "cold bytes"}, {"storageClass", "COLD"},
         {"restore", "ongoing-request=\"false\", expiry-date=\"Sun, 2 Dec 2040 00:00:00 GMT\""}},
        {{"bucket", "obsb"}, {"key", "expired"}, {"content", "e"}, {"storageClass", "COLD"},
         {"restore", "ongoing-request=\"false\", expiry-date=\"Fri, 2 Dec 2011 00:00:00 GMT\""}},
        {{"bucket", "obsb"}, {"key", "thawing"}, {"content", "t"}, {"storageClass", "COLD"}, {"restore", "ongoing-request=\"true\""}},
        {{"bucket", "obsb"}, {"key", "deep"}, {"content", "d"}, {"storageClass", "DEEP_ARCHIVE"}},
        {{"bucket", "obsb"}, {"key", "faulty"}, {"content", "f"}},
    });
    std::string err;
    // The first fault is tied to one path and to GET, so other objects and the metadata request
    // for "faulty" are not affected. The second has no count and stays active for the suite.
    store_ = testsupport::ProviderStoreProcess::Start("obs-store", "obsak", "obs/sk=", objects,
                                                      {"--fault", "mode=503,count=1,method=GET,path=/obsb/faulty",
                                                       // an ACL read would fail: the source must not make one
                                                       "--fault", "mode=500,param=acl"}, &err)
                 .release();
    ASSERT_NE(store_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  dispatch::TaskInfo Task(const std::string& key) const {
    dispatch::TaskInfo t;
    t.SrcType = 3;
    t.SrcAk = "obsak";
    t.SrcSk = "obs/sk=";
    t.SrcEndpoint = store_->url();
    t.SrcBucketName = "obsb";
    t.SrcObjectName = key;
    // A marker that must not turn up in any result: this source takes the class from the object's
    // metadata and not from the task.
    t.SrcStorageClass = "TASKCLASS";
    return t;
  }
  static testsupport::ProviderStoreProcess* store_;
};
testsupport::ProviderStoreProcess* ObsSourceTest::store_ = nullptr;

TEST_F(ObsSourceTest, MetadataArgumentsAndNoAclStep) {
  auto task = Task("plain.txt");
  task.DstACL = "SAME_AS_SOURCE";  // OBS has no ACL step: nothing is read, nothing is set
  auto src = newDataSource(task, 3);
  ASSERT_TRUE(src.ok()) << src.error().text;
  auto [cls, args] = (*src)->getMeta();
  EXPECT_EQ(cls, "");  // the class the metadata reported (none)
  // An object without a reported class counts as STANDARD, although the raw class above stays
  // empty.
  EXPECT_EQ(args->StorageClass, "STANDARD");
  EXPECT_EQ(args->ContentLength, 9);
  EXPECT_EQ(args->ContentType, "text/plain");
  EXPECT_EQ(args->CacheControl, "max-age=5");
  EXPECT_EQ(args->ContentDisposition, "inline");
  EXPECT_EQ(args->ContentMD5, "");
  EXPECT_EQ(args->CannedAcl, "");
  EXPECT_EQ((*src)->getLastModified(), util::FormatGMT(1650000000));
  // "<error>" stands for a failed read, so a failure can't be mistaken for an empty body.
  EXPECT_EQ(ReadAllOf(**src, VexUploadInfo{"", 0, 0, 0, 9}).value_or("<error>"), "hello obs");

  // A listed but empty cache-control stays empty.
  auto standard = Task("std");
  auto src2 = newDataSource(standard, 3);
  ASSERT_TRUE(src2.ok()) << src2.error().text;
  EXPECT_EQ((*src2)->getMeta().first, "STANDARD");
  EXPECT_EQ((*src2)->getMeta().second->CacheControl, "");
}

// want is a class when ok is true and an error text otherwise. "thawed" passes only if "2 Dec" is
// accepted with its single digit. The expired and the running restore end in the same text.
TEST_F(ObsSourceTest, StorageClassesOnTheWire) {
  const std::string blocked = "source storage class: COLD not allow download, it must be retrieved after thawing";
  struct Case {
    const char* key;
    std::string want;
    bool ok;
  } cases[] = {
      {"dir/a b+é.bin", "STANDARD_IA", true},
      {"thawed", "COLD", true},
      {"expired", blocked, false},
      {"thawing", blocked, false},
      {"deep", "source storage class: DEEP_ARCHIVE not support", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto task = Task(c.key);
    auto src = newDataSource(task, 1);
    ASSERT_EQ(src.ok(), c.ok) << (src.ok() ? "" : src.error().text);
    EXPECT_EQ(c.ok ? (*src)->getMeta().second->StorageClass : src.error().text, c.want);
  }
  auto task = Task("thawed");
  auto src = newDataSource(task, 1);
  ASSERT_TRUE(src.ok());
  // Here the first value repeats what the metadata reported; for a WARM object it would differ
  // from the mapped STANDARD_IA.
  EXPECT_EQ((*src)->getMeta().first, "COLD");
  EXPECT_EQ(ReadAllOf(**src, VexUploadInfo{"", 0, 0, 0, 10}).value_or("<error>"), "cold bytes");
}

TEST_F(ObsSourceTest, RangedReadsAndFailures) {
  auto task = Task("dir/a b+é.bin");
  auto src = newDataSource(task, 1);
  ASSERT_TRUE(src.ok()) << src.error().text;
  // The second half of the object: 1024 to 2047 inclusive is 1024 bytes and ends at the last byte.
  EXPECT_EQ(ReadAllOf(**src, VexUploadInfo{"u", 3, 1024, 2047, 1024}).value_or("<error>"), Bytes(2048, 4).substr(1024));
  // The smallest range: start and end are equal and the length is 1.
  EXPECT_EQ(ReadAllOf(**src, VexUploadInfo{"u", 1, 7, 7, 1}).value_or("<error>"), Bytes(2048, 4).substr(7, 1));

  auto faulty = Task("faulty");
  auto f = newDataSource(faulty, 1);
  // Creation must succeed, which shows that the fault waits for the body request. The "get object
  // error" prefix below belongs to that step.
  ASSERT_TRUE(f.ok()) << f.error().text;
  auto body = (*f)->getBodyStream(VexUploadInfo{"", 0, 0, 0, 1});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text.rfind("get object error: ServiceUnavailable: injected fault, status code: 503", 0), 0u)
      << body.error().text;

  // The object exists and is readable with the right secret, so the refusal can come only from the
  // signature.
  auto wrong = Task("plain.txt");
  wrong.SrcSk = "not-the-secret";
  auto bad = newDataSource(wrong, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text.rfind("Forbidden: Forbidden, status code: 403", 0), 0u) << bad.error().text;
  EXPECT_EQ(bad.error().text.find("not-the-secret"), std::string::npos);
}

}  // namespace obs_source_test
}  // namespace tidemark::sources
