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

// In-memory bodies; the bytes are shared, never copied again (a retry replays the same buffer).
KvoResult<Body> NewBodyFromBytes(std::shared_ptr<const std::string> bytes, BodyDigests digests = BodyDigests::kMd5);
KvoResult<Body> NewBodyFromBytes(std::string bytes, BodyDigests digests = BodyDigests::kMd5);
KvoResult<Body> NewBodyFromString(std::string text);
// The file itself, positioned at its start after hashing; closing the stream closes the file.
KvoResult<Body> NewBodyFromFile(const std::string& fileName);
// Reads `size` bytes (or, below 0, everything) from `reader` into memory.
KvoResult<Body> NewBodyFromSizedReader(ReadCloser& reader, int64_t size, BodyDigests digests = BodyDigests::kMd5);

}  // namespace tidemark::kvo
