// The KS3 source's storage-class table (on the task's class), the region table and the
// signature of its hand-built ACL request.
#include <gtest/gtest.h>

#include "providers/ks3/kss_signer.h"
#include "sources/ks3_data_source.h"

namespace tidemark::sources {
namespace {

// An ARCHIVE object can be read only while its restored copy lasts, and is then stored as COLD. An
// expired copy and an absent restore text give the same refusal.
TEST(Ks3Source, StorageClassTable) {
  // The moment passed below, 1700000000, falls in November 2023, between the two expiry dates.
  const char* future = "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2039 00:00:00 GMT\"";
  const char* past = "ongoing-request=\"false\", expiry-date=\"Fri, 21 Dec 2012 00:00:00 GMT\"";
  struct Case {
    const char* taskClass;
    const char* restore;
    // Holds the class when ok is true and the full error text otherwise.
    const char* want;
    bool ok;
  } cases[] = {
      {"STANDARD", "", "STANDARD", true},
      {"STANDARD_IA", "", "STANDARD_IA", true},
      {"ARCHIVE", future, "COLD", true},
      {"ARCHIVE", past, "source storage class: ARCHIVE not allow download, it must be retrieved after thawing", false},
      {"ARCHIVE", "", "source storage class: ARCHIVE not allow download, it must be retrieved after thawing", false},
      {"", "", "source storage class:  not support", false},
      {"DEEP_IA", "", "source storage class: DEEP_IA not support", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taskClass);
    auto r = ks3StorageClass(c.taskClass, c.restore, 1700000000);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().text, c.want);
  }
}

TEST(Ks3Source, AclRequestSignsTheFormEscapedKey) {
  // A blank goes as "+", a slash as %2F, in the signed resource as in the path.
  const std::string date = "17 Oct 2014 10:08:22 GMT";
  // The raw key goes in and the function escapes it itself: "dir/a b.txt" has to be signed as
  // "dir%2Fa+b.txt".
  auto sig = Ks3DataSource::ks3SignForGetACL("secret", "bkt", "dir/a b.txt", date);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(*sig, providers::ks3::KssSignature("secret", "GET\n\n\n" + date + "\n/bkt/dir%2Fa+b.txt?acl"));
  // A key with nothing to escape pins down the rest of the signed text: the method, two empty
  // lines, the date and the resource ending in "?acl".
  auto lead = Ks3DataSource::ks3SignForGetACL("secret", "bkt", "x", date);
  EXPECT_EQ(*lead, providers::ks3::KssSignature("secret", "GET\n\n\n" + date + "\n/bkt/x?acl"));
}

// The scheme, the port and the "-internal" suffix do not affect the region. An unknown host gives
// an empty text, not an error.
TEST(Ks3Source, RegionFromEndpoint) {
  struct Case {
    const char* endpoint;
    const char* region;
  } cases[] = {
      {"https://ks3-cn-beijing-internal.ksyuncs.com", "BEIJING"},
      {"ks3-sgp.ksyuncs.com", "SINGAPORE"},
      {"http://ks3-cn-hk-1.ksyuncs.com:80", "HONGKONG"},
      {"http://unknown.example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ks3EndpointToRegion(c.endpoint), c.region) << c.endpoint;
}

}  // namespace
}  // namespace tidemark::sources
