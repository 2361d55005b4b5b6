#pragma once
// Digest, MAC, encoding and random helpers on OpenSSL, shared by the signers and the RSA path.
// Thread safety: pure functions (RandomBytes draws from OpenSSL's thread-safe generator);
// Md5Hasher is a plain value, one per thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tidemark::util {

// Raw 32-byte HMAC-SHA256 of `text` keyed with `key`.
std::string HmacSha256(std::string_view key, std::string_view text);
// Raw 20-byte HMAC-SHA1.
std::string HmacSha1(std::string_view key, std::string_view text);
// Raw digests.
std::string Md5(std::string_view data);
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);

// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);
// Standard base64 (RFC 4648, with padding).
std::string Base64Encode(std::string_view bytes);
// Standard base64 decoding; rejects bad characters and bad padding.
Result<std::string> Base64Decode(std::string_view text);

// Fills `n` bytes from the cryptographic random source.
Status RandomBytes(void* out, size_t n);

class Md5LaneGroup;

// Incremental MD5 for streams.
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;
  void Update(const void* data, size_t n);
  // The same, with the whole blocks of a large piece hashed in `lanes` (beside other streams of
  // the group) when there is one; blocks until they are hashed.
  void Update(const void* data, size_t n, Md5LaneGroup* lanes);
  // The 16 raw digest bytes; the hasher is spent afterwards.
  std::string Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidemark::util
