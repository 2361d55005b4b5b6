#pragma once
// Rules every source shares: the provider restore status, the byte-range request, the body
// read with its size checks, and the KS3 endpoint-to-region table.
// Thread safety: pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kvo/body.h"
#include "net/body_stream.h"
#include "util/result.h"

namespace tidemark::sources {

// One request for bytes of the source object.
// Thread safety: plain value.
struct VexUploadInfo {
  std::string uploadID;  // empty: the whole object; else the range below
  int64_t partNumber = 0;
  int64_t rangeStart = 0;
  int64_t rangeEnd = 0;  // inclusive
  int64_t contentLength = 0;
};

enum class RestoreState { NoReadableCopy, Readable, InProgress };

// The restore text is split at every double quote: 5 pieces carry the expiry date at index 3
// (readable while now < expiry); 3 pieces with "true" at index 1 mean a restore in progress;
// anything else has no readable copy.
RestoreState ParseRestoreStatus(std::string_view text, int64_t nowUnixSeconds);

// The "Range" header value of a ranged request: "bytes=START-END".
std::string RangeHeader(const VexUploadInfo& info);

// Reads a provider response body into memory (readLimit bytes, or all when below 0),
// closing the body on every way out, and checks the size: against contentLength alone, or
// also against the length the provider reported when it reported one. A body read to its end
// with a known contentLength is held in one buffer of that length; bytes beyond it are only
// counted for the size check.
Result<kvo::Body> ReadBodyStream(net::ReadCloser& body, int64_t contentLength, int64_t readLimit,
                                 std::optional<int64_t> reportedLength);

// A source's Content-Md5 as the destination expects it (base64 of the 16 digest bytes): kept
// when it is that, converted when it is plainly an MD5 in another encoding (32 hex digits),
// dropped otherwise. Forwarded as it came, a foreign form would make the store refuse every
// upload of the object.
std::string NormalizeContentMD5(std::string_view header);

// Ends the stream after `limit` bytes: reading one byte more than expected lets a longer
// answer (an error page, a server that ignores Range) fail the size check without being held
// in memory whole. Thread safety: one reader, one thread.
class LimitedReader : public net::ReadCloser {
 public:
  LimitedReader(net::ReadCloser& inner, int64_t limit) : inner_(inner), left_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return size_t{0};
    if (static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
    auto r = inner_.Read(buf, n);
    if (r.ok()) left_ -= static_cast<int64_t>(*r);
    return r;
  }
  Status Close() override { return inner_.Close(); }

 private:
  net::ReadCloser& inner_;
  int64_t left_;
};

// KS3 region from an endpoint: the first host label looked up in the region table; unknown
// labels give the empty region.
std::string ks3EndpointToRegion(std::string_view endpoint);

}  // namespace tidemark::sources
