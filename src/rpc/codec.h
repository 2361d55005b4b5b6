#pragma once
// Primitive encoding of record fields inside a frame body: signed integers as zig-zag
// LEB128 varints, booleans as one byte, strings and byte strings as a varint length
// followed by the bytes, lists as a varint count followed by the elements.
// Thread safety: a Writer or Reader belongs to one thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tidemark::rpc {

class Writer {
 public:
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v) { out_.push_back(v ? 1 : 0); }
  void Bytes(std::string_view s) {
    Uint(s.size());
    out_.append(s.data(), s.size());
  }
  std::string& buffer() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Every read checks the remaining bytes; the first failure sticks, so a decoder reads
// all its fields and asks ok() once at the end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  int64_t Int();
  int32_t Int32();  // an Int that must fit in 32 bits
  uint64_t Uint();
  bool Bool();
  std::string Bytes();
  // The same as a view into the input (valid while it is), for callers that copy it into a
  // string they reuse.
  std::string_view BytesView();
  // A list count; at least one byte per element must remain, so a count can never ask
  // for more elements than the body could hold.
  uint64_t Count();

  bool ok() const { return err_.empty(); }
  bool AtEnd() const { return in_.empty(); }
  // ok() and nothing left over.
  Status Finish(std::string_view what) const;

 private:
  void Fail(const char* why) {
    if (err_.empty()) err_ = why;
    in_ = {};
  }
  std::string_view in_;
  std::string err_;
};

}  // namespace tidemark::rpc
