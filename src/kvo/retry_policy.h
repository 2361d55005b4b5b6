#pragma once
// When and after how long the client core retries a failed attempt.
// Thread safety: policies are immutable after construction and shared by all requests.
#include <chrono>
#include <cstdint>
#include <memory>

#include "kvo/errors.h"

namespace tidemark::kvo {

class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;
  // `error` may be null; `attempts` counts the retries already made (0 before the first retry).
  virtual bool ShouldRetry(const KvoError* error, int attempts) const = 0;
  virtual std::chrono::milliseconds GetDelayBeforeNextRetryInMillis(const KvoError* error, int attempts) const = 0;
};

class BackOffRetryPolicy : public RetryPolicy {
 public:
  BackOffRetryPolicy(int maxErrorRetry, int64_t maxDelayInMillis, int64_t baseIntervalInMillis)
      : maxErrorRetry_(maxErrorRetry), maxDelayInMillis_(maxDelayInMillis), baseIntervalInMillis_(baseIntervalInMillis) {}
  bool ShouldRetry(const KvoError* error, int attempts) const override;
  std::chrono::milliseconds GetDelayBeforeNextRetryInMillis(const KvoError* error, int attempts) const override;

 private:
  int maxErrorRetry_;
  int64_t maxDelayInMillis_;
  int64_t baseIntervalInMillis_;
};

// 3 retries, at most 20000 ms, base 300 ms: waits of 300, 600 and 1200 ms.
std::shared_ptr<const RetryPolicy> DEFAULT_RETRY_POLICY();

}  // namespace tidemark::kvo
