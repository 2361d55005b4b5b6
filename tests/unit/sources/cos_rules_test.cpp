// The COS source's storage-class table, its ACL reduction, the refusal of archived tasks before
// any request, and the decimal length parse with Go's error texts.
#include <gtest/gtest.h>

#include <cstdint>

#include "sources/cos_data_source.h"
#include "sources/provider_source.h"

namespace tidemark::sources {
namespace {

// Read as Unix seconds, this falls between the expiry dates in kPast and kFuture. Passing it in
// keeps the archive cases independent of the real clock.
constexpr int64_t kNow = 1700000000;
const char* kFuture = "ongoing-request=\"false\", expiry-date=\"Fri, 23 Dec 2039 00:00:00 GMT\"";
const char* kPast = "ongoing-request=\"false\", expiry-date=\"Fri, 21 Dec 2012 00:00:00 GMT\"";
const char* kBlocked = "not allow download, it must be retrieved after thawing";

// A restored archive object is reported one step warmer than its own class: ARCHIVE gives COLD and
// DEEP_ARCHIVE gives ARCHIVE. An expired copy, a restore still running or an empty restore header
// gives the thawing error instead. Class names match by exact case, so "standard" is refused.
TEST(CosSource, StorageClassTable) {
  struct Case {
    const char* header;
    const char* restore;
    std::string want;  // class, or the error text
    bool ok;
  } cases[] = {
      {"", "", "STANDARD", true},
      {"STANDARD", "", "STANDARD", true},
      {"MAZ_STANDARD", "", "STANDARD", true},
      {"STANDARD_IA", "", "STANDARD_IA", true},
      {"MAZ_STANDARD_IA", "", "STANDARD_IA", true},
      {"ARCHIVE", kFuture, "COLD", true},
      {"DEEP_ARCHIVE", kFuture, "ARCHIVE", true},
      {"ARCHIVE", kPast, std::string("source storage class: ARCHIVE ") + kBlocked, false},
      {"ARCHIVE", "ongoing-request=\"true\"", std::string("source storage class: ARCHIVE ") + kBlocked, false},
      {"DEEP_ARCHIVE", "", std::string("source storage class: DEEP_ARCHIVE ") + kBlocked, false},
      {"INTELLIGENT_TIERING", "", "source storage class: INTELLIGENT_TIERING not support", false},
      {"MAZ_INTELLIGENT_TIERING", "", "source storage class: MAZ_INTELLIGENT_TIERING not support", false},
      {"standard", "", "source storage class: standard not support", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = cosStorageClass(c.header, c.restore, kNow);
    // Stops the test on a mismatch, so the next line can pick value or error by c.ok without
    // reading the wrong side of the result.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().text);
    EXPECT_EQ(c.ok ? *r : r.error().text, c.want);
  }
}

// Only a READ grant to the AllUsers group yields public-read. FULL_CONTROL for that same group
// stays private, as does READ for a single user, so the permission and the grantee both have to
// match.
TEST(CosSource, AclReduction) {
  using G = providers::AclGrant;
  const G owner{"CanonicalUser", "qcs::cam::uin/1:uin/1", "owner", "", "FULL_CONTROL"};
  const G allRead{"Group", "", "", "http://cam.qcloud.com/groups/global/AllUsers", "READ"};
  const G allFull{"Group", "", "", "http://cam.qcloud.com/groups/global/AllUsers", "FULL_CONTROL"};
  const G userRead{"CanonicalUser", "qcs::cam::uin/2:uin/2", "", "", "READ"};
  struct Case {
    const char* name;
    std::vector<G> grants;
    const char* want;
  } cases[] = {
      {"all users read", {owner, allRead}, "public-read"},
      {"no grants", {}, "private"},
      {"a user with an ID reads", {owner, userRead}, "private"},
      {"all users full control is not READ", {owner, allFull}, "private"},
  };
  for (const auto& c : cases) EXPECT_EQ(cosCannedAcl(c.grants), c.want) << c.name;
}

TEST(CosSource, ArchivedTaskClassIsRefusedBeforeAnyRequest) {
  // The endpoint cannot be reached (and the client would fail on it): the refusal comes first.
  for (const char* cls : {"ARCHIVE", "DEEP_ARCHIVE"}) {
    dispatch::TaskInfo t;
    t.SrcType = 1;
    t.SrcStorageClass = cls;
    t.SrcEndpoint = "ftp://nowhere";
    t.SrcAk = "ak";
    t.SrcSk = "sk";
    t.SrcObjectName = "k";
    auto src = NewCosDataSource(t, 1);
    ASSERT_FALSE(src.ok());
    // The text names the storage class and not the ftp scheme, which shows that the class check
    // runs before the endpoint is parsed.
    EXPECT_EQ(src.error().text, std::string("no need head, source storage class: ") + cls + " not support");
  }
  dispatch::TaskInfo t;
  t.SrcStorageClass = "STANDARD";
  t.SrcEndpoint = "ftp://nowhere";
  t.SrcAk = "ak";
  t.SrcSk = "sk";
  ClientMaps maps;
  // The same endpoint given straight to the client getter fails on its scheme, so the refusals
  // above did not come from there. The failed build must leave the passed-in map empty.
  auto client = getCosClient("ak", "sk", t.SrcEndpoint, maps);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().text, "parse source endpoint error: unsupported endpoint scheme: ftp");
  EXPECT_EQ(maps.Size(), 0u);
}

// The whole text has to be a number: a leading plus is accepted, while a leading space or trailing
// letter is a syntax error. INT64_MAX parses, and one more is reported as out of range instead of
// wrapping or clamping.
TEST(CosSource, DecimalLengthParse) {
  struct Case {
    const char* text;
    int64_t want;
    const char* err;
  } cases[] = {
      {"0", 0, ""},
      {"12345", 12345, ""},
      {"+7", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"12a", 0, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {" 1", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"9223372036854775808", 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseDecimalInt64(c.text);
    // An empty err marks a case that must parse, so one comparison covers both outcomes; want is
    // only compared after success.
    EXPECT_EQ(r.ok() ? "" : r.error().text, c.err) << c.text;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace tidemark::sources
