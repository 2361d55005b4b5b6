// The FDS source's put arguments from the metadata headers: the object size header, the
// Content-Md5 conversion (hex to base64, anything else dropped) and the one class.
#include <gtest/gtest.h>

#include "sources/fds_data_source.h"
#include "util/crypto.h"

namespace tidemark::sources {
namespace {

using providers::fds::FdsMetadata;

// The header names differ in case between rows, so the lookup has to ignore case. The size header
// wins over Content-Length: with 0 and 1048577 present, the length is 1048577. Content-Length is
// used only when the size header is absent.
TEST(FdsSource, PutArgumentsFromMetadata) {
  // The raw digest is 16 bytes, which makes 32 hex digits or 24 base64 characters. Dropping one
  // hex digit leaves 31, which fits neither form and must give an empty ContentMD5, not an error.
  const std::string raw = util::Md5("hello");
  const std::string b64 = util::Base64Encode(raw);
  const std::string hex = util::HexEncode(raw);
  struct Case {
    const char* name;
    std::vector<net::HttpHeader> headers;
    std::string wantMd5;
    int64_t wantLength;
  } cases[] = {
      {"hex Content-Md5 becomes base64", {{"Content-Md5", hex}, {"x-xiaomi-meta-content-length", "5"}}, b64, 5},
      {"upper-case hex too", {{"content-md5", "5D41402ABC4B2A76B9719D911017C592"},
                              {"x-xiaomi-meta-content-length", "5"}}, b64, 5},
      {"base64 kept", {{"Content-MD5", b64}, {"x-xiaomi-meta-content-length", "5"}}, b64, 5},
      {"anything else dropped", {{"Content-Md5", "not-an-md5"}, {"x-xiaomi-meta-content-length", "5"}}, "", 5},
      {"31 hex digits dropped", {{"Content-Md5", hex.substr(1)}, {"x-xiaomi-meta-content-length", "5"}}, "", 5},
      {"none", {{"x-xiaomi-meta-content-length", "0"}}, "", 0},
      // The reply's own Content-Length describes the (empty) reply, not the object.
      {"object size header first", {{"Content-Length", "0"}, {"X-Xiaomi-Meta-Content-Length", "1048577"}}, "", 1048577},
      {"Content-Length without the size header", {{"Content-Length", "12"}}, "", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = fdsPutArgs(FdsMetadata{c.headers});
    ASSERT_TRUE(args.ok()) << args.error().text;
    EXPECT_EQ((*args)->ContentMD5, c.wantMd5);
    EXPECT_EQ((*args)->ContentLength, c.wantLength);
    // No row supplies a storage class, so STANDARD has to come from fdsPutArgs itself.
    EXPECT_EQ((*args)->StorageClass, "STANDARD");
  }
}

TEST(FdsSource, HeadersCopiedAndBadSizesRefused) {
  auto args = fdsPutArgs(FdsMetadata{{{"Cache-Control", "max-age=60"},
                                      {"Content-Type", "text/plain"},
                                      {"Content-Disposition", "inline"},
                                      {"x-xiaomi-meta-content-length", "3"}}});
  ASSERT_TRUE(args.ok());
  EXPECT_EQ((*args)->CacheControl, "max-age=60");
  EXPECT_EQ((*args)->ContentType, "text/plain");
  EXPECT_EQ((*args)->ContentDisposition, "");  // FDS does not carry it over
  EXPECT_EQ((*args)->CannedAcl, "");           // nor an ACL
  // With no headers at all the parser is handed an empty string, so a missing size is an error and
  // not a length of 0. That differs from an explicit "0", which the table above accepts. The
  // twenty-digit value does not fit in int64_t and is refused as out of range.
  struct Case {
    std::vector<net::HttpHeader> headers;
    const char* want;
  } bad[] = {
      {{{"x-xiaomi-meta-content-length", "12a"}}, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {{}, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {{{"x-xiaomi-meta-content-length", "99999999999999999999"}},
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : bad) {
    auto r = fdsPutArgs(FdsMetadata{c.headers});
    // A bad size fails the whole conversion; no partly filled arguments come back.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.want);
  }
}

}  // namespace
}  // namespace tidemark::sources
