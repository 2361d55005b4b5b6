// The KS3 source (type 7) against the ks3-store stand-in, which checks every "KSS" signature
// itself: head, the task's storage class against the restore header, the hand-built ACL
// request and ranged reads.
#include <gtest/gtest.h>

#include "sources/data_source.h"
#include "sources/ks3_data_source.h"
#include "support/log_capture.h"
#include "support/provider_store_process.h"
#include "util/crypto.h"
#include "util/http_date.h"

namespace tidemark::sources {
namespace {

using nlohmann::json;

// A KS3 task for `key` in bucket "kb" of the stand-in at `endpoint`.
dispatch::TaskInfo Ks3Task(const std::string& endpoint, const std::string& key, const std::string& cls = "STANDARD") {
  dispatch::TaskInfo t;
  t.SrcType = 7;
  t.SrcAk = "ks3ak";
  t.SrcSk = "ks3/sk";
  t.SrcEndpoint = endpoint;
  t.SrcBucketName = "kb";
  t.SrcObjectName = key;
  // The class comes from the task. For this source it decides the outcome, not the class stored
  // with the object.
  t.SrcStorageClass = cls;
  return t;
}

// One store serves the whole suite, so the tests must not change its objects. The fault test below
// starts a store of its own for that reason.
class Ks3SourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // "cold" and "frozen" are both archived and differ in the restore header: the first has a
    // restored copy that lasts until 2039, the second has none. "priv.txt" has no ACL entry and no
    // class.
    json objects = json::array({
        {{"bucket", "kb"}, {"key", "dir/a b+c.txt"}, {"content", "0123456789"}, {"contentType", "text/plain"},
         {"lastModified", 1600000000}, {"meta", {{"k", "v"}}}},
        {{"bucket", "kb"}, {"key", "dir/pub.txt"}, {"content", "p"}, {"acl", "public-read"}},
        {{"bucket", "kb"}, {"key", "priv.txt"}, {"content", "q"}},
        {{"bucket", "kb"}, {"key", "cold"}, {"content", "c"}, {"storageClass", "ARCHIVE"},
         {"restore", "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2039 00:00:00 GMT\""}},
        {{"bucket", "kb"}, {"key", "frozen"}, {"content", "f"}, {"storageClass", "ARCHIVE"}},
    });
    std::string err;
    // The static raw pointer takes over ownership from the returned unique_ptr, and
    // TearDownTestSuite deletes it.
    store_ = testsupport::ProviderStoreProcess::Start("ks3-store", "ks3ak", "ks3/sk", objects, {}, &err).release();
    ASSERT_NE(store_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  dispatch::TaskInfo Task(const std::string& key, const std::string& cls = "STANDARD") const {
    return Ks3Task(store_->url(), key, cls);
  }
  static testsupport::ProviderStoreProcess* store_;
};
testsupport::ProviderStoreProcess* Ks3SourceTest::store_ = nullptr;

// The source escapes and signs a key with a blank and a plus; a signature over a different
// spelling would be refused by the store. The range 2 to 5 is inclusive and gives 4 bytes.
TEST_F(Ks3SourceTest, HeadArgumentsAndRangedReads) {
  auto task = Task("dir/a b+c.txt");
  auto src = newDataSource(task, 3);
  ASSERT_TRUE(src.ok()) << src.error().text;
  auto [cls, args] = (*src)->getMeta();
  EXPECT_EQ(cls, "STANDARD");
  EXPECT_EQ(args->StorageClass, "STANDARD");
  EXPECT_EQ(args->ContentLength, 10);
  EXPECT_EQ(args->ContentType, "text/plain");
  EXPECT_EQ((*src)->getLastModified(), util::FormatGMT(1600000000));
  auto part = (*src)->getBodyStream(VexUploadInfo{"u", 1, 2, 5, 4});
  ASSERT_TRUE(part.ok()) << part.error().text;
  EXPECT_EQ(net::ReadAll(*part->stream).value_or(""), "2345");
}

// want holds a storage class when ok is true and an error text otherwise. "priv.txt" appears twice
// with different task classes and gets two different results, which shows that the task's class is
// the one used. An ARCHIVE object with a restored copy goes on as COLD.
TEST_F(Ks3SourceTest, TaskClassDecidesAndArchivedNeedsARestoredCopy) {
  struct Case {
    const char* key;
    const char* cls;
    const char* want;
    bool ok;
  } cases[] = {
      {"priv.txt", "STANDARD_IA", "STANDARD_IA", true},
      {"cold", "ARCHIVE", "COLD", true},
      {"frozen", "ARCHIVE", "source storage class: ARCHIVE not allow download, it must be retrieved after thawing", false},
      {"priv.txt", "COLD_ARCHIVE", "source storage class: COLD_ARCHIVE not support", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto task = Task(c.key, c.cls);
    auto src = newDataSource(task, 1);
    // error() is asked for only when there is one, also in the failure message. The assertion is
    // fatal because the next line picks its side by c.ok and relies on both being equal.
    ASSERT_EQ(src.ok(), c.ok) << (src.ok() ? "" : src.error().text);
    EXPECT_EQ(c.ok ? (*src)->getMeta().second->StorageClass : src.error().text, c.want);
  }
}

// With SAME_AS_SOURCE the source's ACL is read and mapped. The last row asks for PRIVATE on a
// public object and expects an empty CannedAcl, so nothing is taken over from the source there.
TEST_F(Ks3SourceTest, HandBuiltAclRequestIsAcceptedAndMapped) {
  struct Case {
    const char* key;
    const char* dstAcl;
    const char* want;
  } cases[] = {
      {"dir/pub.txt", "SAME_AS_SOURCE", "public-read"},  // the slash travels as %2F
      {"priv.txt", "SAME_AS_SOURCE", "private"},
      {"dir/pub.txt", "PRIVATE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto task = Task(c.key);
    task.DstACL = c.dstAcl;
    auto src = newDataSource(task, 1);
    ASSERT_TRUE(src.ok()) << src.error().text;
    EXPECT_EQ((*src)->getMeta().second->CannedAcl, c.want);
  }
}

// A refused ACL read decodes as a document without grants: the object goes as private, as
// before, but not silently.
TEST(Ks3SourceAclRead, ARefusedReadIsTakenAsPrivateAndSaidSo) {
  json objects = json::array({{{"bucket", "kb"}, {"key", "dir/pub.txt"}, {"content", "p"}, {"acl", "public-read"}}});
  std::string err;
  // The fault hits one GET that carries the acl parameter. The head request passes, so creation
  // gets as far as the ACL step, and the second visit finds the store working again.
  auto store = testsupport::ProviderStoreProcess::Start("ks3-store", "ks3ak", "ks3/sk", objects,
                                                        {"--fault", "mode=503,count=1,method=GET,param=acl"}, &err);
  ASSERT_NE(store, nullptr) << err;
  dispatch::TaskInfo task = Ks3Task(store->url(), "dir/pub.txt");
  task.DstACL = "SAME_AS_SOURCE";
  const std::string warning = "object dir/pub.txt acl request answered with status 503, the object is taken as private";
  {
    // Each block has its own capture. With a shared one the warning of the first visit would still
    // be there when the second block checks that nothing was logged.
    tidemark::testing::LogCapture logs(log::WorkerLogger());
    auto src = newDataSource(task, 1);
    ASSERT_TRUE(src.ok()) << src.error().text;
    EXPECT_EQ((*src)->getMeta().second->CannedAcl, "private");
    EXPECT_TRUE(logs->Contains(warning));
  }
  {
    // The fault is spent: the same object now reads as public, and nothing is said.
    tidemark::testing::LogCapture logs(log::WorkerLogger());
    // The task is reused unchanged, so the different result can come only from the store's answer.
    auto src = newDataSource(task, 2);
    ASSERT_TRUE(src.ok()) << src.error().text;
    EXPECT_EQ((*src)->getMeta().second->CannedAcl, "public-read");
    // Looks for the part of the text without key and status, so a warning with another status
    // would be caught as well.
    EXPECT_FALSE(logs->Contains("acl request answered with status"));
  }
}

// The text must begin with the store's refusal; what follows it is left open. The secret used for
// signing must not appear anywhere in it.
TEST_F(Ks3SourceTest, WrongSecretIsRefusedWithoutLeakingIt) {
  auto task = Task("priv.txt");
  task.SrcSk = "not-the-secret";
  auto src = newDataSource(task, 1);
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error().text.rfind("Forbidden: Forbidden, status code: 403", 0), 0u) << src.error().text;
  EXPECT_EQ(src.error().text.find("not-the-secret"), std::string::npos);
}

}  // namespace
}  // namespace tidemark::sources
