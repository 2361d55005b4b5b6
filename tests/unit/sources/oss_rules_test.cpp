// The OSS source's storage-class and restore decisions, and its client and bucket-handle cache.
#include <gtest/gtest.h>

#include "sources/oss_data_source.h"

namespace tidemark::sources {
namespace oss_rules_test {

constexpr int64_t kNow = 1700000000;
// The two dates lie on either side of kNow, which falls in November 2023.
const char* kFuture = "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2039 00:00:00 GMT\"";
const char* kPast = "ongoing-request=\"false\", expiry-date=\"Fri, 21 Dec 2012 00:00:00 GMT\"";

// The result is a decision rather than a plain class, because an archived object may first need a
// restore request or another try later. Header names must match exactly, so "STANDARD" is refused
// where "Standard" is accepted.
TEST(OssSource, StorageClassAndRestoreTable) {
  using D = OssClassDecision;
  const std::string blocked = "source storage class: ARCHIVE not allow download, it must be retrieved after thawing";
  struct Case {
    const char* header;
    const char* restore;
    D::Kind kind;
    // Carries the class for kClass and the error for kFail; it is empty for kRestore and kResend.
    std::string text;
  } cases[] = {
      {"Standard", "", D::kClass, "STANDARD"},
      {"IA", "", D::kClass, "STANDARD_IA"},
      {"Archive", "", D::kRestore, ""},                          // never restored, or the copy is gone
      {"Archive", "ongoing-request=\"true\"", D::kResend, ""},   // restoring
      {"Archive", kFuture, D::kClass, "COLD"},                   // restored
      {"Archive", kPast, D::kFail, blocked},                     // expired: the class in upper case
      {"Archive", "garbage", D::kFail, blocked},
      {"ColdArchive", "", D::kFail, "source storage class: ColdArchive not support"},
      {"DeepColdArchive", "", D::kFail, "source storage class: DeepColdArchive not support"},
      {"STANDARD", "", D::kFail, "source storage class: STANDARD not support"},
      {"", "", D::kFail, "source storage class:  not support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " / " + c.restore);
    D d = ossStorageClass(c.header, c.restore, kNow);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.text, c.text);
  }
  EXPECT_EQ(ossResendText(42), "[logid:42] oss restore task, resend to task service");
}

TEST(OssSource, OneClientPerCredentialSetAndAHandlePerBucket) {
  // Starts empty, so the sizes checked below count only what this test has stored.
  ClientMaps maps;
  auto a = getOssBucket("ak", "sk", "oss-cn-hangzhou.aliyuncs.com", "bucket-a", maps);
  auto b = getOssBucket("ak", "sk", "oss-cn-hangzhou.aliyuncs.com", "bucket-b", maps);
  auto a2 = getOssBucket("ak", "sk", "oss-cn-hangzhou.aliyuncs.com", "bucket-a", maps);
  ASSERT_TRUE(a.ok() && b.ok() && a2.ok());
  // Pointers are compared, not contents: the second request for bucket-a must return the very
  // handle that was cached, while bucket-b gets its own.
  EXPECT_EQ(a->get(), a2->get());
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ(maps.Size(), 3u);  // one client, two handles

  // The credentials and endpoint are those already cached, so a bad bucket name is the only thing
  // that can fail here.
  auto bad = getOssBucket("ak", "sk", "oss-cn-hangzhou.aliyuncs.com", "Bad_Name", maps);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "wrong source information, init error: bucket name Bad_Name can only include lowercase letters, numbers, and -");
  // The bucket name is valid this time and the endpoint scheme is not. Neither a client nor a
  // handle may be left behind, so the size stays at 3.
  auto badEndpoint = getOssBucket("ak", "sk", "ftp://x", "bucket-a", maps);
  ASSERT_FALSE(badEndpoint.ok());
  EXPECT_EQ(badEndpoint.error().text, "wrong source information, init error: unsupported endpoint scheme: ftp");
  EXPECT_EQ(maps.Size(), 3u);  // failures store nothing
}

}  // namespace oss_rules_test
}  // namespace tidemark::sources
