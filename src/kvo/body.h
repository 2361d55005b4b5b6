#pragma once
// Request bodies with their content MD5, computed before the body is handed out.
// Thread safety: a Body belongs to one request at a time.
#include <cstdint>
#include <memory>
#include <string>

#include "kvo/errors.h"
#include "kvo/stream.h"

namespace tidemark::kvo {

// Checksums a body constructor takes while the bytes pass, besides the MD5.
enum class BodyDigests { kMd5, kMd5Crc64 };

struct Body {
  ReadCloserPtr stream;
  int64_t size = 0;
  std::string contentMD5;  // base64
  // With BodyDigests::kMd5Crc64: CRC-64/NVME and CRC-64/XZ of the bytes (util/crc64.h).
  bool hasCrc64 = false;
  uint64_t crc64nvme = 0;
  uint64_t crc64xz = 0;

  ReadCloser& Stream() { return *stream; }
  int64_t Size() const { return size; }
  const std::string& ContentMD5() const { return contentMD5; }
};

// The digests of one body, fed chunk by chunk right after each chunk is read, while it is still
// in cache: a body is read, hashed and sent once, never hashed in a second pass over a filled
// buffer. Not thread-safe: one reader feeds it.
class BodyDigester {
 public:
  // Chunks fed at most this large keep the bytes in cache between the read and the hash.
  static constexpr size_t kChunk = 256 * 1024;
  explicit BodyDigester(BodyDigests digests = BodyDigests::kMd5);
  ~BodyDigester();
  BodyDigester(const BodyDigester&) = delete;
  BodyDigester& operator=(const BodyDigester&) = delete;
  void Update(const char* p, size_t n);
  // Sets the body's MD5 (and CRC values); the digester is spent afterwards.
  void Finish(Body& b);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A body over bytes already digested while they were read (`digest` saw exactly these bytes).
Body NewDigestedBody(std::shared_ptr<const std::string> bytes, BodyDigester& digest);

// In-memory bodies; the bytes are shared, never copied again (a retry replays the same buffer).
KvoResult<Body> NewBodyFromBytes(std::shared_ptr<const std::string> bytes, BodyDigests digests = BodyDigests::kMd5);
KvoResult<Body> NewBodyFromBytes(std::string bytes, BodyDigests digests = BodyDigests::kMd5);
KvoResult<Body> NewBodyFromString(std::string text);
// The file itself, positioned at its start after hashing; closing the stream closes the file.
KvoResult<Body> NewBodyFromFile(const std::string& fileName);
// Reads `size` bytes (or, below 0, everything) from `reader` into memory.
KvoResult<Body> NewBodyFromSizedReader(ReadCloser& reader, int64_t size, BodyDigests digests = BodyDigests::kMd5);

}  // namespace tidemark::kvo
