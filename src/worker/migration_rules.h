#pragma once
// Decisions of the object migration that need no I/O: part sizing of a multipart upload,
// the destination storage-class rules, the outcome codes reported to the task service.
// Thread safety: pure functions and constants only.
#include <cstdint>
#include <string>

#include "worker/worker_error_code.h"

namespace tidemark::worker {

// Largest object the destination store accepts (5 TiB).
inline constexpr int64_t kMaxObjectSize = 5497558138880LL;
// Part-count limit of one multipart upload.
inline constexpr int64_t kMaxPartCount = 10000;

// Thread safety: plain values (also PartRange and StorageClassDecision below).
struct PartPlan {
  int64_t partSize = 0;
  int64_t totalPartNum = 0;
};

// PlanParts cuts an object of objectSize bytes into parts of blockSize bytes; when that would
// need more than kMaxPartCount parts, the part size grows to the smallest whole number of MiB
// that keeps the count within the limit. A blockSize below 1 is taken as 1 (it is a divisor).
PartPlan PlanParts(int64_t objectSize, int64_t blockSize);

// The inclusive byte range of one part (1-based) of a plan.
struct PartRange {
  int64_t partNumber = 0;
  int64_t rangeStart = 0;
  int64_t rangeEnd = 0;
  int64_t contentLength = 0;
};
PartRange PartRangeOf(const PartPlan& plan, int64_t objectSize, int64_t partNumber);

// Outcome of the destination storage-class rules.
struct StorageClassDecision {
  bool ok = false;
  std::string storageClass;  // the class to send when ok
  std::string errText;       // the refusal text otherwise
};

// DecideStorageClass applies the task's destination storage class (dstStorageClass) to the class
// the data source proposed; dstBucketStorageClass is the storage class of the destination bucket.
StorageClassDecision DecideStorageClass(const std::string& dstStorageClass, const std::string& dstBucketStorageClass,
                                        const std::string& proposed);

// RetCodeOf maps a worker status to the completion code of the task service: 0 success,
// 19 send again later, -1 a failed attempt.
int32_t RetCodeOf(int32_t status);

// PreparationFailureStatus: a preparation error whose text asks for a resend (a source restoring
// an archived object) is reported as 19, any other as INIT_TASK_INSTANCE_ERROR.
int32_t PreparationFailureStatus(const std::string& errText);

// IsFolderName: an object name that is not empty and ends with "/".
bool IsFolderName(const std::string& objectName);

// StrategyName: "FORCE_OVERWRITE", "KEEP_DESTINATION", "KEEP_NEWER", or empty.
std::string StrategyName(int32_t strategy);

inline constexpr int32_t STRATEGY_FORCE_OVERWRITE = 0;
inline constexpr int32_t STRATEGY_KEEP_DESTINATION = 1;
inline constexpr int32_t STRATEGY_KEEP_NEWER = 2;

}  // namespace tidemark::worker
