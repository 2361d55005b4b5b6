#pragma once
// Digests taken while a body's bytes are read into its buffer.
// Thread safety: a BodyDigester belongs to the one reader that feeds it.
#include <cstddef>
#include <memory>
#include <string>

#include "kvo/body.h"

namespace tidemark::kvo {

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

}  // namespace tidemark::kvo
