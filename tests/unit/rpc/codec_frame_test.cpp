#include <gtest/gtest.h>

#include <limits>

#include "rpc/codec.h"
#include "rpc/frame.h"

namespace tidemark::rpc {
namespace {

TEST(CodecTest, RoundTripsExtremes) {
  Writer w;
  const int64_t ints[] = {0, 1, -1, 63, -64, 64, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  for (int64_t v : ints) w.Int(v);
  w.Bool(true);
  w.Bytes(std::string("\0bin\xff", 5));
  w.Uint(3);
  Reader r(w.buffer());
  for (int64_t v : ints) EXPECT_EQ(r.Int(), v);
  EXPECT_TRUE(r.Bool());
  EXPECT_EQ(r.Bytes(), std::string("\0bin\xff", 5));
  EXPECT_EQ(r.Count(), 0u);  // a count larger than the remaining bytes is refused
  EXPECT_FALSE(r.Finish("x").ok());
}

TEST(CodecTest, Int32RoundTripsItsExtremes) {
  const int32_t ints[] = {0, -1, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
  Writer w;
  for (int32_t v : ints) w.Int(v);
  const std::string bytes = w.Take();
  Reader r(bytes);
  for (int32_t v : ints) EXPECT_EQ(r.Int32(), v);
  EXPECT_TRUE(r.Finish("T").ok());
  // One past either end no longer fits.
  for (int64_t v : {int64_t{std::numeric_limits<int32_t>::max()} + 1, int64_t{std::numeric_limits<int32_t>::min()} - 1}) {
    Writer big;
    big.Int(v);
    const std::string b = big.Take();
    Reader rb(b);
    rb.Int32();
    EXPECT_FALSE(rb.Finish("T").ok()) << v;
  }
}

TEST(CodecTest, MalformedInputsFailCleanly) {
  struct Case {
    std::string bytes;
    std::string what;
  };
  const Case cases[] = {
      {"\x80", "truncated varint"},
      {std::string(10, '\xff') + "\x01", "varint"},
      {"\x0a" "abc", "string longer than the body"},
      {"\x02", "invalid boolean"},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    if (c.what == "invalid boolean") {
      r.Bool();
    } else if (c.what == "string longer than the body") {
      r.Bytes();
    } else {
      r.Uint();
    }
    auto st = r.Finish("T");
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.error().text.find(c.what), std::string::npos) << st.error().text;
  }
  const std::string trailingBytes("\x02\x00", 2);  // outlives the Reader, which only views it
  Reader trailing(trailingBytes);
  trailing.Int();
  EXPECT_EQ(trailing.Finish("T").error().text, "decode T: 1 trailing bytes");
  Reader big32("\xfe\xff\xff\xff\x1f");  // 2^32-1 zig-zagged: beyond int32
  big32.Int32();
  EXPECT_FALSE(big32.Finish("T").ok());
}

TEST(FrameTest, EncodeParseAndPartial) {
  std::string f = EncodeFrame(kKindRequest, 0x0102030405060708ull, "Svc.M", "body");
  Frame out;
  for (size_t cut = 0; cut < f.size(); ++cut) {
    auto r = ParseFrame(std::string_view(f).substr(0, cut), 1 << 20, out);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u) << cut;
  }
  auto r = ParseFrame(f + "next", 1 << 20, out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, f.size());
  EXPECT_EQ(out.kind, kKindRequest);
  EXPECT_EQ(out.seq, 0x0102030405060708ull);
  EXPECT_EQ(out.name, "Svc.M");
  EXPECT_EQ(out.body, "body");
}

TEST(FrameTest, LengthEqualToTheBoundIsAccepted) {
  const std::string f = EncodeFrame(kKindRequest, 9, "Svc.M", std::string(100, 'b'));
  const size_t len = f.size() - kLengthPrefix;
  Frame out;
  auto at = ParseFrame(f, len, out);
  ASSERT_TRUE(at.ok()) << at.error().text;
  EXPECT_EQ(*at, f.size());
  EXPECT_EQ(out.body, std::string(100, 'b'));
  auto over = ParseFrame(f, len - 1, out);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().text.find("exceeds the limit"), std::string::npos) << over.error().text;
}

TEST(FrameTest, MalformedFramesAreErrors) {
  std::string good = EncodeFrame(kKindReply, 1, "", "x");
  auto with = [&](size_t pos, char c) {
    std::string s = good;
    s[pos] = c;
    return s;
  };
  struct Case {
    std::string bytes;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {std::string("\x7f\xff\xff\xff", 4), 1 << 20, "exceeds the limit"},
      {good, 5, "exceeds the limit"},
      {std::string("\x00\x00\x00\x03" "abc", 7), 1 << 20, "shorter than its header"},
      {with(4, 9), 1 << 20, "unsupported frame version 9"},
      {with(5, 7), 1 << 20, "unknown frame kind 7"},
      {with(15, 50), 1 << 20, "exceeds the frame"},
  };
  for (const auto& c : cases) {
    Frame f;
    auto r = ParseFrame(c.bytes, c.max, f);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_NE(r.error().text.find(c.want), std::string::npos) << r.error().text;
  }
}

}  // namespace
}  // namespace tidemark::rpc
