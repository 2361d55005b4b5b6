/*
 * Computes digests and HMACs through OpenSSL's EVP layer, encodes and decodes hex and base64 by
 * table arithmetic, and runs an incremental MD5. The one-shot functions pick a digest handle kept
 * in a function-local static and pass it to Digest or Hmac, which return raw bytes rather than
 * text. The MD5 stream instead keeps a bare MD5_CTX, so that long runs of whole blocks can be
 * hashed by a lane group and its result written back into the context.
 */
#include "util/crypto.h"

// MD5_CTX and its functions are deprecated in OpenSSL 3 but kept: see Md5Hasher below.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "util/md5_lanes.h"

namespace tidemark::util {

namespace {

// Digest implementations fetched once: the legacy EVP_sha256() style handles make OpenSSL 3
// look the implementation up again on every use, and its one-shot HMAC fetches a MAC as well,
// which costs more than hashing the few hundred bytes a signature covers.
const EVP_MD* Fetched(const char* name) {
  // Returns null when no loaded provider offers the algorithm. A fetched handle is an owned
  // reference; the callers below keep it in a static for the life of the process, so it is not
  // freed.
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md;
}
const EVP_MD* Sha256Md() {
  // The static is initialised once even when threads race here. A failed fetch is remembered too,
  // and each later call then takes the legacy handle.
  static const EVP_MD* md = Fetched("SHA256");
  return md ? md : EVP_sha256();
}
const EVP_MD* Sha1Md() {
  static const EVP_MD* md = Fetched("SHA1");
  return md ? md : EVP_sha1();
}
const EVP_MD* Md5Md() {
  static const EVP_MD* md = Fetched("MD5");
  return md ? md : EVP_md5();
}

// RFC 2104 over one digest context: H((K ^ opad) || H((K ^ ipad) || text)).
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view text) {
  const int block = EVP_MD_get_block_size(md);
  // The zero fill is the padding RFC 2104 asks for: a key shorter than the block is followed by
  // zero bytes up to its end.
  unsigned char k[EVP_MAX_MD_SIZE * 2] = {0};  // at least one block of SHA-1, SHA-256
  unsigned int klen = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // With a 64-byte block, a 64-byte key is used as it is, while a 65-byte key is replaced by its
  // digest (32 bytes for SHA-256) and the rest of k stays zero.
  if (key.size() > static_cast<size_t>(block)) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestFinal_ex(ctx, k, &klen);
  } else {
    std::copy(key.begin(), key.end(), k);
  }
  unsigned char pad[EVP_MAX_MD_SIZE * 2];
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned int innerLen = 0;
  for (int i = 0; i < block; ++i) pad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
  // The one context serves up to three hashes in turn; each init resets it after the previous
  // final.
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, pad, static_cast<size_t>(block));
  EVP_DigestUpdate(ctx, text.data(), text.size());
  EVP_DigestFinal_ex(ctx, inner, &innerLen);
  // This overwrites the inner pad in place, which is possible only because the inner hash is
  // already finished.
  for (int i = 0; i < block; ++i) pad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, pad, static_cast<size_t>(block));
  EVP_DigestUpdate(ctx, inner, innerLen);
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  // Sized for the largest digest OpenSSL has; len then cuts the result to the real size, such as
  // 16 bytes for MD5.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view text) { return Hmac(Sha256Md(), key, text); }
std::string HmacSha1(std::string_view key, std::string_view text) { return Hmac(Sha1Md(), key, text); }
std::string Md5(std::string_view data) { return Digest(Md5Md(), data); }
std::string Sha1(std::string_view data) { return Digest(Sha1Md(), data); }
std::string Sha256(std::string_view data) { return Digest(Sha256Md(), data); }

std::string HexEncode(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable must be unsigned: a negative char would shift to a negative index into the
  // table.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become one 24-bit number, read out as four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46 and so "TWFu".
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The byte sits at the top of the 24 bits, so the second character carries its last two bits
    // and four zero bits: "M" gives "TQ==".
    uint32_t v = p[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty text passes and decodes to an empty string. The check also keeps text[i + j] below
  // within range.
  if (text.size() % 4 != 0) return Error("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding may stand only in the last two places of the last group, so "A===" and
        // "TQ==TWFu" are refused.
        if (i + 4 != text.size() || j < 2) return Error("illegal base64 data: misplaced padding");
        ++pad;
        // The shift keeps v at 24 bits, so the bytes are taken from the same positions with or
        // without padding.
        v <<= 6;
        continue;
      }
      if (pad) return Error("illegal base64 data: misplaced padding");
      int d = value(c);
      if (d < 0) return Error("illegal base64 data: bad character");
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>((v >> 16) & 255));
    // Each '=' drops one output byte: "TWE=" has one and yields the two bytes "Ma".
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 255));
    if (pad < 1) out.push_back(static_cast<char>(v & 255));
  }
  return out;
}

Status RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // RAND_bytes takes its length as an int, so larger requests are split. On an error, earlier
    // chunks have already been written to the buffer.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return Error("random source failed");
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return Ok();
}

// OpenSSL's MD5_CTX rather than an EVP context: its chaining words are public, so whole blocks
// can be run elsewhere (Md5LaneGroup) and the stream carried on here.
struct Md5Hasher::Impl {
  MD5_CTX ctx;
};

Md5Hasher::Md5Hasher() : impl_(std::make_unique<Impl>()) { MD5_Init(&impl_->ctx); }

Md5Hasher::~Md5Hasher() = default;

void Md5Hasher::Update(const void* data, size_t n) { MD5_Update(&impl_->ctx, data, n); }

void Md5Hasher::Update(const void* data, size_t n, Md5LaneGroup* lanes) {
  // Small pieces are not worth a hand-over to the group (a lock, and perhaps a wait).
  constexpr size_t kLaneMinimum = 64 * 1024;
  if (!lanes || n < kLaneMinimum) {
    Update(data, n);
    return;
  }
  MD5_CTX& c = impl_->ctx;
  auto p = static_cast<const unsigned char*>(data);
  // The chaining words describe whole blocks only, so a buffered part must be completed before
  // they are handed over. With 10 bytes buffered, head is 54; n is at least kLaneMinimum here, so
  // the block is always filled.
  if (c.num != 0) {  // bytes of a block begun earlier come first
    const size_t head = std::min(n, kMd5BlockSize - c.num);
    MD5_Update(&c, p, head);
    p += head;
    n -= head;
  }
  const size_t blocks = n / kMd5BlockSize;
  if (blocks > 0) {
    // HashBlocks advances this copy of the state in place; the context must not take more data
    // until the words are copied back.
    Md5Chain chain = {c.A, c.B, c.C, c.D};
    lanes->HashBlocks(chain, p, blocks);
    c.A = chain[0];
    c.B = chain[1];
    c.C = chain[2];
    c.D = chain[3];
    // The message length in bits, kept as two words as MD5_Update keeps it.
    const uint64_t bits =
        ((static_cast<uint64_t>(c.Nh) << 32) | c.Nl) + static_cast<uint64_t>(blocks) * kMd5BlockSize * 8;
    // MD5 ends by hashing the message length, so leaving out these blocks would give a wrong
    // digest. 1024 blocks add 524288 bits.
    c.Nl = static_cast<MD5_LONG>(bits);
    c.Nh = static_cast<MD5_LONG>(bits >> 32);
    p += blocks * kMd5BlockSize;
    n -= blocks * kMd5BlockSize;
  }
  // Fewer than 64 bytes are left; the context buffers them for the next Update or Final.
  if (n > 0) MD5_Update(&c, p, n);
}

std::string Md5Hasher::Final() {
  unsigned char out[MD5_DIGEST_LENGTH];
  MD5_Final(out, &impl_->ctx);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

}  // namespace tidemark::util
