// The inputs kept for the http_date fuzz target read to a time or an error, and a time
// prints back to a text that parses to the same time.
#include <gtest/gtest.h>

#include "support/fuzz_corpus.h"
#include "util/http_date.h"
#include "util/time_format.h"

namespace tidemark::util {
namespace {

TEST(HttpDateCorpus, EveryKeptInputParsesOrFailsAndRoundTrips) {
  const auto corpus = testing::FuzzCorpus("http_date");
  ASSERT_FALSE(corpus.empty());
  for (const auto& [name, text] : corpus) {
    auto gmt = parseGMTToUnix(text);
    if (gmt.ok()) {
      auto again = parseGMTToUnix(FormatGMT(*gmt));
      ASSERT_TRUE(again.ok()) << name;
      EXPECT_EQ(*again, *gmt) << name;
    } else {
      EXPECT_FALSE(gmt.error().text.empty()) << name;
    }
    if (auto rfc = ParseRFC1123(text); rfc.ok()) {
      auto again = ParseRFC1123(FormatRFC1123(*rfc));
      ASSERT_TRUE(again.ok()) << name;
      EXPECT_EQ(*again, *rfc) << name;
    }
    if (auto iso = ParseISO8601(text); iso.ok()) {
      auto again = ParseISO8601(FormatISO8601(*iso));
      ASSERT_TRUE(again.ok()) << name;
      EXPECT_EQ(*again, *iso) << name;
    }
  }
}

}  // namespace
}  // namespace tidemark::util
