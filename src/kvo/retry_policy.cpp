/*
 * Decides whether a failed attempt is repeated and how long to wait first: transport failures and
 * some error replies qualify, and the wait doubles per retry up to a cap.
 */
#include "kvo/retry_policy.h"

#include <algorithm>

namespace tidemark::kvo {

bool BackOffRetryPolicy::ShouldRetry(const KvoError* error, int attempts) const {
  if (attempts >= maxErrorRetry_) return false;
  if (error == nullptr) return true;
  if (error->IsTransport()) return true;
  if (const KvoServiceError* s = error->service()) {
    if (s->StatusCode == 500 || s->StatusCode == 502 || s->StatusCode == 503) return true;
    // A 400 is settled by its code here, so the RequestExpired test only sees other statuses.
    if (s->StatusCode == 400) return s->Code == "Http400";
    if (s->Code == "RequestExpired") return true;
  }
  return false;
}

std::chrono::milliseconds BackOffRetryPolicy::GetDelayBeforeNextRetryInMillis(const KvoError*, int attempts) const {
  if (attempts < 0) return std::chrono::milliseconds(0);
  int64_t delay = 0;
  if (attempts < 64) {
    // Saturate instead of overflowing for large attempt counts.
    if (attempts >= 62 || baseIntervalInMillis_ > (INT64_MAX >> attempts)) {
      delay = INT64_MAX;
    } else {
      // With base 300, attempts 6 gives 64 * 300 = 19200 and attempts 7 gives 38400, which the
      // default cap cuts to 20000.
      delay = (int64_t{1} << attempts) * baseIntervalInMillis_;
    }
  }
  return std::chrono::milliseconds(std::min(delay, maxDelayInMillis_));
}

std::shared_ptr<const RetryPolicy> DEFAULT_RETRY_POLICY() {
  static const std::shared_ptr<const RetryPolicy> kPolicy = std::make_shared<BackOffRetryPolicy>(3, 20000, 300);
  return kPolicy;
}

}  // namespace tidemark::kvo
