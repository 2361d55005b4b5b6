#pragma once
// Request bodies with their content MD5, computed before the body is handed out.
// Thread safety: a Body belongs to one request at a time.
#include <cstdint>
#include <memory>
#include <string>

#include "kvo/errors.h"
#include "kvo/stream.h"

namespace tidemark::kvo {

struct Body {
  ReadCloserPtr stream;
  int64_t size = 0;
  std::string contentMD5;  // base64

  ReadCloser& Stream() { return *stream; }
  int64_t Size() const { return size; }
  const std::string& ContentMD5() const { return contentMD5; }
};

// In-memory bodies; the bytes are shared, never copied again (a retry replays the same buffer).
KvoResult<Body> NewBodyFromBytes(std::shared_ptr<const std::string> bytes);
KvoResult<Body> NewBodyFromBytes(std::string bytes);
KvoResult<Body> NewBodyFromString(std::string text);
// The file itself, positioned at its start after hashing; closing the stream closes the file.
KvoResult<Body> NewBodyFromFile(const std::string& fileName);
// Reads `size` bytes (or, below 0, everything) from `reader` into memory.
KvoResult<Body> NewBodyFromSizedReader(ReadCloser& reader, int64_t size);

}  // namespace tidemark::kvo
