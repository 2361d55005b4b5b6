// The Kodo source's file-type table, the private URL's domain handling and the scrubbing of
// URL queries (deadline and token) from texts.
#include <gtest/gtest.h>

#include "sources/kodo_data_source.h"

namespace tidemark::sources {
namespace {

TEST(KodoSource, FileTypeTable) {
  const char* want[] = {"STANDARD", "STANDARD_IA", "COLD", "ARCHIVE"};
  for (int64_t t = 0; t < 4; ++t) EXPECT_EQ(kodoStorageClass(t).value_or(""), want[t]) << t;
  for (int64_t t : {4, 5, -1}) {
    auto r = kodoStorageClass(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "source storage class: " + std::to_string(t) + " not support");
  }
}

TEST(KodoSource, PrivateUrlFromDomainAndKey) {
  KodoMac mac{"AK", "SECRET"};
  auto url = getPrivateAccessURL(mac, "http://dl.example.com///", "dir/a b.txt");
  ASSERT_TRUE(url.ok()) << url.error().text;
  EXPECT_EQ(url->rfind("http://dl.example.com/dir/a%20b.txt?e=", 0), 0u) << *url;
  EXPECT_NE(url->find("&token=AK:"), std::string::npos);
  EXPECT_FALSE(getPrivateAccessURL(mac, "not a domain", "k").ok());
}

TEST(KodoSource, QueriesAreScrubbedFromTexts) {
  EXPECT_EQ(WithoutURLQuery("Get \"http://d/x.txt?e=17&token=AK:abc=\": connection refused"),
            "Get \"http://d/x.txt\": connection refused");
  EXPECT_EQ(WithoutURLQuery("plain text"), "plain text");
}

}  // namespace
}  // namespace tidemark::sources

namespace tidemark::sources {
namespace {

TEST(SourceRules, ChecksumHeaderIsConvertedOrDropped) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"4B3bgCmBkqT2K3ExsQnZuQ==", "4B3bgCmBkqT2K3ExsQnZuQ=="},      // base64 of 16 bytes: kept
      {"e01ddb80298192a4f62b7131b109d9b9", "4B3bgCmBkqT2K3ExsQnZuQ=="},  // hex: converted
      {"E01DDB80298192A4F62B7131B109D9B9", "4B3bgCmBkqT2K3ExsQnZuQ=="},
      {"aGVsbG8=", ""},                                                 // base64 of 5 bytes
      {"e01ddb80298192a4f62b7131b109d9b", ""},                          // 31 hex digits
      {"\"e01ddb80298192a4f62b7131b109d9b9\"", ""},                     // an ETag, quoted
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeContentMD5(c.header), c.want) << c.header;
}

}  // namespace
}  // namespace tidemark::sources
