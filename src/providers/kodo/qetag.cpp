/*
 * Computes qetags by hashing a byte stream in 4 MiB blocks and collecting the raw 20-byte digests
 * in one string. Update and AppendBlocks extend that string, FinishBlocks hands it over, and
 * QetagFromBlocks turns it into the final tag. IsBytesQetag goes the other way and checks whether
 * a given tag has the form its object size calls for.
 */
#include "providers/kodo/qetag.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "providers/kodo/kodo_auth.h"
#include "util/crypto.h"

namespace tidemark::providers::kodo {

namespace {
EVP_MD_CTX* Ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

constexpr unsigned char kOneBlock = 0x16;
constexpr unsigned char kManyBlocks = 0x96;
}  // namespace

// The hasher owns ctx_ until the destructor, hence the deleted copying: two copies would free it
// twice.
QetagHasher::QetagHasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(Ctx(ctx_), EVP_sha1(), nullptr); }

QetagHasher::~QetagHasher() { EVP_MD_CTX_free(Ctx(ctx_)); }

void QetagHasher::CloseBlock() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(Ctx(ctx_), out, &len);
  blocks_.append(reinterpret_cast<char*>(out), len);
  // Restarted at once, so ctx_ is ready for the next block or, after FinishBlocks, the next
  // object.
  EVP_DigestInit_ex(Ctx(ctx_), EVP_sha1(), nullptr);
  inBlock_ = 0;
}

void QetagHasher::Update(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const size_t take = std::min<size_t>(n, static_cast<size_t>(kQetagBlockSize - inBlock_));
    EVP_DigestUpdate(Ctx(ctx_), p, take);
    p += take;
    n -= take;
    inBlock_ += static_cast<int64_t>(take);
    // A full block closes immediately, so inBlock_ stays below the block size between calls.
    // Feeding 5 MiB stores one digest and leaves 1 MiB open; exactly 8 MiB stores two and no empty
    // third.
    if (inBlock_ == kQetagBlockSize) CloseBlock();
  }
}

bool QetagHasher::AppendBlocks(std::string_view sha1s) {
  // Digests cannot be placed behind a half-fed block, nor can a cut-off digest be joined: 40 bytes
  // pass, 30 do not.
  if (inBlock_ != 0 || sha1s.size() % kSha1Size != 0) return false;
  blocks_.append(sha1s);
  return true;
}

std::string QetagHasher::FinishBlocks() {
  if (inBlock_ > 0) CloseBlock();
  return std::exchange(blocks_, std::string());
}

std::string QetagFromBlocks(std::string_view sha1s) {
  std::string raw;
  // One digest is used as it is; 40 bytes, two digests, are hashed again. Either way raw has 21
  // bytes.
  if (sha1s.size() <= kSha1Size) {
    raw.push_back(static_cast<char>(kOneBlock));
    raw += sha1s.empty() ? util::Sha1("") : std::string(sha1s);
  } else {
    raw.push_back(static_cast<char>(kManyBlocks));
    raw += util::Sha1(sha1s);
  }
  return UrlSafeBase64(raw);
}

std::string Qetag(std::string_view data) {
  QetagHasher h;
  h.Update(data.data(), data.size());
  return QetagFromBlocks(h.FinishBlocks());
}

bool IsBytesQetag(std::string_view hash, int64_t size) {
  std::string std64(hash);
  for (auto& c : std64) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  auto raw = util::Base64Decode(std64);
  if (!raw.ok() || raw->size() != 1 + kSha1Size) return false;
  const auto prefix = static_cast<unsigned char>((*raw)[0]);
  // 4194304 bytes still count as one block; 4194305 need the many-blocks prefix.
  return size <= kQetagBlockSize ? prefix == kOneBlock : prefix == kManyBlocks;
}

}  // namespace tidemark::providers::kodo
