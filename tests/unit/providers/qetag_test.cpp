// The Qiniu ETag against values composed here from OpenSSL's SHA-1 directly, and the forms of a
// stat hash that the bytes alone determine.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "providers/kodo/qetag.h"

namespace tidemark::providers::kodo {
namespace {

std::string Sha1(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string UrlSafe64(const std::string& raw) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(raw[i]) << 16) | (static_cast<uint8_t>(raw[i + 1]) << 8) |
                       static_cast<uint8_t>(raw[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (raw.size() - i == 1) {
    const uint32_t v = static_cast<uint8_t>(raw[i]) << 16;
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (raw.size() - i == 2) {
    const uint32_t v = (static_cast<uint8_t>(raw[i]) << 16) | (static_cast<uint8_t>(raw[i + 1]) << 8);
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// The definition spelled out: one block (4 MiB or less) 0x16 + SHA-1(data); more blocks
// 0x96 + SHA-1(SHA-1(block 1) .. SHA-1(block n)).
std::string Expected(const std::string& data) {
  constexpr size_t kBlock = 4 * 1024 * 1024;
  if (data.size() <= kBlock) return UrlSafe64("\x16" + Sha1(data));
  std::string joined;
  for (size_t off = 0; off < data.size(); off += kBlock) joined += Sha1(data.substr(off, kBlock));
  return UrlSafe64("\x96" + Sha1(joined));
}

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

constexpr size_t kMiB = 1024 * 1024;

TEST(QetagTest, KnownValues) {
  // The empty object's tag as Qiniu publishes it, and a short text checked by hand composition.
  EXPECT_EQ(Qetag(""), "Fto5o-5ea0sNMlW_75VgGJCv2AcJ");
  EXPECT_EQ(Qetag("hello"), UrlSafe64("\x16" + Sha1("hello")));
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {{"one byte", 1},
               {"one block less a byte", 4 * kMiB - 1},
               {"exactly one block", 4 * kMiB},
               {"one block and a byte", 4 * kMiB + 1},
               {"exactly two blocks", 8 * kMiB},
               {"three blocks and a bit", 12 * kMiB + 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Bytes(c.size, static_cast<unsigned>(c.size));
    const std::string want = Expected(data);
    EXPECT_EQ(want[0], c.size <= 4 * kMiB ? 'F' : 'l');  // 0x16 and 0x96 in url-safe base64
    EXPECT_EQ(Qetag(data), want);
    // Fed in uneven pieces that straddle the block boundaries, the result is the same.
    QetagHasher h;
    for (size_t off = 0, step = 1; off < data.size(); off += step, step = step * 3 + 7) {
      h.Update(data.data() + off, std::min(step, data.size() - off));
    }
    EXPECT_EQ(QetagFromBlocks(h.FinishBlocks()), want);
  }
}

TEST(QetagTest, BlockDigestsTakenApartJoinToTheSameTag) {
  const std::string data = Bytes(9 * kMiB + 3, 7);
  // Two ranges on block boundaries (as part threads read them), joined in order.
  QetagHasher first, second;
  first.Update(data.data(), 8 * kMiB);
  second.Update(data.data() + 8 * kMiB, data.size() - 8 * kMiB);
  const std::string a = first.FinishBlocks(), b = second.FinishBlocks();
  EXPECT_EQ(a.size(), 2 * kSha1Size);
  EXPECT_EQ(b.size(), kSha1Size);
  EXPECT_EQ(QetagFromBlocks(a + b), Expected(data));

  // A stream of bytes followed by digests joined at a boundary; off a boundary they are refused.
  QetagHasher mixed;
  mixed.Update(data.data(), 4 * kMiB);
  EXPECT_TRUE(mixed.AtBlockBoundary());
  EXPECT_TRUE(mixed.AppendBlocks(a.substr(kSha1Size)));
  mixed.Update(data.data() + 8 * kMiB, 1);
  EXPECT_FALSE(mixed.AtBlockBoundary());
  EXPECT_FALSE(mixed.AppendBlocks(b));
  mixed.Update(data.data() + 8 * kMiB + 1, data.size() - 8 * kMiB - 1);
  EXPECT_EQ(QetagFromBlocks(mixed.FinishBlocks()), Expected(data));
  EXPECT_FALSE(QetagHasher().AppendBlocks("short"));
}

TEST(QetagTest, OnlyTagsTheBytesDetermineAreClaims) {
  const std::string sha = Sha1("x");
  struct Case {
    std::string hash;
    int64_t size;
    bool want;
  } cases[] = {
      {Qetag("x"), 1, true},
      {Qetag(""), 0, true},
      {UrlSafe64("\x16" + sha), 4 * kMiB, true},
      {UrlSafe64("\x16" + sha), 4 * kMiB + 1, false},  // one-block form for a larger object
      {UrlSafe64("\x96" + sha), 4 * kMiB + 1, true},
      {UrlSafe64("\x96" + sha), 10, false},
      {UrlSafe64("\x9e" + sha), 10 * kMiB, false},  // a multipart tag over parts of other sizes
      {UrlSafe64("\x16" + sha.substr(1)), 1, false},
      {"", 0, false},
      {"not base64 at all!", 1, false},
      {"0123456789abcdef0123456789abcdef", 1, false},  // an MD5 in hex
  };
  for (const auto& c : cases) EXPECT_EQ(IsBytesQetag(c.hash, c.size), c.want) << c.hash << " size " << c.size;
}

}  // namespace
}  // namespace tidemark::providers::kodo
