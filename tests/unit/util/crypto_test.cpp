/*
 * Checks the HMAC and digest functions against fixed hex strings, then the streaming Md5Hasher
 * against the one-shot Md5. The published values pin Md5 first, so it can serve as the reference
 * for input that arrives in pieces.
 */
#include "util/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace tidemark::util {
namespace {

// Published vectors (RFC 4231 for HMAC-SHA256, RFC 2202 for HMAC-SHA1), keys shorter than,
// equal to and longer than a block.
TEST(CryptoTest, HmacMatchesPublishedVectors) {
  // Used only with the 131-byte and 80-byte keys, which exceed the 64-byte block of both hashes,
  // so HMAC must first replace the key by its digest.
  const std::string larger = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    const char* name;
    bool sha256;
    std::string key;
    std::string text;
    const char* want;
  } cases[] = {
      {"sha256 short key", true, std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"sha256 text key", true, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"sha256 key over a block", true, std::string(131, '\xaa'), larger,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"sha1 short key", false, std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"sha1 text key", false, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"sha1 key over a block", false, std::string(80, '\xaa'), larger, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(c.sha256 ? HmacSha256(c.key, c.text) : HmacSha1(c.key, c.text)), c.want);
  }
}

TEST(CryptoTest, DigestsAndTheIncrementalMd5AgreeWithPublishedValues) {
  EXPECT_EQ(HexEncode(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HexEncode(Md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  Md5Hasher h;
  // The step and the piece size must be the same expression of off, or bytes would be skipped or
  // hashed twice. Pieces run 1000, then 1076 (1000 % 77 is 76), then 1074; the first leaves 40
  // bytes beyond 15 whole blocks, which the hasher must carry over. The min cuts the last piece at
  // the end of the data.
  for (size_t off = 0; off < data.size(); off += 1000 + off % 77) h.Update(data.data() + off, std::min<size_t>(1000 + off % 77, data.size() - off));
  EXPECT_EQ(h.Final(), Md5(data));
}

}  // namespace
}  // namespace tidemark::util
