// The TOS source's storage-class table (with the archive restore steps) and its ACL reduction.
#include <gtest/gtest.h>

#include "sources/tos_data_source.h"

namespace tidemark::sources {
namespace tos_rules_test {

constexpr int64_t kNow = 1700000000;
// The dates lie on either side of kNow, which falls in November 2023.
const char* kFuture = "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2039 00:00:00 GMT\"";
const char* kPast = "ongoing-request=\"false\", expiry-date=\"Fri, 21 Dec 2012 00:00:00 GMT\"";

// ARCHIVE can take four ways: no restore text asks for a restore, an unfinished one for a resend,
// a valid copy gives COLD, and an expired or undated one gives NoClass. NoClass is a successful
// result with an empty class, so callers must look at the step and not just at ok.
TEST(TosSource, StorageClassTable) {
  using Step = TosClassDecision::Step;
  struct Case {
    const char* head;
    const char* restore;
    // Compared only when ok is true; the refused rows carry Step::Class merely to fill the field.
    Step step;
    const char* want;  // class, or the error text when step is ignored
    bool ok;
  } cases[] = {
      {"STANDARD", "", Step::Class, "STANDARD", true},
      {"IA", "", Step::Class, "STANDARD_IA", true},
      // ARCHIVE_FR is read without looking at its restore text.
      {"ARCHIVE_FR", "", Step::Class, "COLD", true},
      {"ARCHIVE_FR", kPast, Step::Class, "COLD", true},
      {"ARCHIVE", "", Step::Restore, "", true},
      {"ARCHIVE", "ongoing-request=\"true\"", Step::Resend, "", true},
      {"ARCHIVE", kFuture, Step::Class, "COLD", true},
      {"ARCHIVE", kPast, Step::NoClass, "", true},
      {"ARCHIVE", "ongoing-request=\"false\"", Step::NoClass, "", true},
      {"COLD_ARCHIVE", "", Step::Class, "source storage class: COLD_ARCHIVE not support", false},
      {"INTELLIGENT_TIERING", "", Step::Class, "source storage class: INTELLIGENT_TIERING not support", false},
      {"standard", "", Step::Class, "source storage class: standard not support", false},
      {"", "", Step::Class, "source storage class:  not support", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.head) + " " + c.restore);
    auto r = tosStorageClass(c.head, c.restore, kNow);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().text, c.want);
      // A failed result holds no decision, so the checks on step and cls have to be skipped.
      continue;
    }
    EXPECT_EQ(r->step, c.step);
    EXPECT_EQ(r->cls, c.want);
  }
}

// Two shapes of grant make an object public: a Group grant of READ to "AllUsers", or a canned text
// in the permission field with the other fields empty. WRITE alone, or READ for a narrower
// audience, leaves it private.
TEST(TosSource, AclPublicByCannedTextOrAllUsersRead) {
  using G = providers::tos::TosGrant;
  // The owner's full control must neither make the object public nor hide a public grant that
  // follows it.
  const G owner{"CanonicalUser", "o", "", "", "FULL_CONTROL"};
  struct Case {
    const char* name;
    std::vector<G> grants;
    // There are only two answers, so public write access is dropped: both "public-read-write" and
    // AllUsers with READ and WRITE reduce to "public-read".
    const char* want;
  } cases[] = {
      {"no grants", {}, "private"},
      {"owner only", {owner}, "private"},
      // What the service answers for an object made public-read.
      {"AllUsers READ", {owner, G{"Group", "", "", "AllUsers", "READ"}}, "public-read"},
      {"AllUsers READ and WRITE", {G{"Group", "", "", "AllUsers", "WRITE"}, G{"Group", "", "", "AllUsers", "READ"}}, "public-read"},
      {"AllUsers WRITE only", {G{"Group", "", "", "AllUsers", "WRITE"}}, "private"},
      {"AuthenticatedUsers READ", {G{"Group", "", "", "AuthenticatedUsers", "READ"}}, "private"},
      {"a user READ", {G{"CanonicalUser", "someone", "", "", "READ"}}, "private"},
      {"canned text public-read", {G{"", "", "", "", "public-read"}}, "public-read"},
      {"canned text public-read-write", {G{"", "", "", "", "public-read-write"}}, "public-read"},
      {"canned text private", {G{"", "", "", "", "private"}}, "private"},
  };
  for (const auto& c : cases) EXPECT_EQ(tosCannedAcl(c.grants), c.want) << c.name;
}

// The rows set the limits one by one: "ab" is too short where "abc" passes, "-ab" and "ab-" are
// long enough but have a hyphen at an end, and upper case and underscores are refused.
TEST(TosSource, BucketHandleNames) {
  struct Case {
    const char* bucket;
    bool ok;
  } cases[] = {{"abc", true}, {"my-bucket-01", true}, {"ab", false}, {"-ab", false}, {"ab-", false}, {"Ab1", false}, {"a_b", false}};
  // The client is null throughout, so the outcome depends on the bucket name alone, and valid
  // names must succeed without the client being used.
  for (const auto& c : cases) EXPECT_EQ(getBucketHandle(nullptr, c.bucket).ok(), c.ok) << c.bucket;
  // The error repeats the refused name in quotes.
  EXPECT_EQ(getBucketHandle(nullptr, "A").error().text, "invalid bucket name: \"A\"");
}

}  // namespace tos_rules_test
}  // namespace tidemark::sources
