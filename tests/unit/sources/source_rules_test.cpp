/*
 * Checks rules for reading objects from a source: judging a restore header at a given moment,
 * writing a Range header, turning a response body into a sized and hashed stream, and finding the
 * region of a KS3 endpoint. The body tests feed ReadBodyStream from in-memory readers, one that
 * records being closed and one that limits how much each read returns, then read the resulting
 * stream back and compare it with the input. Expected digests are computed over the whole data in
 * one go, so a byte skipped or hashed twice shows up. The tests share no state and need no order.
 */
#include "sources/source_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "util/crc64.h"
#include "util/crypto.h"
#include "util/http_date.h"

namespace tidemark::sources {
namespace {

TEST(SourceRulesTest, RestoreStatusTable) {
  const int64_t now = 1700000000;
  // An hour after, a second before and exactly at now, so the boundary is tested to the second.
  const std::string future = util::FormatGMT(now + 3600);
  const std::string past = util::FormatGMT(now - 1);
  const std::string exact = util::FormatGMT(now);
  struct Case {
    std::string text;
    RestoreState want;
  };
  // Cut at its quotes, an ongoing header has three pieces and a dated one five. The last row gives
  // seven, so "true" in second place is not enough for InProgress.
  const Case cases[] = {
      {"ongoing-request=\"false\", expiry-date=\"" + future + "\"", RestoreState::Readable},
      {"ongoing-request=\"false\", expiry-date=\"" + past + "\"", RestoreState::NoReadableCopy},
      {"ongoing-request=\"false\", expiry-date=\"" + exact + "\"", RestoreState::NoReadableCopy},  // strictly less
      {"ongoing-request=\"false\", expiry-date=\"not a date\"", RestoreState::NoReadableCopy},
      {"ongoing-request=\"true\"", RestoreState::InProgress},
      {"ongoing-request=\"false\"", RestoreState::NoReadableCopy},
      {"", RestoreState::NoReadableCopy},
      {"garbage", RestoreState::NoReadableCopy},
      {"a\"true\"b\"c\"d\"e\"f", RestoreState::NoReadableCopy},  // 7 pieces
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRestoreStatus(c.text, now), c.want) << c.text;
}

TEST(SourceRulesTest, RangeHeader) {
  VexUploadInfo info;
  info.uploadID = "u";
  info.rangeStart = 5;
  // Both ends of an HTTP byte range are inclusive, so rangeEnd goes into the header unchanged:
  // 5-1048580 covers 1048580 - 5 + 1 = 1048576 bytes.
  info.rangeEnd = 1048580;
  EXPECT_EQ(RangeHeader(info), "bytes=5-1048580");
}

// A reader that records whether it was closed.
class TrackedReader : public net::ReadCloser {
 public:
  explicit TrackedReader(std::string data) : inner_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override { return inner_.Read(buf, n); }
  // Only notes the call. Reads are passed on to the inner reader whether or not the flag is set.
  Status Close() override {
    closed = true;
    return Ok();
  }
  bool closed = false;

 private:
  net::BytesReader inner_;
};

TEST(SourceRulesTest, BodyStreamSizeChecks) {
  struct Case {
    std::string name;
    std::string data;
    int64_t contentLength;
    // With -1 the body is read to its end and the size found is compared with contentLength. With
    // a limit of 5, a body of 3 bytes fails as an init error instead, before any sizes are
    // compared.
    int64_t readLimit;
    // A second length to check against, left out when empty. A reported 7 fails a body of 5 even
    // though contentLength agrees with it.
    std::optional<int64_t> reported;
    // Compared as a prefix, so the "short body" row can leave out the reason that follows the
    // colon.
    std::string wantErr;  // empty: ok
  };
  const std::vector<Case> cases = {
      {"exact", "hello", 5, 5, std::nullopt, ""},
      {"exact with reported", "hello", 5, 5, int64_t{5}, ""},
      {"read to end", "hello", 5, -1, std::nullopt, ""},
      {"read to end, longer", "hello!", 5, -1, std::nullopt,
       "get body stream size: 6 not match the actual content length: 5"},
      {"read to end, far longer", std::string(10000, 'x'), 5, -1, std::nullopt,
       "get body stream size: 10000 not match the actual content length: 5"},
      {"read to end, shorter", "hel", 5, -1, std::nullopt,
       "get body stream size: 3 not match the actual content length: 5"},
      {"read to end, empty", "", 0, -1, std::nullopt, ""},
      {"read to end, length unknown", "hello", -1, -1, std::nullopt,
       "get body stream size: 5 not match the actual content length: -1"},
      {"reported differs", "hello", 5, 5, int64_t{7},
       "get body stream size: 5 not match the actual content length: 5, or content_length: 7"},
      {"short body", "hel", 5, 5, std::nullopt, "init bodyStream error:"},
      {"empty", "", 0, 0, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    TrackedReader r(c.data);
    auto b = ReadBodyStream(r, c.contentLength, c.readLimit, c.reported);
    // Checked before the branch because the reader must be closed on failure as well as on
    // success.
    EXPECT_TRUE(r.closed) << c.name;
    if (c.wantErr.empty()) {
      ASSERT_TRUE(b.ok()) << c.name << ": " << b.error().text;
      EXPECT_EQ(b->size, static_cast<int64_t>(c.data.size()));
      // The size and the MD5 are already known at this point, and the stream must still deliver
      // the body from its first byte.
      auto all = net::ReadAll(b->Stream());
      ASSERT_TRUE(all.ok());
      EXPECT_EQ(*all, c.data);
      EXPECT_FALSE(b->contentMD5.empty());
    } else {
      ASSERT_FALSE(b.ok()) << c.name;
      EXPECT_EQ(b.error().text.rfind(c.wantErr, 0), 0u) << c.name << ": " << b.error().text;
    }
  }
}

// Hosts resolve with or without a scheme and "-internal"; an unknown or empty endpoint gives an
// empty region, which is not an error.
TEST(SourceRulesTest, Ks3RegionTable) {
  struct Case {
    const char* endpoint;
    const char* want;
  };
  const Case cases[] = {
      {"https://ks3-cn-beijing-internal.ksyuncs.com", "BEIJING"},
      {"ks3-cn-shanghai.ksyuncs.com", "SHANGHAI"},
      {"http://ks3-cn-hk-1.ksyuncs.com", "HONGKONG"},
      {"ks3-sgp-internal.ksyuncs.com", "SINGAPORE"},
      {"https://ks3-gov-beijing.ksyuncs.com", "GOV_BEIJING"},
      {"https://unknown.ksyuncs.com", ""},
      {"https://a//ks3-rus.ksyuncs.com", ""},  // three pieces: the whole text is used
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ks3EndpointToRegion(c.endpoint), c.want) << c.endpoint;
}

}  // namespace
}  // namespace tidemark::sources

namespace tidemark::sources {
namespace {

// A body of known length read to its end is hashed piece by piece as it arrives; the digests
// are those of all its bytes, for bodies smaller and larger than one piece and for readers
// that hand out odd amounts.
TEST(ReadBodyStreamDigestTest, DigestsOfABodyReadToItsEndCoverEveryByte) {
  class Dribble : public net::ReadCloser {
   public:
    Dribble(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
    Result<size_t> Read(char* buf, size_t n) override {
      // Returns the least of the room offered, the step and what is left. With a step of 12345 and
      // a larger buffer, 614407 bytes arrive as 49 full reads and one of 9502; after that comes 0,
      // the end of the body.
      size_t k = std::min({n, step_, data_.size() - pos_});
      std::memcpy(buf, data_.data() + pos_, k);
      pos_ += k;
      return k;
    }

   private:
    std::string data_;
    size_t step_;
    size_t pos_ = 0;
  };
  struct Case {
    const char* name;
    // The sizes are chosen around a piece of 256 * 1024 = 262144 bytes: less than one, two with
    // 90119 bytes left over, and exactly one with no remainder.
    size_t size;
    size_t step;
  } cases[] = {{"small, whole reads", 1000, 1 << 20}, {"over a piece, odd reads", 600 * 1024 + 7, 12345},
               {"exactly one piece", 256 * 1024, 256 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, '\0');
    // The pattern repeats every 253 bytes, which does not divide the piece size, so neighbouring
    // pieces differ and swapping or repeating one would change the digests.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 253);
    Dribble r(data, c.step);
    auto b = ReadBodyStream(r, static_cast<int64_t>(c.size), -1, std::nullopt);
    ASSERT_TRUE(b.ok()) << b.error().text;
    EXPECT_EQ(b->contentMD5, util::Base64Encode(util::Md5(data)));
    // The two CRC values are compared only once the flag says they were computed.
    ASSERT_TRUE(b->hasCrc64);
    EXPECT_EQ(b->crc64nvme, util::Crc64Nvme(data));
    EXPECT_EQ(b->crc64xz, util::Crc64Xz(data));
    auto all = net::ReadAll(b->Stream());
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, data);
  }
}

}  // namespace
}  // namespace tidemark::sources
