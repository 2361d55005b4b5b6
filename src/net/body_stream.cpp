/*
 * Serves bytes from memory in pieces and gathers a stream into one string, stopping at its end, a
 * limit or an error.
 */
#include "net/body_stream.h"

#include <algorithm>
#include <cstring>

namespace tidemark::net {

Result<size_t> BytesReader::Read(char* buf, size_t n) {
  size_t left = data_->size() - pos_;
  size_t k = std::min(left, n);
  if (k) std::memcpy(buf, data_->data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::string> ReadAll(ReadCloser& r, long long limit) {
  std::string out;
  char buf[64 * 1024];
  while (limit < 0 || static_cast<long long>(out.size()) < limit) {
    size_t want = sizeof buf;
    // After a full first read of 65536 bytes, a limit of 70000 leaves 4464 to ask for.
    if (limit >= 0) want = std::min<size_t>(want, static_cast<size_t>(limit) - out.size());
    auto n = r.Read(buf, want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace tidemark::net
