#pragma once
// The Qiniu ETag ("qetag", Kodo's stat "hash") of an object: the bytes cut into 4 MiB blocks,
// each block's SHA-1; one block (4 MiB or less, the empty object included) gives
// url-safe-base64(0x16 + SHA-1 of the bytes), more give url-safe-base64(0x96 + SHA-1 of the
// blocks' digests joined in order). Block digests can be taken apart (by part threads reading
// block-aligned ranges) and joined later.
// Thread safety: pure functions; a QetagHasher is a plain value, one per thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tidemark::providers::kodo {

inline constexpr int64_t kQetagBlockSize = 4 << 20;
inline constexpr size_t kSha1Size = 20;

// The block digests of a stream of bytes, fed in order.
class QetagHasher {
 public:
  QetagHasher();
  ~QetagHasher();
  QetagHasher(const QetagHasher&) = delete;
  QetagHasher& operator=(const QetagHasher&) = delete;

  void Update(const void* data, size_t n);
  // Digests of whole blocks taken elsewhere, joined after the blocks fed so far; only at a block
  // boundary (false, and nothing joined, otherwise).
  bool AppendBlocks(std::string_view sha1s);
  bool AtBlockBoundary() const { return inBlock_ == 0; }
  // The digests of every block, a last partial one included; the hasher starts over.
  std::string FinishBlocks();

 private:
  void CloseBlock();  // the block digest joins the list; the next block starts
  void* ctx_;  // EVP_MD_CTX
  int64_t inBlock_ = 0;
  std::string blocks_;
};

// The qetag from the block digests of the whole object (none: the empty object).
std::string QetagFromBlocks(std::string_view sha1s);
// The qetag of `data`.
std::string Qetag(std::string_view data);
// A stat hash that the bytes of a `size`-byte object determine alone: 0x16 with at most one
// block, 0x96 with more. Other forms (a multipart upload's 0x9e tag over parts of other sizes,
// anything unparsable) depend on how the object was uploaded and prove nothing here.
bool IsBytesQetag(std::string_view hash, int64_t size);

}  // namespace tidemark::providers::kodo
