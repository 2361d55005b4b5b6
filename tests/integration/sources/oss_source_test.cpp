// The OSS source (type 2) against the oss-store stand-in, which checks every "OSS" signature
// itself: head, content headers (a hex Content-Md5 converted), storage classes, the restore of
// archived objects across visits, ACL, and ranged reads with the two-number size check.
#include <gtest/gtest.h>

#include <algorithm>

#include "sources/data_source.h"
#include "sources/oss_data_source.h"
#include "integration/sources/read_body.h"
#include "support/provider_store_process.h"
#include "util/crypto.h"
#include "util/http_date.h"

namespace tidemark::sources {
namespace oss_source_test {

using nlohmann::json;

// Restore headers for a copy that is still available and for one that has run out. Both dates are
// far from today, so the results don't depend on when the test runs.
const char* kFuture = "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2039 00:00:00 GMT\"";
const char* kPast = "ongoing-request=\"false\", expiry-date=\"Fri, 21 Dec 2012 00:00:00 GMT\"";
// The 9 is the log id given as the second argument of newDataSource. Tests that compare with this
// text must pass 9 there.
const char* kResend = "[logid:9] oss restore task, resend to task service";

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa". The tests use it to count lines in the store's output.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// One store serves the whole suite and keeps restores between tests. A test that triggers one
// therefore needs an object of its own: "frozen" belongs to the restore test, and "marker" and
// "marker2" each belong to one wait for output.
class OssSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string digits = "0123456789";
    // The MD5 values come in three forms: base64 on "plain.txt", hex on the key with the blank,
    // and plain nonsense on "odd-md5". The archived objects cover no restore yet, running,
    // finished and expired.
    json objects = json::array({
        {{"bucket", "ossb"}, {"key", "plain.txt"}, {"content", "hello world"}, {"storageClass", "Standard"},
         {"contentType", "text/plain"}, {"cacheControl", "no-cache"}, {"contentDisposition", "attachment"},
         {"contentMd5", util::Base64Encode(util::Md5("hello world"))}, {"lastModified", 1600000000},
         {"meta", {{"k", "v"}}}},
        {{"bucket", "ossb"}, {"key", "dir/a b+é.txt"}, {"content", digits}, {"storageClass", "IA"},
         {"contentMd5", util::HexEncode(util::Md5(digits))}},
        {{"bucket", "ossb"}, {"key", "odd-md5"}, {"content", "x"}, {"storageClass", "Standard"}, {"contentMd5", "not-an-md5"}},
        {{"bucket", "ossb"}, {"key", "noclass"}, {"content", "n"}},
        {{"bucket", "ossb"}, {"key", "coldarchive"}, {"content", "c"}, {"storageClass", "ColdArchive"}},
        {{"bucket", "ossb"}, {"key", "frozen"}, {"content", "frozen bytes"}, {"storageClass", "Archive"}},
        {{"bucket", "ossb"}, {"key", "thawing"}, {"content", "t"}, {"storageClass", "Archive"},
         {"restore", "ongoing-request=\"true\""}},
        {{"bucket", "ossb"}, {"key", "thawed"}, {"content", "w"}, {"storageClass", "Archive"}, {"restore", kFuture}},
        {{"bucket", "ossb"}, {"key", "expired"}, {"content", "e"}, {"storageClass", "Archive"}, {"restore", kPast}},
        {{"bucket", "ossb"}, {"key", "marker"}, {"content", "m"}, {"storageClass", "Archive"}, {"restore", kFuture}},
        {{"bucket", "ossb"}, {"key", "marker2"}, {"content", "m"}, {"storageClass", "Archive"}, {"restore", kFuture}},
        {{"bucket", "ossb"}, {"key", "acl/public-read"}, {"content", "p"}, {"storageClass", "Standard"}, {"acl", "public-read"}},
        {{"bucket", "ossb"}, {"key", "acl/public-read-write"}, {"content", "p"}, {"storageClass", "Standard"},
         {"acl", "public-read-write"}},
        {{"bucket", "ossb"}, {"key", "acl/default"}, {"content", "p"}, {"storageClass", "Standard"}, {"acl", "default"}},
        {{"bucket", "ossb"}, {"key", "acl/private"}, {"content", "p"}, {"storageClass", "Standard"}, {"acl", "private"}},
        {{"bucket", "ossb"}, {"key", "whole"}, {"content", std::string(1000, 'w')}, {"storageClass", "Standard"},
         {"ignoreRange", true}},
    });
    std::string err;
    // A requested restore is done at once, so a second visit finds the restored copy.
    store_ = testsupport::ProviderStoreProcess::Start("oss-store", "LTAIoss", "oss+secret/key", objects,
                                                      {"--restore-seconds", "0"}, &err)
                 .release();
    ASSERT_NE(store_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  dispatch::TaskInfo Task(const std::string& key) const {
    dispatch::TaskInfo t;
    t.SrcType = 2;
    t.SrcAk = "LTAIoss";
    t.SrcSk = "oss+secret/key";
    t.SrcEndpoint = store_->url();
    t.SrcBucketName = "ossb";
    t.SrcObjectName = key;
    // A marker to tell the two classes apart: getMeta() hands it back as its first value, while
    // StorageClass is derived from the object's own header.
    t.SrcStorageClass = "TASKCLASS";
    return t;
  }
  static testsupport::ProviderStoreProcess* store_;
};
testsupport::ProviderStoreProcess* OssSourceTest::store_ = nullptr;

TEST_F(OssSourceTest, HeadArgumentsAndRangedReads) {
  auto task = Task("plain.txt");
  auto src = newDataSource(task, 3);
  ASSERT_TRUE(src.ok()) << src.error().text;
  auto [cls, args] = (*src)->getMeta();
  EXPECT_EQ(cls, "TASKCLASS");
  EXPECT_EQ(args->StorageClass, "STANDARD");
  EXPECT_EQ(args->ContentLength, 11);
  EXPECT_EQ(args->ContentType, "text/plain");
  EXPECT_EQ(args->CacheControl, "no-cache");
  EXPECT_EQ(args->ContentDisposition, "attachment");
  // A value that is already base64 passes through unchanged.
  EXPECT_EQ(args->ContentMD5, util::Base64Encode(util::Md5("hello world")));
  EXPECT_EQ((*src)->getLastModified(), util::FormatGMT(1600000000));
  EXPECT_EQ(ReadAllOf(**src, VexUploadInfo{"", 0, 0, 0, 11}).value_or("<error>"), "hello world");

  // A key with a blank, a plus and non-ASCII; a hex Content-Md5 arrives as base64.
  auto odd = Task("dir/a b+é.txt");
  auto src2 = newDataSource(odd, 3);
  ASSERT_TRUE(src2.ok()) << src2.error().text;
  EXPECT_EQ((*src2)->getMeta().second->StorageClass, "STANDARD_IA");
  EXPECT_EQ((*src2)->getMeta().second->ContentMD5, util::Base64Encode(util::Md5("0123456789")));
  // Offsets 2 to 5 inclusive, 4 bytes out of the ten digits.
  EXPECT_EQ(ReadAllOf(**src2, VexUploadInfo{"u", 1, 2, 5, 4}).value_or("<error>"), "2345");

  auto oddMd5 = Task("odd-md5");
  auto src3 = newDataSource(oddMd5, 3);
  ASSERT_TRUE(src3.ok()) << src3.error().text;
  // A value that is neither hex nor base64 of an MD5 is dropped, and the object is still accepted.
  EXPECT_EQ((*src3)->getMeta().second->ContentMD5, "");
}

// Needs "frozen" without a restore at the start, and the two visits in this order: the first asks
// for the restore, the second uses its result.
TEST_F(OssSourceTest, ArchivedObjectIsRestoredOnceThenMigratedAsCold) {
  // First visit: no restore header, so one restore request and the resend text.
  auto first = Task("frozen");
  // Creating the source is what sends the restore request. It still returns an error, so the task
  // can be tried again later.
  auto src = newDataSource(first, 9);
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error().text, kResend);
  // A later visit finds the restored copy: migrated as COLD, and readable.
  auto again = Task("frozen");
  auto restored = newDataSource(again, 9);
  ASSERT_TRUE(restored.ok()) << restored.error().text;
  EXPECT_EQ((*restored)->getMeta().second->StorageClass, "COLD");
  EXPECT_EQ(ReadAllOf(**restored, VexUploadInfo{"", 0, 0, 0, 12}).value_or("<error>"), "frozen bytes");
  // The stand-in records restores in request order: once a later one shows, so have all before.
  auto bucket = getOssBucket(first.SrcAk, first.SrcSk, first.SrcEndpoint, first.SrcBucketName);
  ASSERT_TRUE(bucket.ok());
  // This object already has a restored copy, so the store answers 200 and not 202, and the line
  // waited for can't be confused with that of a new restore.
  ASSERT_TRUE((*bucket)->RestoreObject("marker").ok());
  const std::string out = store_->WaitForOutput("restore ossb/marker: 200");
  EXPECT_EQ(Count(out, "restore ossb/frozen: 202"), 1u) << out;
  // Without the status in the search text any answer counts, so a second request would be noticed
  // even if it got a different code.
  EXPECT_EQ(Count(out, "restore ossb/frozen"), 1u) << out;
}

// None of these states may cause a restore request, not even the expired copy. The empty class of
// "noclass" leaves two blanks in its text, and an unsupported class is shown in the store's own
// spelling.
TEST_F(OssSourceTest, RestoreStatesWithoutARequest) {
  struct Case {
    const char* key;
    const char* want;  // class or error text
    bool ok;
  } cases[] = {
      {"thawing", kResend, false},  // in progress: the resend text again, no new request
      {"thawed", "COLD", true},
      {"expired", "source storage class: ARCHIVE not allow download, it must be retrieved after thawing", false},
      {"coldarchive", "source storage class: ColdArchive not support", false},
      {"noclass", "source storage class:  not support", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto task = Task(c.key);
    auto src = newDataSource(task, 9);
    ASSERT_EQ(src.ok(), c.ok) << (src.ok() ? "" : src.error().text);
    EXPECT_EQ(c.ok ? (*src)->getMeta().second->StorageClass : src.error().text, c.want);
  }
  auto bucket = getOssBucket("LTAIoss", "oss+secret/key", store_->url(), "ossb");
  ASSERT_TRUE(bucket.ok());
  // The same trick as in the test above, with a marker of its own: the line of "marker" may
  // already be in the output and would end the wait too early.
  ASSERT_TRUE((*bucket)->RestoreObject("marker2").ok());
  const std::string out = store_->WaitForOutput("restore ossb/marker2: 200");
  // Checked after the wait, because a request that was still being recorded would otherwise be
  // missed. The colon ends the key, so a longer key with the same beginning doesn't count.
  for (const auto& c : cases) EXPECT_EQ(Count(out, std::string("restore ossb/") + c.key + ":"), 0u) << out;
}

// Write access is not carried over: public-read-write becomes public-read, and default becomes
// private. The last row has a leading blank in the setting; it is compared as it stands, so no ACL
// is taken over.
TEST_F(OssSourceTest, AclBothWays) {
  struct Case {
    const char* key;
    const char* dstAcl;
    const char* want;
  } cases[] = {
      {"acl/public-read", "SAME_AS_SOURCE", "public-read"},
      {"acl/public-read-write", "SAME_AS_SOURCE", "public-read"},
      {"acl/default", "SAME_AS_SOURCE", "private"},
      {"acl/private", "SAME_AS_SOURCE", "private"},
      {"acl/public-read", "", ""},
      {"acl/public-read", " SAME_AS_SOURCE", ""},
  };
  for (const auto& c : cases) {
    // One key is used in three rows, so the trace needs the setting as well to tell them apart.
    SCOPED_TRACE(std::string(c.key) + "/" + c.dstAcl);
    auto task = Task(c.key);
    task.DstACL = c.dstAcl;
    auto src = newDataSource(task, 1);
    ASSERT_TRUE(src.ok()) << src.error().text;
    EXPECT_EQ((*src)->getMeta().second->CannedAcl, c.want);
  }
}

TEST_F(OssSourceTest, RefusalsAndTheTwoNumberSizeCheck) {
  auto wrong = Task("plain.txt");
  wrong.SrcSk = "not-the-secret";
  auto bad = newDataSource(wrong, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text.rfind("Forbidden: Forbidden, status code: 403", 0), 0u) << bad.error().text;
  EXPECT_EQ(bad.error().text.find("not-the-secret"), std::string::npos);

  auto badName = Task("plain.txt");
  // The capital letter and the underscore both break the naming rule. The text shows that the name
  // is refused while the bucket client is being set up.
  badName.SrcBucketName = "Oss_B";
  auto refused = newDataSource(badName, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text,
            "wrong source information, init error: bucket name Oss_B can only include lowercase letters, numbers, and -");

  auto whole = Task("whole");
  auto src = newDataSource(whole, 1);
  ASSERT_TRUE(src.ok()) << src.error().text;
  auto body = (*src)->getBodyStream(VexUploadInfo{"u", 1, 0, 99, 100});
  ASSERT_FALSE(body.ok());
  // The store ignores the range and sends 1000 bytes. The count reported is 101, one more than the
  // 100 asked for, and not the full size.
  EXPECT_EQ(body.error().text, "get body stream size: 101 not match the actual content length: 100");
}

}  // namespace oss_source_test
}  // namespace tidemark::sources
