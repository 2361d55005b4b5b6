#include "util/format.h"

#include <gtest/gtest.h>

namespace tidemark::util {
namespace {

struct Cred {
  std::string ak;
  std::string sk;
};
// Neither branch reads c.sk, so a secret cannot reach formatted output; the plus flag only adds
// the field names. The table expects this for both %v and %+v.
std::string FormatValue(const Cred& c, const FormatSpec& verbSpec) {
  return verbSpec.plus ? "{AccessKey:" + c.ak + " SecretKey:***}" : "{" + c.ak + " ***}";
}

struct Named {
  std::string String() const { return "named"; }
};

// With no formatting hook of its own, it is expected to print as its underlying number, 2, not as
// Red.
enum class Color { Red = 2 };

TEST(FormatTest, VerbTable) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Each got is formatted while the array is being built, so a crash in any row happens before the
  // first comparison. Width includes the sign: %05d of -42 gives -0042, five characters. For %v,
  // doubles switch to an exponent as printf's %g does: 123456.0 stays plain but 1000000.0 becomes
  // 1e+06. An integer under %q is taken as a code point, so 10 gives a quoted newline escape. The
  // lowest int64_t is written as a subtraction because its magnitude does not fit a signed
  // literal.
  const Case cases[] = {
      {Format("plain"), "plain"},
      {Format("%s-%d", "a", 42), "a-42"},
      {Format("%d", -7), "-7"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("%+d", 3), "+3"},
      {Format("%t %v", true, false), "true false"},
      {Format("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Format("%q", std::string("\xff", 1)), "\"\\xff\""},
      {Format("%q", "é"), "\"é\""},
      {Format("%q", "it's\x01\\\t"), "\"it's\\x01\\\\\\t\""},
      {Format("%q", '\''), "'\\''"},
      {Format("%q", '"'), "'\"'"},
      {Format("%q", 10), "'\\n'"},
      {Format("%q", 1), "'\\x01'"},
      {Format("%q", 0x4E16), "'\xe4\xb8\x96'"},
      {Format("%#q", "plain"), "`plain`"},
      {Format("%#q", "has`tick"), "\"has`tick\""},
      {Format("%v", std::string("x")), "x"},
      {Format("%#v", "x"), "\"x\""},
      {Format("%#v", 5u), "0x5"},
      {Format("%f", 1.5), "1.500000"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("%v", 0.5), "0.5"},
      {Format("%v", 1000000.0), "1e+06"},
      {Format("%v", 123456.0), "123456"},
      {Format("%v", 0.0001), "0.0001"},
      {Format("%v", 0.00001), "1e-05"},
      {Format("%x %X", 255, 255), "ff FF"},
      {Format("%#U", 0x41), "U+0041 'A'"},
      {Format("%#U", 0x4E16), "U+4E16 '\xe4\xb8\x96'"},
      {Format("%#U", 0), "U+0000"},
      {Format("%c", 'z'), "z"},
      {Format("100%%"), "100%"},
      {Format("%d"), "%!d(MISSING)"},
      {Format("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Format("%v", Cred{"AK", "SK"}), "{AK ***}"},
      {Format("%+v", Cred{"AK", "SK"}), "{AccessKey:AK SecretKey:***}"},
      {Format("%s", Named{}), "named"},
      {Format("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Format("%v", Color::Red), "2"},
      {Format("%v", Error("boom")), "boom"},
      {Format("%.3s", "abcdef"), "abc"},
      {Format("%8s|%-4s|", "ab", "c"), "      ab|c   |"},
      {Format("%d", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Format("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, TrailingPercentDoesNotReadPastEnd) {
  // In the first string nothing follows the percent sign; in the second the input ends after a
  // width, so the scan for a verb must check for the end there too. The width digit does not
  // appear in the marker.
  EXPECT_EQ(Format("abc%"), "abc%!(NOVERB)");
  EXPECT_EQ(Format("abc%5"), "abc%!(NOVERB)");
}

TEST(FormatTest, ErrorfBuildsError) {
  Error e = Errorf("[logid:%d] %s", 7, "failed");
  EXPECT_EQ(e.text, "[logid:7] failed");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good(5);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad(Error("nope", 3));
  // The error is read only after this assertion holds; value_or needs no such check and yields its
  // argument, 9, when there is no value.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "nope");
  EXPECT_EQ(bad.error().kind, 3);
  EXPECT_EQ(bad.value_or(9), 9);
  Status s = Ok();
  EXPECT_TRUE(s.ok());
  Status f = Error("x");
  EXPECT_FALSE(f.ok());
}

}  // namespace
}  // namespace tidemark::util
