/*
 * Checks the conversion between Unix seconds and the fixed-width GMT date form used in HTTP
 * headers, in both directions. Parsing is tested first against known seconds and then against near
 * misses that must be refused; formatting is compared with the C library and parsed back.
 */
#include "util/http_date.h"

#include <gtest/gtest.h>

#include <ctime>

namespace tidemark::util {
namespace {

TEST(HttpDateTest, ParsesRfc1123Gmt) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // The leap-day row is midnight of 29 February 2000, 951782400, plus 86399 seconds, giving
  // 951868799.
  const Case cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Mon, 02 Jan 2006 15:04:05 GMT", 1136214245},
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
  };
  for (const auto& c : cases) {
    auto r = parseGMTToUnix(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(HttpDateTest, RefusesOtherForms) {
  const char* bad[] = {
      "Mon, 02 Jan 2006 15:04:05 +0800",  // numeric zone
      "Mon, 02 Jan 2006 15:04:05 UTC",    // another zone name
      "Monday, 02-Jan-06 15:04:05 GMT",   // RFC 850
      "Mon Jan  2 15:04:05 2006",         // asctime
      "Mon, 2 Jan 2006 15:04:05 GMT",     // one-digit day
      "Mon, 30 Feb 2006 15:04:05 GMT",    // no such day
      "Mon, 02 Foo 2006 15:04:05 GMT",    // no such month
      "Mon, 02 Jan 2006 24:04:05 GMT",    // hour out of range
      "Xyz, 02 Jan 2006 15:04:05 GMT",    // no such weekday
  };
  for (const char* b : bad) {
    auto r = parseGMTToUnix(b);
    EXPECT_FALSE(r.ok()) << b;
    // EXPECT_FALSE does not stop the test, so this guard keeps error() from being read on a result
    // that holds a value.
    if (!r.ok()) {
      EXPECT_NE(r.error().text.find("parsing time"), std::string::npos) << r.error().text;
    }
  }
  // Empty input has its own message, without the "parsing time" text that the other refusals
  // carry.
  auto empty = parseGMTToUnix("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text, "time string is empty");
}

TEST(HttpDateTest, FormatRoundTripsAndMatchesGmtime) {
  // The samples sit on edges: the epoch, the last second of its day, the start of a leap day, the
  // start of 2100, and 253402300799, the last second of 9999, beyond which the year needs five
  // digits.
  const int64_t samples[] = {0, 86399, 951782400, 1136214245, 1700000000, 4102444800, 253402300799};
  for (int64_t s : samples) {
    std::string text = FormatGMT(s);
    std::time_t t = static_cast<std::time_t>(s);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char want[64];
    // Day and month names come from the process locale; a program starts in the C locale, which
    // gives the English names expected here.
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_EQ(text, want);
    auto back = parseGMTToUnix(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, s);
  }
}

}  // namespace
}  // namespace tidemark::util
