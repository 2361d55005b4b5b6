// The S3 source's storage-class table and its ACL reduction.
#include <gtest/gtest.h>

#include "sources/s3_data_source.h"

namespace tidemark::sources {
namespace s3_rules_test {

constexpr int64_t kNow = 1700000000;
// The dates lie on either side of kNow, which falls in November 2023.
const char* kFuture = "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2039 00:00:00 GMT\"";
const char* kPast = "ongoing-request=\"false\", expiry-date=\"Fri, 21 Dec 2012 00:00:00 GMT\"";

// The archived classes need a restored copy that has not expired, and they map one step apart:
// GLACIER becomes COLD and DEEP_ARCHIVE becomes ARCHIVE.
TEST(S3Source, StorageClassTable) {
  struct Case {
    const char* head;
    const char* restore;
    const char* want;  // class, or the error text
    bool ok;
  } cases[] = {
      {"", "", "STANDARD", true},
      {"REDUCED_REDUNDANCY", "", "STANDARD", true},
      {"INTELLIGENT_TIERING", "", "STANDARD", true},
      {"STANDARD_IA", "", "STANDARD_IA", true},
      {"ONEZONE_IA", "", "STANDARD_IA", true},
      {"GLACIER", kFuture, "COLD", true},
      {"DEEP_ARCHIVE", kFuture, "ARCHIVE", true},
      {"GLACIER", kPast, "source storage class: GLACIER not allow download, it must be retrieved after thawing", false},
      {"GLACIER", "ongoing-request=\"true\"",
       "source storage class: GLACIER not allow download, it must be retrieved after thawing", false},
      {"DEEP_ARCHIVE", "", "source storage class: DEEP_ARCHIVE not allow download, it must be retrieved after thawing", false},
      // An explicit STANDARD (S3-compatible stores) is refused, naming the task's class.
      {"STANDARD", "", "source storage class: TASKCLASS not support", false},
      {"GLACIER_IR", "", "source storage class: TASKCLASS not support", false},
  };
  for (const auto& c : cases) {
    // GLACIER occurs in several rows, so the trace needs the restore text as well to tell them
    // apart.
    SCOPED_TRACE(std::string(c.head) + " " + c.restore);
    // "TASKCLASS" is a marker that matches no class. It shows up only in the "not support" texts,
    // while the thawing error names the class from the head.
    auto r = s3StorageClass(c.head, c.restore, "TASKCLASS", kNow);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().text, c.want);
  }
}

// One grant must meet three conditions at once: type Group, the AllUsers address and the
// permission READ. The last three rows each break just one of them and fall back to private.
TEST(S3Source, AclNeedsAllUsersRead) {
  const std::string all = "http://acs.amazonaws.com/groups/global/AllUsers";
  using G = providers::AclGrant;
  struct Case {
    std::vector<G> grants;
    const char* want;
  } cases[] = {
      {{}, "private"},
      {{G{"CanonicalUser", "id", "me", "", "FULL_CONTROL"}}, "private"},
      {{G{"CanonicalUser", "id", "me", "", "FULL_CONTROL"}, G{"Group", "", "", all, "READ"}}, "public-read"},
      {{G{"Group", "", "", all, "WRITE"}}, "private"},
      {{G{"Group", "", "", "http://acs.amazonaws.com/groups/global/AuthenticatedUsers", "READ"}}, "private"},
      {{G{"CanonicalUser", "", "", all, "READ"}}, "private"},
  };
  // The matching grant may stand anywhere in the list, as in the row where it follows the owner's
  // FULL_CONTROL, which by itself makes nothing public.
  for (const auto& c : cases) EXPECT_EQ(cannedAclFromGroupGrants(c.grants, all), c.want);
}

}  // namespace s3_rules_test
}  // namespace tidemark::sources
