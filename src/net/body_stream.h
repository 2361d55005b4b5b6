#pragma once
// Readable, closable byte streams used as request and response bodies across the HTTP layers.
// Thread safety: a stream belongs to one call at a time; not safe for concurrent use.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tidemark::net {

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads up to n bytes into buf; a result of 0 (for n > 0) means the end of the input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Close() { return Ok(); }
  // Repositions at the first byte when the stream can do so cheaply (memory, files).
  // A retry replays such a stream instead of keeping a copy of what was sent.
  // Rewindable() says whether Rewind() can work at all; it must not move the stream.
  virtual bool Rewindable() const { return false; }
  virtual bool Rewind() { return false; }
};

using ReadCloserPtr = std::shared_ptr<ReadCloser>;

// A reader over bytes it shares ownership of; closing does nothing; rewinds freely.
class BytesReader : public ReadCloser {
 public:
  explicit BytesReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  explicit BytesReader(std::string data) : data_(std::make_shared<const std::string>(std::move(data))) {}
  Result<size_t> Read(char* buf, size_t n) override;
  bool Rewindable() const override { return true; }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }
  const std::string& data() const { return *data_; }
  const std::shared_ptr<const std::string>& shared() const { return data_; }
  size_t position() const { return pos_; }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

// Reads the stream to its end (or `limit` bytes when limit >= 0) into a string.
Result<std::string> ReadAll(ReadCloser& r, long long limit = -1);

}  // namespace tidemark::net
