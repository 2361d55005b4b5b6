/*
 * Turns a provider's object head into the put arguments and last-modified text a source is built
 * with, and later reads and size-checks the body of a GetObject reply. A decimal parser with Go's
 * error texts stands beside them. The functions keep no state between calls.
 */
#include "sources/provider_source.h"

#include "log/log.h"
#include "util/format.h"
#include "util/http_date.h"

namespace tidemark::sources {

std::shared_ptr<PutObjectArgs> PutArgsFromHead(const providers::ObjectHead& head, uint32_t logID) {
  auto args = std::make_shared<PutObjectArgs>();
  if (head.CacheControl) args->CacheControl = *head.CacheControl;
  if (head.ContentDisposition) args->ContentDisposition = *head.ContentDisposition;
  if (head.ContentType) args->ContentType = *head.ContentType;
  // 0 is the real length of an empty object, so -1 marks a length the head did not give.
  args->ContentLength = head.ContentLength.value_or(-1);
  for (const auto& [k, v] : head.Metadata) log::WorkerLogger().Debug("[logid:%d] resource user meta %s: %s", logID, k, v);
  return args;
}

std::string LastModifiedFromHead(const providers::ObjectHead& head) {
  return head.LastModified ? util::FormatGMT(*head.LastModified) : "";
}

Result<int64_t> ParseDecimalInt64(std::string_view text) {
  auto fail = [&](const char* why) { return util::Errorf("strconv.ParseInt: parsing %s: %s", util::GoQuote(text), why); };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t n = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  // The scan goes on after an overflow, so a stray character further on still gives "invalid
  // syntax" and not "value out of range".
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    if (!overflow) {
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests n * 10 + d > limit without forming the product, which could wrap. With n =
      // 922337203685477580, a next digit 8 overflows in a positive number but fits in a negative
      // one, whose limit is one higher.
      if (n > (limit - d) / 10) {
        overflow = true;
      } else {
        n = n * 10 + d;
      }
    }
  }
  if (overflow) return fail("value out of range");
  // Unsigned negation is defined for 2^63 as well, so the lowest int64_t comes out right.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

Result<kvo::Body> ReadProviderBody(Result<net::HttpResponse> resp, const VexUploadInfo& info) {
  if (!resp.ok()) return util::Errorf("get source object error: %s", resp.error().text);
  // The read stops at info.contentLength, so a longer answer shows only in the reported length: 10
  // bytes expected from a reply that reports 50 are refused.
  const int64_t reported = resp->contentLength >= 0 ? resp->contentLength : info.contentLength;
  return ReadBodyStream(resp->Body(), info.contentLength, info.contentLength, reported);
}

}  // namespace tidemark::sources
